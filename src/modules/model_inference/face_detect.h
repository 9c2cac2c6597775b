#pragma once
// FaceDetector: the face detector over an encrypted two-output model (class
// scores 1 x N x C and corner fractions 1 x N x 4, input 1 x 3 x 480 x 640),
// its prediction transforms and box suppression, and a single-stage output
// path that the face path does not use.
//
// For the pipeline: boxes come back in picture pixels, unrounded and not
// clipped; a box may reach beyond the picture or have no area. Never crop
// from one directly; use subject_crop_rect() in coord_string.h, which
// answers "nothing to crop" for an empty region.
//
// Thread safety: several threads may call one detector. The session is held
// in shared ownership; after a failed run it is replaced by a CPU session
// while runs under way finish on the old one.

#include "modules/model_inference/detector_session.h"

#include <QString>

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oriventa::model_inference {

namespace face_detect {

using Box = std::array<float, 4>;        // x1, y1, x2, y2
using BoxScore = std::array<float, 5>;   // x1, y1, x2, y2, score

// ---- prediction transforms -------------------------------------------------

// Boxes and labels travel beside the image untouched (the same objects).
struct Sample {
    cv::Mat image;
    std::vector<Box>* boxes = nullptr;
    std::vector<int>* labels = nullptr;
};
using Stage = std::function<Sample(const Sample&)>;

class Compose {
public:
    explicit Compose(std::vector<Stage> transforms) : transforms(std::move(transforms)) {}
    Sample operator()(const Sample& sample) const;
    std::vector<Stage> transforms;
};

// Lanczos resize to `size` = (width, height); the result is 8-bit, H x W x 3.
class Resize {
public:
    explicit Resize(std::array<int, 2> size = {300, 300}) : size(size) {}
    Sample operator()(const Sample& sample) const;
    std::array<int, 2> size;
};

// 32-bit float image minus one mean per channel (or one mean for all).
// Throws std::invalid_argument when the channel count does not match.
class SubtractMeans {
public:
    explicit SubtractMeans(std::vector<float> mean) : mean(std::move(mean)) {}
    Sample operator()(const Sample& sample) const;
    std::vector<float> mean;
};

class PredictionTransform {
public:
    PredictionTransform(std::array<int, 2> size, std::vector<float> mean = {0.0f}, float std = 1.0f);
    // H x W x 3 float image of an 8-bit RGB picture.
    cv::Mat operator()(const cv::Mat& image) const;
    Compose transform;
};

// ---- box suppression ---------------------------------------------------------

float area_of(float left, float top, float right, float bottom);
// IoU of each box of `boxes0` with `box1` (eps keeps the divisor above zero).
std::vector<float> iou_of(const std::vector<Box>& boxes0, const Box& box1, float eps = 1e-5f);
std::vector<BoxScore> hard_nms(const std::vector<BoxScore>& box_scores, float iou_threshold, int top_k = -1,
                               int candidate_size = 200);
// The hard suppression; nms_method, score_threshold and sigma have no effect.
std::vector<BoxScore> nms2(const std::vector<BoxScore>& box_scores, std::optional<float> nms_method,
                           std::optional<float> score_threshold, float iou_threshold, float sigma = 0.5f,
                           int top_k = -1, int candidate_size = 200);

// ---- single-stage output helpers ---------------------------------------------

std::vector<int> nms(const std::vector<Box>& boxes, const std::vector<float>& scores, float iou_threshold);
std::vector<float> compute_iou(const Box& box, const std::vector<Box>& boxes);
std::vector<Box> xywh2xyxy(const std::vector<Box>& x);

}  // namespace face_detect

// Faces of one picture: rows of boxes in picture pixels, labels and
// probabilities, grouped by class and most probable first.
struct FaceDetections {
    std::vector<face_detect::Box> boxes;
    std::vector<std::int64_t> labels;
    std::vector<float> probs;
};

// Result of the single-stage output path.
struct SingleStageDetections {
    std::vector<face_detect::Box> boxes;
    std::vector<float> scores;
    std::vector<std::int64_t> class_ids;
};

class FaceDetector {
public:
    // Decrypts `path` with Settings::FACE_DET_KEY() and builds the session.
    // A missing file prints "<path> is none" and gives a detector without a
    // model. Throws std::runtime_error when the file cannot be read or
    // decrypted, or no session at all can be made.
    FaceDetector(bool need_GPU, const std::string& path, float conf_thres = 0.7f, float iou_thres = 0.3f,
                 std::shared_ptr<SessionFactory> factory = nullptr);

    // detect_objects(image). Throws on failure ("Error during prediction with
    // CPU provider: ..." when even the CPU retry failed or there is no model).
    FaceDetections operator()(const cv::Mat& image);
    FaceDetections detect_objects(const cv::Mat& image);

    // One run, with the CPU rebuild and retry after a failure.
    std::vector<Ort::Value> inference(const InputTensor& input_tensor);

    // Single-stage output path (nothing in the face path uses it).
    struct PreparedInput {
        InputTensor input_tensor;
        int img_height = 0;
        int img_width = 0;
    };
    PreparedInput prepare_input(const cv::Mat& image) const;
    // `output` rows: (4 + C) x N values of the first array, as the model gives them.
    SingleStageDetections process_output(const std::vector<Ort::Value>& output, int img_height, int img_width) const;
    std::vector<face_detect::Box> extract_boxes(const std::vector<std::vector<float>>& predictions, int img_height,
                                                int img_width) const;
    std::vector<face_detect::Box> rescale_boxes(const std::vector<face_detect::Box>& boxes, int img_height,
                                                int img_width) const;
    void draw_detections(const cv::Mat& image, bool draw_scores = true, float mask_alpha = 0.4f) const;

    bool has_model() const { return session_ != nullptr; }
    // Whether a detector made from `path` now would be without a model.
    static bool model_missing(const QString& path);
    // What the user reads when the detector's model file `path` (as it is
    // to be shown) is missing: the face sorting window and each picture's
    // reason in the library say it alike.
    static QString missing_model_text(const QString& path);

    bool need_GPU;
    float conf_threshold;
    float iou_threshold;
    face_detect::PredictionTransform transform;
    std::vector<std::string> input_names;
    std::vector<ModelDim> input_shape;
    std::optional<std::int64_t> input_height;
    std::optional<std::int64_t> input_width;
    std::vector<std::string> output_names;
    const float nms_method = 0.3f;
    const int candidate_size = 750;
    const float sigma = 0.5f;

private:
    void initialize_model(const std::string& path, std::shared_ptr<SessionFactory> factory);
    void get_input_details();
    void get_output_details();

    std::unique_ptr<DetectorSession> session_;  // none when the file was missing
};

}  // namespace oriventa::model_inference
