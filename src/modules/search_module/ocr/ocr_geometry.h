#pragma once
// Box geometry of the text-recognition engine: four-point boxes, their
// reading order and the straightened crop of a line.

#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace oriventa::ocr {

// Corners: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<cv::Point2f, 4>;

// The minimum-area rectangle around `points` with its corners in the order
// above, and the length of its shorter side. `points` must not be empty.
Quad mini_box(const std::vector<cv::Point2f>& points, float* short_side);

// Every corner moved inside [0, width - 1] × [0, height - 1]; coordinates
// that are not numbers become 0.
Quad clamp_quad(Quad quad, int width, int height);

// Lengths of the straightened line: the longer of each pair of opposite sides.
float quad_width(const Quad& q);
float quad_height(const Quad& q);

// Sorts top to bottom, then left to right: boxes whose top-left corners are
// less than 10 px apart vertically count as one row.
template <class T, class GetQuad>
void sort_reading_order(std::vector<T>& items, GetQuad quad_of);

// The line inside `quad` straightened by a perspective warp (edge pixels
// repeated outside the picture), turned a quarter to the left when it is at
// least 1.5 times taller than wide. Empty when the box has no area.
cv::Mat crop_quad(const cv::Mat& image, const Quad& quad);

}  // namespace oriventa::ocr

#include <algorithm>
#include <cmath>

template <class T, class GetQuad>
void oriventa::ocr::sort_reading_order(std::vector<T>& items, GetQuad quad_of)
{
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        const cv::Point2f pa = quad_of(a)[0];
        const cv::Point2f pb = quad_of(b)[0];
        return pa.y != pb.y ? pa.y < pb.y : pa.x < pb.x;
    });
    // One bubbling pass per item: a box that sits on the same row as its
    // predecessor but further left moves before it.
    for (size_t i = 0; i + 1 < items.size(); ++i) {
        for (size_t j = i + 1; j > 0; --j) {
            const cv::Point2f cur = quad_of(items[j])[0];
            const cv::Point2f prev = quad_of(items[j - 1])[0];
            if (std::abs(cur.y - prev.y) < 10.0f && cur.x < prev.x)
                std::swap(items[j], items[j - 1]);
            else
                break;
        }
    }
}
