#pragma once
// The square tiles of the result grid: the picture or video frame fitted on a
// transparent square, a play mark for videos, a status icon, and a badge with
// the search score or the file's extension.
//
// Everything returning QImage is safe on pool threads; QPixmap overloads are
// for the thread of the user interface only.

#include "modules/settings/setting_manager.h"

#include <QImage>
#include <QPixmap>

class QPainter;
#include <QString>

#include <optional>
#include <utility>

// The picture scaled with Lanczos to fit size x size, centred on a
// transparent RGBA8888 square (its own pixels replace the square's, alpha
// included); with is_video the play mark sits in the middle. Throws
// std::invalid_argument when a side would scale to 0 pixels or the picture is
// null.
QImage resize_images(const QImage& image, int size, bool is_video = false);

// `resized_image` (size x size) with `icon` centred over it ("over"
// compositing), as RGBA8888. Throws std::invalid_argument on a size mismatch.
QImage add_icon_in_image(const QImage& resized_image, const QImage& icon, int size);
QImage add_icon_in_image(const QImage& resized_image, const QPixmap& pixmap, int size);

// The white solid play mark of video tiles, transparent around it.
QImage play_icon_image(int side = 40);

// The status picture of a grid status code (2 failed, 3 pending, 4 changed,
// 5 missing: item_status.h) fitted into 50 x 50; a null image for 1 and for
// unknown codes.
QImage status_icon_image(int background_color);

// The badge text: the first four characters of the score's text without a
// dot at their end (87.123 reads "87.1", 100.0 "100"), or the upper-cased
// extension of imagePath when the score is null.
QString badge_text(const QString& imagePath, const Json& score);

// Paints the badge with `text` in the top-left corner of a 200 x 200 tile
// (painter in tile coordinates).
void paint_badge(QPainter& painter, const QString& text);

// The plain and the badge tile (200 x 200, RGBA8888) of one grid item.
// item_dict holds image_dict (the search hit: score, frame_second) and
// background_color (status code, 1 when absent). Never throws: a failure
// outside reading the picture is logged as "resize_image_show <error>" and
// gives nullopt; an unreadable picture gives a transparent tile (with a
// console line).
std::optional<std::pair<QImage, QImage>> resize_image_show_images(const QString& imagePath,
                                                                  const QString& show_image_path,
                                                                  const Json& item_dict);

// The same as pixmaps (plain, badge). Thread of the user interface only.
std::optional<std::pair<QPixmap, QPixmap>> resize_image_show(const QString& imagePath, const QString& show_image_path,
                                                             const Json& item_dict);
