/*
 * Turns one grid item into a pair of 200 x 200 tiles, one plain and one with a badge.
 * resize_image_show_images gets a picture or a video frame, has resize_images fit it, copies the
 * result for the badge and then lays the status icon and caption over both. The icon and caption
 * steps paint on a premultiplied ARGB copy and hand back RGBA8888, so each can take the output of
 * the one before. A picture that cannot be read costs only the picture, while a failure elsewhere
 * costs the whole pair. resize_image_show makes pixmaps of the finished images as the last step.
 */
#include "modules/libs/core/result_tiles.h"

#include "fluent/fluent_icon.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/media/image_resample.h"
#include "modules/libs/core/item_status.h"
#include "modules/libs/core/libs_resources.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/core/py_text.h"
#include "modules/libs/core/thumbnail_media.h"

#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <cstring>
#include <stdexcept>

namespace {

// The caption strip and the badge are placed with these values, so both fit only tiles of this
// size.
constexpr int kTile = 200;
constexpr int kMargin = 5;

QImage transparent_tile(int size)
{
    QImage tile(size, size, QImage::Format_RGBA8888);
    tile.fill(Qt::transparent);
    return tile;
}

// A member that is present but null counts as absent, and so does every member of something that
// is not an object. Callers can therefore chain lookups: a missing image_dict becomes an empty
// object, whose score is then missing too.
Json member_or(const Json& map, const char* key, const Json& def)
{
    if (map.is_object() && map.contains(key) && !map.at(key).is_null())
        return map.at(key);
    return def;
}

// The grid's status code as an int; 0 (no icon) for anything that is not one
// of the whole numbers 2 to 5, so a stray huge or fractional value never
// reaches an int conversion or picks a neighbouring icon.
int status_code_of(const Json& background)
{
    if (!background.is_number())
        return 0;
    const double value = background.get<double>();
    // Relies on the codes from kItemFailed to kItemMissing being consecutive. 3.0 matches 3, while
    // 3.5 matches nothing and ends as 0.
    for (int code = kItemFailed; code <= kItemMissing; ++code)
        if (value == double(code))
            return code;
    return 0;
}

// Takes what follows the last dot, so "a.tar.GZ" gives "gz". The lower case lets the result be
// looked up in the list of video formats; badge_text turns it back to upper case.
QString extension_of(const QString& path)
{
    return QFileInfo(path).suffix().toLower();
}

// The status text under the status picture, on a dark strip so that it reads
// on any picture: a missing file's tile would otherwise look like a failed
// one, and the details text of a hit with a score never names its status.
QImage add_caption(const QImage& tile, const QString& text)
{
    QImage out = tile.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        // The inner scope ends the painter before the image is converted below.
        QPainter painter(&out);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        QFont font;
        font.setPixelSize(15);
        painter.setFont(font);
        const QFontMetrics metrics(font);
        // Leaves 8 pixels free at the left and right of the text, and 3 above and below it.
        const int width = metrics.horizontalAdvance(text) + 16;
        const int height = metrics.height() + 6;
        // The centred status icon is at most 50 pixels high and so ends at 100 + 25 = 125. The
        // strip starts 6 pixels below that, at 131.
        const QRect strip((kTile - width) / 2, kTile / 2 + 25 + 6, width, height);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 170));
        painter.drawRoundedRect(strip, 4, 4);
        painter.setPen(Qt::white);
        painter.drawText(strip, Qt::AlignCenter, text);
    }
    return out.convertToFormat(QImage::Format_RGBA8888);
}

} // namespace

// The longer side becomes `size`, the other follows by whole-number division, and the free space
// is split evenly. For size 200, a 4000 x 3000 picture becomes 200 x 150 at (0, 25), and a 1000 x
// 3000 one becomes 66 x 200 at (67, 0).
QImage resize_images(const QImage& image, int size, bool is_video)
{
    if (image.isNull())
        throw std::invalid_argument("no picture to tile");
    // 64 bits keep the products with `size` below from overflowing an int.
    const qint64 width = image.width();
    const qint64 height = image.height();
    int new_width = 0;
    int new_height = 0;
    QPoint offset;
    if (width > height) {
        new_width = size;
        // The division rounds down, so a very flat picture can reach 0: 3000 x 10 gives 10 * 200 /
        // 3000 = 0. That is the case for which the header announces an exception.
        new_height = int(height * size / width);
        offset = QPoint(0, (size - new_height) / 2);
    } else {
        new_width = int(width * size / height);
        new_height = size;
        offset = QPoint((size - new_width) / 2, 0);
    }
    // The row copy below counts 4 bytes per pixel, so the scaled picture must have the same format
    // as the square.
    const QImage scaled = lanczos_resize(image, QSize(new_width, new_height)).convertToFormat(QImage::Format_RGBA8888);

    QImage square = transparent_tile(size);
    // A plain copy: the picture's pixels replace the square's, alpha included.
    const size_t row_bytes = size_t(new_width) * 4;
    // Copied row by row because the rows of the two images differ in length; the offset moves each
    // one right by 4 bytes per pixel.
    for (int y = 0; y < new_height; ++y)
        std::memcpy(square.scanLine(offset.y() + y) + offset.x() * 4, scaled.constScanLine(y), row_bytes);

    if (is_video)
        return add_icon_in_image(square, play_icon_image(40), size);
    return square;
}

QImage add_icon_in_image(const QImage& resized_image, const QImage& icon, int size)
{
    // The icon is centred by `size` and not by the image's real sides, so a different image would
    // get it off centre.
    if (resized_image.width() != size || resized_image.height() != size)
        throw std::invalid_argument("images do not match");
    QImage out = resized_image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // A null icon is no error: the picture comes back with just its format settled.
    if (!icon.isNull()) {
        QPainter painter(&out);
        painter.drawImage(QPoint((size - icon.width()) / 2, (size - icon.height()) / 2), icon);
    }
    return out.convertToFormat(QImage::Format_RGBA8888);
}

QImage add_icon_in_image(const QImage& resized_image, const QPixmap& pixmap, int size)
{
    return add_icon_in_image(resized_image, pixmap.toImage(), size);
}

QImage play_icon_image(int side)
{
    // The kit's solid play icon in its dark-theme (white) form; rendered to a
    // QImage so pool threads can build tiles.
    return FluentIcon::PLAY_SOLID.image(QSize(side, side), Theme::DARK);
}

QImage status_icon_image(int background_color)
{
    const QString path = status_picture_path(background_color);
    // A code without a picture gives a null image, which callers take as "draw no icon".
    if (path.isEmpty())
        return {};
    init_libs();
    QImage icon(path);
    // Unlike a code without a picture, one that fails to load throws. In resize_image_show_images
    // this reaches the outer handler, and the item gets no tiles at all.
    if (icon.isNull())
        throw std::runtime_error("cannot load " + path.toStdString());
    return icon.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

void paint_badge(QPainter& painter, const QString& text)
{
    // An opaque rectangle sized by the text's ink box, the text on top.
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(17);
    const QFontMetrics metrics(font);
    // The ink box covers just the drawn pixels, so the rectangle hugs the text more closely than
    // the font's line height would.
    const QRect ink = text.isEmpty() ? QRect() : metrics.tightBoundingRect(text);
    const int text_width = ink.isNull() ? 0 : ink.width();
    const int text_height = ink.isNull() ? 0 : ink.height();
    // Both corner points belong to the rectangle. Ink of 30 x 12 gives the corners (5, 5) and (35,
    // 22), which is 31 x 18 pixels.
    painter.fillRect(QRect(QPoint(kMargin, kMargin), QPoint(kMargin + text_width, 2 * kMargin + text_height)),
                     QColor(170, 0, 255, 255));
    painter.setFont(font);
    painter.setPen(Qt::white);
    // drawText takes the left end of the baseline, so the ascent is added to bring the top of the
    // line to the margin.
    painter.drawText(QPoint(kMargin, kMargin + metrics.ascent()), text);
}

QString badge_text(const QString& imagePath, const Json& score)
{
    if (score.is_null())
        return extension_of(imagePath).toUpper();
    // This cuts and does not round: 99.97 reads "99.9".
    QString text = QString::fromStdString(py_str(score)).left(4);
    // A score of 100 and more has no room for its decimals: "100", not "100.".
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// There are two levels of failure. The inner handler covers reading and fitting the picture and
// goes on with an empty tile, so badge and status still appear; the outer one gives up the pair.
std::optional<std::pair<QImage, QImage>> resize_image_show_images(const QString& imagePath,
                                                                  const QString& show_image_path,
                                                                  const Json& item_dict)
{
    try {
        const Json image_dict = member_or(item_dict, "image_dict", Json::object());
        const Json background = member_or(item_dict, "background_color", 1);
        const Json score = member_or(image_dict, "score", nullptr);
        const Json frame_second = member_or(image_dict, "frame_second", 0);

        QImage plain;
        // A missing file is an expected state and leaves no console line. The check is on
        // show_image_path for videos too, although their frame comes from imagePath.
        if (!QFileInfo::exists(show_image_path)) {
            plain = transparent_tile(kTile);
        } else {
            try {
                if (Settings::ALLOWED_VIDEO_FORMATS_END_WITH.contains(extension_of(imagePath))) {
                    // A position that is not a number falls back to the start of the video.
                    const double second = frame_second.is_number() ? frame_second.get<double>() : 0.0;
                    const QImage frame = read_video_frame(imagePath, second);
                    if (frame.isNull())
                        throw std::runtime_error("no frame of " + imagePath.toStdString() + " at "
                                                 + py_float_repr(second) + " seconds");
                    plain = resize_images(frame, kTile, true);
                } else {
                    const QImage picture = open_picture(show_image_path, false);
                    if (picture.isNull())
                        throw std::runtime_error("cannot read " + show_image_path.toStdString());
                    plain = resize_images(picture, kTile);
                }
            } catch (const std::exception& error) {
                oriventa::console_line(QString::fromUtf8(error.what()));
                plain = transparent_tile(kTile);
            }
        }

        // The badge tile branches off here, before any status icon, so the plain tile never gets
        // the badge and both get the same icon later.
        QImage badge = plain.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        {
            QPainter painter(&badge);
            paint_badge(painter, badge_text(imagePath, score));
        }
        badge = badge.convertToFormat(QImage::Format_RGBA8888);

        // 1 is the status without any overlay, and also the default for an absent code. Anything
        // that is not a number gets in here, but status_code_of makes it 0 and it stays without an
        // icon.
        if (!(background.is_number() && background.get<double>() == 1.0)) {
            const QImage icon = status_icon_image(status_code_of(background));
            if (!icon.isNull()) {
                plain = add_icon_in_image(plain, icon, kTile);
                badge = add_icon_in_image(badge, icon, kTile);
            }
            if (status_code_of(background) == kItemMissing) {
                const QString caption = QString::fromUtf8(kStatusMissing);
                plain = add_caption(plain, caption);
                badge = add_caption(badge, caption);
            }
        }
        return std::make_pair(plain, badge);
    } catch (const std::exception& error) {
        logger().error(std::string("resize_image_show ") + error.what());
        return std::nullopt;
    }
}

// The images may be built on any thread, but the pixmaps made from them here tie this call to the
// thread of the user interface.
std::optional<std::pair<QPixmap, QPixmap>> resize_image_show(const QString& imagePath, const QString& show_image_path,
                                                             const Json& item_dict)
{
    const auto tiles = resize_image_show_images(imagePath, show_image_path, item_dict);
    if (!tiles)
        return std::nullopt;
    return std::make_pair(QPixmap::fromImage(tiles->first), QPixmap::fromImage(tiles->second));
}
