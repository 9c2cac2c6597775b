/*
 * Brings OpenCV and Qt pictures to one form, 8-bit RGB with three channels, and throws on input it
 * cannot convert.
 */
#include "modules/model_inference/picture_rgb.h"

#include <QImage>

#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace oriventa::model_inference {

cv::Mat to_rgb8(const cv::Mat& picture)
{
    if (picture.empty())
        throw std::invalid_argument("empty picture");
    if (picture.depth() != CV_8U)
        throw std::invalid_argument("picture is not 8 bits per channel");
    cv::Mat rgb;
    switch (picture.channels()) {
    case 3:
        // The result shares its pixels with the argument, so drawing on it changes the caller's
        // picture.
        return picture;
    case 1:
        cv::cvtColor(picture, rgb, cv::COLOR_GRAY2RGB);
        return rgb;
    case 4:
        cv::cvtColor(picture, rgb, cv::COLOR_RGBA2RGB);
        return rgb;
    default:
        throw std::invalid_argument("picture has " + std::to_string(picture.channels()) + " channels");
    }
}

cv::Mat rgb_from_qimage(const QImage& image)
{
    if (image.isNull())
        throw std::invalid_argument("null picture");
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    // The view borrows the buffer of rgb, which dies on return, hence the clone. The step is
    // passed because QImage pads rows to 4 bytes: 5 pixels take 16 bytes, not 15.
    cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                 static_cast<size_t>(rgb.bytesPerLine()));
    return view.clone();
}

}  // namespace oriventa::model_inference
