#include "test_library.h"

#include "program_session.h"
#include "turned_photo.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>

namespace acceptance {

namespace {

// A picture a person would take for one colour: a large field of it with a
// little structure, so the colour search has something to rank.
QImage colour_picture(const QColor& colour, int seed)
{
    QImage img(480, 320, QImage::Format_RGB888);
    img.fill(colour);
    QPainter p(&img);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 6; ++i) {
        p.setBrush(colour.darker(110 + 10 * ((i + seed) % 4)));
        p.drawEllipse(QPoint(40 + 80 * i, 60 + 30 * ((i * seed) % 7)), 25, 25);
    }
    return img;
}

QImage text_picture(const QString& text)
{
    QImage img(900, 260, QImage::Format_RGB888);
    img.fill(Qt::white);
    QPainter p(&img);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(64);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRect(40, 60, 820, 140), Qt::AlignVCenter | Qt::AlignLeft, text);
    return img;
}

bool save(const QImage& img, const QString& path, const char* format = nullptr)
{
    QDir().mkpath(QFileInfo(path).path());
    return img.save(path, format);
}

bool write_bytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The JPEG up to the end of its scan header, where its image data would
// begin (the markers walked); empty when it has no scan.
QByteArray up_to_scan_data(const QByteArray& jpeg)
{
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        const qsizetype length = (uchar(jpeg[at + 2]) << 8) | uchar(jpeg[at + 3]);
        if (uchar(jpeg[at + 1]) == 0xDA)
            return jpeg.left(at + 2 + length);
        at += 2 + length;
    }
    return {};
}

// A short clip made by ffmpeg: `seconds` long, a moving test pattern.
bool make_clip(const QString& path, int seconds, const QString& source)
{
    QDir().mkpath(QFileInfo(path).path());
    return run_tool(QStringLiteral("ffmpeg"),
                    {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"),
                     QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("%1=duration=%2:size=320x240:rate=10").arg(source).arg(seconds),
                     QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:v"),
                     QStringLiteral("mpeg4"), path},
                    60000)
        .has_value();
}

} // namespace

TestLibrary make_test_library(const QString& folder)
{
    TestLibrary lib;
    lib.root = folder;
    lib.sub_folders = {QStringLiteral("colours"), QStringLiteral("text"), QStringLiteral("videos"),
                       QStringLiteral("broken")};
    const auto fail = [&](const QString& why) {
        lib.error = why;
        return lib;
    };
    struct Colour {
        const char* name;
        QColor colour;
        const char* format;
    };
    // One colour per format the program reads itself.
    const Colour colours[] = {{"red.jpg", kRed, "JPG"},
                              {"blue.png", QColor(30, 60, 220), "PNG"},
                              {"green.bmp", QColor(30, 180, 60), "BMP"},
                              {"yellow.webp", QColor(240, 220, 40), "WEBP"},
                              {"purple.tiff", QColor(130, 40, 160), "TIFF"}};
    int seed = 1;
    for (const Colour& c : colours) {
        const QString path = folder + QStringLiteral("/colours/") + QString::fromLatin1(c.name);
        if (!save(colour_picture(c.colour, seed++), path, c.format))
            return fail(QStringLiteral("cannot write ") + path);
        lib.pictures.append(path);
    }
    lib.red_picture = lib.pictures.first();

    lib.english_text = folder + QStringLiteral("/text/harbour sign.png");
    lib.chinese_text = folder + QStringLiteral("/text/花园.jpg");
    if (!save(text_picture(kEnglishText), lib.english_text) || !save(text_picture(kChineseText), lib.chinese_text))
        return fail(QStringLiteral("cannot write the text pictures"));
    lib.pictures << lib.english_text << lib.chinese_text;

    // Photoshop's format: neither Qt nor OpenCV reads it, ImageMagick does.
    const QString psd_source = folder + QStringLiteral("/.psd-source.png");
    save(colour_picture(QColor(250, 140, 20), 9), psd_source);
    lib.converter_only = folder + QStringLiteral("/colours/orange.psd");
    if (!run_tool(QStringLiteral("convert"), {psd_source, lib.converter_only}, 60000))
        return fail(QStringLiteral("ImageMagick could not write a PSD picture"));
    QFile::remove(psd_source);
    lib.pictures.append(lib.converter_only);

    // A phone's portrait photo: stored on its side (Exif orientation 6).
    {
        QImage upright(kTurnedSize, QImage::Format_RGB888);
        upright.fill(kTurnedBottom);
        QPainter(&upright).fillRect(0, 0, kTurnedSize.width(), kTurnedSize.height() / 2, kTurnedTop);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        turned_photo::stored(upright, 6).save(&buffer, "JPG", 92);
        lib.turned_photo = folder + QStringLiteral("/colours/portrait.jpg");
        if (!write_bytes(lib.turned_photo, turned_photo::with_orientation(jpeg, 6)))
            return fail(QStringLiteral("cannot write the turned photo"));
        lib.pictures.append(lib.turned_photo);
    }

    const QString clip_a = folder + QStringLiteral("/videos/city walk.mp4");
    const QString clip_b = folder + QStringLiteral("/videos/sunset.mp4");
    if (!make_clip(clip_a, 4, QStringLiteral("testsrc")) || !make_clip(clip_b, 3, QStringLiteral("smptebars")))
        return fail(QStringLiteral("ffmpeg could not make the clips"));
    lib.videos << clip_a << clip_b;

    // Broken files: a JPEG cut off after its header, text under a picture's
    // name, an empty file, and a JPEG cut right after its scan header (a
    // decoder would make a grey picture of it).
    QFile red(lib.red_picture);
    red.open(QIODevice::ReadOnly);
    const QByteArray red_bytes = red.readAll();
    const QString cut = folder + QStringLiteral("/broken/cut off.jpg");
    const QString text = folder + QStringLiteral("/broken/notes.png");
    const QString empty = folder + QStringLiteral("/broken/empty.jpg");
    lib.scan_header_only = folder + QStringLiteral("/broken/header only.jpg");
    const QByteArray scan_header = up_to_scan_data(red_bytes);
    if (scan_header.size() <= 300)
        return fail(QStringLiteral("the red picture's scan header is not where it should be"));
    if (!write_bytes(cut, red_bytes.left(300)) || !write_bytes(text, "this is no picture\n") || !write_bytes(empty, {})
        || !write_bytes(lib.scan_header_only, scan_header))
        return fail(QStringLiteral("cannot write the broken files"));
    lib.broken << cut << text << empty << lib.scan_header_only;
    return lib;
}

} // namespace acceptance
