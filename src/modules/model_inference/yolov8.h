#pragma once
// YOLOv8: the two-class jewellery detector ("big", "small") over a plain
// single-stage model whose first output is (1, 4 + C, M): centre boxes in
// model-input pixels, then C class scores. Reached only through the
// Detection wrapper, which nothing in the application creates.
//
// Boxes are in picture pixels, not clipped; never crop from one directly,
// use subject_crop_rect() in coord_string.h.

#include "modules/model_inference/detector_session.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oriventa::model_inference {

namespace yolov8 {

extern const std::vector<std::string> class_names;  // "big", "small"

using Box = std::array<float, 4>;
std::vector<int> nms(const std::vector<Box>& boxes, const std::vector<float>& scores, float iou_threshold);
std::vector<float> compute_iou(const Box& box, const std::vector<Box>& boxes);
std::vector<Box> xywh2xyxy(const std::vector<Box>& x);

}  // namespace yolov8

struct YoloDetections {
    std::vector<yolov8::Box> boxes;       // x1, y1, x2, y2 in picture pixels
    std::vector<float> scores;
    std::vector<std::int64_t> class_ids;  // index into yolov8::class_names
};

class YOLOv8 {
public:
    // Reads `path` as plain bytes. Throws when the file cannot be read, the
    // model's input height and width are not numbers, or no session at all
    // can be made.
    YOLOv8(bool need_GPU, const std::string& path, float conf_thres = 0.7f, float iou_thres = 0.3f,
           std::shared_ptr<SessionFactory> factory = nullptr);

    // detect_objects(image): 8-bit RGB, grey or RGBA picture. Throws on failure.
    YoloDetections operator()(const cv::Mat& image) { return detect_objects(image); }
    YoloDetections detect_objects(const cv::Mat& image);

    struct PreparedInput {
        InputTensor input_tensor;
        int img_height = 0;
        int img_width = 0;
    };
    PreparedInput prepare_input(const cv::Mat& image) const;
    std::vector<Ort::Value> inference(const InputTensor& input_tensor);
    YoloDetections process_output(const std::vector<Ort::Value>& output, int img_height, int img_width) const;
    std::vector<yolov8::Box> extract_boxes(const std::vector<yolov8::Box>& centre_boxes, int img_height,
                                           int img_width) const;
    std::vector<yolov8::Box> rescale_boxes(const std::vector<yolov8::Box>& boxes, int img_height,
                                           int img_width) const;
    void draw_detections(const cv::Mat& image, bool draw_scores = true, float mask_alpha = 0.4f) const;

    bool need_GPU;
    float conf_threshold;
    float iou_threshold;
    std::vector<std::string> input_names;
    std::vector<ModelDim> input_shape;
    int input_height = 0;
    int input_width = 0;
    std::vector<std::string> output_names;
    // The last detection (each call replaces it; one caller at a time).
    YoloDetections last;

private:
    std::unique_ptr<DetectorSession> session_;
};

}  // namespace oriventa::model_inference
