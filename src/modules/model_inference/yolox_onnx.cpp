/*
 * Runs a YOLOX-type ONNX detector on one picture and returns its subject boxes as a coordinate
 * string with labels. The constructor loads the model bytes and builds the session; forward turns
 * the picture into a 416 x 416 tensor, runs the session and hands the raw output to decode. decode
 * maps the rows back to picture pixels, suppresses overlaps, optionally narrows the classes,
 * orders the boxes and writes the string. The session is the state that runs share, and a failed
 * run replaces it with a CPU one.
 */
#include "modules/model_inference/yolox_onnx.h"

#include "modules/app_settings/app_settings.h"
#include "modules/model_inference/fernet.h"
#include "modules/model_inference/model_bytes.h"
#include "modules/model_inference/picture_rgb.h"

#include <QFileInfo>

#include <cmath>
#include <stdexcept>

namespace oriventa::model_inference {

YOLOXONNX::YOLOXONNX(bool need_GPU, const std::string& onnx_path, bool multi_detect, bool is_decrypt,
                     std::shared_ptr<SessionFactory> factory)
    : need_GPU(need_GPU), onnx_path(onnx_path)
{
    const QString path = QString::fromStdString(onnx_path);
    // A missing file doesn't throw here: session_ stays null, has_session() reports false, and the
    // first forward() with valid input raises ModelLoadError.
    if (!QFileInfo::exists(path)) {
        print_line(std::string("Model not found"));
        return;
    }
    std::string onnx_file = read_model_file(path);
    if (is_decrypt)
        onnx_file = fernet::decrypt_or_throw(Settings::instance().MODEL_DET().toStdString(), onnx_file);

    DetectorSessionSpec spec;
    spec.need_gpu = need_GPU;
    spec.onnx_path = path;
    spec.model_bytes = std::move(onnx_file);
    spec.success_line = need_GPU ? QStringLiteral("Using GPU") : QStringLiteral("Using CPU");
    spec.fallback_line = QStringLiteral("Using CPU");
    spec.factory = std::move(factory);
    session_ = std::make_unique<DetectorSession>(std::move(spec));
    with_p6 = false;
    // The parameter hides the member of the same name, so the assignment needs this->.
    this->multi_detect = multi_detect;
}

void YOLOXONNX::check_batch_support() const
{
    // Reads what a batch check would need; nothing is decided from it.
    if (session_ && !session_->input_names().empty()) {
        [[maybe_unused]] const auto& name = session_->input_names().front();
        [[maybe_unused]] const auto& shape = session_->input_shape();
    }
}

void YOLOXONNX::warm_up()
{
    // Goes through the full forward path, so it throws ModelLoadError when there is no session.
    // The result is dropped.
    forward(cv::Mat(416, 416, CV_8UC3, cv::Scalar(0, 0, 0)));
}

SubjectResult YOLOXONNX::forward(const QImage& origin_img)
{
    return forward(rgb_from_qimage(origin_img));
}

SubjectResult YOLOXONNX::forward(const cv::Mat& origin_img, const std::vector<float>* img_input,
                                 const std::string& cid, bool sub_class)
{
    const std::size_t input_len = static_cast<std::size_t>(3) * img_shape[0] * img_shape[1];
    std::vector<float> img;
    double ratio = 1.0;
    int img_h = 0;
    int img_w = 0;
    if (!img_input) {
        const cv::Mat rgb = to_rgb8(origin_img);
        LetterboxInput prepared = preprocess(rgb, img_shape);
        img = std::move(prepared.data);
        ratio = prepared.ratio;
        img_h = rgb.rows;
        img_w = rgb.cols;
    } else {
        // The tensor below is declared as 1 x 3 x 416 x 416, so a prepared input must hold exactly
        // 519168 floats.
        if (img_input->size() != input_len)
            throw std::invalid_argument("forward: the prepared input must hold 3 x 416 x 416 values");
        if (origin_img.empty())
            throw std::invalid_argument("forward: empty picture");
        img = *img_input;
        img_h = origin_img.rows;
        img_w = origin_img.cols;
        // decode divides by this ratio, so the prepared input must have been scaled by the same
        // one. A picture 832 wide and 624 high gives min(416/624, 416/832) = 0.5.
        ratio = std::min(static_cast<double>(img_shape[0]) / img_h, static_cast<double>(img_shape[1]) / img_w);
    }

    if (!session_)
        throw ModelLoadError(missing_model_message(QString::fromStdString(onnx_path)));
    // The tensor takes over the pixel data and outlives the first attempt, so the CPU retry can
    // reuse it without preparing the picture again.
    const InputTensor input(std::move(img), {1, 3, img_shape[0], img_shape[1]});
    std::vector<Ort::Value> output;
    try {
        output = session_->run(input);
    } catch (const std::exception& e) {
        print_line(std::string("Error during prediction with provider: ") + e.what());
        try {
            // The rebuilt session stays in place, so later calls start on the CPU too. If the
            // rebuild or the second run throws, the inner handler reports it as a runtime_error.
            session_->rebuild_cpu_session();
            print_line(std::string("Fallback to CPU provider successful"));
            output = session_->run(input);
        } catch (const std::exception& e2) {
            const std::string line = std::string("Error during prediction with CPU provider: ") + e2.what();
            print_line(line);
            throw std::runtime_error(line);
        }
    }
    return decode(output, ratio, img_h, img_w, cid, sub_class);
}

SubjectResult YOLOXONNX::decode(std::vector<Ort::Value>& output, double ratio, int img_h, int img_w,
                                const std::string& cid, bool sub_class) const
{
    if (output.empty() || !output.front().IsTensor())
        throw std::runtime_error("YOLOXONNX: the model gave no output tensor");
    auto info = output.front().GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error("YOLOXONNX: the first output is not float32");
    const auto shape = info.GetShape();
    // Six columns is the minimum: four box values, one objectness and at least one class score.
    if (shape.size() < 2 || shape.back() < 6)
        throw std::runtime_error("YOLOXONNX: the first output is not rows of 5 + classes values");
    const auto cols = static_cast<std::size_t>(shape.back());
    const std::size_t rows = info.GetElementCount() / cols;
    float* pred = output.front().GetTensorMutableData<float>();
    // Rewrites columns 0 to 3 in the tensor's own buffer, which is why output is taken as
    // non-const. Afterwards they hold centre x, centre y, width and height in input pixels.
    postprocess(pred, rows, cols, {img_shape[0], img_shape[1]}, with_p6);

    // Corner boxes and class scores in single precision, as the model gives
    // them. Rows whose values are not finite cannot describe a box and are
    // left out before anything turns them into integers.
    const std::size_t classes = cols - 5;
    const float r = static_cast<float>(ratio);
    std::vector<std::array<float, 4>> boxes;
    std::vector<float> scores;
    boxes.reserve(rows);
    scores.reserve(rows * classes);
    for (std::size_t i = 0; i < rows; ++i) {
        const float* v = pred + i * cols;
        // Centre and size become corners, then go back to picture pixels. Centre (208, 208) with
        // size 100 x 50 gives 158, 183, 258, 233; at ratio 0.5 that is 316, 366, 516, 466.
        std::array<float, 4> b{v[0] - v[2] / 2.0f, v[1] - v[3] / 2.0f, v[0] + v[2] / 2.0f, v[1] + v[3] / 2.0f};
        bool finite = true;
        for (float& x : b) {
            x /= r;
            finite = finite && std::isfinite(x);
        }
        // Remembers where this row's scores begin so that a rejected row can be rolled back. Box i
        // must keep matching scores i * classes onward.
        const std::size_t first = scores.size();
        for (std::size_t c = 0; c < classes; ++c) {
            const float s = v[4] * v[5 + c];
            finite = finite && std::isfinite(s);
            scores.push_back(s);
        }
        if (!finite) {
            scores.resize(first);
            continue;
        }
        boxes.push_back(b);
    }

    const auto dets = multiclass_nms(boxes, scores, classes, 0.45f, 0.1f);
    // With no score above 0.1 the answer is one record for the whole picture with label 12, so the
    // caller still gets a coordinate.
    if (!dets)
        return {whole_picture_record(img_w, img_h), {12.0}};

    std::vector<ScoredBox> bboxes;
    std::vector<double> labels;
    for (const DetRow& d : *dets) {
        bboxes.push_back({d[0], d[1], d[2], d[3], d[4]});
        labels.push_back(d[5]);
    }
    // Edits both lists together, and has to come before ordering and writing so that dropped
    // classes don't reach the string.
    if (!multi_detect)
        select_category(bboxes, labels, cid, sub_class);
    auto [ordered, ordered_labels] = get_new_box_order(bboxes, labels, img_h, img_w);
    // Braced initialisers are evaluated left to right, so coord_string reads the labels before
    // they are moved out.
    return {coord_string(ordered, ordered_labels, img_w, img_h), std::move(ordered_labels)};
}

}  // namespace oriventa::model_inference
