// Face detector: prediction transforms, box suppression and the single-stage
// helpers. All arithmetic stays in 32-bit floats, as the model gives it.
#include "modules/model_inference/face_detect.h"

#include "modules/model_inference/image_preprocess.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace oriventa::model_inference::face_detect {
namespace {

// Positions by score, highest first: a stable ascending sort reversed.
std::vector<int> order_desc(const std::vector<float>& scores)
{
    // Reversing a stable ascending sort puts the later of two equal scores first: 0.9, 0.5, 0.9
    // sorts to positions 1, 0, 2 and comes out as 2, 0, 1. A stable descending sort would change
    // which of two tied boxes survives suppression.
    std::vector<int> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] < scores[b]; });
    std::reverse(order.begin(), order.end());
    return order;
}

}  // namespace

// Each stage receives the previous stage's result, so the order of transforms matters; with no
// stages the sample comes back unchanged.
Sample Compose::operator()(const Sample& sample) const
{
    Sample current = sample;
    for (const Stage& stage : transforms)
        current = stage(current);
    return current;
}

Sample Resize::operator()(const Sample& sample) const
{
    if (sample.image.empty())
        throw std::invalid_argument("Resize: not a picture");
    cv::Mat out = resize_lanczos(sample.image, size[0], size[1]);
    // A picture already of the target size comes back as itself; the stage
    // still hands on an image of its own, never the caller's pixels.
    if (out.data == sample.image.data)
        out = out.clone();
    return {out, sample.boxes, sample.labels};
}

Sample SubtractMeans::operator()(const Sample& sample) const
{
    const int ch = sample.image.channels();
    if (mean.size() != 1 && static_cast<int>(mean.size()) != ch)
        throw std::invalid_argument("SubtractMeans: " + std::to_string(mean.size()) + " means for a picture of "
                                    + std::to_string(ch) + " channels");
    cv::Mat out;
    // Converted to float before subtracting, because an 8-bit picture could not hold negative
    // results.
    sample.image.convertTo(out, CV_MAKETYPE(CV_32F, ch));
    const std::size_t n = static_cast<std::size_t>(out.rows) * out.cols;
    float* p = out.ptr<float>();  // freshly made: continuous
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < ch; ++c)
            p[i * ch + c] -= mean.size() == 1 ? mean[0] : mean[static_cast<std::size_t>(c)];
    return {out, sample.boxes, sample.labels};
}

// The division keeps the picture's type, so it must follow SubtractMeans, which makes the picture
// float. With a mean of 127 and an std of 128, a value of 255 becomes 128 / 128 = 1. The stage
// captures std by value because it outlives the constructor's arguments.
PredictionTransform::PredictionTransform(std::array<int, 2> size, std::vector<float> mean, float std)
    : transform({Resize(size), SubtractMeans(std::move(mean)), [std](const Sample& s) {
                     cv::Mat scaled;
                     s.image.convertTo(scaled, s.image.type(), 1.0 / std);
                     return Sample{scaled, s.boxes, s.labels};
                 }})
{
}

cv::Mat PredictionTransform::operator()(const cv::Mat& image) const
{
    return transform(Sample{image, nullptr, nullptr}).image;
}

// Each side is clamped by itself, so the intersection of two disjoint boxes counts as zero;
// otherwise two negative sides would multiply to a positive area.
float area_of(float left, float top, float right, float bottom)
{
    return std::max(right - left, 0.0f) * std::max(bottom - top, 0.0f);
}

std::vector<float> iou_of(const std::vector<Box>& boxes0, const Box& b1, float eps)
{
    std::vector<float> out;
    out.reserve(boxes0.size());
    const float area1 = area_of(b1[0], b1[1], b1[2], b1[3]);
    for (const Box& b0 : boxes0) {
        const float overlap = area_of(std::max(b0[0], b1[0]), std::max(b0[1], b1[1]), std::min(b0[2], b1[2]),
                                      std::min(b0[3], b1[3]));
        const float area0 = area_of(b0[0], b0[1], b0[2], b0[3]);
        // A positive eps keeps the divisor above zero when both boxes have no area. Boxes (0, 0,
        // 10, 10) and (5, 0, 15, 10) overlap by 50, giving 50 / (100 + 100 - 50), about 0.33.
        out.push_back(overlap / (area0 + area1 - overlap + eps));
    }
    return out;
}

// Greedy suppression: the best remaining box is picked, those overlapping it too much are dropped,
// and the rest go round again. Picks come out highest score first, and a top_k of zero or less
// sets no limit.
std::vector<BoxScore> hard_nms(const std::vector<BoxScore>& box_scores, float iou_threshold, int top_k,
                               int candidate_size)
{
    std::vector<float> scores;
    scores.reserve(box_scores.size());
    for (const BoxScore& r : box_scores)
        scores.push_back(r[4]);
    std::vector<int> indexes = order_desc(scores);
    // candidate_size ends a slice: N or more keeps all, negative drops from the end.
    const auto n = static_cast<long>(indexes.size());
    // For 10 candidates, 200 keeps all 10, 4 keeps the best 4, -3 keeps 7 and -12 keeps none.
    long end = candidate_size >= 0 ? std::min<long>(candidate_size, n) : std::max<long>(n + candidate_size, 0);
    indexes.resize(static_cast<std::size_t>(end));

    std::vector<int> picked;
    while (!indexes.empty()) {
        const int current = indexes.front();
        picked.push_back(current);
        if ((top_k > 0 && static_cast<int>(picked.size()) == top_k) || indexes.size() == 1)
            break;
        const auto& c = box_scores[static_cast<std::size_t>(current)];
        indexes.erase(indexes.begin());
        std::vector<Box> rest;
        rest.reserve(indexes.size());
        for (int i : indexes) {
            const auto& r = box_scores[static_cast<std::size_t>(i)];
            rest.push_back({r[0], r[1], r[2], r[3]});
        }
        const std::vector<float> iou = iou_of(rest, {c[0], c[1], c[2], c[3]});
        std::vector<int> kept;
        // iou[k] belongs to indexes[k] because the picked entry was erased first. An overlap equal
        // to the threshold is kept here, whereas nms drops it.
        for (std::size_t k = 0; k < indexes.size(); ++k)
            if (iou[k] <= iou_threshold)
                kept.push_back(indexes[k]);
        indexes = std::move(kept);
    }
    std::vector<BoxScore> out;
    out.reserve(picked.size());
    for (int i : picked)
        out.push_back(box_scores[static_cast<std::size_t>(i)]);
    return out;
}

std::vector<BoxScore> nms2(const std::vector<BoxScore>& box_scores, std::optional<float>, std::optional<float>,
                           float iou_threshold, float, int top_k, int candidate_size)
{
    return hard_nms(box_scores, iou_threshold, top_k, candidate_size);
}

std::vector<float> compute_iou(const Box& box, const std::vector<Box>& boxes)
{
    std::vector<float> out;
    out.reserve(boxes.size());
    // Areas are not clamped as in iou_of, so corners must come ordered, left before right and top
    // before bottom.
    const float box_area = (box[2] - box[0]) * (box[3] - box[1]);
    for (const Box& b : boxes) {
        const float xmin = std::max(box[0], b[0]);
        const float ymin = std::max(box[1], b[1]);
        const float xmax = std::min(box[2], b[2]);
        const float ymax = std::min(box[3], b[3]);
        const float inter = std::max(0.0f, xmax - xmin) * std::max(0.0f, ymax - ymin);
        const float boxes_area = (b[2] - b[0]) * (b[3] - b[1]);
        out.push_back(inter / (box_area + boxes_area - inter));  // a zero union gives NaN: dropped below
    }
    return out;
}

// Returns positions into boxes, best score first. The two lists must run in parallel, since
// positions sorted by score are used to index boxes. Each pass removes at least the picked entry,
// so the loop ends.
std::vector<int> nms(const std::vector<Box>& boxes, const std::vector<float>& scores, float iou_threshold)
{
    std::vector<int> sorted_indices = order_desc(scores);
    std::vector<int> keep_boxes;
    while (!sorted_indices.empty()) {
        const int box_id = sorted_indices.front();
        keep_boxes.push_back(box_id);
        std::vector<Box> rest;
        for (std::size_t k = 1; k < sorted_indices.size(); ++k)
            rest.push_back(boxes[static_cast<std::size_t>(sorted_indices[k])]);
        const std::vector<float> ious = compute_iou(boxes[static_cast<std::size_t>(box_id)], rest);
        std::vector<int> next;
        // rest began at the second sorted entry, so ious[k] describes sorted_indices[k + 1]. The
        // comparison is false for NaN, which drops that box.
        for (std::size_t k = 0; k < ious.size(); ++k)
            if (ious[k] < iou_threshold)
                next.push_back(sorted_indices[k + 1]);
        sorted_indices = std::move(next);
    }
    return keep_boxes;
}

// Reads each box as centre x, centre y, width, height: (50, 40, 20, 10) becomes the corners (40,
// 35, 60, 45).
std::vector<Box> xywh2xyxy(const std::vector<Box>& x)
{
    std::vector<Box> y;
    y.reserve(x.size());
    for (const Box& b : x)
        y.push_back({b[0] - b[2] / 2, b[1] - b[3] / 2, b[0] + b[2] / 2, b[1] + b[3] / 2});
    return y;
}

}  // namespace oriventa::model_inference::face_detect
