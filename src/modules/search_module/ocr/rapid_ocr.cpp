/*
 * Turns one picture into text lines in up to three stages: finding the line boxes, turning
 * upside-down crops, and reading the characters. Both call operators end in read(), which prepares
 * a working picture, cuts one crop per line out of it, passes the crops through the stages and
 * maps the boxes back to pixels of the given picture. Crop, text and line are matched by position
 * until the result is built. Timings and scratch pictures belong to the engine and are reused by
 * the next call, so calls must not overlap.
 */
#include "modules/search_module/ocr/rapid_ocr.h"

#include "modules/search_module/ocr/ocr_geometry.h"
#include "modules/search_module/ocr/ocr_stages.h"
#include "modules/libs/model_files/model_files.h"

#include <QDir>
#include <QImage>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <stdexcept>

using namespace oriventa::ocr;

namespace {

using model_files::kOcrClsDefault;
using model_files::kOcrDetDefault;
using model_files::kOcrKeysDefault;
using model_files::kOcrRecDefault;

// Whole-picture rules.
constexpr int kMaxSide = 2000;
constexpr int kMinSide = 30;
// Compared with the height of the given picture, before any padding: a lower picture skips
// detection and is read as one line.
constexpr int kMinHeightForDetection = 30;
// A picture wider than this many times its height is one line too: 900 x 100 skips detection (900
// > 800), 800 x 100 does not.
constexpr double kMaxWidthToHeight = 8.0;
constexpr double kMinTextScore = 0.5;

QString model_file(const std::optional<std::string>& chosen, const char* default_name)
{
    if (chosen)
        return QString::fromStdString(*chosen);
    return QDir(default_ocr_model_dir()).filePath(QString::fromLatin1(default_name));
}

// 8-bit BGR; transparent pixels become white.
cv::Mat to_bgr(const cv::Mat& rgb)
{
    if (rgb.depth() != CV_8U)
        throw std::runtime_error("Text recognition needs an 8-bit picture");
    cv::Mat bgr;
    switch (rgb.channels()) {
    case 1:
        cv::cvtColor(rgb, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    case 3:
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        return bgr;
    case 4: {
        cv::Mat alpha;
        cv::extractChannel(rgb, alpha, 3);
        cv::cvtColor(rgb, bgr, cv::COLOR_RGBA2BGR);
        cv::Mat alpha3;
        // The product below works element by element, so the single alpha channel is repeated to
        // match the three colour channels.
        cv::cvtColor(alpha, alpha3, cv::COLOR_GRAY2BGR);
        bgr.convertTo(bgr, CV_32FC3);
        alpha3.convertTo(alpha3, CV_32FC3, 1.0 / 255.0);
        // Blends each channel over white. A value of 100 with alpha 51 gives 100 * 0.2 + 0.8 * 255
        // = 224; alpha 0 gives 255 whatever the colour was.
        cv::Mat over_white = bgr.mul(alpha3) + (cv::Scalar::all(1.0) - alpha3) * 255.0;
        over_white.convertTo(bgr, CV_8UC3);
        return bgr;
    }
    default:
        throw std::runtime_error("Text recognition needs a grey, RGB or RGBA picture");
    }
}

// The picture the detector and the line crops work on: 8-bit BGR, reduced so
// that its longer side is at most 2000 px, then padded (edge pixels repeated,
// evenly on both sides) so that its shorter side is at least 30 px.
struct Prepared {
    cv::Mat image;
    double scale = 1.0;
    int pad_x = 0;
    int pad_y = 0;
};

// Fills the scale and padding that read() later undoes in reverse order. The scale never exceeds
// 1: a small picture is padded, not enlarged.
Prepared prepare(const cv::Mat& rgb, Scratch& reduced, Scratch& bgr_store)
{
    Prepared p;
    const int longer = std::max(rgb.cols, rgb.rows);
    cv::Size size(rgb.cols, rgb.rows);
    if (longer > kMaxSide) {
        p.scale = double(kMaxSide) / longer;
        // The sides are truncated, and the lower bound keeps a thin picture from vanishing: 5000 x
        // 2 has scale 0.4, and int(0.8) would be a height of 0.
        size = cv::Size(std::max(1, int(rgb.cols * p.scale)), std::max(1, int(rgb.rows * p.scale)));
    }
    if (rgb.type() == CV_8UC3) {
        // Reduced first, then turned into BGR: the area reduction treats each
        // channel alike, so the order of the two gives the same pixels, and
        // the large picture is read once.
        cv::Mat small = rgb;
        if (size != rgb.size()) {
            small = reduced.get(size.height, size.width, CV_8UC3);
            cv::resize(rgb, small, size, 0, 0, cv::INTER_AREA);
        }
        // Asked for in the exact size and type cvtColor writes, so the conversion fills this store
        // instead of allocating. The caller's pixels, which `small` may still share, are only
        // read.
        p.image = bgr_store.get(size.height, size.width, CV_8UC3);
        cv::cvtColor(small, p.image, cv::COLOR_RGB2BGR);
    } else {
        p.image = to_bgr(rgb);
        if (size != rgb.size()) {
            cv::Mat small = reduced.get(size.height, size.width, CV_8UC3);
            cv::resize(p.image, small, size, 0, 0, cv::INTER_AREA);
            p.image = small;
        }
    }
    const int add_x = std::max(0, kMinSide - p.image.cols);
    const int add_y = std::max(0, kMinSide - p.image.rows);
    if (add_x || add_y) {
        // An odd remainder goes to the right or bottom: a picture 25 px high needs 5 rows, 2 above
        // and 3 below. Only the left and top parts are kept, as they alone shift coordinates.
        p.pad_x = add_x / 2;
        p.pad_y = add_y / 2;
        cv::Mat padded;
        cv::copyMakeBorder(p.image, padded, p.pad_y, add_y - p.pad_y, p.pad_x, add_x - p.pad_x,
                           cv::BORDER_REPLICATE);
        p.image = padded;
    }
    return p;
}

struct Line {
    Quad box;     // in the prepared picture
    cv::Mat crop;
    // Becomes the score of the result when recognition is off; a picture read as one line has 1.0.
    float det_score = 1.0f;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

QString default_ocr_model_dir()
{
    return model_files::ocr_default_dir();
}

// The stages are built in the order their fields are declared: det, cls, rec. If one of them
// throws, those already built are destroyed and no engine comes into being.
struct RapidOCR::Impl {
    Impl(const RapidOCRConfig& c)
        : det(model_file(c.det_model_path, kOcrDetDefault), c.det_use_dml),
          cls(model_file(c.cls_model_path, kOcrClsDefault), c.cls_use_dml),
          rec(model_file(c.rec_model_path, kOcrRecDefault), model_file(c.keys_path, kOcrKeysDefault), c.rec_use_dml)
    {
    }
    TextDetector det;
    TextClassifier cls;
    TextRecognizer rec;
    OcrTimings timings;
    InputObserver observer;
    // The working picture and its reduction, kept from picture to picture.
    Scratch reduced;
    // Separate from `reduced` because, for a large RGB picture, the colour conversion reads that
    // one while writing this one.
    Scratch prepared;
};

RapidOCR::RapidOCR(const RapidOCRConfig& config) : impl_(std::make_unique<Impl>(config)) {}

// Defined here because the unique_ptr can delete Impl only where its type is complete.
RapidOCR::~RapidOCR() = default;

const OcrTimings& RapidOCR::last_timings() const
{
    return impl_->timings;
}

void RapidOCR::set_input_observer(std::function<void(const OcrModelInput&)> observer)
{
    impl_->observer = std::move(observer);
}

OcrResult RapidOCR::operator()(const QImage& rgb, bool use_det, bool use_cls, bool use_rec)
{
    if (rgb.isNull())
        return std::nullopt;
    const bool alpha = rgb.hasAlphaChannel();
    const QImage converted = rgb.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    // The view borrows the pixels, so `converted` must live until the call returns. The row length
    // is passed along because QImage pads rows to 4 bytes: 5 RGB pixels take 15 bytes in a row of
    // 16.
    const cv::Mat view(converted.height(), converted.width(), alpha ? CV_8UC4 : CV_8UC3,
                       const_cast<uchar*>(converted.constBits()), size_t(converted.bytesPerLine()));
    return (*this)(view, use_det, use_cls, use_rec);
}

OcrResult RapidOCR::operator()(const cv::Mat& rgb, bool use_det, bool use_cls, bool use_rec)
{
    try {
        // A runtime_error already has the promised type and passes unchanged. cv::Exception
        // derives directly from std::exception, so it reaches the second handler and is wrapped.
        return read(rgb, use_det, use_cls, use_rec);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        // ONNX Runtime and OpenCV errors reach callers in one form.
        throw std::runtime_error(std::string("Text recognition failed: ") + e.what());
    }
}

OcrResult RapidOCR::read(const cv::Mat& rgb, bool use_det, bool use_cls, bool use_rec)
{
    Impl& d = *impl_;
    d.timings = {};
    if (rgb.empty())
        return std::nullopt;
    RunClock clock;
    auto start = std::chrono::steady_clock::now();
    if (rgb.depth() != CV_8U)
        throw std::runtime_error("Text recognition needs an 8-bit picture");
    if (rgb.channels() != 1 && rgb.channels() != 3 && rgb.channels() != 4)
        throw std::runtime_error("Text recognition needs a grey, RGB or RGBA picture");
    const int width = rgb.cols;
    const int height = rgb.rows;
    const Prepared prepared = prepare(rgb, d.reduced, d.prepared);
    // Judged by the given picture, not the prepared one, whose padding would hide a low height.
    const bool one_line = !use_det || height < kMinHeightForDetection || width > kMaxWidthToHeight * height;

    std::vector<Line> lines;
    if (one_line) {
        const float w = float(prepared.image.cols), h = float(prepared.image.rows);
        lines.push_back({Quad{cv::Point2f(0, 0), {w, 0}, {w, h}, {0, h}}, prepared.image.clone(), 1.0f});
    } else {
        std::vector<DetectedBox> boxes = d.det(prepared.image, d.observer, clock);
        // Sorted before the crops are cut, so the order of `lines` is already the order of the
        // result.
        sort_reading_order(boxes, [](const DetectedBox& b) -> const Quad& { return b.box; });
        for (const auto& b : boxes) {
            // Boxes come clamped to the picture; a box that still has no
            // area gives no crop and no line.
            cv::Mat crop = crop_quad(prepared.image, b.box);
            if (!crop.empty())
                lines.push_back({b.box, std::move(crop), b.score});
        }
        d.timings.det = seconds_since(start);
        if (lines.empty())
            return std::nullopt;
    }

    std::vector<cv::Mat> crops;
    crops.reserve(lines.size());
    // Copying a cv::Mat copies only its header; the pixels stay shared with the line.
    for (auto& l : lines)
        crops.push_back(l.crop);
    if (use_cls) {
        start = std::chrono::steady_clock::now();
        // Runs before recognition, which gets the same vector and so sees the turned crops. The
        // boxes in `lines` stay as they were.
        d.cls(crops, d.observer, clock);
        d.timings.cls = seconds_since(start);
    }
    std::vector<RecognizedLine> texts;
    if (use_rec) {
        start = std::chrono::steady_clock::now();
        texts = d.rec(crops, d.observer, clock);
        d.timings.rec = seconds_since(start);
    }

    start = std::chrono::steady_clock::now();
    std::vector<OcrLine> result;
    for (size_t i = 0; i < lines.size(); ++i) {
        OcrLine out;
        if (use_rec) {
            // Written as a negated comparison so that a NaN score is dropped as well. A score of
            // 0.5 stays, 0.49 goes.
            if (!(texts[i].score >= kMinTextScore))
                continue;
            out.text = texts[i].text;
            out.score = texts[i].score;
        } else {
            out.score = lines[i].det_score;
        }
        if (one_line) {
            // Corners are pixel positions, so a picture 640 px wide ends at x = 639.
            const double w = width - 1, h = height - 1;
            out.box = {{{0, 0}, {w, 0}, {w, h}, {0, h}}};
        } else {
            const Quad original = clamp_quad(lines[i].box, prepared.image.cols, prepared.image.rows);
            for (size_t k = 0; k < 4; ++k) {
                // Padding was added after the reduction, so it is taken off first. A 40 x 4000
                // picture is reduced by 0.5 to 20 x 2000 and padded by 5 on the left: x = 15 maps
                // to (15 - 5) / 0.5 = 20. A corner inside the padding lands outside the picture,
                // and the clamp brings it back to the edge.
                const double x = (original[k].x - prepared.pad_x) / prepared.scale;
                const double y = (original[k].y - prepared.pad_y) / prepared.scale;
                out.box[k] = {std::clamp(x, 0.0, double(width - 1)), std::clamp(y, 0.0, double(height - 1))};
            }
        }
        result.push_back(std::move(out));
    }
    d.timings.rec += seconds_since(start);
    // The same clock went through each stage that ran, so this is their sum.
    d.timings.model_runs = clock.seconds;
    if (result.empty())
        return std::nullopt;
    return result;
}
