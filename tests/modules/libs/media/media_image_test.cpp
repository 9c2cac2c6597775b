/*
 * Checks how picture files are opened, measured and converted to RGB, mostly through
 * ImageReadContext: it takes a path, optionally a read_side set before open(), and returns an
 * image or an error with its kind. Depending on the file, the picture comes from a direct JPEG
 * decoder, Qt's reader or an external converter, and the tests compare these routes with each
 * other. install_converter puts a shell script in the converter's place where a test needs to see
 * its arguments or force a failure. A converted picture lives in a temporary file owned by the
 * context, so contexts are closed in inner blocks before the tests look for leftovers. The last
 * test has the readers race against a pipe swapped in under the same name.
 */
#include "media_test_support.h"
#include "modules/libs/media/dataloader.h"
#include "modules/libs/media/image_converter.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/libs/media/plain_jpeg.h"
#include "swapped_name.h"
#include "turned_photo.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>

#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtEndian>

#include <cstring>
#include <sys/stat.h>
#include <tuple>

namespace {

using ImageOpen = MediaTest;

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The checksum PNG uses for its chunks, computed bit by bit: it starts with all ones, and the
// result is inverted at the end. The inner mask is all ones when the lowest bit is 1 and zero
// otherwise, so the polynomial is applied without a branch.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (char c : bytes) {
        crc ^= uchar(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Where the image data of a JPEG's first scan starts: just past its scan
// header (the markers walked, not searched for). -1 when there is none.
qsizetype scan_data_start(const QByteArray& jpeg)
{
    // Starts behind the two-byte start marker. A segment's length counts its own two bytes but not
    // the marker, so a segment at 2 with length 16 puts the next one at 2 + 2 + 16 = 20. Searching
    // for the bytes FF DA instead could hit data inside a profile or a thumbnail.
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        const int marker = uchar(jpeg[at + 1]);
        const qsizetype length = (uchar(jpeg[at + 2]) << 8) | uchar(jpeg[at + 3]);
        // 0xDA marks the start of a scan; the coded pixels begin right behind this header.
        if (marker == 0xDA)
            return at + 2 + length;
        at += 2 + length;
    }
    return -1;
}

// A photo-like JPEG: reddish noise (nothing of it is the decoder's grey),
// sequential or progressive, with a colour profile when asked.
QByteArray noisy_jpeg(QSize size, bool progressive, bool profile = false)
{
    QImage image(size, QImage::Format_RGB888);
    // A fixed seed makes every run produce the same picture, so the places where the tests cut it
    // do not move.
    quint32 n = 12345;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            // The product wraps at 32 bits. The top six bits give red 180 to 243, and two groups
            // of five bits give green 20 to 51 and blue 60 to 91. Red therefore averages about 211
            // and green about 35, far from a middle grey of 128.
            n = n * 1664525u + 1013904223u;
            image.setPixel(x, y, qRgb(180 + int(n >> 26), 20 + int((n >> 20) & 31), 60 + int((n >> 14) & 31)));
        }
    if (profile)
        image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.setProgressiveScanWrite(progressive);
    // A failed write gives an empty array, for which scan_data_start returns -1, so the callers'
    // checks on the offset catch it.
    return writer.write(image) ? bytes : QByteArray();
}

// Averages the rows from `from` up to but not including `to`. An empty range gives an invalid
// colour instead of a division by zero.
QColor mean_of_rows(const QImage& image, int from, int to)
{
    qint64 r = 0, g = 0, b = 0, count = 0;
    for (int y = from; y < to; ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            r += qRed(p);
            g += qGreen(p);
            b += qBlue(p);
            ++count;
        }
    return count ? QColor(int(r / count), int(g / count), int(b / count)) : QColor();
}

TEST_F(ImageOpen, JpegIsCappedAndConvertedToRgb)
{
    struct Row {
        int w, h, want_w, want_h;
    };
    // The longer side is held to 2048 and the other follows: 2000 * 2048 / 3000 = 1365.3, so 1365.
    // The 800 x 600 picture fits and is not enlarged.
    for (const Row& row : {Row{3000, 2000, 2048, 1365}, Row{800, 600, 800, 600}, Row{2000, 3000, 1365, 2048}}) {
        const QString path = make_picture(QStringLiteral("p%1x%2.jpg").arg(row.w).arg(row.h), row.w, row.h);
        ImageReadContext context(path);
        const ImageOpenResult opened = context.open();
        ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
        EXPECT_EQ(opened.image.size(), QSize(row.want_w, row.want_h)) << row.w << "x" << row.h;
        EXPECT_EQ(opened.image.format(), QImage::Format_RGB888);
    }
}

TEST_F(ImageOpen, CapFollowsReadImage)
{
    const QString wide = make_picture(QStringLiteral("wide.png"), 4000, 1000, "PNG");
    // The second argument asks for the whole picture: false caps 4000 x 1000 to 2048 x 512, true
    // leaves it as it is.
    EXPECT_EQ(load_and_resize_if_necessary(wide, false).size(), QSize(2048, 512));
    EXPECT_EQ(load_and_resize_if_necessary(wide, true).size(), QSize(4000, 1000));
    // A side of exactly 2048 is still within the cap.
    const QString square = make_picture(QStringLiteral("square.png"), 2048, 2048, "PNG");
    EXPECT_EQ(load_and_resize_if_necessary(square, false).size(), QSize(2048, 2048));
}

TEST_F(ImageOpen, ShrunkOneBitPictureKeepsItsGreysUndithered)
{
    // Alternating black and white columns average to grey when halved.
    QImage stripes(4096, 16, QImage::Format_Mono);
    // In a one-bit image setPixel takes an index into the two colours, so even columns get 0 and
    // odd ones 1.
    for (int y = 0; y < stripes.height(); ++y)
        for (int x = 0; x < stripes.width(); ++x)
            stripes.setPixel(x, y, uint(x % 2));
    const QString path = work.file(QStringLiteral("stripes.png"));
    ASSERT_TRUE(stripes.save(path, "PNG"));
    ImageReadContext context(path);
    const ImageOpenResult opened = context.open();
    ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
    ASSERT_EQ(opened.image.size(), QSize(2048, 8));
    // Looks at the first byte of ten pixels away from the edges. If the result were reduced to
    // black and white again, they would be 0 or 255, outside the accepted 104 to 152.
    const uchar* row = opened.image.constScanLine(4);
    for (int x = 100; x < 110; ++x)
        EXPECT_NEAR(int(row[3 * x]), 128, 24) << "x " << x;
}

TEST_F(ImageOpen, AlphaIsDroppedNotBlended)
{
    QImage image(4, 4, QImage::Format_ARGB32);
    // Fully transparent, yet with a colour. Blending over any background would show the
    // background, so finding 10, 20, 30 again proves that the alpha was simply left out.
    image.fill(qRgba(10, 20, 30, 0));
    const QString path = work.file(QStringLiteral("clear.png"));
    ASSERT_TRUE(image.save(path, "PNG"));
    ImageReadContext context(path);
    const ImageOpenResult opened = context.open();
    ASSERT_TRUE(opened.ok());
    const uchar* px = opened.image.constScanLine(0);
    EXPECT_EQ(int(px[0]), 10);
    EXPECT_EQ(int(px[1]), 20);
    EXPECT_EQ(int(px[2]), 30);
}

TEST_F(ImageOpen, BrokenFilesFailWithClearErrors)
{
    const QString good = make_picture(QStringLiteral("good.jpg"), 400, 300);
    const QByteArray bytes = read_file(good);
    // error is null where only the kind of failure is checked and the text is free.
    struct Row {
        const char* name;
        QByteArray content;
        ImageOpenResult::Failure failure;
        const char* error;
    };
    // JPEGs whose image data ends before any of the picture: decoded, they
    // would be a grey picture that is nothing of the photo.
    const QByteArray photo = noisy_jpeg(QSize(400, 300), false);
    const QByteArray progressive = noisy_jpeg(QSize(400, 300), true);
    const QByteArray profiled = noisy_jpeg(QSize(400, 300), false, true);
    // Each variant has headers of its own length, so the cut is worked out separately for each.
    const qsizetype scan = scan_data_start(photo), progressive_scan = scan_data_start(progressive),
                    profiled_scan = scan_data_start(profiled);
    // An offset of -1 would put the cuts below in the wrong place, and the rows would no longer
    // test what their names say.
    ASSERT_GT(scan, 0);
    ASSERT_GT(progressive_scan, 0);
    ASSERT_GT(profiled_scan, 0);
    const char* const failed = "图片加载失败或格式不正确";
    // left(scan) keeps all headers but no pixel data, and 8 more bytes are too few for a first row
    // of blocks. FF D9 is the end marker, which makes a file that is formally complete but has an
    // empty scan. The last row shows that a misleading extension does not get such a JPEG through,
    // and only the GIF is expected to be Unidentified.
    const Row rows[] = {
        {"empty.jpg", QByteArray(), ImageOpenResult::Failure::Other, failed},
        {"header_only.jpg", bytes.left(60), ImageOpenResult::Failure::Other, failed},
        {"text.png", QByteArray("not a picture at all"), ImageOpenResult::Failure::Other, failed},
        {"text.gif", QByteArray("not a picture at all"), ImageOpenResult::Failure::Unidentified, nullptr},
        {"photo.heic", QByteArray("not a picture at all"), ImageOpenResult::Failure::Other, failed},
        {"cut after its scan header.jpg", photo.left(scan), ImageOpenResult::Failure::Other, failed},
        {"an empty scan.jpg", photo.left(scan) + QByteArray("\xFF\xD9", 2), ImageOpenResult::Failure::Other, failed},
        {"cut in its first row.jpg", photo.left(scan + 8), ImageOpenResult::Failure::Other, failed},
        {"progressive, cut after its first scan header.jpg", progressive.left(progressive_scan),
         ImageOpenResult::Failure::Other, failed},
        {"progressive, cut in its first row.jpg", progressive.left(progressive_scan + 8), ImageOpenResult::Failure::Other,
         failed},
        {"with a colour profile, cut after its scan header.jpg", profiled.left(profiled_scan),
         ImageOpenResult::Failure::Other, failed},
        {"named as a PNG, cut after its scan header.png", photo.left(scan), ImageOpenResult::Failure::Other, failed},
    };
    for (const Row& row : rows) {
        const QString path = work.write(QString::fromUtf8(row.name), row.content);
        // Whole, as the viewer and the thumbnails read it, and reduced, as a
        // scan's loader does.
        for (const int side : {0, 100}) {
            ImageReadContext context(path);
            // With 100 a reduced decode is possible: half of 400 x 300 has a shorter side of 150,
            // while a quarter would have only 75. The cut files must be refused on that path too.
            context.read_side = side;
            const ImageOpenResult opened = context.open();
            EXPECT_FALSE(opened.ok()) << row.name << ", side " << side;
            EXPECT_EQ(opened.failure, row.failure) << row.name << ", side " << side;
            if (row.error) {
                EXPECT_EQ(opened.error, QString::fromUtf8(row.error)) << row.name << ", side " << side;
            }
        }
    }
    ImageReadContext missing(work.file(QStringLiteral("missing.jpg")));
    EXPECT_FALSE(missing.open().ok());
}

TEST_F(ImageOpen, JpegCutInItsPixelDataStillOpens)
{
    const QString good = make_picture(QStringLiteral("whole.jpg"), 640, 480);
    const QByteArray bytes = read_file(good);
    // Headers and the upper part of the pixels survive, so the picture opens at its full size.
    // Files with no usable rows at all are the ones refused above.
    const QString cut = work.write(QStringLiteral("cut.jpg"), bytes.left(bytes.size() * 2 / 3));
    ImageReadContext context(cut);
    const ImageOpenResult opened = context.open();
    ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
    EXPECT_EQ(opened.image.size(), QSize(640, 480));
}

// A photo cut late keeps what it has, as photo tools show it: a sequential
// one its rows before the cut as they are (the rest grey), also when only
// its first rows are there; a progressive one the whole picture in the
// coarser form its first scans give.
TEST_F(ImageOpen, APhotoCutLateShowsWhatItHas)
{
    const QByteArray photo = noisy_jpeg(QSize(400, 300), false);
    const QByteArray progressive = noisy_jpeg(QSize(400, 300), true);
    ASSERT_GT(scan_data_start(photo), 0);
    // The same photo uncut, as the reference for the rows that a cut must not change.
    ImageReadContext whole_context(work.write(QStringLiteral("whole.jpg"), photo));
    const ImageOpenResult whole = whole_context.open();
    ASSERT_TRUE(whole.ok());
    // A sequential file stores the picture from top to bottom, so a cut costs its lower rows. A
    // progressive one stores the whole picture coarsely first, so a cut costs detail everywhere
    // but no rows.
    const struct Row {
        const char* name;
        QByteArray content;
        bool sequential;  // its first rows are exactly the whole photo's
        bool bottom;      // its last rows show the photo, not grey
    } rows[] = {
        {"cut at two thirds.jpg", photo.left(photo.size() * 2 / 3), true, false},
        {"cut after its first rows.jpg", photo.left(scan_data_start(photo) + photo.size() / 10), true, false},
        {"progressive, cut at two thirds.jpg", progressive.left(progressive.size() * 2 / 3), false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ImageReadContext context(work.write(QString::fromUtf8(row.name), row.content));
        const ImageOpenResult opened = context.open();
        ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
        ASSERT_EQ(opened.image.size(), QSize(400, 300));
        // The noise averages to red about 211 and green about 35. The decoder's grey, near 128 in
        // each channel, would fail both limits.
        const QColor top = mean_of_rows(opened.image, 0, 8);
        EXPECT_GT(top.red(), 150) << top.name().toStdString();
        EXPECT_LT(top.green(), 80) << top.name().toStdString();
        if (row.sequential) {
            // Exact equality holds only for the sequential files; the progressive one has these
            // rows in a coarser form.
            EXPECT_TRUE(opened.image.copy(0, 0, 400, 8) == whole.image.copy(0, 0, 400, 8));
        }
        const QColor bottom = mean_of_rows(opened.image, 290, 300);
        // Checked both ways: the progressive file must show the photo down here, and the
        // sequential ones must not.
        EXPECT_EQ(bottom.red() > 150, row.bottom) << bottom.name().toStdString();
    }
}

TEST_F(ImageOpen, DecompressionBombIsRefusedNotFatal)
{
    // A tiny PNG whose header claims 100000 x 100000 pixels.
    QImage one(1, 1, QImage::Format_RGB888);
    one.fill(Qt::white);
    const QString small = work.file(QStringLiteral("one.png"));
    ASSERT_TRUE(one.save(small, "PNG"));
    QByteArray png = read_file(small);
    // After the 8-byte signature and the 4-byte length, the type IHDR stands at 12, the width at
    // 16, the height at 20 and the checksum at 29.
    ASSERT_EQ(png.mid(12, 4), QByteArray("IHDR"));
    qToBigEndian<quint32>(100000, png.data() + 16);
    qToBigEndian<quint32>(100000, png.data() + 20);
    // Must come after the two sizes are written, because the checksum covers the type and its 13
    // data bytes, 17 bytes from offset 12. With a stale one the file could be refused for its
    // checksum, and the size limit would go untested.
    qToBigEndian<quint32>(crc32(png.mid(12, 17)), png.data() + 29);
    const QString bomb = work.write(QStringLiteral("bomb.png"), png);
    // The probe reports the sizes the header claims without decoding any pixels.
    EXPECT_EQ(get_image_size(bomb), std::make_pair(100000, 100000));
    // At three bytes per pixel the picture would take 30 GB, so open() has to fail with the usual
    // error before such memory is asked for.
    ImageReadContext context(bomb);
    const ImageOpenResult opened = context.open();
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.error, QStringLiteral("图片加载失败或格式不正确"));
}

TEST_F(ImageOpen, GifGivesFrameZeroUncapped)
{
    // Two frames of different colours, so the colour found later tells which one was opened.
    const QString gif = work.file(QStringLiteral("wide.gif"));
    if (!magick({QStringLiteral("-size"), QStringLiteral("2500x40"), QStringLiteral("xc:red"),
                 QStringLiteral("-size"), QStringLiteral("2500x40"), QStringLiteral("xc:blue"), gif}))
        GTEST_SKIP() << "ImageMagick is missing";
    ImageReadContext context(gif);
    const ImageOpenResult opened = context.open();
    ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
    // 2500 exceeds the 2048 cap, which is not applied to GIF files.
    EXPECT_EQ(opened.image.size(), QSize(2500, 40));
    EXPECT_EQ(opened.image.format(), QImage::Format_RGB888);
    EXPECT_GT(int(opened.image.constScanLine(0)[0]), 200); // red: frame 0
}

TEST_F(ImageOpen, RareFormatsGoThroughTheRealConverter)
{
    // Names that would be options, globs or frame selectors if passed as they are.
    const QString tga = work.file(QStringLiteral("-resize 1x1 [0] *.tga"));
    const QString psd = work.file(QStringLiteral("Layers.PSD"));
    if (!magick({QStringLiteral("-size"), QStringLiteral("3000x1000"), QStringLiteral("xc:#00ff00"),
                 QStringLiteral("tga:") + tga})
        || !magick({QStringLiteral("-size"), QStringLiteral("300x200"), QStringLiteral("xc:#0000ff"),
                    QStringLiteral("psd:") + psd}))
        GTEST_SKIP() << "ImageMagick is missing";
    // Noted before any conversion and compared once both contexts are gone, when their temporary
    // files must be gone too.
    const QStringList before = temp_jpegs();
    {
        ImageReadContext context(tga);
        const ImageOpenResult opened = context.open();
        ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
        // 1000 * 2048 / 3000 = 682.7, rounded to 683. Byte 1 of a pixel is green, the colour the
        // file was filled with.
        EXPECT_EQ(opened.image.size(), QSize(2048, 683));
        EXPECT_GT(int(opened.image.constScanLine(10)[1]), 200);
        // The converted file has to exist as long as the context does; its removal is tied to the
        // end of this block.
        ASSERT_TRUE(context.temp_file);
        EXPECT_TRUE(QFile::exists(context.temp_file->fileName()));
    }
    {
        // The extension in capitals is recognised as well. The picture is below the cap and keeps
        // its size, and byte 2 of a pixel is its blue.
        ImageReadContext context(psd);
        const ImageOpenResult opened = context.open();
        ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
        EXPECT_EQ(opened.image.size(), QSize(300, 200));
        EXPECT_GT(int(opened.image.constScanLine(10)[2]), 200);
    }
    EXPECT_EQ(temp_jpegs(), before);
}

TEST_F(ImageOpen, ConverterArgumentsFollowTheFileKind)
{
    // The stand-in converter logs its arguments and writes a small JPEG.
    const QString sample = make_picture(QStringLiteral("sample.jpg"), 32, 24);
    // The script writes the number of arguments and then one argument per line, so line n of the
    // file is argument n. Its loop leaves the last argument in `last`, and cutting off "jpg:"
    // gives the path where the picture is expected.
    install_converter("printf '%s\\n' \"$#\" \"$@\" > \"" + work.file(QStringLiteral("args.txt")).toUtf8()
                      + "\"\nfor last; do :; done\ncp \"" + sample.toUtf8() + "\" \"${last#jpg:}\"\n");
    struct Row {
        const char* name;
        int count;
        bool merge;
        const char* first_suffix;
    };
    // The kinds that are merged get two arguments more, 18 instead of 16. For a PSD "[0]" selects
    // the first image in the file, and the extension arrives in lower case although the file is
    // named Photo.PSD.
    const Row rows[] = {
        {"Photo.PSD", 16, false, ".psd[0]"}, {"scan.pbm", 16, false, ".pbm"}, {"x.jxl", 16, false, ".jxl"},
        {"page.eps", 18, true, ".eps"},      {"art.tga", 18, true, ".tga"},
    };
    for (const Row& row : rows) {
        const QString path = work.write(QString::fromLatin1(row.name), "stand-in");
        ImageReadContext context(path);
        const ImageOpenResult opened = context.open();
        ASSERT_TRUE(opened.ok()) << row.name << ": " << opened.error.toStdString();
        EXPECT_EQ(opened.image.size(), QSize(32, 24));
        const QStringList lines = QString::fromUtf8(read_file(work.file(QStringLiteral("args.txt")))).split(u'\n');
        ASSERT_GE(lines.size(), 2) << row.name;
        EXPECT_EQ(lines.at(0).toInt(), row.count) << row.name;
        EXPECT_TRUE(lines.at(1).endsWith(QString::fromLatin1(row.first_suffix))) << lines.at(1).toStdString();
        // A path that starts with a slash cannot be taken for an option, which would start with a
        // dash.
        EXPECT_TRUE(lines.at(1).startsWith(u'/')) << lines.at(1).toStdString();
        EXPECT_EQ(lines.contains(QStringLiteral("merge")), row.merge) << row.name;
        // The ">" makes the converter shrink larger pictures only and leave smaller ones alone.
        EXPECT_TRUE(lines.contains(QStringLiteral("2048x2048>"))) << row.name;
        // Turned upright before the cap applies.
        EXPECT_LT(lines.indexOf(QStringLiteral("-auto-orient")), lines.indexOf(QStringLiteral("-resize"))) << row.name;
        // Index 1 is the input, so the option follows the picture it acts on. indexOf gives -1 for
        // a missing entry, which the comparison before would accept, so this line also proves that
        // the option is there.
        EXPECT_GT(lines.indexOf(QStringLiteral("-auto-orient")), 1) << row.name;
        // The last argument names the format explicitly and gives a full path for the output.
        EXPECT_TRUE(lines.at(row.count).startsWith(QStringLiteral("jpg:/"))) << row.name;
    }
}

TEST_F(ImageOpen, PsdTimingLineOnlyAfterASuccessfulConversion)
{
    const QString sample = make_picture(QStringLiteral("sample.jpg"), 8, 8);
    const QString psd = work.write(QStringLiteral("layers.psd"), "stand-in");
    const char* timing = "The function 'create_thumbnail_from_psd' took ";
    struct Row {
        QByteArray script;
        bool ok;
    };
    // The first script delivers a picture; the second writes to its error stream and exits with 1.
    // The timing line must follow the outcome, so the same flag serves for both checks.
    const Row rows[] = {
        {"for last; do :; done\ncp \"" + sample.toUtf8() + "\" \"${last#jpg:}\"\n", true},
        {"echo 'no layers' >&2\nexit 1\n", false},
    };
    for (const Row& row : rows) {
        install_converter(row.script);
        // Started before open(), since the timing line is printed during the conversion.
        testing::internal::CaptureStdout();
        ImageReadContext context(psd);
        const ImageOpenResult opened = context.open();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(opened.ok(), row.ok) << opened.error.toStdString();
        EXPECT_EQ(out.find(timing) != std::string::npos, row.ok) << out;
    }
}

TEST_F(ImageOpen, TiffThatQtReadsNeedsNoConverter)
{
    // A converter that can only fail: if the TIFF were passed to it, the open below could not
    // succeed.
    install_converter("exit 9\n");
    const QString tif = make_picture(QStringLiteral("plain.tif"), 64, 32, "TIFF");
    ImageReadContext context(tif);
    const ImageOpenResult opened = context.open();
    ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
    EXPECT_EQ(opened.image.size(), QSize(64, 32));
    // A temporary file exists only after a conversion, so its absence shows that Qt's reader did
    // the work.
    EXPECT_FALSE(context.temp_file);
}

TEST_F(ImageOpen, ConverterFailureAndTimeoutLeaveNothingBehind)
{
    const QStringList before = temp_jpegs();
    const QString tga = work.write(QStringLiteral("art.tga"), "stand-in");
    install_converter("echo 'convert: improper image header' >&2\nexit 1\n");
    {
        ImageReadContext context(tga);
        const ImageOpenResult opened = context.open();
        EXPECT_FALSE(opened.ok());
        // The converter's error output is passed on unchanged, including its final line break.
        EXPECT_EQ(opened.error, QStringLiteral("Error message: convert: improper image header\n"));
    }
    EXPECT_EQ(temp_jpegs(), before);

    install_converter("sleep 30\n");
    // 300 ms against a script that sleeps for 30 s makes the timeout certain and keeps the test
    // short.
    converter_time_limits().convert_ms = 300;
    {
        ImageReadContext context(tga);
        const ImageOpenResult opened = context.open();
        EXPECT_FALSE(opened.ok());
        EXPECT_TRUE(opened.error.contains(QStringLiteral("did not finish"))) << opened.error.toStdString();
    }
    // The output file must be removed after an aborted conversion as well as after a failed one.
    EXPECT_EQ(temp_jpegs(), before);
}

TEST_F(ImageOpen, NoPrivateLinkMeansTheConverterIsNotAsked)
{
    // Without its private link the file's own path would reach the converter,
    // where "[0]" or "*" in a name act as selectors: refuse instead.
    const QString tga = work.write(QStringLiteral("art[0].tga"), "stand-in");
    // The script leaves a mark beside itself when it runs; the last check of this test looks for
    // that mark.
    install_converter("echo called > \"$(dirname \"$0\")/called\"\nexit 0\n");
    const QByteArray saved = qgetenv("TMPDIR");
    // A temporary "folder" that is a plain file: no private folder can be made.
    qputenv("TMPDIR", work.write(QStringLiteral("not-a-folder"), "x").toUtf8());
    QString error;
    {
        ImageReadContext context(tga);
        error = context.open().error;
    }
    // The size probe uses the converter too, so it has to refuse under the same condition and says
    // so on standard output.
    testing::internal::CaptureStdout();
    const auto size = get_image_size(tga);
    const std::string out = testing::internal::GetCapturedStdout();
    // The environment is put back before anything is checked. A null value means that the variable
    // was not set, so it is removed instead of being set to an empty text.
    if (saved.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", saved);
    EXPECT_FALSE(error.isEmpty());
    // Zero by zero is the probe's answer for a size it cannot find.
    EXPECT_EQ(size, std::make_pair(0, 0));
    EXPECT_NE(out.find("get_image_size error: cannot prepare"), std::string::npos) << out;
    EXPECT_FALSE(QFile::exists(work.file(QStringLiteral("loadData/called"))));
}

TEST_F(ImageOpen, SizeProbe)
{
    EXPECT_EQ(get_image_size(work.file(QStringLiteral("nothing.png"))), std::make_pair(0, 0));
    const QString png = make_picture(QStringLiteral("big.png"), 4000, 3000, "PNG");
    EXPECT_EQ(get_image_size(png), std::make_pair(4000, 3000));

    // The content is unknown to Qt as well, so the probe has to ask the converter.
    const QString odd = work.write(QStringLiteral("odd.xyz"), "no header Qt knows");
    // Two lines, as a file with two layers would give; the larger size is the one expected back.
    install_converter("printf '640x480\\n1280x720\\n'\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_image_size(odd), std::make_pair(1280, 720));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Maximum size: (1280, 720)"), std::string::npos) << out;
    EXPECT_NE(out.find("The function 'get_image_size' took "), std::string::npos) << out;

    // Three answers that are no size: a failing exit code, no output at all, and a number without
    // its second side. Each must give 0 by 0 and a line with the reason.
    for (const QByteArray& script : {QByteArray("exit 1\n"), QByteArray("printf ''\n"), QByteArray("echo 12\n")}) {
        install_converter(script);
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_image_size(odd), std::make_pair(0, 0)) << script.constData();
        EXPECT_NE(testing::internal::GetCapturedStdout().find("get_image_size error: "), std::string::npos);
    }
}

// A named pipe named like a picture (no writer: an open would wait for
// ever) and a link to a device: the size probe and the opener give up at
// once without opening them; the thumbnail of such a file's failed row asks
// the probe.
TEST_F(ImageOpen, PipesAndDevicesAreNeitherProbedNorOpened)
{
    const QString fifo = work.file(QStringLiteral("fifo.png"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    const QString device = work.file(QStringLiteral("random.jpg"));
    // The link leads to a device that delivers bytes without end, so a reader that follows it and
    // reads to the end would not finish.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/urandom"), device));
    // The script would answer with a valid size, so 0 by 0 below cannot have come from it. Its
    // mark in the home folder shows whether it was called at all.
    install_converter("echo called >> \"$HOME/converter-called\"\nprintf '640x480\\n'\n");
    for (const QString& path : {fifo, device}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(get_image_size(path), std::make_pair(0, 0));
        ImageReadContext context(path);
        const ImageOpenResult opened = context.open();
        EXPECT_FALSE(opened.ok());
        // The error says that this is not a regular file, which sets it apart from the message for
        // a damaged picture.
        EXPECT_TRUE(opened.error.startsWith(QStringLiteral("不是普通文件"))) << opened.error.toStdString();
    }
    EXPECT_FALSE(QFile::exists(QDir::home().filePath(QStringLiteral("converter-called"))));
}

TEST_F(ImageOpen, FindMaxSizeTakesEachSideSeparately)
{
    // 800 comes from the second entry and 900 from the first, so the result is a size that no
    // single entry has.
    EXPECT_EQ(find_max_size({QStringLiteral("100x900"), QStringLiteral("800x200")}), std::make_pair(800, 900));
    EXPECT_EQ(find_max_size({QStringLiteral(" 5 x 6 ")}), std::make_pair(5, 6));
    // A missing side, a third number or an empty text gives no value at all, not zero by zero.
    EXPECT_FALSE(find_max_size({QStringLiteral("12")}));
    EXPECT_FALSE(find_max_size({QStringLiteral("1x2x3")}));
    EXPECT_FALSE(find_max_size({QString()}));
}

using turned_photo::with_orientation;

TEST_F(ImageOpen, PlainJpegsDecodeDirectlyToWhatQtsReaderGives)
{
    // Each picture opens to exactly what Qt's reader and a conversion to RGB
    // give (pixels, size, resolution, colour space, texts); `direct` says
    // whether the one-pass decoder may take it, or must leave it to Qt's
    // reader because Qt would turn something of the header into a colour
    // space or a text, or the file is odd.
    const QString base = make_picture(QStringLiteral("base.jpg"), 333, 217);
    const QByteArray base_bytes = read_file(base);
    // Neither 301 nor 199 is a multiple of 8, so the blocks at the right and bottom edges are only
    // partly used.
    QImage grey(301, 199, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x)
            grey.scanLine(y)[x] = uchar((x * 7 + y * 3) % 256);
    ASSERT_TRUE(grey.save(work.file(QStringLiteral("grey.jpg")), "JPG", 85));
    {
        QImage commented = QImage(base);
        // Qt's writer stores this text in the file and its reader gives it back as a text of the
        // image, which the direct decoder has to leave to it.
        commented.setText(QStringLiteral("Description"), QStringLiteral("a comment"));
        ASSERT_TRUE(commented.save(work.file(QStringLiteral("comment.jpg")), "JPG", 90));
        QImage profiled = QImage(base);
        profiled.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        ASSERT_TRUE(profiled.save(work.file(QStringLiteral("icc.jpg")), "JPG", 90));
    }
    work.write(QStringLiteral("exif1.jpg"), with_orientation(base_bytes, 1));
    work.write(QStringLiteral("exif6.jpg"), with_orientation(base_bytes, 6));
    // Valid orientations run from 1 to 8, so this value makes the file an odd one that the direct
    // decoder turns down.
    work.write(QStringLiteral("exif_bad.jpg"), with_orientation(base_bytes, 0x2a00));
    work.write(QStringLiteral("truncated.jpg"), base_bytes.left(base_bytes.size() * 2 / 3));
    // PNG data under a JPEG name: the content decides, so it still has to open.
    work.write(QStringLiteral("png_named.jpg"), read_file(make_picture(QStringLiteral("real.png"), 40, 30, "PNG")));
    const QString wide = make_picture(QStringLiteral("wide.jpg"), 2100, 64);
    // args go between input and output on the converter's command line. The metadata is stripped
    // first, so each file differs from the base mainly in the one feature its arguments ask for.
    const struct Made {
        const char* name;
        QStringList args;
    } made[] = {
        {"s444.jpg", {QStringLiteral("-sampling-factor"), QStringLiteral("1x1")}},
        {"s422.jpg", {QStringLiteral("-sampling-factor"), QStringLiteral("2x1")}},
        {"progressive.jpg", {QStringLiteral("-interlace"), QStringLiteral("JPEG")}},
        {"dpi.jpg", {QStringLiteral("-units"), QStringLiteral("PixelsPerInch"), QStringLiteral("-density"), QStringLiteral("300")}},
        {"dpcm.jpg", {QStringLiteral("-units"), QStringLiteral("PixelsPerCentimeter"), QStringLiteral("-density"), QStringLiteral("47")}},
        {"restart.jpg", {QStringLiteral("-define"), QStringLiteral("jpeg:restart-interval=2")}},
        {"cmyk.jpg", {QStringLiteral("-colorspace"), QStringLiteral("CMYK")}},
    };
    for (const Made& m : made)
        ASSERT_TRUE(magick(QStringList{base, QStringLiteral("-strip")} + m.args + QStringList{work.file(QString::fromLatin1(m.name))}))
            << m.name;
    const struct Row {
        QString name;
        bool direct;
    } rows[] = {
        {QStringLiteral("base.jpg"), true},       {QStringLiteral("grey.jpg"), true},
        {QStringLiteral("s444.jpg"), true},       {QStringLiteral("s422.jpg"), true},
        {QStringLiteral("progressive.jpg"), true}, {QStringLiteral("dpi.jpg"), true},
        {QStringLiteral("dpcm.jpg"), true},       {QStringLiteral("restart.jpg"), true},
        {QStringLiteral("exif1.jpg"), true},      {QStringLiteral("exif6.jpg"), true},
        {QStringLiteral("exif_bad.jpg"), false},
        {QStringLiteral("comment.jpg"), false},   {QStringLiteral("icc.jpg"), false},
        {QStringLiteral("cmyk.jpg"), false},      {QStringLiteral("truncated.jpg"), false},
        {QStringLiteral("png_named.jpg"), false}, {QStringLiteral("wide.jpg"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        const QString path = row.name == QStringLiteral("wide.jpg") ? wide : work.file(row.name);
        // A file the direct decoder turns down is no failure; the checks below still demand that
        // it opens as the reference does.
        EXPECT_EQ(decode_plain_jpeg_rgb888(path, QSize(2048, 2048)).has_value(), row.direct);
        // The reference takes the other route, Qt's reader followed by the conversion, without an
        // ImageReadContext.
        const QImage reference = to_rgb(load_and_resize_if_necessary(path, false));
        ImageReadContext context(path);
        const ImageOpenResult opened = context.open();
        // Both routes have to agree on failure too; a null reference leaves nothing more to
        // compare.
        ASSERT_EQ(opened.ok(), !reference.isNull());
        if (reference.isNull())
            continue;
        EXPECT_EQ(opened.image.format(), QImage::Format_RGB888);
        EXPECT_TRUE(opened.image == reference);
        // Comparing two QImages does not cover their resolution or texts, so these need checks of
        // their own.
        EXPECT_EQ(opened.image.dotsPerMeterX(), reference.dotsPerMeterX());
        EXPECT_EQ(opened.image.dotsPerMeterY(), reference.dotsPerMeterY());
        EXPECT_EQ(opened.image.colorSpace(), reference.colorSpace());
        EXPECT_EQ(opened.image.textKeys(), reference.textKeys());
    }
    // Pictures over the cap are left to the shrinking reader.
    EXPECT_FALSE(decode_plain_jpeg_rgb888(base, QSize(300, 300)).has_value());
    // A missing file gives no value, the same answer as a file the decoder declines.
    EXPECT_FALSE(decode_plain_jpeg_rgb888(work.file(QStringLiteral("missing.jpg")), QSize(2048, 2048)).has_value());
}

TEST_F(ImageOpen, EveryExifOrientationOpensUpright)
{
    // A portrait photo stored for each of the eight orientations: every way
    // of opening it gives the upright picture at its upright size: the plain
    // decoder, Qt's reader, the capped reader (over the cap), the converter,
    // and the size probe.
    const bool has_magick = !QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty();
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        // The size given is the upright one, whatever the orientation, so all eight files must
        // show the same 64 x 96 picture.
        const QString small = work.write(QStringLiteral("o%1.jpg").arg(o), turned_photo::jpeg(QSize(64, 96), o));
        // 2560 is over the cap, which leads this one through the shrinking reader: 1600 * 2048 /
        // 2560 = 1280, hence 1280 x 2048.
        const QString large = work.write(QStringLiteral("large%1.jpg").arg(o), turned_photo::jpeg(QSize(1600, 2560), o));
        QString why;
        const auto plain = decode_plain_jpeg_rgb888(small, QSize(2048, 2048));
        // No orientation may be turned down here, or the direct decoder would go untested for it.
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(plain->size(), QSize(64, 96));
        EXPECT_TRUE(turned_photo::is_upright(*plain, &why)) << why.toStdString();
        const QImage read = load_and_resize_if_necessary(small, false);
        EXPECT_EQ(read.size(), QSize(64, 96));
        EXPECT_TRUE(turned_photo::is_upright(read, &why)) << why.toStdString();
        EXPECT_TRUE(to_rgb(read) == *plain) << "the plain decoder and Qt's reader differ";
        // shown is the size after the cap. stored is the full size before it, already upright, and
        // not the sideways size that the turned files have on disk. The two differ only for the
        // large picture.
        for (const auto& [path, shown, stored] : {std::tuple{small, QSize(64, 96), QSize(64, 96)},
                                                  std::tuple{large, QSize(1280, 2048), QSize(1600, 2560)}}) {
            ImageReadContext context(path);
            const ImageOpenResult opened = context.open();
            ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
            EXPECT_EQ(opened.image.size(), shown);
            EXPECT_TRUE(turned_photo::is_upright(opened.image, &why)) << why.toStdString();
            EXPECT_EQ(get_image_size(path), std::make_pair(stored.width(), stored.height()));
        }
        // Without the converter only this last route is left out; the others have been checked by
        // now.
        if (!has_magick)
            continue;
        // The same photo under a name only the converter takes.
        const QString converted = work.write(QStringLiteral("o%1.tga").arg(o), read_file(small));
        ImageReadContext context(converted);
        const ImageOpenResult opened = context.open();
        ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
        EXPECT_EQ(opened.image.size(), QSize(64, 96));
        EXPECT_TRUE(turned_photo::is_upright(opened.image, &why)) << why.toStdString();
    }
}

TEST_F(ImageOpen, ReducedDecodeKeepsTheShorterSideTheCallerNeeds)
{
    // A caller that keeps only the pixels and needs a shorter side of 224
    // gets a JPEG at the smallest of 1/2, 1/4 and 1/8 that still has it;
    // other formats, and every picture without the wish, as before.
    const QString big = make_picture(QStringLiteral("big.jpg"), 1600, 1200);
    {
        QImage profiled(big);
        profiled.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        profiled.setText(QStringLiteral("Description"), QStringLiteral("a comment"));
        ASSERT_TRUE(profiled.save(work.file(QStringLiteral("icc.jpg")), "JPG", 90));
    }
    // The result is kept instead of skipping the test, so a missing converter costs only the CMYK
    // row.
    const bool has_magick = magick({big, QStringLiteral("-colorspace"), QStringLiteral("CMYK"), work.file(QStringLiteral("cmyk.jpg"))});
    work.write(QStringLiteral("turned.jpg"), turned_photo::jpeg(QSize(1216, 1600), 6));
    // For 1600 x 1200 the shorter side would be 600, 300 or 150; 300 is the smallest that still
    // has 224, so a quarter is taken and 400 x 300 expected. For 896 a quarter is exactly 224,
    // which is enough. 4000 x 3000 is read at an eighth, 500 x 375, so the cap no longer matters.
    const struct Row {
        QString path;
        // 0 means no wish: the picture is decoded whole and only the cap applies.
        int read_side;
        QSize want;
        bool plain; // taken by the one-pass decoder
    } rows[] = {
        {big, 224, {400, 300}, true},
        {make_picture(QStringLiteral("small.jpg"), 500, 400), 224, {500, 400}, true}, // 1/2 would be 200 high
        {make_picture(QStringLiteral("exact.jpg"), 896, 896), 224, {224, 224}, true},
        {make_picture(QStringLiteral("huge.jpg"), 4000, 3000), 224, {500, 375}, true}, // over the cap before
        {make_picture(QStringLiteral("big.png"), 1600, 1200, "PNG"), 224, {1600, 1200}, false},
        {big, 0, {1600, 1200}, true},
        {work.file(QStringLiteral("icc.jpg")), 224, {400, 300}, true},
        {work.file(QStringLiteral("turned.jpg")), 224, {304, 400}, true},
        {work.file(QStringLiteral("cmyk.jpg")), 224, {400, 300}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.toStdString() + " read side " + std::to_string(row.read_side));
        if (row.path.endsWith(QStringLiteral("cmyk.jpg")) && !has_magick)
            continue;
        if (row.read_side > 0) {
            // The profiled file is accepted here although the direct decoder for whole pictures
            // declines it. CMYK and PNG are declined; the CMYK file still comes out at 400 x 300
            // by another route, while the PNG stays whole.
            EXPECT_EQ(decode_jpeg_reduced_rgb888(row.path, QSize(2048, 2048), row.read_side).has_value(), row.plain);
        }
        ImageReadContext context(row.path);
        context.read_side = row.read_side;
        const ImageOpenResult opened = context.open();
        ASSERT_TRUE(opened.ok()) << opened.error.toStdString();
        EXPECT_EQ(opened.image.size(), row.want);
        EXPECT_EQ(opened.image.format(), QImage::Format_RGB888);
        // What a whole decode reduced to the same size shows.
        ImageReadContext whole_context(row.path);
        // The comparison picture is decoded without the wish and then scaled to the expected size,
        // which must show the same picture.
        whole_context.read_side = 0;
        const QImage whole = whole_context.open().image.scaled(row.want, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        ASSERT_EQ(whole.size(), opened.image.size());
        // Sums the differences of all colour bytes and divides by their number. Two ways of
        // shrinking differ a little, so an average below 6 of 255 is accepted, while a wrong or
        // shifted picture would be expected to exceed it.
        qint64 diff = 0;
        for (int y = 0; y < whole.height(); ++y)
            for (int x = 0; x < whole.width() * 3; ++x)
                diff += std::abs(int(whole.constScanLine(y)[x]) - int(opened.image.constScanLine(y)[x]));
        EXPECT_LT(double(diff) / (qint64(whole.width()) * whole.height() * 3), 6.0);
    }
    // The size alone would also fit a picture turned the wrong way round, so the content of the
    // turned file is checked separately.
    QString why;
    ImageReadContext turned(work.file(QStringLiteral("turned.jpg")));
    turned.read_side = 224;
    EXPECT_TRUE(turned_photo::is_upright(turned.open().image, &why)) << why.toStdString();
}

// Another program swaps a named pipe and the picture over one name, again
// and again. Each reader reads what its check opened: the picture whole, or
// it is told it met a pipe; none waits in the pipe's open (which would wait
// for a writer for ever), none goes on with a picture it did not check.
TEST_F(ImageOpen, AReaderOfANameSwappedWithAPipeReadsWhatItsCheckOpened)
{
    QByteArray jpeg, png;
    for (const auto& [bytes, format] : {std::pair{&jpeg, "JPG"}, std::pair{&png, "PNG"}})
        *bytes = read_file(make_picture(QStringLiteral("sample.") + QString::fromLatin1(format).toLower(), 64, 48, format));
    // A stand-in converter that reads its input whole, then writes a picture.
    const QString sample = make_picture(QStringLiteral("converted.jpg"), 64, 48);
    // The script first reads its whole input, so a pipe passed on to it would hold it there; if it
    // cannot read, it exits with 3 and makes no picture.
    install_converter("cat \"$1\" > /dev/null || exit 3\nfor last; do :; done\ncp \"" + sample.toUtf8()
                      + "\" \"${last#jpg:}\"\n");
    const QString pipe_reason = QStringLiteral("不是普通文件（命名管道），未读取");
    std::atomic<int> odd{0};
    // true: the picture; false: told it met a pipe; anything else is odd.
    const auto opened_as = [&](const QString& path, int side, QSize size = QSize(64, 48)) {
        // A read that yields no picture must carry exactly the pipe's reason. A damaged picture, a
        // wrong size or another message is counted in odd, which makes the row fail.
        ImageReadContext context(path);
        context.read_side = side;
        const ImageOpenResult opened = context.open();
        if (opened.ok() && opened.image.size() == size)
            return true;
        if (opened.error != pipe_reason)
            ++odd;
        return false;
    };
    // read returns true for the picture and false otherwise. times is how often it is called while
    // the name keeps changing.
    struct Row {
        const char* name;
        const QByteArray* bytes;
        int times;
        std::function<bool(const QString&)> read;
    };
    // For the reduced row half of 64 x 48 is 32 x 24, whose shorter side is exactly the 24 asked
    // for. The TGA row goes through the converter, which means a new process for each conversion,
    // and has 300 rounds instead of 3000. The TIFF name holds PNG data.
    const Row rows[] = {
        {"photo.jpg", &jpeg, 3000, [&](const QString& p) { return opened_as(p, 0); }},
        {"reduced.jpg", &jpeg, 3000, [&](const QString& p) { return opened_as(p, 24, QSize(32, 24)); }},
        {"picture.png", &png, 3000, [&](const QString& p) { return opened_as(p, 0); }},
        {"photo.tiff", &png, 300, [&](const QString& p) { return opened_as(p, 0); }},
        {"art.tga", &jpeg, 300, [&](const QString& p) { return opened_as(p, 0); }},
        {"loaded.jpg", &jpeg, 3000,
         [&](const QString& p) {
             // As a scan's loader takes one picture: the picture, or the
             // reason the open found, never another.
             const CustomDataset::Item item = CustomDataset({p}).item(0);
             if (!item.picture.isNull())
                 return item.picture.size() == QSize(64, 48);
             if (item.error != pipe_reason)
                 ++odd;
             return false;
         }},
        {"size.jpg", &jpeg, 3000,
         [&](const QString& p) {
             const auto size = get_image_size(p);
             // The probe gives no reason, only 0 by 0, so any size other than that or the real one
             // is odd.
             if (size != std::make_pair(64, 48) && size != std::make_pair(0, 0))
                 ++odd;
             return size == std::make_pair(64, 48);
         }},
        {"capped.jpg", &jpeg, 3000,
         [&](const QString& p) { return load_and_resize_if_necessary(p, false).size() == QSize(64, 48); }},
        {"plain.jpg", &jpeg, 3000,
         [&](const QString& p) {
             // This decoder reports no reason either: no value simply counts as a read without the
             // picture.
             const std::optional<QImage> decoded = decode_plain_jpeg_rgb888(p, QSize(2048, 2048));
             return decoded && decoded->size() == QSize(64, 48);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter is shared by all rows and has to start from zero for each.
        odd = 0;
        const QString path = work.file(QString::fromLatin1(row.name));
        SwappedName name(QFile::encodeName(path).toStdString(), row.bytes->toStdString());
        ASSERT_TRUE(name.made());
        testing::internal::CaptureStdout();  // the size probe's and the readers' console lines
        const SwappedName::Outcome got = name.read_repeatedly(row.times, [&] { return row.read(path); });
        testing::internal::GetCapturedStdout();
        expect_swaps_survived(got, row.times, "the picture");
        EXPECT_EQ(odd.load(), 0);
        // Without a single swap the readers would have met no change, and the row would prove
        // nothing.
        EXPECT_GT(name.swaps(), 0);
    }
    // Compared with an empty list and not with an earlier state, so no temporary JPEG at all may
    // be left after the rows.
    EXPECT_EQ(temp_jpegs(), QStringList()) << "a conversion left its output";
}

} // namespace
