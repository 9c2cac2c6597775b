/*
 * Turns Exif orientation numbers into Qt transformation flags and applies those flags to sizes and
 * pixels. Mirror, flip and the clockwise quarter turn are one bit each and the other values
 * combine them, so the functions test single bits. Mirror and flip come before the quarter turn;
 * the other order would give a different picture for 5 and 7.
 */
#include "modules/libs/media/image_orientation.h"

#include <opencv2/core.hpp>

QImageIOHandler::Transformations exif_transformation(int orientation)
{
    switch (orientation) {
    case 2:
        return QImageIOHandler::TransformationMirror;
    case 3:
        return QImageIOHandler::TransformationRotate180;
    case 4:
        return QImageIOHandler::TransformationFlip;
    // Flip, then a quarter turn, comes to a transpose: the pixel at (x, y) lands at (y, x).
    case 5:
        return QImageIOHandler::TransformationFlipAndRotate90;
    case 6:
        return QImageIOHandler::TransformationRotate90;
    case 7:
        return QImageIOHandler::TransformationMirrorAndRotate90;
    // 270 degrees is mirror, flip and the quarter turn together, so it swaps the sides too.
    case 8:
        return QImageIOHandler::TransformationRotate270;
    default:
        return QImageIOHandler::TransformationNone;
    }
}

QSize transformed_size(QSize size, QImageIOHandler::Transformations transformation)
{
    // The bit is set for orientations 5 to 8: 4000x3000 with orientation 6 becomes 3000x4000.
    return transformation & QImageIOHandler::TransformationRotate90 ? size.transposed() : size;
}

QImage apply_transformation(QImage image, QImageIOHandler::Transformations transformation)
{
    if (transformation == QImageIOHandler::TransformationNone || image.isNull())
        return image;
    const bool mirror = transformation & QImageIOHandler::TransformationMirror;
    const bool flip = transformation & QImageIOHandler::TransformationFlip;
    const bool quarter = transformation & QImageIOHandler::TransformationRotate90;
    if (image.format() != QImage::Format_RGB888) {
        // The same steps as Qt's readers: mirror and flip, then a quarter turn.
        image = std::move(image).mirrored(mirror, flip);
        return quarter ? image.transformed(QTransform().rotate(90)) : image;
    }
    // RGB888 (every decoded photo): a plain permutation of the pixels.
    const cv::Mat from(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
                       size_t(image.bytesPerLine()));
    cv::Mat turned;
    // The flip code is -1 for both axes, 1 for left-right and 0 for top-bottom. With neither,
    // `turned` shares the pixels of `image`, which lives until the return.
    if (mirror || flip)
        cv::flip(from, turned, mirror && flip ? -1 : (mirror ? 1 : 0));
    else
        turned = from;
    const QSize size = transformed_size(image.size(), transformation);
    QImage out(size, QImage::Format_RGB888);
    // A failed allocation gives a null image, returned before its buffer is used.
    if (out.isNull())
        return out;
    out.setDotsPerMeterX(quarter ? image.dotsPerMeterY() : image.dotsPerMeterX());
    out.setDotsPerMeterY(quarter ? image.dotsPerMeterX() : image.dotsPerMeterY());
    // A view onto out's own buffer. Its size and type must match the result exactly, or OpenCV
    // would allocate a new buffer and leave `out` unfilled.
    cv::Mat to(out.height(), out.width(), CV_8UC3, out.bits(), size_t(out.bytesPerLine()));
    if (quarter)
        cv::rotate(turned, to, cv::ROTATE_90_CLOCKWISE);
    else
        turned.copyTo(to);
    return out;
}
