/*
 * Detects objects of two classes with a single-stage model. A picture is stretched to the model's
 * input size, run once, and the raw output is filtered by score, scaled back to picture pixels and
 * suppressed. The input size read from the session at construction drives both the preparation and
 * the scaling back, so the two have to stay in step.
 */
#include "modules/model_inference/yolov8.h"

#include "modules/model_inference/face_detect.h"
#include "modules/model_inference/model_bytes.h"
#include "modules/model_inference/picture_rgb.h"

#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace oriventa::model_inference {
namespace yolov8 {

// The position in this list is the class id that process_output reports, so the order has to match
// the model's class rows.
const std::vector<std::string> class_names{"big", "small"};

// Same greedy suppression and IoU as the face detector's single-stage helpers.
std::vector<int> nms(const std::vector<Box>& boxes, const std::vector<float>& scores, float iou_threshold)
{
    return face_detect::nms(boxes, scores, iou_threshold);
}

std::vector<float> compute_iou(const Box& box, const std::vector<Box>& boxes)
{
    return face_detect::compute_iou(box, boxes);
}

std::vector<Box> xywh2xyxy(const std::vector<Box>& x)
{
    return face_detect::xywh2xyxy(x);
}

}  // namespace yolov8

YOLOv8::YOLOv8(bool need_GPU, const std::string& path, float conf_thres, float iou_thres,
               std::shared_ptr<SessionFactory> factory)
    : need_GPU(need_GPU), conf_threshold(conf_thres), iou_threshold(iou_thres)
{
    DetectorSessionSpec spec;
    spec.need_gpu = need_GPU;
    spec.onnx_path = QString::fromStdString(path);
    spec.model_bytes = read_model_file(spec.onnx_path);  // a missing file fails here, silently
    spec.success_line = need_GPU ? QStringLiteral("Using GPU") : QStringLiteral("Using CPU ");
    spec.fallback_line = QStringLiteral("Using CPU");
    spec.factory = std::move(factory);
    session_ = std::make_unique<DetectorSession>(std::move(spec));

    input_names = session_->input_names();
    input_shape = session_->input_shape();
    // Height and width are dimensions 2 and 3 of a batch, channel, height, width input. They size
    // the resize target and act as divisors in rescale_boxes, so zero, negative or missing values
    // are refused here.
    if (input_shape.size() < 4 || input_shape[2].value <= 0 || input_shape[3].value <= 0)
        throw ModelLoadError("YOLOv8: the model's input height and width must be numbers");
    input_height = static_cast<int>(input_shape[2].value);
    input_width = static_cast<int>(input_shape[3].value);
    output_names = session_->output_names();
}

YoloDetections YOLOv8::detect_objects(const cv::Mat& image)
{
    PreparedInput prepared = prepare_input(image);
    const auto outputs = inference(prepared.input_tensor);
    // Assigned only after every step has succeeded; when one throws, the previous detection stays
    // in place.
    last = process_output(outputs, prepared.img_height, prepared.img_width);
    return last;
}

YOLOv8::PreparedInput YOLOv8::prepare_input(const cv::Mat& image) const
{
    const cv::Mat rgb = to_rgb8(image);
    cv::Mat resized;
    // The picture is stretched without keeping its aspect ratio, so there is no padding to undo,
    // but x and y need separate factors on the way back.
    cv::resize(rgb, resized, cv::Size(input_width, input_height), 0, 0, cv::INTER_CUBIC);
    // The model wants planes, channel after channel, while OpenCV interleaves the three values of
    // a pixel. For a 640 x 640 input, channel 1 at y = 2, x = 3 lands at (640 + 2) * 640 + 3 =
    // 410883.
    std::vector<float> chw(static_cast<std::size_t>(3) * input_height * input_width);
    for (int y = 0; y < input_height; ++y) {
        const unsigned char* row = resized.ptr<unsigned char>(y);
        for (int x = 0; x < input_width; ++x)
            for (int c = 0; c < 3; ++c)
                chw[(static_cast<std::size_t>(c) * input_height + y) * input_width + x] =
                    static_cast<float>(row[x * 3 + c] / 255.0);
    }
    // The size stored is that of the picture passed in, not of the resized copy; process_output
    // needs it to map the boxes back.
    return {InputTensor(std::move(chw), {1, 3, input_height, input_width}), image.rows, image.cols};
}

std::vector<Ort::Value> YOLOv8::inference(const InputTensor& input_tensor)
{
    return session_->run(input_tensor);  // no retry at run time
}

std::vector<yolov8::Box> YOLOv8::rescale_boxes(const std::vector<yolov8::Box>& boxes, int img_height,
                                               int img_width) const
{
    // Works on any x, y, x, y or centre and size layout, since it only multiplies. With a 640 x
    // 640 input and a 1280 x 720 picture, a centre of (320, 320) becomes (640, 360).
    const float iw = static_cast<float>(input_width);
    const float ih = static_cast<float>(input_height);
    std::vector<yolov8::Box> out;
    out.reserve(boxes.size());
    for (const auto& b : boxes)
        out.push_back({b[0] / iw * static_cast<float>(img_width), b[1] / ih * static_cast<float>(img_height),
                       b[2] / iw * static_cast<float>(img_width), b[3] / ih * static_cast<float>(img_height)});
    return out;
}

std::vector<yolov8::Box> YOLOv8::extract_boxes(const std::vector<yolov8::Box>& centre_boxes, int img_height,
                                               int img_width) const
{
    // Scaling comes first, while the rows are still centre and size; the corners are then formed
    // in picture pixels.
    return yolov8::xywh2xyxy(rescale_boxes(centre_boxes, img_height, img_width));
}

YoloDetections YOLOv8::process_output(const std::vector<Ort::Value>& output, int img_height, int img_width) const
{
    if (output.empty())
        throw std::runtime_error("YOLOv8: no output");
    const float* data = float_tensor_data(output.front(), "YOLOv8: the first output");
    const auto info = output.front().GetTensorTypeAndShapeInfo();
    const auto shape = info.GetShape();
    // Four box rows and at least one class row are required, otherwise the read of the first class
    // score below would leave the tensor.
    if (shape.size() != 3 || shape[0] != 1 || shape[1] < 5)
        throw std::runtime_error("YOLOv8: the first output must be (1, 4 + C, M)");
    const auto rows = static_cast<std::size_t>(shape[1]);
    const auto m = static_cast<std::size_t>(shape[2]);

    std::vector<yolov8::Box> centre;
    std::vector<float> scores;
    std::vector<std::int64_t> class_ids;
    // Candidates are columns: value k of candidate j is at data[k * m + j], so its four box
    // numbers lie m floats apart.
    for (std::size_t j = 0; j < m; ++j) {
        float best = data[4 * m + j];
        std::size_t best_c = 0;
        // Class 0 is the starting best and a later class must be strictly higher, so a tie goes to
        // the lower index.
        for (std::size_t c = 1; c + 4 < rows; ++c)
            if (data[(4 + c) * m + j] > best) {
                best = data[(4 + c) * m + j];
                best_c = c;
            }
        // Strictly above the threshold: a score equal to it is dropped. The negated form also
        // drops a NaN score.
        if (!(best > conf_threshold))
            continue;
        centre.push_back({data[j], data[m + j], data[2 * m + j], data[3 * m + j]});
        scores.push_back(best);
        class_ids.push_back(static_cast<std::int64_t>(best_c));
    }
    if (centre.empty())
        return {};
    const auto boxes = extract_boxes(centre, img_height, img_width);
    YoloDetections out;
    // Suppression sees the boxes of both classes together, so a box can remove an overlapping one
    // of the other class. The returned indices refer to the filtered lists, which run in parallel.
    for (int i : yolov8::nms(boxes, scores, iou_threshold)) {
        out.boxes.push_back(boxes[static_cast<std::size_t>(i)]);
        out.scores.push_back(scores[static_cast<std::size_t>(i)]);
        out.class_ids.push_back(class_ids[static_cast<std::size_t>(i)]);
    }
    return out;
}

void YOLOv8::draw_detections(const cv::Mat&, bool, float) const
{
    // An entry point without effect; nothing draws through it.
}

}  // namespace oriventa::model_inference
