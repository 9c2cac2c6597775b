#pragma once
// Text boxes from the detection model's probability map (DB method):
// threshold, dilate, contours, box score, unclip with Clipper, minimum-area
// rectangles, scaled to the picture the map was made for.

#include "modules/search_module/ocr/ocr_geometry.h"

#include <opencv2/core.hpp>

#include <vector>

namespace oriventa::ocr {

struct DbOptions {
    float thresh = 0.3f;          // probability that counts as text
    float box_thresh = 0.5f;      // mean probability a box needs
    int max_candidates = 1000;
    double unclip_ratio = 1.6;
    bool use_dilation = true;     // 2 × 2
    float min_size = 3.0f;        // shorter side, in map pixels
};

struct DetectedBox {
    Quad box;       // picture pixels, corners ordered, inside the picture
    float score;    // mean probability inside the box
};

// `probability`: CV_32FC1 map of any size (values outside 0..1 and NaN are
// tolerated). `dest_width` × `dest_height`: the picture the boxes are for.
// Boxes whose sides are 3 px or less in the picture are dropped.
std::vector<DetectedBox> boxes_from_probability(const cv::Mat& probability, int dest_width, int dest_height,
                                                const DbOptions& options = {});

// The box grown outwards by area × ratio / perimeter (round joins); empty
// when the box has no area.
std::vector<cv::Point2f> unclip(const Quad& box, double ratio);

// Mean of `probability` inside `box` (map pixels).
float box_score_fast(const cv::Mat& probability, const Quad& box);

}  // namespace oriventa::ocr
