/*
 * Limits the pixel count of a picture while keeping its proportions, apart from rounding down.
 * format_judge compares the count with the limit and takes the target size from format_judge_size
 * only when it must resize.
 */
#include "modules/libs/core/format_judge.h"

#include "modules/libs/media/image_resample.h"

#include <cstdint>

namespace {
constexpr std::int64_t max_size = 5120;
constexpr std::int64_t m_min_width = 100;
constexpr std::int64_t m_min_height = 100;
constexpr std::int64_t max_pixels = 26214400;
} // namespace

QSize format_judge_size(QSize size)
{
    const std::int64_t width = size.width();
    const std::int64_t height = size.height();
    // Past this check neither side is zero, so the divisions below are defined.
    if (width * height <= max_pixels)
        return size;
    std::int64_t new_w = 0;
    std::int64_t new_h = 0;
    if (height >= width) {
        const double long_ratio = double(height) / double(max_size);
        const double short_ratio = double(width) / double(m_min_width);
        if (long_ratio < short_ratio) {
            // Multiplied before dividing, in 64 bits, to keep precision: 6000 x 8000 gives 3840 x
            // 5120.
            new_w = max_size * width / height;
            new_h = max_size;
        } else {
            new_w = m_min_width;
            new_h = m_min_width * height / width;
        }
    } else {
        const double long_ratio = double(width) / double(max_size);
        const double short_ratio = double(height) / double(m_min_height);
        if (long_ratio < short_ratio) {
            new_w = max_size;
            new_h = max_size * height / width;
        } else {
            // Very long pictures keep a short side of 100 and may exceed 5120: 200000 x 200
            // becomes 100000 x 100.
            new_w = m_min_height * width / height;
            new_h = m_min_height;
        }
    }
    return QSize(int(new_w), int(new_h));
}

QImage format_judge(const QImage& img)
{
    const std::int64_t pixels = std::int64_t(img.width()) * img.height();
    if (pixels <= max_pixels)
        return img;
    return lanczos_resize(img, format_judge_size(img.size()));
}
