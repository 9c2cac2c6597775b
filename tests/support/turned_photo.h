#pragma once
// Photos stored on their side with an Exif orientation that turns them
// upright, as cameras and phones write them; and a check that a decoded
// picture is the upright one.
//
// The upright picture has four coloured quarters (red top left, green top
// right, blue bottom left, yellow bottom right), so a picture shown turned,
// mirrored or flipped is told from the upright one by its quarters alone.

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QTransform>

#include <cstdlib>

namespace turned_photo {

inline const QColor kQuarters[4] = {QColor(220, 30, 30), QColor(30, 180, 60), QColor(30, 60, 220),
                                    QColor(240, 220, 40)};

// The upright picture of `size` (use sides that are multiples of 32, so the
// quarters fall on the JPEG's blocks).
inline QImage upright(QSize size)
{
    QImage image(size, QImage::Format_RGB888);
    QPainter p(&image);
    const int w = size.width() / 2, h = size.height() / 2;
    p.fillRect(0, 0, w, h, kQuarters[0]);
    p.fillRect(w, 0, size.width() - w, h, kQuarters[1]);
    p.fillRect(0, h, w, size.height() - h, kQuarters[2]);
    p.fillRect(w, h, size.width() - w, size.height() - h, kQuarters[3]);
    return image;
}

// The pixels a camera stores for `picture` under Exif `orientation` (1 to 8):
// what the orientation turns back into `picture`.
inline QImage stored(const QImage& picture, int orientation)
{
    const QImage quarter_left = picture.transformed(QTransform().rotate(270));
    switch (orientation) {
    case 2:
        return picture.mirrored(true, false);
    case 3:
        return picture.mirrored(true, true);
    case 4:
        return picture.mirrored(false, true);
    case 5:
        return quarter_left.mirrored(false, true);
    case 6:
        return quarter_left;
    case 7:
        return quarter_left.mirrored(true, false);
    case 8:
        return picture.transformed(QTransform().rotate(90));
    default:
        return picture;
    }
}

// `jpeg` with an Exif block holding one orientation tag, right after the
// start marker.
inline QByteArray with_orientation(const QByteArray& jpeg, quint16 orientation)
{
    QByteArray exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
    exif += char(orientation & 0xff);
    exif += char(orientation >> 8);
    exif += QByteArray(2, '\0'); // the rest of the value field
    exif += QByteArray(4, '\0'); // no next directory
    QByteArray segment("\xff\xe1", 2);
    const quint16 length = quint16(exif.size() + 2);
    segment += char(length >> 8);
    segment += char(length & 0xff);
    return jpeg.left(2) + segment + exif + jpeg.mid(2);
}

// The JPEG file of the upright picture of `size`, stored for `orientation`.
inline QByteArray jpeg(QSize size, int orientation, int quality = 95)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    stored(upright(size), orientation).save(&buffer, "JPG", quality);
    return with_orientation(bytes, quint16(orientation));
}

// Whether `picture` shows the upright picture: each quarter's middle holds
// its colour (within `tolerance` per channel). `why` gets what is wrong.
inline bool is_upright(const QImage& picture, QString* why = nullptr, int tolerance = 40)
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    const int w = rgb.width(), h = rgb.height();
    if (w < 4 || h < 4) {
        if (why)
            *why = QStringLiteral("too small: %1x%2").arg(w).arg(h);
        return false;
    }
    for (int q = 0; q < 4; ++q) {
        const QPoint centre((q % 2 ? 3 : 1) * w / 4, (q / 2 ? 3 : 1) * h / 4);
        const QColor seen = rgb.pixelColor(centre);
        const QColor& want = kQuarters[q];
        if (std::abs(seen.red() - want.red()) > tolerance || std::abs(seen.green() - want.green()) > tolerance
            || std::abs(seen.blue() - want.blue()) > tolerance) {
            if (why)
                *why = QStringLiteral("quarter %1 at (%2, %3) is %4, not %5")
                           .arg(q)
                           .arg(centre.x())
                           .arg(centre.y())
                           .arg(seen.name(), want.name());
            return false;
        }
    }
    return true;
}

} // namespace turned_photo
