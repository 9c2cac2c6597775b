/*
 * Finds text regions in a probability map and returns them as four-cornered boxes in picture
 * pixels. Each contour of the thresholded map is reduced to a rectangle, scored against the
 * original map, grown outwards and fitted with a rectangle again. Score and minimum size are
 * judged in map pixels, so those tests must come before the scaling. A candidate that fails a test
 * is skipped without affecting the others.
 */
#include "modules/search_module/ocr/db_postprocess.h"

#include <clipper.hpp>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace oriventa::ocr {

float box_score_fast(const cv::Mat& probability, const Quad& box)
{
    const int w = probability.cols;
    const int h = probability.rows;
    float min_x = box[0].x, max_x = box[0].x, min_y = box[0].y, max_y = box[0].y;
    for (const auto& p : box) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // Clamped while still a double, because converting an out-of-range or NaN value to int is
    // undefined.
    const auto clampi = [](double v, int hi) { return std::isnan(v) ? 0 : int(std::clamp(v, 0.0, double(hi))); };
    const int x0 = clampi(std::floor(min_x), w - 1);
    const int x1 = clampi(std::ceil(max_x), w - 1);
    const int y0 = clampi(std::floor(min_y), h - 1);
    const int y1 = clampi(std::ceil(max_y), h - 1);
    cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
    std::vector<cv::Point> poly;
    for (const auto& p : box)
        poly.emplace_back(int(p.x - x0), int(p.y - y0));
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(1));
    return static_cast<float>(cv::mean(probability(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), mask)[0]);
}

std::vector<cv::Point2f> unclip(const Quad& box, double ratio)
{
    double area = 0, perimeter = 0;
    for (size_t i = 0; i < 4; ++i) {
        const cv::Point2f& a = box[i];
        const cv::Point2f& b = box[(i + 1) % 4];
        area += double(a.x) * b.y - double(b.x) * a.y;
        perimeter += std::hypot(double(a.x) - b.x, double(a.y) - b.y);
    }
    // The sign of the shoelace sum depends on the direction of the corners, hence the absolute
    // value. A 100 × 20 box has area 2000 and perimeter 240, so a ratio of 1.6 moves its edges out
    // by about 13.3.
    area = std::abs(area) / 2.0;
    if (!(area > 0) || !(perimeter > 0) || !std::isfinite(area))
        return {};
    const double distance = area * ratio / perimeter;

    ClipperLib::Path path;
    // Clipper works on integers, so the fractions of the corners are cut off here.
    for (const auto& p : box)
        path.emplace_back(static_cast<ClipperLib::cInt>(p.x), static_cast<ClipperLib::cInt>(p.y));
    ClipperLib::ClipperOffset offset;
    offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::Paths grown;
    offset.Execute(grown, distance);
    std::vector<cv::Point2f> out;
    for (const auto& g : grown)
        for (const auto& p : g)
            out.emplace_back(static_cast<float>(p.X), static_cast<float>(p.Y));
    return out;
}

std::vector<DetectedBox> boxes_from_probability(const cv::Mat& probability, int dest_width, int dest_height,
                                                const DbOptions& options)
{
    std::vector<DetectedBox> boxes;
    if (probability.empty() || probability.type() != CV_32FC1 || dest_width <= 0 || dest_height <= 0)
        return boxes;
    const int width = probability.cols;
    const int height = probability.rows;

    // NaN compares false, so it never counts as text.
    cv::Mat bitmap = probability > options.thresh;  // 0 or 255
    if (options.use_dilation)
        cv::dilate(bitmap, bitmap, cv::Mat::ones(2, 2, CV_8UC1), cv::Point(0, 0));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

    // The cap counts contours before any filtering; a negative setting means none.
    const size_t candidates = std::min(contours.size(), size_t(std::max(options.max_candidates, 0)));
    for (size_t i = 0; i < candidates; ++i) {
        const std::vector<cv::Point2f> contour(contours[i].begin(), contours[i].end());
        float side = 0;
        const Quad tight = mini_box(contour, &side);
        if (side < options.min_size)
            continue;
        const float score = box_score_fast(probability, tight);
        // Written as a negation so that a NaN score is rejected too.
        if (!(score >= options.box_thresh))
            continue;
        const std::vector<cv::Point2f> grown = unclip(tight, options.unclip_ratio);
        if (grown.empty())
            continue;
        Quad box = mini_box(grown, &side);
        if (side < options.min_size + 2)
            continue;
        for (auto& p : box) {
            // With a map 736 wide and a picture 1472 wide, x = 100 becomes 200. The picture's far
            // edge is still allowed here; clamp_quad then pulls it back to the last pixel.
            p.x = std::clamp(std::round(p.x / width * dest_width), 0.0f, float(dest_width));
            p.y = std::clamp(std::round(p.y / height * dest_height), 0.0f, float(dest_height));
        }
        box = clamp_quad(box, dest_width, dest_height);
        // Lengths are cut to whole pixels first, so a side of 3.9 is dropped and one of 4.0 stays.
        if (static_cast<int>(cv::norm(box[0] - box[1])) <= 3 || static_cast<int>(cv::norm(box[0] - box[3])) <= 3)
            continue;
        boxes.push_back({box, score});
    }
    return boxes;
}

}  // namespace oriventa::ocr
