#pragma once
// The three media services the thumbnail record, the tiles and the item
// information need: a picture's pixel size from its header, opening a picture
// as RGB, and one video frame. By default they are the media library's own
// (image_read_context, get_frame_at_time); tests may plug in others.
// All hooks may be called from several threads at once.

#include <QImage>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

// Pixel size of the picture file without decoding it; (0, 0) when nothing is
// there or it cannot be read. May throw, which callers treat as "unknown".
using ImageSizeProbe = std::function<QSize(const QString& image_path)>;

// The picture as RGB, shrunk with Lanczos to fit 2048 x 2048 (5120 x 5120 with
// read_image). A null image or an exception means "cannot be read".
using PictureOpener = std::function<QImage(const QString& filepath, bool read_image)>;

// The RGB frame of the video at the given second; a null image when the
// video cannot be opened or no frame comes back.
using VideoFrameReader = std::function<QImage(const QString& video_path, double time_in_seconds)>;

void set_image_size_probe(ImageSizeProbe probe);      // empty: back to the default
void set_picture_opener(PictureOpener opener);        // empty: back to the default
void set_video_frame_reader(VideoFrameReader reader); // empty: back to the default

QSize probe_image_size(const QString& image_path);
QImage open_picture(const QString& filepath, bool read_image = false);
QImage read_video_frame(const QString& video_path, double time_in_seconds);

// The defaults: the media library's size probe, picture opener and frame reader.
QSize default_image_size(const QString& image_path);
QImage default_open_picture(const QString& filepath, bool read_image);
QImage default_video_frame(const QString& video_path, double time_in_seconds);
