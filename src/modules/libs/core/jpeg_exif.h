#pragma once
// The Exif payload of a JPEG's APP1 segment, read from the marker segments
// only (pixels are never decoded), and written into a JPEG.

#include <QByteArray>
#include <QImage>
#include <QString>

// Largest payload one APP1 segment can carry (its length field counts itself).
inline constexpr qsizetype kMaxApp1Payload = 65533;

// The first APP1 payload that begins with "Exif\0\0", or empty when the bytes
// are no JPEG or carry none.
QByteArray jpeg_exif_payload(const QByteArray& jpeg);
// The same for a file; empty when it cannot be read. Only a regular file is
// read (links followed), never waiting on a pipe put at the name.
QByteArray read_jpeg_exif_payload(const QString& path);
// The same for the file open at `fd`, read from its start.
QByteArray read_jpeg_exif_payload(int fd);

// The UserComment (tag 37510) of the Exif IFD in an Exif payload, either byte
// order; empty when absent or when the structure is broken.
QByteArray exif_user_comment(const QByteArray& exif_payload);

// The JPEG bytes with any Exif APP1 segment replaced by `exif_payload` (after
// a JFIF APP0 when there is one). Empty result when `jpeg` is no JPEG or the
// payload does not fit one segment.
QByteArray jpeg_with_exif(const QByteArray& jpeg, const QByteArray& exif_payload);

// Encodes `image` as JPEG (quality as QImageWriter takes it, -1 default) with
// the Exif payload and writes it to `path`. False with nothing written on error.
bool save_jpeg_with_exif(const QImage& image, const QString& path, const QByteArray& exif_payload,
                         int quality = -1);
