/*
 * Finds faces with an ONNX detector and returns integer boxes and scores in the pixels of the
 * given picture. predict fits the picture into a 640 x 640 canvas, subtracts the channel means,
 * reverses the channel order and runs the session. get_pred_data then decodes the outputs against
 * a grid of anchors, filters them by score and overlap, and undoes the canvas scaling. Outputs and
 * anchors are matched by row number alone, so the canvas size, cfg_mnet and the anchor order must
 * all fit the model.
 */
#include "modules/model_inference/retinaface_detect.h"

#include "modules/model_inference/model_bytes.h"
#include "modules/model_inference/number_text.h"

#include <QFileInfo>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace oriventa::model_inference {
namespace retinaface_detect {

// Anchor sizes per step, the steps, and the two variances: anchors of 16 and 32 pixels every 8
// pixels, up to 256 and 512 every 32. The first variance scales centre offsets and the second the
// sizes.
const Config cfg_mnet{{{16, 32}, {64, 128}, {256, 512}}, {8, 16, 32}, {0.1, 0.2}};

// image_size is height first, then width. Each step gets a grid of ceil(size / step) cells per
// side, so 640 gives 80, 40 and 20.
Anchors::Anchors(const Config& cfg, std::array<int, 2> image_size)
    : min_sizes(cfg.min_sizes), steps(cfg.steps), image_size(image_size)
{
    if (min_sizes.size() != steps.size())
        throw std::invalid_argument("Anchors: one size list per step is needed");
    for (int step : steps)
        feature_maps.push_back({static_cast<int>(std::ceil(static_cast<double>(image_size[0]) / step)),
                                static_cast<int>(std::ceil(static_cast<double>(image_size[1]) / step))});
}

// Each row is centre x, centre y, width and height as fractions of the image. The loop order
// (step, row, column, size) fixes the row numbers that decode relies on. At 640 x 640 there are
// (6400 + 1600 + 400) * 2 = 16800 anchors, the first centred on 0.5 * 8 / 640 = 0.00625 with a
// width of 16 / 640 = 0.025.
std::vector<Row4> Anchors::get_anchors() const
{
    std::vector<Row4> out;
    const double ih = image_size[0];
    const double iw = image_size[1];
    for (std::size_t k = 0; k < feature_maps.size(); ++k) {
        const auto [rows, cols] = feature_maps[k];
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                for (int min_size : min_sizes[k])
                    out.push_back({(j + 0.5) * steps[k] / iw, (i + 0.5) * steps[k] / ih, min_size / iw,
                                   min_size / ih});
    }
    return out;
}

// Centre offsets count in units of the anchor's size, and the size is scaled through exp, so a row
// of zeros gives back the anchor itself. An x offset of 1 on an anchor 0.025 wide moves the centre
// by 1 * 0.1 * 0.025 = 0.0025. The result is in corner form: left, top, right, bottom.
std::vector<Row4> decode(const std::vector<Row4>& loc, const std::vector<Row4>& priors,
                         const std::array<double, 2>& variances)
{
    if (loc.size() != priors.size())
        throw std::invalid_argument("decode: " + std::to_string(loc.size()) + " encodings for "
                                    + std::to_string(priors.size()) + " anchors");
    std::vector<Row4> out(loc.size());
    for (std::size_t r = 0; r < loc.size(); ++r) {
        const auto& p = priors[r];
        const auto& l = loc[r];
        const double cx = p[0] + l[0] * variances[0] * p[2];
        const double cy = p[1] + l[1] * variances[0] * p[3];
        const double w = p[2] * std::exp(l[2] * variances[1]);
        const double h = p[3] * std::exp(l[3] * variances[1]);
        const double x1 = cx - w / 2;
        const double y1 = cy - h / 2;
        out[r] = {x1, y1, x1 + w, y1 + h};
    }
    return out;
}

// Five x, y pairs per row, each placed relative to the anchor's centre with the first variance
// only; points have no size to scale.
std::vector<Row10> decode_landm(const std::vector<Row10>& pre, const std::vector<Row4>& priors,
                                const std::array<double, 2>& variances)
{
    if (pre.size() != priors.size())
        throw std::invalid_argument("decode_landm: encodings and anchors differ in number");
    std::vector<Row10> out(pre.size());
    for (std::size_t r = 0; r < pre.size(); ++r)
        for (int p = 0; p < 5; ++p) {
            out[r][2 * p] = priors[r][0] + pre[r][2 * p] * variances[0] * priors[r][2];
            out[r][2 * p + 1] = priors[r][1] + pre[r][2 * p + 1] * variances[0] * priors[r][3];
        }
    return out;
}

// Greedy suppression: keeps the best-scored box, drops the others that overlap it by more than
// thresh, and repeats with the rest. The returned values are indices into dets, from the highest
// score down.
std::vector<int> pynms(const std::vector<Det>& dets, double thresh)
{
    std::vector<double> scores;
    std::vector<double> areas;
    for (const Det& d : dets) {
        scores.push_back(d[4]);
        areas.push_back((d[2] - d[0]) * (d[3] - d[1]));
    }
    std::vector<int> index(dets.size());
    std::iota(index.begin(), index.end(), 0);
    // Sorting upwards and then reversing puts the later of two equal scores first; a stable
    // downward sort would favour the earlier one and could keep different boxes.
    std::stable_sort(index.begin(), index.end(), [&](int a, int b) { return scores[a] < scores[b]; });
    std::reverse(index.begin(), index.end());
    std::vector<int> keep;
    while (!index.empty()) {
        const int i = index.front();
        keep.push_back(i);
        std::vector<int> next;
        for (std::size_t k = 1; k < index.size(); ++k) {
            const int r = index[k];
            const double w = std::max(0.0, std::min(dets[i][2], dets[r][2]) - std::max(dets[i][0], dets[r][0]));
            const double h = std::max(0.0, std::min(dets[i][3], dets[r][3]) - std::max(dets[i][1], dets[r][1]));
            const double overlaps = w * h;
            // Two 10 x 10 boxes shifted by 5 along one side share 50 of a union of 150, an IoU of
            // 0.33, so at a threshold of 0.3 the lower-scored one goes.
            const double iou = overlaps / (areas[i] + areas[r] - overlaps);
            if (iou <= thresh)  // NaN (two boxes without area) is dropped
                next.push_back(r);
        }
        index = std::move(next);
    }
    return keep;
}

std::vector<Det> filter_box(const std::vector<Det>& org_box, double conf_thres, double iou_thres)
{
    std::vector<Det> candidates;
    // A NaN score fails this comparison and is dropped, which also keeps the sort in pynms well
    // defined.
    for (const Det& d : org_box)
        if (d[4] > conf_thres)
            candidates.push_back(d);
    std::vector<Det> out;
    for (int i : pynms(candidates, iou_thres))
        out.push_back(candidates[static_cast<std::size_t>(i)]);
    return out;
}

// Fits the picture into the canvas without distortion and centres it on a grey border. `size` is
// width first, unlike the image_size of Anchors. A 1280 x 720 picture on 640 x 640 gets a scale of
// 0.5, becomes 640 x 360 and sits at top 140, left 0.
Letterbox letterbox_image(const cv::Mat& image, std::array<int, 2> size)
{
    if (image.empty() || image.channels() != 3)
        throw std::invalid_argument("letterbox_image: expects a picture of three channels");
    const int iw = image.cols;
    const int ih = image.rows;
    const int w = size[0];
    const int h = size[1];
    const double scale = std::min(static_cast<double>(w) / iw, static_cast<double>(h) / ih);
    // At least one pixel per side: a very thin picture must not fail the resize.
    const int nw = std::clamp(static_cast<int>(iw * scale), 1, w);
    const int nh = std::clamp(static_cast<int>(ih * scale), 1, h);
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
    Letterbox lb;
    lb.canvas = cv::Mat(h, w, CV_64FC3, cv::Scalar(128, 128, 128));
    lb.scale = scale;
    lb.top = (h - nh) / 2;
    lb.left = (w - nw) / 2;
    cv::Mat as_double;
    resized.convertTo(as_double, CV_64FC3);
    // The sub-rectangle shares the canvas's memory and already has the right size and type, so
    // copyTo writes into the canvas rather than into a new buffer.
    as_double.copyTo(lb.canvas(cv::Rect(lb.left, lb.top, nw, nh)));
    return lb;
}

namespace {

// Truncation toward zero of a pixel value, clamped in double first: the
// integer conversion of a huge or non-finite value would be undefined.
int pixel_int(double v)
{
    if (std::isnan(v))
        return 0;
    return static_cast<int>(std::trunc(std::clamp(v, -2147483648.0, 2147483647.0)));
}

}  // namespace

// Draws into the caller's picture and prints each box. Corners are taken as pixels, not as the
// fractions decode returns, and are cut toward zero: 12.9 is drawn at 12.
void draw(cv::Mat& image, const std::vector<Det>& box_data)
{
    for (const Det& d : box_data) {
        const int x1 = pixel_int(d[0]);
        const int y1 = pixel_int(d[1]);
        const int x2 = pixel_int(d[2]);
        const int y2 = pixel_int(d[3]);
        print_line("box coordinate left,top,right,down: [" + std::to_string(x1) + ", " + std::to_string(y1) + ", "
                   + std::to_string(x2) + ", " + std::to_string(y2) + "]");
        cv::rectangle(image, cv::Point(x1, y1), cv::Point(x2, y2), cv::Scalar(255, 0, 0), 2);
        cv::putText(image, "score:" + number_text::repr(d[4]), cv::Point(x1, y1), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                    cv::Scalar(0, 0, 255), 2);
    }
}

}  // namespace retinaface_detect

using namespace retinaface_detect;

Retinaface::Retinaface(bool need_GPU, const std::string& onnx_path, std::shared_ptr<SessionFactory> factory)
    : need_GPU(need_GPU)
{
    const QString path = QString::fromStdString(onnx_path);
    // A missing file does not throw here: the object is left without a session and with empty
    // names, and predict throws later.
    if (!QFileInfo::exists(path))
        return;
    DetectorSessionSpec spec;
    spec.need_gpu = need_GPU;
    spec.onnx_path = path;
    spec.model_bytes = read_model_file(path);
    spec.success_line = need_GPU ? QStringLiteral("Using GPU for ONNX Runtime") : QString();
    spec.fallback_line = QStringLiteral("Using CPU for ONNX Runtime");
    spec.factory = std::move(factory);
    onnx_session = std::make_unique<DetectorSession>(std::move(spec));
    // The name getters throw without a session, so these calls have to follow its creation.
    input_name = get_input_name();
    output_name = get_output_name();
}

std::vector<std::string> Retinaface::get_input_name() const
{
    if (!onnx_session)
        throw std::runtime_error("Retinaface: no session");
    return onnx_session->input_names();
}

std::vector<std::string> Retinaface::get_output_name() const
{
    if (!onnx_session)
        throw std::runtime_error("Retinaface: no session");
    return onnx_session->output_names();
}

RetinafaceResult Retinaface::predict(const cv::Mat& img)
{
    if (img.empty() || img.depth() != CV_8U)
        throw std::invalid_argument("Retinaface: expects an 8-bit picture");
    // The channel count is checked in there; only emptiness and depth are checked above.
    const Letterbox lb = letterbox_image(img, {640, 640});
    // Mean of channels 0, 1, 2 as they arrived, then the channel order reversed.
    const float mean[3] = {104.0f, 117.0f, 123.0f};
    const int H = lb.canvas.rows;
    const int W = lb.canvas.cols;
    std::vector<float> chw(static_cast<std::size_t>(3) * H * W);
    for (int y = 0; y < H; ++y) {
        const double* row = lb.canvas.ptr<double>(y);
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                // The grey border of 128 becomes 24, 11 and 5 in channels 0, 1 and 2.
                const float v = static_cast<float>(row[x * 3 + c]) - mean[c];
                // Interleaved pixels become separate planes, with channel 0 going to plane 2.
                // Channel 0 of the pixel at x = 5, y = 1 lands at (2 * 640 + 1) * 640 + 5 =
                // 819845.
                chw[(static_cast<std::size_t>(2 - c) * H + y) * W + x] = v;
            }
    }
    // Comes after the preparation, so an unusable picture is reported as such even when there is
    // no session.
    if (!onnx_session)
        throw std::runtime_error("Retinaface: no session (the model file was not found)");
    const InputTensor input(std::move(chw), {1, 3, H, W});
    return get_pred_data(onnx_session->run(input), lb);
}

// Exceptions raised in here are printed and become an empty result, so an empty result means
// either no face or a logged failure. A failing run is different: predict calls it outside this
// try, and its exception reaches the caller.
RetinafaceResult Retinaface::get_pred_data(const std::vector<Ort::Value>& data, const Letterbox& lb) const
{
    try {
        if (data.size() < 3)
            throw std::runtime_error("expected three outputs");
        // Gives the number of rows in output k and rejects a count that does not divide evenly:
        // 67200 box values at a width of 4 are 16800 rows. That this equals the number of anchors
        // is checked later, in decode.
        auto rows_of = [&](std::size_t k, std::size_t width) {
            const auto info = data[k].GetTensorTypeAndShapeInfo();
            if (info.GetElementCount() % width != 0)
                throw std::runtime_error("output " + std::to_string(k) + " is not rows of "
                                         + std::to_string(width));
            return info.GetElementCount() / width;
        };
        const std::size_t n = rows_of(0, 4);
        if (rows_of(1, 2) != n || rows_of(2, 10) != n)
            throw std::runtime_error("the outputs differ in their number of anchors");
        const float* loc_p = float_tensor_data(data[0], "the box output");
        const float* conf_p = float_tensor_data(data[1], "the score output");
        const float* landm_p = float_tensor_data(data[2], "the landmark output");
        std::vector<Row4> loc(n);
        std::vector<Row10> pre(n);
        for (std::size_t r = 0; r < n; ++r) {
            for (int c = 0; c < 4; ++c)
                loc[r][c] = loc_p[r * 4 + c];
            for (int c = 0; c < 10; ++c)
                pre[r][c] = landm_p[r * 10 + c];
        }
        const auto priors = Anchors(cfg_mnet, {640, 640}).get_anchors();
        const auto boxes = decode(loc, priors, cfg_mnet.variance);
        const auto landms = decode_landm(pre, priors, cfg_mnet.variance);
        std::vector<Det> dets(n);
        for (std::size_t r = 0; r < n; ++r) {
            for (int c = 0; c < 4; ++c)
                dets[r][c] = boxes[r][c];
            // Score rows hold two values, and the second is taken as the face score.
            dets[r][4] = conf_p[r * 2 + 1];
            for (int c = 0; c < 10; ++c)
                dets[r][5 + c] = landms[r][c];
        }
        RetinafaceResult out;
        // IoU is a ratio of areas, so filtering on canvas fractions gives the same choice as
        // filtering on pixels would.
        for (const Det& d : filter_box(dets, 0.3, 0.3)) {
            // Letterbox fractions -> letterbox pixels -> picture pixels; the
            // edges are clamped in double before the truncation to integers.
            std::array<int, 4> box{};
            bool finite = true;
            for (int c = 0; c < 4; ++c) {
                const double offset = (c % 2 == 0) ? lb.left : lb.top;
                // For the 1280 x 720 picture above, a y of 0.5 gives (0.5 * 640 - 140) / 0.5 =
                // 360, its middle row. Edges are not cut to the picture, so a box can start below
                // 0 or end past the border.
                const double v = (d[c] * 640.0 - offset) / lb.scale;
                finite = finite && std::isfinite(v);
                box[c] = pixel_int(v);
            }
            // One non-finite edge discards the whole box before either push, so boxes and scores
            // stay the same length and match by index.
            if (!finite)
                continue;
            out.boxes.push_back(box);
            out.scores.push_back(d[4]);
        }
        return out;
    } catch (const std::exception& e) {
        print_line(std::string("get_pred_data ") + e.what());
        return {};
    }
}

}  // namespace oriventa::model_inference
