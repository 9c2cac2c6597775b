#pragma once
// Detector wrappers: each owns one detector and answers predict() with the
// pair (box list, coordinate string), or (empty list, no string) after an
// error line in the log. They never throw from predict().
//
// For the pipeline: the face coordinate string and box list keep boxes
// exactly as detected (unrounded, possibly beyond the picture or of zero
// area). Never crop from them directly; use subject_crop_rect() in
// coord_string.h, which answers "nothing to crop" for an empty region.

#include "modules/model_inference/face_detect.h"
#include "modules/model_inference/number_text.h"
#include "modules/model_inference/retinaface_detect.h"
#include "modules/model_inference/yolov8.h"

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QImage;

namespace oriventa::model_inference {

struct BoxListResult {
    std::vector<std::vector<double>> boxes;  // every value of each box row
    std::optional<std::string> coord;        // no string after a failure; "" when nothing was found
};

namespace model_detector {

// One entry "x1,x2,y1,y2,score,class;" per class id (the x edges first); each
// value in the text form of its own type. Throws std::out_of_range when a box
// row or score is missing for a class id.
template <typename Row, typename Score, typename ClassId>
BoxListResult get_box_and_coord(const std::vector<Row>& boxes, const std::vector<Score>& scores,
                                const std::vector<ClassId>& class_ids)
{
    BoxListResult out;
    std::string coord;
    for (std::size_t i = 0; i < class_ids.size(); ++i) {
        const Row& row = boxes.at(i);
        if (row.size() < 4)
            throw std::out_of_range("get_box_and_coord: a box row needs four values");
        coord += number_text::repr(row[0]) + ',' + number_text::repr(row[2]) + ',' + number_text::repr(row[1]) + ','
                 + number_text::repr(row[3]) + ',' + number_text::repr(scores.at(i)) + ','
                 + number_text::repr(class_ids[i]) + ';';
        out.boxes.emplace_back(row.begin(), row.end());
    }
    out.coord = std::move(coord);
    return out;
}

}  // namespace model_detector

// The face detector's wrapper: the only one the application uses.
class FaceDetection {
public:
    // Errors of the detector's construction reach the caller; a missing
    // model file gives a wrapper whose every predict() fails softly.
    FaceDetection(bool need_GPU, const std::string& onnx_path, std::shared_ptr<SessionFactory> factory = nullptr);

    // `img`: 8-bit RGB picture. On failure logs "FaceDetection <error>".
    BoxListResult predict(const cv::Mat& img) const;
    BoxListResult predict(const QImage& img) const;

    bool need_GPU;
    std::unique_ptr<FaceDetector> yolov8_detector;
};

// Wrapper of the two-class jewellery detector (confidence and IoU 0.3).
class Detection {
public:
    Detection(bool need_GPU, const std::string& onnx_path, std::shared_ptr<SessionFactory> factory = nullptr);
    // On failure logs "Detection <error>".
    BoxListResult predict(const cv::Mat& img) const;

    std::unique_ptr<YOLOv8> yolov8_detector;
};

// Wrapper of the RetinaFace detector; class index always 1.
class RetinafaceDetection {
public:
    RetinafaceDetection(bool need_GPU, const std::string& onnx_path,
                        std::shared_ptr<SessionFactory> factory = nullptr);
    // Prints "RetinafaceDetection <coord>"; on failure logs "FaceDetection2: <error>".
    BoxListResult predict(const cv::Mat& img) const;

    std::unique_ptr<Retinaface> retinaface_detector;
};

}  // namespace oriventa::model_inference
