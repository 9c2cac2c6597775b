#pragma once
// Reading the coordinate strings ("x1,x2,y1,y2,score,label;" per record) and
// turning a record into a region that can safely be cut out of a picture.
// Records may describe empty regions (zero width or height, edges reversed,
// a box beyond the picture): subject_crop_rect() answers "nothing to crop"
// for them, so a caller never cuts an empty or out-of-bounds region.

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace oriventa::model_inference {

struct CoordRecord {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, score = 0, label = 0;
};

// Splits at ";" (skipping empty pieces) and reads six numbers per record.
// Throws std::invalid_argument on a record that does not hold six numbers.
std::vector<CoordRecord> parse_coord_string(const std::string& coord);

// The region from (x1, y1) to (x2, y2) (right and bottom edges exclusive, as
// a picture slice takes them) intersected with a W x H picture; empty
// optional when nothing of positive size remains or a value is not finite.
std::optional<cv::Rect> subject_crop_rect(double x1, double y1, double x2, double y2, int img_w, int img_h);

}  // namespace oriventa::model_inference
