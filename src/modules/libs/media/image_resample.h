#pragma once

#include <QImage>
#include <QSize>

// A resized copy with Lanczos resampling (OpenCV's 8x8 kernel), in the
// format of the input. Pictures with straight alpha are resampled with the
// alpha premultiplied, so transparent pixels lend no colour to their
// neighbours. Throws std::invalid_argument for a null picture or a size with
// a side of 0 or less.
QImage lanczos_resize(const QImage& image, QSize size);
