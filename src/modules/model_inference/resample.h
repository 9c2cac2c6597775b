#pragma once
// Three-lobe Lanczos resampling to an exact size (the face detector's resize);
// the filter widens with the reduction factor so shrinking does not alias.

#include <opencv2/core.hpp>

namespace oriventa::model_inference {

// 8-bit picture of any channel count -> the same type at `size` (width x height).
cv::Mat resize_lanczos3(const cv::Mat& picture, cv::Size size);

}  // namespace oriventa::model_inference
