/*
 * Resizes a Qt picture with OpenCV's Lanczos filter. The picture first moves to a working format
 * that has an OpenCV type and no straight alpha; then source and result are wrapped as matrices
 * over their own QImage buffers, so the resize writes straight into the result. The kernel can
 * push values past their valid range, so colours are held to their alpha, and opaque fourth
 * channels are refilled, before the result goes back to the input's format.
 */
#include "modules/libs/media/image_resample.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// Gives the OpenCV type with the same channel count and depth, or -1. Channel order is ignored
// because the resize treats each channel alike. Straight-alpha formats give -1 too; working_format
// replaces them before it asks here.
int cv_type_of(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8:
        return CV_8UC1;
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        return CV_8UC3;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return CV_8UC4;
    case QImage::Format_Grayscale16:
        return CV_16UC1;
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64_Premultiplied:
        return CV_16UC4;
    default:
        return -1;
    }
}

QImage::Format working_format(const QImage& image)
{
    switch (image.format()) {
    case QImage::Format_ARGB32: return QImage::Format_ARGB32_Premultiplied;
    case QImage::Format_RGBA8888: return QImage::Format_RGBA8888_Premultiplied;
    case QImage::Format_RGBA64: return QImage::Format_RGBA64_Premultiplied;
    default: break;
    }
    // A format without a matching type, such as a palette picture, becomes 32-bit colour below, so
    // lanczos_resize never hands -1 to OpenCV.
    if (cv_type_of(image.format()) >= 0)
        return image.format();
    return image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
}

bool premultiplied(QImage::Format format)
{
    return format == QImage::Format_ARGB32_Premultiplied || format == QImage::Format_RGBA8888_Premultiplied
           || format == QImage::Format_RGBA64_Premultiplied;
}

// The kernel overshoots; a colour above its alpha is no valid premultiplied pixel.
template <class T>
void clamp_to_alpha(QImage& image)
{
    // T is the channel type and alpha is the fourth channel. With alpha 100, a colour that came
    // out as 108 is cut to 100.
    for (int y = 0; y < image.height(); ++y) {
        T* px = reinterpret_cast<T*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x, px += 4)
            for (int c = 0; c < 3; ++c)
                px[c] = std::min(px[c], px[3]);
    }
}

} // namespace

QImage lanczos_resize(const QImage& image, QSize size)
{
    if (image.isNull())
        throw std::invalid_argument("cannot resize an empty picture");
    if (size.width() <= 0 || size.height() <= 0)
        throw std::invalid_argument("cannot resize to " + std::to_string(size.width()) + "x"
                                    + std::to_string(size.height()));

    const QImage::Format original = image.format();
    const QImage::Format work = working_format(image);
    const QImage src = original == work ? image : image.convertToFormat(work);
    const int type = cv_type_of(work);

    // The stride must be passed because QImage pads its rows: an RGB888 row 3 pixels wide holds 9
    // bytes but takes 12. The const_cast is sound as the resize only reads this matrix.
    const cv::Mat in(src.height(), src.width(), type, const_cast<uchar*>(src.constBits()),
                     static_cast<size_t>(src.bytesPerLine()));
    QImage out(size, work);
    if (out.isNull())
        throw std::runtime_error("not enough memory for a " + std::to_string(size.width()) + "x"
                                 + std::to_string(size.height()) + " picture");
    if (work == QImage::Format_Grayscale8 || work == QImage::Format_Indexed8) {
        out.setColorTable(src.colorTable());
    }
    cv::Mat dst(out.height(), out.width(), type, out.bits(), static_cast<size_t>(out.bytesPerLine()));
    cv::resize(in, dst, dst.size(), 0, 0, cv::INTER_LANCZOS4);
    // OpenCV reallocates a destination whose size or type does not match, which would leave `out`
    // unwritten.
    if (dst.data != out.bits())
        throw std::runtime_error("resize wrote outside the target picture");

    // This has to precede the conversion back to straight alpha, which divides by alpha: 120 at
    // alpha 100 would give 306, beyond 255.
    if (work == QImage::Format_RGBA64_Premultiplied)
        clamp_to_alpha<quint16>(out);
    else if (premultiplied(work))
        clamp_to_alpha<uchar>(out);
    // RGB32 and RGBX keep an opaque fourth byte.
    if (work == QImage::Format_RGB32 || work == QImage::Format_RGBX8888) {
        for (int y = 0; y < out.height(); ++y) {
            uchar* px = out.scanLine(y);
            for (int x = 0; x < out.width(); ++x)
                px[x * 4 + 3] = 255;
        }
    }
    if (work == QImage::Format_RGBX64) {
        for (int y = 0; y < out.height(); ++y) {
            auto* px = reinterpret_cast<quint16*>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x)
                px[x * 4 + 3] = 0xFFFF;
        }
    }
    return original == work ? out : out.convertToFormat(original);
}
