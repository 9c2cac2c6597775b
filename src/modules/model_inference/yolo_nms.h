#pragma once
// Size-aware suppression of score-less boxes (the jewellery path's thinning
// of subject boxes). Kept beside the detectors rather than in modules/libs,
// whose build fragments belong to other groups; it needs nothing but itself.

#include <vector>

namespace oriventa::model_inference::yolo_nms {

// Rows of at least four numbers x1, y1, x2, y2 (inclusive pixels); further
// numbers are carried along. Visits the boxes from the largest bottom edge
// down; removes a box only when both its IoU and its size ratio with the
// chosen box are strictly above their thresholds. Throws
// std::invalid_argument on rows shorter than four or of unequal length.
std::vector<std::vector<double>> non_max_suppression(const std::vector<std::vector<double>>& boxes,
                                                     double iou_threshold, double size_ratio_threshold);

}  // namespace oriventa::model_inference::yolo_nms
