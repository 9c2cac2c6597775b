/*
 * Runs one of three detectors on a picture and turns its boxes, scores and class ids into a
 * BoxListResult. Each predict() works inside guarded(), which turns an exception into a log line
 * and an empty result, while constructor errors still reach the caller. The detectors return
 * separate parallel lists, and get_box_and_coord joins them by index.
 */
#include "modules/model_inference/model_detector.h"

#include "modules/libs/log/logger.h"
#include "modules/model_inference/picture_rgb.h"

#include <QImage>

namespace oriventa::model_inference {

using model_detector::get_box_and_coord;

namespace {
// A detector failure is logged under the wrapper's name and gives the empty
// result; nothing leaves predict.
template <class F>
BoxListResult guarded(const char* name, F&& run)
{
    try {
        return run();
    } catch (const std::exception& e) {
        logger().error(std::string(name) + e.what());
    } catch (...) {
        logger().error(std::string(name) + "unknown error");
    }
    // Here coord is nullopt, which sets a failure apart from a picture with no finds, where coord
    // is "".
    return {};
}
} // namespace

FaceDetection::FaceDetection(bool need_GPU, const std::string& onnx_path, std::shared_ptr<SessionFactory> factory)
    : need_GPU(need_GPU),
      yolov8_detector(std::make_unique<FaceDetector>(need_GPU, onnx_path, 0.3f, 0.3f, std::move(factory)))
{
}

BoxListResult FaceDetection::predict(const cv::Mat& img) const
{
    return guarded("FaceDetection ", [&] {
        const FaceDetections faces = (*yolov8_detector)(img);
        return get_box_and_coord(faces.boxes, faces.probs, faces.labels);
    });
}

BoxListResult FaceDetection::predict(const QImage& img) const
{
    // This guard is for the conversion: the cv::Mat overload catches its own errors, so a failure
    // is logged once.
    return guarded("FaceDetection ", [&] {
        return predict(rgb_from_qimage(img));
    });
}

Detection::Detection(bool need_GPU, const std::string& onnx_path, std::shared_ptr<SessionFactory> factory)
    : yolov8_detector(std::make_unique<YOLOv8>(need_GPU, onnx_path, 0.3f, 0.3f, std::move(factory)))
{
}

BoxListResult Detection::predict(const cv::Mat& img) const
{
    return guarded("Detection ", [&] {
        const YoloDetections found = (*yolov8_detector)(img);
        return get_box_and_coord(found.boxes, found.scores, found.class_ids);
    });
}

RetinafaceDetection::RetinafaceDetection(bool need_GPU, const std::string& onnx_path,
                                         std::shared_ptr<SessionFactory> factory)
    : retinaface_detector(std::make_unique<Retinaface>(need_GPU, onnx_path, std::move(factory)))
{
}

BoxListResult RetinafaceDetection::predict(const cv::Mat& img) const
{
    return guarded("FaceDetection2: ", [&] {
        const RetinafaceResult found = retinaface_detector->predict(img);
        // get_box_and_coord makes one entry per class id, so this list must be as long as the
        // scores; an empty one gives "".
        const std::vector<int> class_ids(found.scores.size(), 1);
        BoxListResult out = get_box_and_coord(found.boxes, found.scores, class_ids);
        // Dereferencing is sound because get_box_and_coord sets coord whenever it returns.
        print_line("RetinafaceDetection " + *out.coord);
        return out;
    });
}

}  // namespace oriventa::model_inference
