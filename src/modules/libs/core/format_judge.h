#pragma once
// Bounds a decoded picture before the viewer shows it.

#include <QImage>
#include <QSize>

// The size format_judge gives a picture of `size`: unchanged up to 26214400
// pixels (5120 x 5120); larger ones scaled by the larger of 5120 / long side
// and 100 / short side, sides truncated to whole pixels.
QSize format_judge_size(QSize size);

// The same picture (shared data, nothing copied) when it is small enough,
// otherwise a Lanczos-resized copy of format_judge_size in the input's pixel
// format. Errors of the resampler (memory) reach the caller.
QImage format_judge(const QImage& img);
