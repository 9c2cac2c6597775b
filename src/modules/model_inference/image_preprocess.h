#pragma once

// Picture preparation for the embedding models: RGB pictures in, float
// planes out. Everything here works on 8-bit pictures and throws
// std::runtime_error on a picture it cannot use.

#include <opencv2/core.hpp>

#include <QImage>

namespace oriventa::model_inference {

// An 8-bit three-channel RGB copy or view of `img`: a three-channel Mat is
// taken as RGB already, four channels lose their alpha, one channel is
// spread over three. Throws on an empty picture or another depth.
cv::Mat as_rgb(const cv::Mat& img);
// The same for a QImage of any format.
cv::Mat as_rgb(const QImage& img);

// 8-bit grey by the BT.601 luma weights, rounded to the nearest integer.
cv::Mat grey_bt601(const cv::Mat& rgb);

// Lanczos (a = 3) resampling of an 8-bit picture of any channel count to
// width x height, with the kernel widened by the reduction factor when
// shrinking (antialiased), horizontal pass first, each pass rounded and
// clipped to 8 bits. The aspect ratio is not kept.
cv::Mat resize_lanczos(const cv::Mat& src, int width, int height);

// Writes the three normalised planes (blue, green, red order, ImageNet mean
// and deviation per colour) of the S x S picture `square` into `out`
// (3 * S * S floats). Values are first divided by the picture's largest
// value, skipped when that is 0 (an all-black picture stays finite).
// `square` has one channel (grey, used for all three planes) or three (RGB).
void write_normalised_planes(const cv::Mat& square, float* out);

}  // namespace oriventa::model_inference
