#pragma once
// YOLOXONNX: the subject (product) detector. A YOLOX-type network over a
// 416 x 416 letterbox whose (1, 3549, 18) output is decoded on the strides 8,
// 16 and 32, suppressed class by class, merged across classes and written as
// the subject coordinate string "x1,x2,y1,y2,score,label;..." (both x before
// both y).
//
// For the pipeline: a record may describe an empty region (x1 == x2, y1 > y2,
// a box wholly beyond an edge, ...). The string keeps such records as they
// are, so never crop from them directly; use subject_crop_rect() in
// coord_string.h, which answers "nothing to crop" for an empty region.
//
// Thread safety: forward() may be called from several threads at once. The
// session is held in shared ownership; the CPU fallback after a failed run
// swaps it atomically and runs already under way finish on the old one.

#include "modules/model_inference/detector_session.h"

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QImage;

namespace oriventa::model_inference {

// One corner box with its score and class index, 64-bit as the suppression
// hands them on.
using DetRow = std::array<double, 6>;   // x1, y1, x2, y2, score, class
using ScoredBox = std::array<double, 5>;  // x1, y1, x2, y2, score

struct LetterboxInput {
    std::vector<float> data;      // contiguous, axes ordered by `swap`
    std::array<int, 3> shape{};   // after the swap
    double ratio = 1.0;           // picture pixels -> input pixels
};

struct SubjectResult {
    std::string coord;            // never empty
    std::vector<double> labels;   // one per record
};

// Product detection model with onnx inference
class YOLOXONNX {
public:
    // Create product detection model
    // Args:
    //     onnx_path: onnx model path for product detection
    //     multi_detect: detection parameter, should be set as False
    //
    // Reads `onnx_path` (relative to the working folder), Fernet-decrypts it
    // with Settings::MODEL_DET() when `is_decrypt`, and builds the session.
    // A missing file prints "Model not found" and leaves a detector without a
    // session. Throws std::runtime_error when the file cannot be read or
    // decrypted or no session at all can be made.
    YOLOXONNX(bool need_GPU, const std::string& onnx_path, bool multi_detect = true, bool is_decrypt = true,
              std::shared_ptr<SessionFactory> factory = nullptr);

    // Throws std::runtime_error on any failure (no session, a failed CPU
    // retry: "Error during prediction with CPU provider: ..."). `origin_img`
    // is an 8-bit picture: RGB, grey or RGBA (converted to RGB). With
    // `img_input` (3 x 416 x 416 as preprocess returns it) the letterbox is
    // skipped.
    // forward for product detection
    SubjectResult forward(const cv::Mat& origin_img, const std::vector<float>* img_input = nullptr,
                          const std::string& cid = "0", bool sub_class = false);
    SubjectResult forward(const QImage& origin_img);

    void warm_up();  // 预热: one run on a black 416 x 416 picture
    void check_batch_support() const;
    bool has_session() const { return session_ != nullptr; }

    // Pure steps of the run; each depends on its arguments alone.
    static cv::Mat format_judge(const cv::Mat& img);
    static LetterboxInput preprocess(const cv::Mat& image, std::array<int, 3> input_size = {416, 416, 3},
                                     std::array<int, 3> swap = {2, 0, 1});
    // Decodes columns 0 to 3 of `rows` x 18 values in place. Throws when the
    // row count does not match the grid of `img_size` (3549 for 416, 3585 with p6).
    static void postprocess(float* outputs, std::size_t rows, std::size_t cols, std::array<int, 2> img_size,
                            bool p6 = false);
    static double cal_iou(const std::array<double, 4>& val1, const std::array<double, 4>& val2);
    static std::vector<int> nms(const std::vector<std::array<float, 4>>& boxes, const std::vector<float>& scores,
                                float nms_thr);
    // `scores` holds n rows of `num_classes` values. Empty optional when no
    // class has a candidate above `score_thr`.
    static std::optional<std::vector<DetRow>> multiclass_nms(const std::vector<std::array<float, 4>>& boxes,
                                                             const std::vector<float>& scores,
                                                             std::size_t num_classes, float nms_thr,
                                                             float score_thr);
    // refine bbox score. Requires at least one row; rows keep a sixth column of 0.0.
    static std::pair<std::vector<DetRow>, std::vector<double>>
    get_new_box_order(const std::vector<ScoredBox>& bboxes, const std::vector<double>& labels, int img_h,
                      int img_w);
    // Narrows the rows to the class group of `cid` (used when multi_detect is off).
    static void select_category(std::vector<ScoredBox>& bboxes, std::vector<double>& labels, const std::string& cid,
                                bool sub_class);
    // The coordinate string of `bboxes` on a W x H picture (clamped edges).
    static std::string coord_string(const std::vector<DetRow>& bboxes, const std::vector<double>& labels, int img_w,
                                    int img_h);
    static std::string whole_picture_record(int img_w, int img_h);

    // Fixed configuration.
    bool need_GPU;
    const int input_reso = 416;
    const double iou_thr = 0.45;
    const double score_thr = 0.3;
    const std::array<int, 3> img_shape{416, 416, 3};
    const int num_classes = 13;
    std::string onnx_path;
    bool with_p6 = false;
    bool multi_detect = true;

private:
    SubjectResult decode(std::vector<Ort::Value>& output, double ratio, int img_h, int img_w, const std::string& cid,
                         bool sub_class) const;

    std::unique_ptr<DetectorSession> session_;  // none when the file was missing
};

// Debug drawing of a subject coordinate string: green outlines, width 2.
// Throws std::invalid_argument on a record that does not hold six numbers.
cv::Mat& draw_boxes_on_image(cv::Mat& image, const std::string& coord);

}  // namespace oriventa::model_inference
