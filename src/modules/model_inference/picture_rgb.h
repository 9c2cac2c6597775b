#pragma once
// Pictures as the detectors take them: cv::Mat of 8-bit RGB, rows x cols x 3.

#include <opencv2/core.hpp>

class QImage;

namespace oriventa::model_inference {

// 8-bit RGB from an 8-bit picture with 1 (grey), 3 (RGB) or 4 (RGBA)
// channels; a 3-channel picture is shared, not copied. Throws
// std::invalid_argument for anything else (empty, other depths).
cv::Mat to_rgb8(const cv::Mat& picture);

// 8-bit RGB copy of any QImage format (grey, palette, alpha...). Throws
// std::invalid_argument for a null image.
cv::Mat rgb_from_qimage(const QImage& image);

}  // namespace oriventa::model_inference
