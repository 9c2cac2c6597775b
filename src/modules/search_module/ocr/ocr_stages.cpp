/*
 * Runs the three models of the text recognition: finding boxes, turning upside-down lines and
 * reading text. Each stage scales its pictures into a planar float tensor, shows it to the
 * observer, runs the session on the clock, checks the output's shape and only then reads its
 * memory. The two line stages work in batches ordered by aspect ratio and write back through that
 * order, so callers see the original sequence. The detector reuses its buffers between calls, so
 * one detector must not be called from two threads at once.
 */
#include "modules/search_module/ocr/ocr_stages.h"

#include "modules/libs/log/logger.h"
#include "modules/search_module/ocr/ctc_decode.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace oriventa::ocr {

using model_inference::InputTensor;
using model_inference::ModelSession;
using model_inference::ReportLevel;
using model_inference::SessionLoadSpec;

namespace {

constexpr int kLineHeight = 48;
constexpr int kClsWidth = 192;
constexpr int kRecWidth = 320;
constexpr int kBatch = 6;
constexpr float kClsThreshold = 0.9f;
constexpr int kDetLimitSide = 736;
// Scaling the shorter side up to 736 px would turn a narrow strip (30 × 2000
// px) into a 736 × 49,000 px input of several gigabytes; the longer side stops
// at this length instead.
constexpr int kDetMaxSide = 4000;

// Only the model run is timed; its seconds are added to what the clock already holds, and a run
// that throws adds nothing.
std::vector<Ort::Value> timed_run(ModelSession& session, const InputTensor& input, RunClock& clock)
{
    const auto start = std::chrono::steady_clock::now();
    auto out = session.run(input);
    clock.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

void observe(const InputObserver& observer, OcrStage stage, const InputTensor& input)
{
    // The observer gets a pointer into the tensor, not a copy, so it can be used only while the
    // tensor lives.
    if (observer)
        observer(OcrModelInput{stage, input.shape(), &input.floats()});
}

// The shape of the first output; throws when it is not a float tensor of
// `rank` dimensions.
std::vector<std::int64_t> output_shape(const std::vector<Ort::Value>& out, size_t rank, const char* what)
{
    if (out.empty() || !out[0].IsTensor())
        throw std::runtime_error(std::string("The ") + what + " model gave no tensor");
    const auto info = out[0].GetTensorTypeAndShapeInfo();
    auto shape = info.GetShape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape.size() != rank)
        throw std::runtime_error(std::string("The ") + what + " model gave an output of an unexpected form");
    return shape;
}

// Indexes of `lines` by ascending width-to-height ratio.
std::vector<size_t> by_ratio(const std::vector<cv::Mat>& lines)
{
    std::vector<size_t> order(lines.size());
    std::iota(order.begin(), order.end(), size_t(0));
    const auto ratio = [&](size_t i) {
        return lines[i].rows > 0 ? double(lines[i].cols) / lines[i].rows : 0.0;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratio(a) < ratio(b); });
    return order;
}

}  // namespace

cv::Mat Scratch::get(int rows, int cols, int type)
{
    const size_t bytes = size_t(std::max(rows, 0)) * size_t(std::max(cols, 0)) * CV_ELEM_SIZE(type);
    // Capacity is counted in bytes, so a smaller picture or one of another type reuses the block.
    // The returned header does not own that memory.
    if (bytes > size_) {
        store_.reset();
        store_.reset(new unsigned char[bytes]);
        size_ = bytes;
    }
    return cv::Mat(rows, cols, type, store_.get());
}

ModelSession load_ocr_session(const QString& path, bool use_dml, const char* what)
{
    // Shared with the callback, which is moved into the session with the specification and so may
    // outlive this function.
    auto last_error = std::make_shared<QString>();
    SessionLoadSpec spec;
    spec.need_gpu = use_dml;
    spec.onnx_path = path;
    spec.report = [last_error](ReportLevel level, const QString& line) {
        if (level == ReportLevel::Error)
            *last_error = line;
        else if (!line.isEmpty())
            logger().info(line);
    };
    ModelSession session(std::move(spec));
    if (!session.has_session() || session.input_names().empty() || session.output_names().empty())
        throw std::runtime_error(std::string("The text ") + what + " model cannot be loaded from " + path.toStdString()
                                 + (last_error->isEmpty() ? std::string() : ": " + last_error->toStdString()));
    return session;
}

void pack_line(const cv::Mat& bgr, int height, int max_width, int padded_width, float* dst)
{
    if (bgr.empty() || height <= 0 || max_width <= 0)
        return;
    const double ratio = double(bgr.cols) / bgr.rows;
    // Rounded up, then held to the space available: at height 48 a 100 × 25 line becomes 192
    // columns, and a line that is too wide is squeezed.
    const int width = std::clamp(int(std::ceil(height * ratio)), 1, std::min(max_width, padded_width));
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(width, height));
    cv::Mat scaled;
    resized.convertTo(scaled, CV_32FC3, 1.0 / 127.5, -1.0);
    const size_t plane = size_t(height) * padded_width;
    const size_t step = size_t(padded_width) * sizeof(float);
    // These headers lie over dst with the full padded row length as their step. Their size and
    // type match what cv::split produces, so it writes straight into dst instead of allocating,
    // and columns past width are not touched.
    cv::Mat planes[3];
    for (int c = 0; c < 3; ++c)
        planes[c] = cv::Mat(height, width, CV_32FC1, dst + c * plane, step);
    cv::split(scaled, planes);
}

TextDetector::TextDetector(const QString& path, bool use_dml) : session_(load_ocr_session(path, use_dml, "detection"))
{
}

std::vector<DetectedBox> TextDetector::operator()(const cv::Mat& bgr, const InputObserver& observer, RunClock& clock)
{
    const int h = bgr.rows;
    const int w = bgr.cols;
    double ratio = std::min(h, w) < kDetLimitSide ? double(kDetLimitSide) / std::min(h, w) : 1.0;
    // The limit holds back enlargement only: 1000 × 500 gets its full factor of 1.472, 2000 × 30
    // gets 2 instead of 24.5, and 5000 × 400 gets 1, not 0.8.
    ratio = std::min(ratio, std::max(1.0, double(kDetMaxSide) / std::max(h, w)));
    // Rounds to the nearest multiple of 32, but at least 32: 60 becomes 64. The two sides are
    // rounded separately, so the picture's ratio may change slightly.
    const auto multiple_of_32 = [](double v) { return std::max(32, int(std::nearbyint(int(v) / 32.0)) * 32); };
    const int rh = multiple_of_32(h * ratio);
    const int rw = multiple_of_32(w * ratio);
    cv::Mat resized = resized_.get(rh, rw, CV_8UC3);
    cv::resize(bgr, resized, cv::Size(rw, rh));

    // (v / 255 - mean) / std per channel, in the picture's BGR order: each
    // 8-bit channel goes straight into its plane of the input.
    static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
    static constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
    const size_t plane = size_t(rh) * rw;
    const cv::Mat channels = planes_.get(3 * rh, rw, CV_8UC1);
    cv::Mat split_to[3];
    for (int c = 0; c < 3; ++c)
        split_to[c] = channels.rowRange(c * rh, (c + 1) * rh);
    cv::split(resized, split_to);
    input_.resize(3 * plane);
    for (int c = 0; c < 3; ++c) {
        cv::Mat dst(rh, rw, CV_32FC1, input_.data() + c * plane);
        // The formula multiplied out to one scale and one offset, so a single conversion does it:
        // 255 in the first channel becomes 255 / 58.395 - 2.118, about 2.249.
        split_to[c].convertTo(dst, CV_32F, 1.0f / (255.0f * kStd[c]), -kMean[c] / kStd[c]);
    }
    InputTensor input(std::move(input_), {1, 3, rh, rw});
    // Returns the buffer to input_ on every way out, exceptions included. Declared after the
    // tensor, it is destroyed first, while the floats can still be taken back.
    struct GiveBack {
        InputTensor& from;
        std::vector<float>& to;
        ~GiveBack() { to = from.release_floats(); }
    } give_back{input, input_};
    observe(observer, OcrStage::Detection, input);
    const auto out = timed_run(session_, input, clock);
    const auto shape = output_shape(out, 4, "detection");
    if (shape[0] < 1 || shape[1] < 1 || shape[2] <= 0 || shape[3] <= 0)
        return {};
    // A header over the model's own output, first picture and first channel; it is valid only
    // while out lives.
    const cv::Mat probability{static_cast<int>(shape[2]), static_cast<int>(shape[3]), CV_32FC1,
                              const_cast<float*>(out[0].GetTensorData<float>())};
    return boxes_from_probability(probability, w, h);
}

TextClassifier::TextClassifier(const QString& path, bool use_dml)
    : session_(load_ocr_session(path, use_dml, "direction"))
{
}

void TextClassifier::operator()(std::vector<cv::Mat>& lines, const InputObserver& observer, RunClock& clock)
{
    const auto order = by_ratio(lines);
    for (size_t begin = 0; begin < order.size(); begin += kBatch) {
        const size_t end = std::min(order.size(), begin + kBatch);
        const size_t n = end - begin;
        const size_t item = size_t(3) * kLineHeight * kClsWidth;
        // pack_line leaves the columns to the right of a line untouched, so the zeros set here
        // become its padding.
        std::vector<float> data(n * item, 0.0f);
        for (size_t i = 0; i < n; ++i)
            pack_line(lines[order[begin + i]], kLineHeight, kClsWidth, kClsWidth, data.data() + i * item);
        const InputTensor input(std::move(data), {std::int64_t(n), 3, kLineHeight, kClsWidth});
        observe(observer, OcrStage::Classification, input);
        const auto out = timed_run(session_, input, clock);
        const auto shape = output_shape(out, 2, "direction");
        // Checked before reading, since the loop below steps through raw memory by these sizes.
        if (shape[0] != std::int64_t(n) || shape[1] < 2)
            throw std::runtime_error("The text direction model gave an output of an unexpected size");
        const float* probs = out[0].GetTensorData<float>();
        for (size_t i = 0; i < n; ++i) {
            const float* p = probs + i * size_t(shape[1]);
            const int label = int(std::max_element(p, p + shape[1]) - p);
            // An uncertain result leaves the line as it is: 0.85 for class 1 beats 0.15 for class
            // 0 but does not turn it.
            if (label == 1 && p[1] > kClsThreshold)
                cv::rotate(lines[order[begin + i]], lines[order[begin + i]], cv::ROTATE_180);
        }
    }
}

TextRecognizer::TextRecognizer(const QString& path, const QString& keys_path, bool use_dml)
    : session_(load_ocr_session(path, use_dml, "recognition")), classes_(load_ctc_classes(keys_path))
{
    // One small run tells the number of classes, so a key list that does not
    // belong to the model is refused here rather than misread later.
    RunClock clock;
    // Only the class count of the output matters, so an all-zero picture is enough.
    const InputTensor probe(std::vector<float>(size_t(3) * kLineHeight * kRecWidth, 0.0f),
                            {1, 3, kLineHeight, kRecWidth});
    std::vector<Ort::Value> out;
    try {
        out = timed_run(session_, probe, clock);
    } catch (const std::exception& e) {
        throw std::runtime_error("The text recognition model " + path.toStdString() + " cannot be run: " + e.what());
    }
    const auto shape = output_shape(out, 3, "recognition");
    // Besides the lines of the key file the list holds the blank and the added space, so both
    // counts in the message are reduced by 2.
    if (shape[2] != std::int64_t(classes_.size()))
        throw std::runtime_error("The key list " + keys_path.toStdString() + " has "
                                 + std::to_string(classes_.size() - 2) + " characters, the recognition model reads "
                                 + std::to_string(shape[2] - 2));
}

std::vector<RecognizedLine> TextRecognizer::operator()(const std::vector<cv::Mat>& lines,
                                                       const InputObserver& observer, RunClock& clock)
{
    std::vector<RecognizedLine> result(lines.size());
    const auto order = by_ratio(lines);
    for (size_t begin = 0; begin < order.size(); begin += kBatch) {
        const size_t end = std::min(order.size(), begin + kBatch);
        const size_t n = end - begin;
        // No batch is narrower than 320 columns. A widest line of 500 × 40 has ratio 12.5 and
        // makes the whole batch 600 wide; sorting by ratio puts lines of similar shape together
        // and so limits the padding.
        double max_ratio = double(kRecWidth) / kLineHeight;
        for (size_t i = begin; i < end; ++i) {
            const cv::Mat& line = lines[order[i]];
            if (line.rows > 0)
                max_ratio = std::max(max_ratio, double(line.cols) / line.rows);
        }
        // The fraction is cut here but rounded up in pack_line, whose width limit keeps the widest
        // line inside the row: 401 × 50 gives 384, not 385.
        const int width = int(kLineHeight * max_ratio);
        const size_t item = size_t(3) * kLineHeight * width;
        std::vector<float> data(n * item, 0.0f);
        for (size_t i = 0; i < n; ++i)
            pack_line(lines[order[begin + i]], kLineHeight, width, width, data.data() + i * item);
        const InputTensor input(std::move(data), {std::int64_t(n), 3, kLineHeight, width});
        observe(observer, OcrStage::Recognition, input);
        const auto out = timed_run(session_, input, clock);
        const auto shape = output_shape(out, 3, "recognition");
        if (shape[0] != std::int64_t(n) || shape[2] != std::int64_t(classes_.size()) || shape[1] < 0)
            throw std::runtime_error("The text recognition model gave an output of an unexpected size");
        const float* probs = out[0].GetTensorData<float>();
        const size_t per_line = size_t(shape[1]) * size_t(shape[2]);
        for (size_t i = 0; i < n; ++i) {
            // Each line has its own block of steps × classes values. Zero steps give an empty text
            // with score 0.
            const CtcText text = ctc_greedy_decode(probs + i * per_line, int(shape[1]), int(shape[2]), classes_);
            result[order[begin + i]] = {text.text, text.score};
        }
    }
    return result;
}

}  // namespace oriventa::ocr
