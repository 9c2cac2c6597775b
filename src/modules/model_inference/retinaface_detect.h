#pragma once
// Retinaface: a RetinaFace-type face detector over a 640 x 640 letterbox,
// with its anchor table, box and landmark decoding and suppression. Plain
// (not encrypted) model file; nothing in the application creates one.
//
// Boxes are returned in pixels of the picture that was passed in (the
// letterbox scale and offset are undone), truncated toward zero after
// clamping in double; they may reach beyond the picture. Never crop from
// one directly; use subject_crop_rect() in coord_string.h.

#include "modules/model_inference/detector_session.h"

#include <opencv2/core.hpp>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace oriventa::model_inference {

namespace retinaface_detect {

struct Config {
    std::vector<std::vector<int>> min_sizes;
    std::vector<int> steps;
    std::array<double, 2> variance;
};
extern const Config cfg_mnet;

using Row4 = std::array<double, 4>;
using Row10 = std::array<double, 10>;
using Det = std::array<double, 15>;  // x1, y1, x2, y2, score, five landmark points

class Anchors {
public:
    // image_size: (height, width).
    Anchors(const Config& cfg, std::array<int, 2> image_size);
    std::vector<Row4> get_anchors() const;  // cx, cy, s_kx, s_ky as fractions

    std::vector<std::vector<int>> min_sizes;
    std::vector<int> steps;
    std::array<int, 2> image_size;
    std::vector<std::array<int, 2>> feature_maps;
};

std::vector<Row4> decode(const std::vector<Row4>& loc, const std::vector<Row4>& priors,
                         const std::array<double, 2>& variances);
std::vector<Row10> decode_landm(const std::vector<Row10>& pre, const std::vector<Row4>& priors,
                                const std::array<double, 2>& variances);
// Indices of the kept rows (x1, y1, x2, y2, score in columns 0 to 4), best first.
std::vector<int> pynms(const std::vector<Det>& dets, double thresh);
std::vector<Det> filter_box(const std::vector<Det>& org_box, double conf_thres, double iou_thres);

struct Letterbox {
    cv::Mat canvas;  // h x w x 3 doubles, 128 where the picture does not reach
    double scale = 1.0;
    int top = 0;
    int left = 0;
};
// `size` = (width, height). Throws on a picture without exactly three channels.
Letterbox letterbox_image(const cv::Mat& image, std::array<int, 2> size);

// Debug drawing (prints each box, draws it and its score). Unused.
void draw(cv::Mat& image, const std::vector<Det>& box_data);

}  // namespace retinaface_detect

struct RetinafaceResult {
    std::vector<std::array<int, 4>> boxes;  // picture pixels
    std::vector<double> scores;             // highest first
};

class Retinaface {
public:
    // A missing file gives a detector without a session (silently); every
    // predict then throws. Throws when no session at all can be made.
    Retinaface(bool need_GPU, const std::string& onnx_path, std::shared_ptr<SessionFactory> factory = nullptr);

    std::vector<std::string> get_input_name() const;
    std::vector<std::string> get_output_name() const;

    // 8-bit picture of three channels, processed in the order they arrive.
    // Throws on failure of letterbox, conversion or run.
    RetinafaceResult predict(const cv::Mat& img);
    // Decoding of the three outputs; errors print "get_pred_data <error>" and
    // give an empty result. `lb` maps letterbox pixels back to the picture.
    RetinafaceResult get_pred_data(const std::vector<Ort::Value>& data, const retinaface_detect::Letterbox& lb) const;

    bool need_GPU;
    std::vector<std::string> input_name;
    std::vector<std::string> output_name;

private:
    std::unique_ptr<DetectorSession> onnx_session;
};

}  // namespace oriventa::model_inference
