/*
 * Fits, clamps and measures four-cornered boxes and cuts the picture inside one out as an upright
 * image. The measuring and the crop rely on the corner order that mini_box establishes: width and
 * height are read from fixed corner pairs, and the crop matches corners to its target by position.
 * Nothing is stored between calls.
 */
#include "modules/search_module/ocr/ocr_geometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace oriventa::ocr {

Quad mini_box(const std::vector<cv::Point2f>& points, float* short_side)
{
    const cv::RotatedRect rect = cv::minAreaRect(points);
    cv::Point2f corners[4];
    rect.points(corners);
    std::sort(corners, corners + 4, [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
    // The two left-most corners give top-left and bottom-left, the two
    // right-most top-right and bottom-right.
    const bool left_swapped = !(corners[1].y > corners[0].y);
    // y grows downwards, so in each pair the corner with the smaller y is the top one.
    const bool right_swapped = !(corners[3].y > corners[2].y);
    const cv::Point2f tl = left_swapped ? corners[1] : corners[0];
    const cv::Point2f bl = left_swapped ? corners[0] : corners[1];
    const cv::Point2f tr = right_swapped ? corners[3] : corners[2];
    const cv::Point2f br = right_swapped ? corners[2] : corners[3];
    if (short_side)
        *short_side = std::min(rect.size.width, rect.size.height);
    return {tl, tr, br, bl};
}

Quad clamp_quad(Quad quad, int width, int height)
{
    // A size of zero or less still gives the range 0..0, which std::clamp can work with.
    const float max_x = static_cast<float>(std::max(width - 1, 0));
    const float max_y = static_cast<float>(std::max(height - 1, 0));
    for (auto& p : quad) {
        p.x = std::isnan(p.x) ? 0.0f : std::clamp(p.x, 0.0f, max_x);
        p.y = std::isnan(p.y) ? 0.0f : std::clamp(p.y, 0.0f, max_y);
    }
    return quad;
}

namespace {
float distance(const cv::Point2f& a, const cv::Point2f& b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}
}  // namespace

float quad_width(const Quad& q)
{
    return std::max(distance(q[0], q[1]), distance(q[2], q[3]));
}

float quad_height(const Quad& q)
{
    return std::max(distance(q[0], q[3]), distance(q[1], q[2]));
}

cv::Mat crop_quad(const cv::Mat& image, const Quad& quad)
{
    // Fractions are cut off, so a side shorter than one pixel counts as zero and gives the empty
    // result.
    const int width = static_cast<int>(quad_width(quad));
    const int height = static_cast<int>(quad_height(quad));
    if (image.empty() || width <= 0 || height <= 0)
        return {};
    const cv::Point2f dst[4] = {{0, 0}, {float(width), 0}, {float(width), float(height)}, {0, float(height)}};
    const cv::Mat transform = cv::getPerspectiveTransform(quad.data(), dst);
    cv::Mat out;
    cv::warpPerspective(image, out, transform, cv::Size(width, height), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    // A crop 20 wide and 30 tall just meets the limit and comes out 30 wide and 20 tall.
    if (out.rows >= 1.5 * out.cols)
        cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
    return out;
}

}  // namespace oriventa::ocr
