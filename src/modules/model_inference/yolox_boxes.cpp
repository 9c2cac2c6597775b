// The pure steps of the subject detector: letterbox, grid decoding, the two
// suppressions, the category groups and the coordinate string.
#include "modules/model_inference/yolox_onnx.h"

#include "modules/model_inference/coord_string.h"
#include "modules/model_inference/number_text.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>

namespace oriventa::model_inference {
namespace {

// Positions sorted by score, highest first: an ascending stable sort reversed,
// so among equal scores the later position comes first.
template <typename T>
std::vector<int> order_by_score_desc(const std::vector<T>& scores)
{
    // Scores 0.5, 0.9, 0.5 sort to positions 0, 2, 1 and reverse to 1, 2, 0.
    std::vector<int> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] < scores[b]; });
    std::reverse(order.begin(), order.end());
    return order;
}

// Truncation toward zero of an edge already clamped in double, so that no
// non-finite or out-of-range value ever reaches the integer conversion.
int clamp_edge(double v, int hi)
{
    // NaN compares false with both bounds and would pass through std::clamp unchanged, so it is
    // caught first.
    if (std::isnan(v))
        return 0;
    // std::clamp needs its upper bound to be no lower than the lower one; the inner max ensures
    // this when a picture side of 0 makes hi equal to -1.
    const double c = std::clamp(v, 0.0, static_cast<double>(std::max(hi, 0)));
    return static_cast<int>(std::trunc(c));
}

// The integer value of a category code text, read as int() reads a decimal
// text: blanks around it, an optional sign, digits with single underscores
// between them. A value beyond the int range keeps its sign, which is all
// the choice of a class group needs. Throws std::invalid_argument otherwise.
int category_code(const std::string& cid)
{
    const auto bad = [&cid]() {
        return std::invalid_argument("invalid literal for int() with base 10: '" + cid + "'");
    };
    static const char* const blanks = " \t\n\r\f\v";
    const auto first = cid.find_first_not_of(blanks);
    if (first == std::string::npos)
        throw bad();
    const auto last = cid.find_last_not_of(blanks);
    std::size_t i = first;
    bool negative = false;
    if (cid[i] == '+' || cid[i] == '-')
        negative = cid[i++] == '-';
    long long value = 0;
    bool digit_before = false;
    for (; i <= last; ++i) {
        const char c = cid[i];
        // An underscore counts only between two digits: "1_0" reads as 10, while "_1", "1_" and
        // "1__0" fall through to the digit test and throw.
        if (c == '_' && digit_before && i < last && cid[i + 1] != '_') {
            digit_before = false;
            continue;
        }
        if (c < '0' || c > '9')
            throw bad();
        // Saturating at every digit keeps the product far inside long long, however long the text
        // is.
        value = std::min<long long>(value * 10 + (c - '0'), std::numeric_limits<int>::max());
        digit_before = true;
    }
    // Reached without a digit when the text is only a sign.
    if (!digit_before)
        throw bad();
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

// Scales the picture to fit the input size, pads it, and writes the result with its axes in the
// order given by swap. A swap of (2, 0, 1) gives channels first.
LetterboxInput YOLOXONNX::preprocess(const cv::Mat& image, std::array<int, 3> input_size, std::array<int, 3> swap)
{
    if (image.empty() || image.depth() != CV_8U || image.channels() != 3)
        throw std::invalid_argument("preprocess: expects an 8-bit RGB picture");
    // The entries of swap index the dims and strides arrays below, so a repeated or out-of-range
    // axis must be refused before any use.
    std::array<int, 3> sorted = swap;
    std::sort(sorted.begin(), sorted.end());
    if (sorted != std::array<int, 3>{0, 1, 2})
        throw std::invalid_argument("preprocess: swap must be a permutation of (0, 1, 2)");
    const int H = input_size[0];
    const int W = input_size[1];
    const int C = input_size[2];
    if (H <= 0 || W <= 0 || C != 3)
        throw std::invalid_argument("preprocess: input size must be (h, w, 3)");

    const int h = image.rows;
    const int w = image.cols;
    // The smaller factor makes both sides fit. A picture 1280 wide and 960 high in a 640 x 640
    // input gives min(0.667, 0.5) = 0.5, so it becomes 640 x 480 and rows 480 to 639 keep the fill
    // value.
    const double r = std::min(static_cast<double>(H) / h, static_cast<double>(W) / w);
    // A very thin picture would truncate one side to 0; keep at least one pixel.
    const int nw = std::clamp(static_cast<int>(w * r), 1, W);
    const int nh = std::clamp(static_cast<int>(h * r), 1, H);
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);

    // Canvas H x W x 3 filled with 114, the picture at the top-left corner.
    std::vector<float> hwc(static_cast<std::size_t>(H) * W * 3, 114.0f);
    // Only the part covered by the picture is overwritten. Values stay in the range 0 to 255; no
    // division takes place here.
    for (int y = 0; y < nh; ++y) {
        const auto* src = resized.ptr<unsigned char>(y);
        float* dst = hwc.data() + static_cast<std::size_t>(y) * W * 3;
        for (int i = 0; i < nw * 3; ++i)
            dst[i] = src[i];
    }

    // Each output axis walks the canvas with the stride of its source axis. For swap (2, 0, 1) the
    // strides become 1, W * 3 and 3, so element (c, y, x) reads hwc[c + y * W * 3 + x * 3].
    const std::array<int, 3> dims{H, W, 3};
    const std::array<std::size_t, 3> strides{static_cast<std::size_t>(W) * 3, 3, 1};
    LetterboxInput out;
    // The unrounded factor is stored. Since the picture sits at the top-left corner, dividing by
    // it is enough to return to picture pixels, without an offset.
    out.ratio = r;
    out.shape = {dims[swap[0]], dims[swap[1]], dims[swap[2]]};
    out.data.resize(hwc.size());
    std::size_t k = 0;
    for (int a = 0; a < out.shape[0]; ++a)
        for (int b = 0; b < out.shape[1]; ++b)
            for (int c = 0; c < out.shape[2]; ++c)
                out.data[k++] = hwc[a * strides[swap[0]] + b * strides[swap[1]] + c * strides[swap[2]]];
    return out;
}

// Decodes raw grid outputs in place into centre x, centre y, width and height in input pixels. It
// must run exactly once on a buffer, since a second pass would add the grid offsets and scale
// again. Columns from the fifth on are left untouched.
void YOLOXONNX::postprocess(float* outputs, std::size_t rows, std::size_t cols, std::array<int, 2> img_size, bool p6)
{
    std::vector<int> strides{8, 16, 32};
    if (p6)
        strides.push_back(64);
    // One row is expected per grid cell. For 640 x 640 without p6 this is 80 * 80 + 40 * 40 + 20 *
    // 20 = 8400.
    std::size_t expected = 0;
    for (int s : strides)
        expected += static_cast<std::size_t>(img_size[0] / s) * static_cast<std::size_t>(img_size[1] / s);
    // The loops below write through a raw pointer and trust this count, so a mismatch has to stop
    // here.
    if (rows != expected || cols < 4)
        throw std::runtime_error("postprocess: the model gave " + std::to_string(rows) + " rows of "
                                 + std::to_string(cols) + " values, expected " + std::to_string(expected)
                                 + " rows of at least 4");
    // The row counter runs on across the levels: finest stride first, then line by line with x
    // fastest. The order must match the model's layout, or boxes get the offsets of other cells.
    std::size_t row = 0;
    for (int s : strides) {
        const int hsize = img_size[0] / s;
        const int wsize = img_size[1] / s;
        for (int y = 0; y < hsize; ++y) {
            // At stride 16 and x = 3, a raw 0.5 decodes to (0.5 + 3) * 16 = 56.
            for (int x = 0; x < wsize; ++x, ++row) {
                float* v = outputs + row * cols;
                // The grid offsets are integers and the strides powers of two:
                // sums are formed in double and stored back as 32-bit floats.
                v[0] = static_cast<float>((static_cast<double>(v[0]) + x) * s);
                v[1] = static_cast<float>((static_cast<double>(v[1]) + y) * s);
                // Sizes are predicted as logarithms in units of the stride, so a raw 0 means
                // exactly one stride and the result is never negative.
                v[2] = static_cast<float>(static_cast<double>(std::exp(v[2])) * s);
                v[3] = static_cast<float>(static_cast<double>(std::exp(v[3])) * s);
            }
        }
    }
}

// Plain IoU on continuous coordinates, without the + 1 that nms uses. Boxes (0, 0, 10, 10) and (5,
// 0, 15, 10) share 50 of 150, which gives one third.
double YOLOXONNX::cal_iou(const std::array<double, 4>& val1, const std::array<double, 4>& val2)
{
    const auto [x11, y11, x12, y12] = val1;
    const auto [x21, y21, x22, y22] = val2;
    const double leftX = std::max(x11, x21);
    const double topY = std::max(y11, y21);
    const double rightX = std::min(x12, x22);
    const double bottomY = std::min(y12, y22);
    // Without this test, two boxes apart on both axes would multiply two negative sides into a
    // positive area.
    if (rightX < leftX || bottomY < topY)
        return 0;
    const double area = (rightX - leftX) * (bottomY - topY);
    const double barea = (x12 - x11) * (y12 - y11) + (x22 - x21) * (y22 - y21) - area;
    // Two boxes without area would otherwise divide 0 by 0.
    if (barea <= 0)
        return 0;
    return area / barea;
}

// Greedy suppression within one list: the best remaining box is kept and those overlapping it too
// much are removed, until none remain. The result holds indices into the input, best first, and is
// empty for empty input.
std::vector<int> YOLOXONNX::nms(const std::vector<std::array<float, 4>>& boxes, const std::vector<float>& scores,
                                float nms_thr)
{
    std::vector<float> areas(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i)
        areas[i] = (boxes[i][2] - boxes[i][0] + 1) * (boxes[i][3] - boxes[i][1] + 1);
    std::vector<int> order = order_by_score_desc(scores);
    std::vector<int> keep;
    while (!order.empty()) {
        const int i = order.front();
        keep.push_back(i);
        std::vector<int> rest;
        rest.reserve(order.size());
        // Position 0 is the box just kept. Leaving it out of the rest makes the list shrink on
        // every round, so the loop ends.
        for (std::size_t k = 1; k < order.size(); ++k) {
            const int j = order[k];
            const float xx1 = std::max(boxes[i][0], boxes[j][0]);
            const float yy1 = std::max(boxes[i][1], boxes[j][1]);
            const float xx2 = std::min(boxes[i][2], boxes[j][2]);
            const float yy2 = std::min(boxes[i][3], boxes[j][3]);
            const float w = std::max(0.0f, xx2 - xx1 + 1);
            const float h = std::max(0.0f, yy2 - yy1 + 1);
            const float inter = w * h;
            const float ovr = inter / (areas[i] + areas[j] - inter);
            // An overlap equal to the threshold survives. A NaN overlap fails the comparison, so
            // that box is removed.
            if (ovr <= nms_thr)
                rest.push_back(j);
        }
        order = std::move(rest);
    }
    return keep;
}

// Runs nms separately for each class, so boxes of different classes never suppress each other and
// one box can appear once for each class it passes. The rows come out grouped by class, not sorted
// by score overall.
std::optional<std::vector<DetRow>> YOLOXONNX::multiclass_nms(const std::vector<std::array<float, 4>>& boxes,
                                                             const std::vector<float>& scores,
                                                             std::size_t num_classes, float nms_thr,
                                                             float score_thr)
{
    if (num_classes == 0 || scores.size() != boxes.size() * num_classes)
        throw std::invalid_argument("multiclass_nms: scores do not match the boxes");
    std::vector<DetRow> final_dets;
    for (std::size_t c = 0; c < num_classes; ++c) {
        std::vector<std::array<float, 4>> valid_boxes;
        std::vector<float> valid_scores;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            // Scores are stored box by box, with all classes of one box side by side.
            const float s = scores[i * num_classes + c];
            if (s > score_thr) {
                valid_boxes.push_back(boxes[i]);
                valid_scores.push_back(s);
            }
        }
        if (valid_scores.empty())
            continue;
        // k indexes the filtered lists of this class, not the full boxes list.
        for (int k : nms(valid_boxes, valid_scores, nms_thr)) {
            const auto& b = valid_boxes[k];
            final_dets.push_back({b[0], b[1], b[2], b[3], valid_scores[k], static_cast<double>(c)});
        }
    }
    if (final_dets.empty())
        return std::nullopt;
    return final_dets;
}

// Second suppression, this time across classes: rows are taken by falling score and kept only if
// they overlap no kept row by 0.45 or more. The number of rows is then capped. Labels are carried
// along in parallel with the rows.
std::pair<std::vector<DetRow>, std::vector<double>>
YOLOXONNX::get_new_box_order(const std::vector<ScoredBox>& bboxes, const std::vector<double>& labels, int, int)
{
    if (bboxes.empty() || labels.size() != bboxes.size())
        throw std::invalid_argument("get_new_box_order: needs at least one row and one label per row");
    std::vector<double> scores(bboxes.size());
    for (std::size_t i = 0; i < bboxes.size(); ++i)
        scores[i] = bboxes[i][4];
    const std::vector<int> order = order_by_score_desc(scores);

    auto row_of = [&](int i) {
        const auto& b = bboxes[i];
        // The sixth column is filled with 0; the class is in the separate label list.
        return DetRow{b[0], b[1], b[2], b[3], b[4], 0.0};
    };
    // The best row is kept unconditionally, which is why empty input is refused above.
    std::vector<DetRow> kept{row_of(order[0])};
    std::vector<double> kept_labels{labels[order[0]]};
    for (std::size_t k = 1; k < order.size(); ++k) {
        const DetRow row = row_of(order[k]);
        double iou_max = 0;
        // The comparison is with kept rows only, so a row that was itself suppressed cannot remove
        // another.
        for (const DetRow& j : kept)
            iou_max = std::max(iou_max, cal_iou({row[0], row[1], row[2], row[3]}, {j[0], j[1], j[2], j[3]}));
        if (iou_max < 0.45) {
            kept.push_back(row);
            kept_labels.push_back(labels[order[k]]);
        }
    }
    // The count covers all input rows, including suppressed ones, so it is an upper limit and not
    // a score filter on the kept rows.
    const auto num_03 = static_cast<std::size_t>(std::count_if(scores.begin(), scores.end(),
                                                               [](double s) { return s > 0.3; }));
    // At least one row survives even when no score exceeds 0.3. As kept is ordered best first, the
    // resize cuts the lowest scores.
    const std::size_t num_out = std::max<std::size_t>(num_03, 1);
    if (kept.size() > num_out) {
        kept.resize(num_out);
        kept_labels.resize(num_out);
    }
    return {std::move(kept), std::move(kept_labels)};
}

// Narrows the rows to the class group of a category code, changing both vectors together; they
// must have the same length. A negative code leaves them as they are.
void YOLOXONNX::select_category(std::vector<ScoredBox>& bboxes, std::vector<double>& labels, const std::string& cid,
                                bool sub_class)
{
    const int id = category_code(cid);
    if (id < 0)
        return;

    // Each test is a predicate on the class index; rows are gathered test by test.
    using Test = std::function<bool(double)>;
    auto is = [](double k) { return Test([k](double c) { return c == k; }); };
    std::vector<Test> group;
    if (!sub_class) {
        // In this mode code 0 gathers classes 0, 1, 2 and 9, codes 3 and 4 select their own class,
        // and any other code selects the remaining classes up to 12.
        if (id == 0)
            group = {Test([](double c) { return c < 3; }), is(9)};
        else if (id == 3 || id == 4)
            group = {is(id)};
        else
            group = {is(5), is(6), is(7), is(8), is(10), is(11), is(12)};
    } else {
        // Codes and class indices are different numberings from 7 on: code 7 selects class 6, code
        // 21 class 9. Codes not listed, 6 and 8 among them, take the default group.
        switch (id) {
        case 0: case 1: case 2: case 3: case 4: case 5: group = {is(id)}; break;
        case 7: group = {is(6)}; break;
        case 9: group = {is(8)}; break;
        case 21: group = {is(9)}; break;
        case 22: group = {is(11)}; break;
        default: group = {is(7), is(10), is(12)}; break;
        }
    }
    // The output follows the order of the tests first and the input order second: labels 9, 1, 9
    // under code 0 without sub_class become 1, 9, 9. The tests of a group do not overlap, so no
    // row is added twice.
    std::vector<ScoredBox> nb;
    std::vector<double> nl;
    for (const Test& t : group)
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (t(labels[i])) {
                nb.push_back(bboxes[i]);
                nl.push_back(labels[i]);
            }
    // When nothing matches, the original rows stay, so a selection never empties a non-empty list.
    if (!nb.empty()) {
        bboxes = std::move(nb);
        labels = std::move(nl);
    }
}

// Writes one record per row, each ended by a semicolon, with both x values before both y values,
// then score and label. Extra rows or labels beyond the shorter list are ignored.
std::string YOLOXONNX::coord_string(const std::vector<DetRow>& bboxes, const std::vector<double>& labels, int img_w,
                                    int img_h)
{
    std::string coord;
    for (std::size_t i = 0; i < bboxes.size() && i < labels.size(); ++i) {
        const DetRow& b = bboxes[i];
        // Edges are limited to the last pixel index: with a width of 640, 655.3 becomes 639 and
        // -3.2 becomes 0.
        const int x1 = clamp_edge(b[0], img_w - 1);
        const int y1 = clamp_edge(b[1], img_h - 1);
        const int x2 = clamp_edge(b[2], img_w - 1);
        const int y2 = clamp_edge(b[3], img_h - 1);
        coord += std::to_string(x1) + ',' + std::to_string(x2) + ',' + std::to_string(y1) + ','
                 + std::to_string(y2) + ',' + number_text::repr(b[4]) + ',' + number_text::repr(labels[i]) + ';';
    }
    return coord;
}

// Uses the same field order as coord_string, but the far edges are the full width and height
// rather than the last pixel index. The score is 0 and the label 12.
std::string YOLOXONNX::whole_picture_record(int img_w, int img_h)
{
    return "0," + std::to_string(img_w) + ",0," + std::to_string(img_h) + ",0,12;";
}

// Shrinks a large picture to a long side of 1024, unless that would leave the short side at 100 or
// less; then the short side becomes 100.
cv::Mat YOLOXONNX::format_judge(const cv::Mat& img)
{
    const double w = img.cols;
    const double h = img.rows;
    // Up to 1024 * 1024 pixels the same picture is returned, and the result shares its pixel data
    // with the argument.
    if (w * h <= 1048576.0)
        return img;
    // The rule enlarges a picture whose short side is under 100; a side too
    // large for an int cannot be made (its conversion would be undefined).
    const auto side = [](double v) {
        if (!(v < 2147483647.0))
            throw std::invalid_argument("format_judge: the resized picture would be too large");
        return static_cast<int>(v);
    };
    int nw = 0;
    int nh = 0;
    // A square takes the height branch below, though its long side is named w.
    const bool long_is_height = h >= w;
    const double long_side = h > w ? h : w;
    const double short_side = h > w ? w : h;
    // These are the reduction factors each side would need; the smaller one is applied to both.
    // For 4000 x 3000 they are about 3.9 and 30, so the result is 1024 x 768. For 30000 x 60 they
    // are about 29.3 and 0.6, so it becomes 50000 x 100.
    const double long_ratio = long_side / 1024.0;
    const double short_ratio = short_side / 100.0;
    if (long_is_height) {
        if (long_ratio < short_ratio) {
            nw = side(1024 * w / h);
            nh = 1024;
        } else {
            nw = 100;
            nh = side(100 * h / w);
        }
    } else {
        if (long_ratio < short_ratio) {
            nw = 1024;
            nh = side(1024 * h / w);
        } else {
            nw = side(100 * w / h);
            nh = 100;
        }
    }
    cv::Mat out;
    cv::resize(img, out, cv::Size(std::max(nw, 1), std::max(nh, 1)), 0, 0, cv::INTER_LINEAR);
    return out;
}

// Draws into the picture passed in and returns the same reference.
cv::Mat& draw_boxes_on_image(cv::Mat& image, const std::string& coord)
{
    std::vector<CoordRecord> records;
    try {
        // All records are parsed before the first rectangle is drawn, so a malformed string leaves
        // the picture unchanged.
        records = parse_coord_string(coord);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("draw_boxes_on_image: ") + e.what());
    }
    // Edges far outside the picture are clamped in double before the integer
    // conversion, which would be undefined for huge or non-finite values.
    auto px = [](double v, int limit) {
        // Infinite values also become 0 here, not the nearest border.
        if (!std::isfinite(v))
            return 0;
        // The limits lie slightly outside the picture, so an edge beyond it is not pulled onto the
        // border pixels.
        return static_cast<int>(std::clamp(v, -1.0, static_cast<double>(limit) + 1.0));
    };
    for (const auto& r : records)
        cv::rectangle(image, cv::Point(px(r.x1, image.cols), px(r.y1, image.rows)),
                      cv::Point(px(r.x2, image.cols), px(r.y2, image.rows)), cv::Scalar(0, 255, 0), 2);
    return image;
}

}  // namespace oriventa::model_inference
