#pragma once
// The common JPEG (a colour or grey photo within the size cap, nothing in its
// header that changes how Qt hands it out) decoded by libjpeg straight into
// an RGB888 QImage: one pass, one buffer. Qt's reader decodes the same
// pixels into a 32-bit picture that is then converted back to RGB888 — two
// buffers of fresh memory and two passes per picture, which cost more than
// the decoding itself in a scan's loader processes.
//
// Gives the very QImage that Qt's reader (its automatic transformation on)
// followed by a conversion to RGB888 gives (pixels, resolution), turned
// upright by the Exif orientation, or nullopt whenever it cannot be sure of
// that: not a JPEG, CMYK, a colour profile or a comment in the header (Qt
// turns those into a colour space or a text), an Exif block it cannot read
// with certainty, larger than `cap`, or anything libjpeg complains about (a
// damaged file keeps Qt's handling). The caller then reads the picture
// through Qt.

#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

std::optional<QImage> decode_plain_jpeg_rgb888(const QString& path, QSize cap);
// The same for the file open at `fd` (read from its start), so that what a
// check opened is what is decoded. The path forms open the file through the
// file module: only a regular file, never waiting on a pipe.
std::optional<QImage> decode_plain_jpeg_rgb888(int fd, QSize cap);

// For a reader that keeps only the pixels (a scan's loader, which needs the
// picture no larger than its analysis does): libjpeg decodes at the smallest
// of 1/2, 1/4 and 1/8 whose shorter side stays at least `min_side` (whole
// when already 1/2 would be smaller), upright by the Exif orientation. A
// colour profile or a comment in the header changes nothing here. nullopt as
// above, and when the reduced picture is still larger than `cap`.
std::optional<QImage> decode_jpeg_reduced_rgb888(const QString& path, QSize cap, int min_side);
std::optional<QImage> decode_jpeg_reduced_rgb888(int fd, QSize cap, int min_side);

// Whether the file is a JPEG whose image data ends before any of its picture:
// cut right after its scan header, its scan empty, or cut inside the first
// row of blocks. Such a file would still decode, to a grey picture that is
// nothing of the photo, and is told as a picture that does not open. A
// JPEG cut later keeps what it has (the decoded rows, or a coarser whole
// picture for a progressive one), as photo tools show it. False for
// anything else (not a JPEG, a header that does not read); reads at most
// the header and the first row of blocks.
bool jpeg_data_ends_before_image(const QString& path);
bool jpeg_data_ends_before_image(int fd);
