/*
 * Finds faces by running an encrypted ONNX model on a picture and turning its two output arrays
 * into pixel boxes, labels and probabilities. The constructor loads the model once and records its
 * input names and size. Each detection then normalises the picture, reorders it to planes, runs
 * the session through inference() with its CPU retry, and filters, suppresses and scales the
 * candidates class by class. A second group of const methods serves a one-array output layout and
 * depends on the input height and width recorded at load.
 */
#include "modules/model_inference/face_detect.h"

#include "modules/app_settings/app_settings.h"
#include "modules/model_inference/fernet.h"
#include "modules/model_inference/model_bytes.h"
#include "modules/model_inference/picture_rgb.h"

#include <QFileInfo>

#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace oriventa::model_inference {

using namespace face_detect;

FaceDetector::FaceDetector(bool need_GPU, const std::string& path, float conf_thres, float iou_thres,
                           std::shared_ptr<SessionFactory> factory)
    : need_GPU(need_GPU),
      conf_threshold(conf_thres),
      iou_threshold(iou_thres),
      transform({640, 480}, {127.0f, 127.0f, 127.0f}, 128.0f)
{
    // Runs in the body because it reads need_GPU and fills members that must already be
    // constructed, among them session_.
    initialize_model(path, std::move(factory));
}

// A missing file returns early, leaving session_ null and the input and output details empty;
// construction still succeeds. Any exception thrown further down leaves the constructor, so no
// half-loaded detector can exist.
void FaceDetector::initialize_model(const std::string& path, std::shared_ptr<SessionFactory> factory)
{
    // The key is fetched before the file is looked at.
    const std::string key = Settings::instance().FACE_DET_KEY().toStdString();
    const QString qpath = QString::fromStdString(path);
    if (model_missing(qpath)) {
        print_line(path + " is none");
        return;
    }
    DetectorSessionSpec spec;
    spec.need_gpu = need_GPU;
    spec.onnx_path = qpath;
    spec.model_bytes = fernet::decrypt_or_throw(key, read_model_file(qpath));
    spec.success_line = need_GPU ? QStringLiteral("Using GPU for ONNX Runtime") : QString();
    spec.fallback_line = QStringLiteral("Using CPU for ONNX Runtime");
    spec.factory = std::move(factory);
    session_ = std::make_unique<DetectorSession>(std::move(spec));
    get_input_details();
    get_output_details();
}

bool FaceDetector::model_missing(const QString& path)
{
    return !QFileInfo::exists(path);
}

QString FaceDetector::missing_model_text(const QString& path)
{
    return QStringLiteral("人脸检测模型不存在，请先下载模型：") + path;
}

void FaceDetector::get_input_details()
{
    input_names = session_->input_names();
    input_shape = session_->input_shape();
    // Guards the reads of index 2 (height) and index 3 (width) below.
    if (input_names.empty() || input_shape.size() < 4)
        throw ModelLoadError("FaceDetector: the model's first input must have four dimensions");
    // A symbolic dimension stays unset; only the single-stage path needs numbers.
    if (input_shape[2].value > 0)
        input_height = input_shape[2].value;
    if (input_shape[3].value > 0)
        input_width = input_shape[3].value;
}

void FaceDetector::get_output_details()
{
    output_names = session_->output_names();
}

FaceDetections FaceDetector::operator()(const cv::Mat& image)
{
    return detect_objects(image);
}

// With no session the first throw is caught right here and the handler throws again, so the caller
// sees "Error during prediction with CPU provider: no model: the model file was not found".
// Exceptions not derived from std::exception pass through without a retry.
std::vector<Ort::Value> FaceDetector::inference(const InputTensor& input_tensor)
{
    try {
        if (!session_)
            throw std::runtime_error("no model session");
        return session_->run(input_tensor);
    } catch (const std::exception&) {
        // The first error is not reported: the CPU retry speaks for the call.
        try {
            // The null check is repeated because the handler is also entered when there is no
            // session; without it the rebuild would go through a null pointer.
            if (!session_)
                throw std::runtime_error("no model: the model file was not found");
            session_->rebuild_cpu_session();
            print_line(std::string("Fallback to CPU provider successful"));
            return session_->run(input_tensor);
        } catch (const std::exception& e) {
            const std::string line = std::string("Error during prediction with CPU provider: ") + e.what();
            print_line(line);
            throw std::runtime_error(line);
        }
    }
}

FaceDetections FaceDetector::detect_objects(const cv::Mat& image)
{
    // The original size is kept because the model answers in fractions of the picture, not in
    // pixels of the resized input.
    const int height = image.rows;
    const int width = image.cols;
    // Channel order cannot be checked from the Mat, so passing RGB rather than BGR is up to the
    // caller.
    if (image.empty() || image.channels() != 3 || image.depth() != CV_8U)
        throw std::invalid_argument("FaceDetector: expects an 8-bit RGB picture");
    const cv::Mat hwc = transform(image);  // 480 x 640 x 3 floats

    // H x W x C -> 1 x C x H x W
    const int H = hwc.rows;
    const int W = hwc.cols;
    std::vector<float> chw(static_cast<std::size_t>(3) * H * W);
    // Each channel becomes its own plane. With H = 480 and W = 640, channel 1 of pixel x = 3, y =
    // 2 is read from row[10] and stored at (480 + 2) * 640 + 3 = 308483.
    for (int y = 0; y < H; ++y) {
        const float* row = hwc.ptr<float>(y);
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                chw[(static_cast<std::size_t>(c) * H + y) * W + x] = row[x * 3 + c];
    }
    const InputTensor input(std::move(chw), {1, 3, H, W});
    const std::vector<Ort::Value> outputs = inference(input);
    if (outputs.size() != 2)
        throw std::runtime_error("FaceDetector: the model must give exactly two outputs, it gave "
                                 + std::to_string(outputs.size()));

    auto shape_of = [](const Ort::Value& v) { return v.GetTensorTypeAndShapeInfo().GetShape(); };
    const auto sshape = shape_of(outputs[0]);
    const auto bshape = shape_of(outputs[1]);
    // The flat indexing below relies on these shapes: equal N keeps scores and boxes in step, and
    // the last box dimension of 4 fixes the stride.
    if (sshape.size() != 3 || bshape.size() != 3 || bshape[2] != 4 || sshape[1] != bshape[1])
        throw std::runtime_error("FaceDetector: outputs must be 1 x N x C scores and 1 x N x 4 boxes");
    const auto n = static_cast<std::size_t>(sshape[1]);
    const auto classes = static_cast<std::size_t>(sshape[2]);
    const float* scores = float_tensor_data(outputs[0], "FaceDetector: the scores output");
    const float* boxes = float_tensor_data(outputs[1], "FaceDetector: the boxes output");

    // This fixed cut-off rules the face path; conf_threshold is read by process_output() instead.
    constexpr float prob_threshold = 0.85f;
    constexpr int top_k = 750;
    FaceDetections result;
    // Class 0 is never reported, so labels start at 1.
    for (std::size_t cls = 1; cls < classes; ++cls) {
        std::vector<BoxScore> box_probs;
        for (std::size_t i = 0; i < n; ++i) {
            // Scores are stored candidate by candidate. With 2 classes, candidate 3 has its class
            // 1 score at 3 * 2 + 1 = 7 and its box at 12 to 15.
            const float p = scores[i * classes + cls];
            if (p > prob_threshold)
                box_probs.push_back({boxes[i * 4], boxes[i * 4 + 1], boxes[i * 4 + 2], boxes[i * 4 + 3], p});
        }
        if (box_probs.empty())
            continue;
        // Suppression sees one class at a time, so overlapping boxes of different classes can both
        // stay. It works on fractions; scaling afterwards multiplies all areas alike and leaves
        // the overlap ratios as they were, apart from the small eps.
        for (const BoxScore& r : nms2(box_probs, nms_method, prob_threshold, iou_threshold, sigma, top_k,
                                      candidate_size)) {
            // In a 1920 x 1080 picture the fractions x = 0.25 and y = 0.5 become 480 and 540.
            result.boxes.push_back({r[0] * static_cast<float>(width), r[1] * static_cast<float>(height),
                                    r[2] * static_cast<float>(width), r[3] * static_cast<float>(height)});
            result.labels.push_back(static_cast<std::int64_t>(cls));
            result.probs.push_back(r[4]);
        }
    }
    return result;
}

// ---- single-stage output path ------------------------------------------------

FaceDetector::PreparedInput FaceDetector::prepare_input(const cv::Mat& image) const
{
    if (!input_height || !input_width)
        throw std::runtime_error("FaceDetector: no numeric input height and width recorded");
    const cv::Mat rgb = to_rgb8(image);
    cv::Mat resized;
    // Both sides are stretched to the model's size without keeping the aspect ratio, which is why
    // rescale_boxes() uses a separate factor for each axis.
    cv::resize(rgb, resized, cv::Size(static_cast<int>(*input_width), static_cast<int>(*input_height)), 0, 0,
               cv::INTER_CUBIC);
    const int H = resized.rows;
    const int W = resized.cols;
    std::vector<float> chw(static_cast<std::size_t>(3) * H * W);
    for (int y = 0; y < H; ++y) {
        const unsigned char* row = resized.ptr<unsigned char>(y);
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                chw[(static_cast<std::size_t>(c) * H + y) * W + x] = static_cast<float>(row[x * 3 + c] / 255.0);
    }
    // The size returned is that of the original picture, ready to be passed on to
    // process_output().
    return {InputTensor(std::move(chw), {1, 3, H, W}), image.rows, image.cols};
}

// A pure scale without offset, so it suits centre and size values as well as corners. With an
// input width of 640 and a picture 1280 wide, x = 320 becomes 640.
std::vector<face_detect::Box> FaceDetector::rescale_boxes(const std::vector<face_detect::Box>& boxes, int img_height,
                                                          int img_width) const
{
    if (!input_height || !input_width)
        throw std::runtime_error("FaceDetector: no numeric input height and width recorded");
    const float iw = static_cast<float>(*input_width);
    const float ih = static_cast<float>(*input_height);
    const float pw = static_cast<float>(img_width);
    const float ph = static_cast<float>(img_height);
    std::vector<Box> out;
    out.reserve(boxes.size());
    for (const Box& b : boxes)
        out.push_back({b[0] / iw * pw, b[1] / ih * ph, b[2] / iw * pw, b[3] / ih * ph});
    return out;
}

std::vector<face_detect::Box> FaceDetector::extract_boxes(const std::vector<std::vector<float>>& predictions,
                                                          int img_height, int img_width) const
{
    std::vector<Box> centre;
    centre.reserve(predictions.size());
    for (const auto& p : predictions) {
        if (p.size() < 4)
            throw std::invalid_argument("extract_boxes: a candidate needs four box values");
        // Only the first four values form the box; the class scores behind them are ignored.
        centre.push_back({p[0], p[1], p[2], p[3]});
    }
    return xywh2xyxy(rescale_boxes(centre, img_height, img_width));
}

SingleStageDetections FaceDetector::process_output(const std::vector<Ort::Value>& output, int img_height,
                                                   int img_width) const
{
    if (output.empty())
        throw std::runtime_error("process_output: no output");
    const float* data = float_tensor_data(output.front(), "process_output: the first output");
    const auto info = output.front().GetTensorTypeAndShapeInfo();
    // Dimensions of 1 are dropped, so a shape of 1 x 5 x 100 is read as 5 rows by 100 candidates.
    // Fewer than 5 rows would leave no class score after the four box values.
    std::vector<std::int64_t> dims;
    for (std::int64_t d : info.GetShape())
        if (d != 1)
            dims.push_back(d);
    if (dims.size() != 2 || dims[0] < 5)
        throw std::runtime_error("process_output: the first output must be (4 + C) x N after squeezing");
    const auto rows = static_cast<std::size_t>(dims[0]);
    const auto n = static_cast<std::size_t>(dims[1]);

    std::vector<std::vector<float>> predictions;
    std::vector<float> scores;
    std::vector<std::int64_t> class_ids;
    // A candidate is a column here: value r of candidate j lies at r * n + j. With n = 100, the
    // first class score of candidate 7 is at 4 * 100 + 7 = 407. On a tie the lower class wins.
    for (std::size_t j = 0; j < n; ++j) {
        float best = data[4 * n + j];
        std::size_t best_c = 0;
        for (std::size_t c = 1; c + 4 < rows; ++c) {
            const float s = data[(4 + c) * n + j];
            if (s > best) {
                best = s;
                best_c = c;
            }
        }
        // Written as a negated comparison so that a NaN score is dropped too.
        if (!(best > conf_threshold))
            continue;
        std::vector<float> row(rows);
        for (std::size_t r = 0; r < rows; ++r)
            row[r] = data[r * n + j];
        predictions.push_back(std::move(row));
        scores.push_back(best);
        class_ids.push_back(static_cast<std::int64_t>(best_c));
    }
    if (predictions.empty())
        return {};
    const std::vector<Box> boxes = extract_boxes(predictions, img_height, img_width);
    SingleStageDetections out;
    // nms() returns indices into the three parallel lists. It is not given the classes, so a box
    // can suppress one of another class, unlike in detect_objects().
    for (int i : face_detect::nms(boxes, scores, iou_threshold)) {
        out.boxes.push_back(boxes[static_cast<std::size_t>(i)]);
        out.scores.push_back(scores[static_cast<std::size_t>(i)]);
        out.class_ids.push_back(class_ids[static_cast<std::size_t>(i)]);
    }
    return out;
}

void FaceDetector::draw_detections(const cv::Mat&, bool, float) const
{
    // Kept as an entry point of the single-stage path; it draws nothing.
}

}  // namespace oriventa::model_inference
