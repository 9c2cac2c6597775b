#pragma once
// ImageFeatureDetector: the picture analysis pipeline as one object. One per
// scan job (get_feature_data for every loader batch) and one in the search
// process (main_body_detect and feature_predict for query pictures).
//
// Models are created on first use and kept for the object's life; a model
// whose creation failed leaves its field empty and is tried again next time.
// Detection runs one worker thread per picture, admitted one at a time by
// `thread_semaphore`; every other step runs on the calling thread. Entry
// methods are not re-entrant: one thread calls them.
//
// Pictures are QImage (as the loader batch holds them, RGB888) or cv::Mat of
// 8-bit RGB; crops are cv::Mat views into the picture they were cut from, so
// the picture must outlive them.

#include "modules/libs/media/batch_data.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/core/make_id.h"
#include "modules/model_inference/embedding_run.h"
#include "modules/search_module/pipeline/image_info_features.h"

#include <opencv2/core.hpp>

#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

namespace oriventa::model_inference {
class Detection;
class FaceDetection;
class FaceFeatureExtract;
class FeatureExtract;
class SessionFactory;
class YOLOXONNX;
}  // namespace oriventa::model_inference

// picture index -> crop number -> vector
using FeatureDict = std::map<int, std::map<int, FeatureVector>>;

// The embedding result of one batch for one kind of vector, keyed by the
// position of a picture in its batch.
struct FeatureTriple {
    FeatureDict temp_feature;
    std::map<int, std::optional<QString>> error_messages;  // null: vectors in order
    std::map<int, std::optional<QString>> coords;          // the detection's coordinate string
    // Pictures whose detection failed, with the reason; they have no vectors.
    std::map<int, QString> detect_errors;
};

// The pictures to embed for one picture, and the coordinate string of the
// detection that chose them (null when the detector failed).
struct CropResult {
    std::vector<cv::Mat> cropped_images;
    std::optional<QString> coord;
};

// The detection pass over one batch.
struct DetectionBatch {
    std::vector<cv::Mat> images_to_process;
    std::vector<int> index_map;  // picture index of each element, non-decreasing
    std::map<int, std::optional<QString>> coords;
    std::map<int, QString> errors;  // pictures whose detection failed
};

// How the text recognition engine is (to be) created.
struct OcrEngineChoice {
    bool det_use_dml = false;
    bool rec_use_dml = false;
    bool cls_use_dml = false;
    std::optional<std::string> det_model_path;  // null: the engine's default model
    std::optional<std::string> rec_model_path;
};

class ImageFeatureDetector : public QObject {
public:
    // Creates no model. `factory` (tests, benchmark) creates and runs the
    // embedding and detector sessions; empty: the default.
    explicit ImageFeatureDetector(bool need_GPU,
                                  std::shared_ptr<oriventa::model_inference::SessionFactory> factory = nullptr);
    ~ImageFeatureDetector() override;

    // ---- subjects (category choice, crops) ---------------------------------
    // Class ids of the chosen categories of `mainBody_select`, in its order.
    // Throws std::invalid_argument when the entry is missing or a chosen
    // name is not a category.
    static std::vector<int> get_label_ids(const Json& recognition_param);
    static double calculate_area(const std::array<double, 4>& box);  // x1, y1, x2, y2
    static double calculate_origin_img_area(const cv::Mat& origin_img);
    static bool is_need_origin_img(bool need_origin_img, const std::array<double, 4>& box, double area_all,
                                   double radio);
    static bool has_common_element(const std::vector<double>& list1, const std::vector<int>& list2);

    CropResult main_body_detect_all(const cv::Mat& origin_img, const Json& recognition_param);
    CropResult main_body_detect_face(const cv::Mat& origin_img);
    CropResult main_body_detect_zhubao(const cv::Mat& origin_img);
    // Jewellery mode, faces or subjects. Timed. Throws what the path throws.
    CropResult main_body_detect(const cv::Mat& origin_img, const Json& recognition_param, bool is_face = false);

    // ---- embedding ---------------------------------------------------------
    // Side of the picture model's input square.
    static constexpr int kPictureInputSide = 224;
    // The shorter side a decoded picture needs for the passes of
    // `recognition_param`: the whole-picture embedding squeezes the picture
    // into the model's input square, so it needs no more than that square's
    // side; subjects, faces and recognised text look at details of the
    // picture, and the colour palette counts its pixels (a reduced picture
    // has fewer stray colours and another palette), so they need it whole (0).
    static int picture_read_side(const Json& recognition_param);
    // One vector per picture, or the model's error text (result.failed).
    // Throws when the model cannot be created.
    oriventa::model_inference::EmbeddingResult feature_predict(const std::vector<cv::Mat>& batch_images,
                                                               bool is_face);
    oriventa::model_inference::EmbeddingResult feature_predict(const cv::Mat& image, bool is_face);

    // ---- near-duplicate video frames ---------------------------------------
    static double cosine_similarity_np(const FeatureVector& vec1, const FeatureVector& vec2);
    // Drops every vector too like one kept for an earlier frame; returns the
    // pruned map and the frames left without vectors. Timed.
    static std::pair<FeatureDict, std::vector<int>> del_duplicate_feature(FeatureDict& features_dict);

    // ---- text recognition --------------------------------------------------
    // The recognised lines [[box, text, confidence], …] in reading order, or
    // null when no text was found or recognition failed (then `error`, when
    // given, gets the reason). Never throws. Timed.
    Json get_ocr(const QImage& img, QString* error = nullptr);
    // The engine options get_ocr creates the engine with: "det.onnx" and
    // "rec.onnx" of the model folder when present (model_files.h), else the
    // shipped models.
    static OcrEngineChoice ocr_engine_choice(bool need_GPU);
    bool has_ocr_engine() const { return ocr_engine != nullptr; }
    // The options the held engine was created with.
    const std::optional<OcrEngineChoice>& ocr_engine_options() const { return ocr_options_; }
    // picture index -> result, one worker thread per picture, one at a time.
    // A picture whose recognition failed is missing (and logged). Throws
    // when the engine cannot be created. Timed.
    std::map<int, Json> get_ocr_threaded(const QList<QImage>& batch);

    // ---- batches -----------------------------------------------------------
    // The analysis result of one loader batch; nullopt (the empty list) when
    // the batch failed, after the log line "get_feature_data: <error>".
    // Never throws. Timed.
    std::optional<ImageInfoFeatures> get_feature_data(const BatchData& batch_data, const Json& recognition_param);
    FeatureTriple process_images_without_body_detection(const BatchData& batch_data, bool is_face);
    FeatureTriple process_images_with_body_detection(const BatchData& batch_data, const Json& recognition_param,
                                                     bool is_face = false);
    ImageInfoFeatures assemble_feature_data(FeatureTriple& features, const FeatureTriple& features_face,
                                            const BatchData& batch_data, const Json& recognition_param);
    // The part of `image_path` below `folder_path` (by component count).
    static QString get_file_split_path(const QString& folder_path, const QString& image_path);

    DetectionBatch main_body_detect_threaded(const std::vector<cv::Mat>& batch, const Json& recognition_param,
                                             bool is_face);

    // ---- fields ------------------------------------------------------------
    struct OcrEngine;  // the engine, kept behind this holder
    std::unique_ptr<OcrEngine> ocr_engine;
    std::unique_ptr<oriventa::model_inference::FaceDetection> face_det;
    std::unique_ptr<oriventa::model_inference::FaceFeatureExtract> face_rec;
    std::unique_ptr<oriventa::model_inference::YOLOXONNX> dt;
    std::unique_ptr<oriventa::model_inference::FeatureExtract> fe;
    std::unique_ptr<oriventa::model_inference::Detection> dt_d;  // jewellery detector
    bool need_GPU;
    Log* logger;
    int emb_size;
    std::binary_semaphore thread_semaphore{1};
    IdWorker id_worker;
    bool zhubao_detect;
    // Seconds the text engine spent in its model runs so far (benchmarks).
    double ocr_model_run_seconds = 0.0;

    // Crops embedded per model call.
    static constexpr int kCropBatchSize = 48;

private:
    struct DetectionSink;
    struct OcrSink;
    void process_image(int idx, const cv::Mat& origin_img, DetectionSink& sink, const Json& recognition_param,
                       bool is_face);
    // Why the face pass can find no face at all: the face detector's model
    // file is missing (for the detector held, or for one still to be made).
    // Null when it is there; a file that cannot be loaded fails each
    // picture's own detection.
    std::optional<QString> missing_face_detector() const;
    void process_ocr_image(int idx, const QImage& origin_img, OcrSink& output_queue);
    void create_ocr_engine(const OcrEngineChoice& choice);

    std::shared_ptr<oriventa::model_inference::SessionFactory> factory_;
    std::optional<OcrEngineChoice> ocr_options_;
};

// An 8-bit RGB view of a picture: shares the pixels of an RGB888 QImage,
// converts any other format. Throws std::invalid_argument for a null picture.
cv::Mat picture_mat(const QImage& image);
