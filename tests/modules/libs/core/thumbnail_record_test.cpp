/*
 * Checks the record that make_exif_dict stores as JSON in the Exif user comment of a thumbnail,
 * and the way back through get_exif_data. Most tests build input data, make a block from it and
 * either inspect its bytes or save it into a JPEG and read it again. Others feed the reader
 * foreign, cut or damaged files, which must give an empty map. The conversions underneath, for
 * recognised text, Qt values and number formatting, have tests of their own. The image size probe
 * is shared state, so the fixture clears it after each test.
 */
#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/core/thumbnail_media.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/libs/core/py_text.h"
#include "swapped_name.h"
#include "temp_workdir.h"
#include "thumbnail_test_util.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

using thumbtest::save_picture;
using thumbtest::solid;

namespace {

// Reads four bytes with the highest first, as the "MM" byte order demands. The uchar casts matter
// where char is signed: a byte such as 0x87 would otherwise become negative and fill the upper
// bits with ones. The offset is not checked against the length, so callers make sure of the size
// first.
std::uint32_t be32(const QByteArray& b, int off)
{
    return (std::uint32_t(uchar(b[off])) << 24) | (std::uint32_t(uchar(b[off + 1])) << 16)
           | (std::uint32_t(uchar(b[off + 2])) << 8) | uchar(b[off + 3]);
}
unsigned be16(const QByteArray& b, int off) { return (unsigned(uchar(b[off])) << 8) | uchar(b[off + 1]); }

QByteArray comment_of(const QByteArray& block) { return exif_user_comment(block); }

class ThumbnailRecord : public WorkDirTest {
protected:
    // A probe installed by one test would otherwise answer for the pictures of the next, and one
    // of them throws on purpose.
    void TearDown() override { set_image_size_probe({}); }
    bool logged(const QString& needle) const
    {
        for (const QString& line : work.log_lines())
            if (line.contains(needle))
                return true;
        return false;
    }
};

// Each entry is a box of four points, a text and a score. The index appears both in the first
// coordinate and in the text, so a test can tell which entries survived and in what order.
// Coordinates are whole numbers on purpose, to show their conversion to floating point.
Json ocr_entries(int n)
{
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
        list.push_back(Json::array({Json::array({Json::array({i, 2}), Json::array({3, 4}), Json::array({5, 6}),
                                                 Json::array({7, 8})}),
                                    "第" + std::to_string(i) + "行文字", 0.5}));
    return list;
}

} // namespace

TEST_F(ThumbnailRecord, BlockLayoutAndCompactAsciiRecord)
{
    const QString source = save_picture(work.file(QStringLiteral("图片/猫咪.jpg")), solid(40, 30, Qt::red), "JPG");
    // Braced pairs that begin with a string become a JSON object, so lists are spelled out with
    // Json::array. The width and height given here differ from the 40 by 30 picture and must win
    // over it.
    Json data = {{"file_info", nullptr}, {"coord", "[[1, 2, 3, 4]]"},  {"file_path", source.toStdString()},
                 {"width", 1920},        {"height", 1080},             {"palette", Json::array({Json::array({1, 2, 3})})},
                 {"ocr_results", Json::array({Json::array({Json::array({Json::array({1, 2}), Json::array({3.5, 4})}),
                                                           "你好", 1})})}};
    const QByteArray block = make_exif_dict(QSize(40, 30), data);

    // Has to stop the test on failure, because the fixed offsets read below reach up to byte 45.
    ASSERT_GT(block.size(), 46);
    EXPECT_EQ(block.left(6), QByteArray("Exif\0\0", 6));
    EXPECT_EQ(block.mid(6, 4), QByteArray("MM\0*", 4));
    // Offsets in the block count from the "MM" at byte 6. The first directory is at 8, which is
    // byte 14 here. Its count, one entry and link take 2 + 12 + 4 = 18 bytes, so the Exif
    // directory follows at 26, byte 32.
    EXPECT_EQ(be32(block, 10), 8u);
    EXPECT_EQ(be16(block, 14), 1u);
    EXPECT_EQ(be16(block, 16), 34665u);
    EXPECT_EQ(be16(block, 18), 4u);
    EXPECT_EQ(be32(block, 20), 1u);
    EXPECT_EQ(be32(block, 24), 26u);
    EXPECT_EQ(be32(block, 28), 0u);
    EXPECT_EQ(be16(block, 32), 1u);
    EXPECT_EQ(be16(block, 34), 37510u);
    EXPECT_EQ(be16(block, 36), 7u);
    const std::uint32_t n = be32(block, 38);
    // The Exif directory starts at 26, and its count and single entry take 2 + 12 bytes, so the
    // comment begins at 40. With the 6 bytes in front of the TIFF header that is byte 46, where
    // the text is read below.
    EXPECT_EQ(be32(block, 42), 40u);
    EXPECT_EQ(block.size(), 46 + qsizetype(n));

    const std::string text = block.mid(46).toStdString();
    const std::string expected_tail =
        "\"file_info\": null, \"file_size\": \"" + get_file_size(source).toStdString()
        + "\", \"resolution\": \"1920x1080\", \"file_name\": \"\\u732b\\u54aa.jpg\", \"coord\": \"[[1, 2, 3, 4]]\", "
          "\"ocr_results\": [[[[1.0, 2.0], [3.5, 4.0]], \"\\u4f60\\u597d\", 1.0]], \"ocr_error_messages\": null, "
          "\"palette\": [[1, 2, 3]]}";
    EXPECT_EQ(text, "{\"update_time\": \"" + get_update_time(source).toStdString() + "\", " + expected_tail);
}

TEST_F(ThumbnailRecord, RoundTripThroughAJpegKeepsChineseTextAndOcr)
{
    const QString source = save_picture(work.file(QStringLiteral("源/夏天 海边.png")), solid(64, 48, Qt::blue));
    Json data = {{"file_info", nullptr}, {"coord", nullptr}, {"file_path", source.toStdString()},
                 {"palette", Json::array({Json::array({10, 20, 30}), Json::array({40, 50, 60})})},
                 {"ocr_results", ocr_entries(3)}};
    // The size given here is 1 by 1, the source is 64 by 48 and the thumbnail 200 by 150, so the
    // resolution read back shows which of the three was used.
    const QByteArray block = make_exif_dict(QSize(1, 1), data);

    const QString thumb = work.file(QStringLiteral("thumb.jpg"));
    ASSERT_TRUE(save_jpeg_with_exif(solid(200, 150, Qt::white), thumb, block));
    const Json back = get_exif_data(thumb);

    // This order is not alphabetical, so the check also fails if the JSON type starts sorting its
    // keys.
    const std::vector<std::string> order = {"update_time", "file_info", "file_size", "resolution", "file_name",
                                            "coord", "ocr_results", "ocr_error_messages", "palette"};
    std::vector<std::string> keys;
    for (const auto& [k, v] : back.items())
        keys.push_back(k);
    EXPECT_EQ(keys, order);
    EXPECT_EQ(back["file_name"], "夏天 海边.png");
    EXPECT_EQ(back["resolution"], "64x48");  // no width: read from the source file
    EXPECT_EQ(back["ocr_results"][2][1], "第2行文字");
    EXPECT_EQ(back["ocr_results"][0][0][0][0].get<double>(), 0.0);
    // Needed besides the value check, since an integer 0 would compare equal to 0.0.
    EXPECT_TRUE(back["ocr_results"][0][0][0][0].is_number_float());
    EXPECT_EQ(back["palette"], data["palette"]);
    EXPECT_EQ(back["update_time"], get_update_time(source).toStdString());
    // The thumbnail is still a picture.
    EXPECT_EQ(QImage(thumb).size(), QSize(200, 150));
}

// The file behind the path does not exist, so size, time and resolution fall back to "0B", an
// empty text and "0x0" unless a width is given. A null "file_info" or "coord" is accepted, but
// leaving the key out gives the empty block. The width alone decides whether the given size is
// used, which is why a lone width of 7 gives "7xNone".
TEST_F(ThumbnailRecord, InputVariants)
{
    const QString missing = work.file(QStringLiteral("gone.jpg"));
    struct Row {
        const char* name;
        Json data;
        const char* resolution;   // nullptr: empty block expected
        Json ocr;
        // Rows that leave this out expect a null error text.
        Json ocr_error = nullptr;
    };
    const std::string m = missing.toStdString();
    const Row rows[] = {
        {"failed picture keeps its error text", {{"file_info", "cannot decode"}, {"coord", nullptr}, {"file_path", m}},
         "0x0", Json::array()},
        {"null text results stay null",
         {{"file_info", nullptr}, {"coord", ""}, {"file_path", m}, {"ocr_results", nullptr}, {"width", 3}, {"height", 4}},
         "3x4", nullptr},
        {"empty list stays", {{"file_info", nullptr}, {"coord", ""}, {"file_path", m}, {"ocr_results", Json::array()}},
         "0x0", Json::array()},
        {"height not tested", {{"file_info", nullptr}, {"coord", ""}, {"file_path", m}, {"width", 7}}, "7xNone",
         Json::array()},
        // A failed text recognition loses only the text: the record is written
        // with no recognised text and the failure kept as its error text.
        {"recognition failure text", {{"file_info", nullptr}, {"coord", ""}, {"file_path", m}, {"ocr_results", "OCR failed"}},
         "0x0", nullptr, "OCR failed"},
        {"recognition failure keeps a given error text",
         {{"file_info", nullptr}, {"coord", ""}, {"file_path", m}, {"ocr_results", "OCR failed"},
          {"ocr_error_messages", "model missing"}},
         "0x0", nullptr, "model missing"},
        {"missing coord", {{"file_info", nullptr}, {"file_path", m}}, nullptr, nullptr},
        {"missing file_info", {{"coord", ""}, {"file_path", m}}, nullptr, nullptr},
        {"null path", {{"file_info", nullptr}, {"coord", ""}}, nullptr, nullptr},
        {"entry of two parts", {{"file_info", nullptr}, {"coord", ""}, {"file_path", m},
                                {"ocr_results", Json::array({Json::array({Json::array(), "x"})})}},
         "0x0", nullptr, "not enough values to unpack (expected 3, got 2)"},
    };
    for (const Row& row : rows) {
        // The captured output is thrown away. Each capture has to be ended before the next round
        // starts another.
        testing::internal::CaptureStdout();
        const QByteArray block = make_exif_dict(QSize(9, 9), row.data);
        testing::internal::GetCapturedStdout();
        if (!row.resolution) {
            EXPECT_EQ(block, empty_exif_block()) << row.name;
            // The empty block carries no record, so there is nothing to parse for these rows.
            continue;
        }
        const Json record = Json::parse(comment_of(block).toStdString());
        EXPECT_EQ(record["resolution"], row.resolution) << row.name;
        EXPECT_EQ(record["ocr_results"], row.ocr) << row.name;
        EXPECT_EQ(record["file_size"], "0B") << row.name;
        EXPECT_EQ(record["update_time"], "") << row.name;
        EXPECT_EQ(record["file_info"], row.data["file_info"]) << row.name;
        EXPECT_EQ(record["ocr_error_messages"], row.ocr_error) << row.name;
    }
    EXPECT_EQ(empty_exif_block().size(), 20);
    EXPECT_TRUE(logged(QStringLiteral("make_exif_dict ")));
}

// Without a width in the data the probe is asked first. The size passed to make_exif_dict serves
// only when the probe throws, and then the record is still written and the failure is printed with
// both numbers.
TEST_F(ThumbnailRecord, InjectedSizeProbeAndItsFallback)
{
    const Json data = {{"file_info", nullptr}, {"coord", ""}, {"file_path", "/nowhere/a.jpg"}};
    set_image_size_probe([](const QString&) { return QSize(640, 480); });
    EXPECT_EQ(Json::parse(comment_of(make_exif_dict(QSize(9, 8), data)).toStdString())["resolution"], "640x480");

    // The return type has to be written out: the body only throws, so it would be deduced as void.
    set_image_size_probe([](const QString&) -> QSize { throw std::runtime_error("probe broke"); });
    testing::internal::CaptureStdout();
    const QByteArray block = make_exif_dict(QSize(9, 8), data);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("make_exif_dict 9 8 probe broke"), std::string::npos) << out;
    EXPECT_EQ(Json::parse(comment_of(block).toStdString())["resolution"], "9x8");
}

// A JPEG segment stores its length in 16 bits, so one segment cannot hold this record: an entry
// takes more than 80 bytes once escaped, and 3000 of them exceed 240,000. Recognised text is given
// up to make the rest fit.
TEST_F(ThumbnailRecord, OversizedRecordIsTrimmedToOneSegment)
{
    const QString source = save_picture(work.file(QStringLiteral("s.png")), solid(8, 8, Qt::green));
    const Json data = {{"file_info", nullptr}, {"coord", ""}, {"file_path", source.toStdString()},
                       {"ocr_results", ocr_entries(3000)}};
    const QByteArray block = make_exif_dict(QSize(8, 8), data);
    ASSERT_LE(block.size(), kMaxApp1Payload);
    ASSERT_NE(block, empty_exif_block());

    const QString thumb = work.file(QStringLiteral("big.jpg"));
    ASSERT_TRUE(save_jpeg_with_exif(solid(20, 20, Qt::white), thumb, block));
    const Json back = get_exif_data(thumb);
    // Stops here if the reader gave an empty map, because the lookup by key on a constant object
    // below needs the key to exist.
    ASSERT_TRUE(back.contains("file_info"));
    const size_t kept = back["ocr_results"].size();
    EXPECT_GT(kept, 100u);
    EXPECT_LT(kept, 3000u);
    // The last entry kept must carry the index that matches its position, which shows that entries
    // are dropped from the end and not from the front or the middle.
    EXPECT_EQ(back["ocr_results"][kept - 1][1], "第" + std::to_string(kept - 1) + "行文字");
    EXPECT_TRUE(logged(QStringLiteral("make_exif_dict record trimmed")));

    // Nothing to trim: refused with the empty block rather than a broken file.
    const Json huge = {{"file_info", nullptr}, {"coord", std::string(70000, 'c')}, {"file_path", source.toStdString()}};
    EXPECT_EQ(make_exif_dict(QSize(8, 8), huge), empty_exif_block());
}

TEST_F(ThumbnailRecord, ReaderGivesAnEmptyMapForEverythingElse)
{
    const QString plain_jpeg = save_picture(work.file(QStringLiteral("plain.jpg")), solid(10, 10, Qt::gray), "JPG");
    const QString png = save_picture(work.file(QStringLiteral("p.png")), solid(10, 10, Qt::gray));
    const QString not_picture = work.write(QStringLiteral("x.jpg"), "hello");
    const QString with_header = work.file(QStringLiteral("hdr.jpg"));
    ASSERT_TRUE(save_jpeg_with_exif(solid(10, 10, Qt::gray), with_header,
                                    exif_block_with_comment(QByteArray("ASCII\0\0\0{\"file_info\": null}", 26))));
    // The bytes ff and fe never occur in valid UTF-8, so the comment has the shape of a record but
    // cannot be decoded as text.
    const QString not_utf8 = work.file(QStringLiteral("bad.jpg"));
    ASSERT_TRUE(save_jpeg_with_exif(solid(10, 10, Qt::gray), not_utf8,
                                    exif_block_with_comment(QByteArray("{\"file_info\": \"\xff\xfe\"}"))));
    const QString empty_block = work.file(QStringLiteral("empty.jpg"));
    ASSERT_TRUE(save_jpeg_with_exif(solid(10, 10, Qt::gray), empty_block, empty_exif_block()));
    // Forty bytes cannot hold the whole Exif segment, so its stated length points past the end of
    // the file.
    const QString cut = work.write(QStringLiteral("cut.jpg"), [&] {
        QFile f(with_header);
        f.open(QIODevice::ReadOnly);
        return f.read(40);
    }());

    for (const QString& path : {plain_jpeg, png, not_picture, with_header, not_utf8, empty_block, cut,
                                work.file(QStringLiteral("missing.jpg"))}) {
        const Json got = get_exif_data(path);
        // The result has to be an object even on failure, not null, so both conditions are
        // checked.
        EXPECT_TRUE(got.is_object() && got.empty()) << path.toStdString() << " gave " << got.dump();
    }
}

// The layout differs from the writer's in byte order and in the place of the second directory, so
// a reader that relies on fixed positions instead of following the offsets fails here.
TEST_F(ThumbnailRecord, ReaderAcceptsLittleEndianExif)
{
    // "II" TIFF, Exif IFD placed after the comment's value.
    const QByteArray comment("{\"file_info\": null, \"k\": 1}");
    QByteArray b("Exif\0\0II*\0", 10);
    auto le16 = [&](unsigned v) { b += char(v & 0xFF); b += char((v >> 8) & 0xFF); };
    // Writes the low half first and leaves the order inside each half to le16.
    auto le32 = [&](std::uint32_t v) { le16(v & 0xFFFF); le16(v >> 16); };
    le32(8);
    // The comment is 27 bytes long and starts at 26, so the Exif directory stands at 53. Offsets
    // count from "II", not from the start of the block.
    le16(1); le16(34665); le16(4); le32(1); le32(26 + std::uint32_t(comment.size())); le32(0);  // IFD0 at 8
    b += comment;                                                                             // at 26
    le16(1); le16(37510); le16(7); le32(std::uint32_t(comment.size())); le32(26); le32(0);
    const QString path = work.file(QStringLiteral("le.jpg"));
    ASSERT_TRUE(save_jpeg_with_exif(solid(10, 10, Qt::gray), path, b));
    EXPECT_EQ(get_exif_data(path), Json::parse(comment.toStdString()));
}

// Coordinates and scores may arrive as numbers, numeric strings or booleans and all leave as
// floating point, so true becomes 1.0. Anything that is not a list of three-part entries, or has a
// coordinate or score that is no number, throws. Within make_exif_dict such input costs only the
// recognised text, as InputVariants shows.
TEST(ConvertOcr, NormalisesAndRejects)
{
    const Json in = Json::array({Json::array({Json::array({Json::array({1, "2.5"}), Json::array({true, 4})}), "t", "0.5"})});
    const Json out = convert_ocr_results_to_float(in);
    EXPECT_EQ(dumps_ascii(out), "[[[[1.0, 2.5], [1.0, 4.0]], \"t\", 0.5]]");
    EXPECT_EQ(in[0][2], "0.5");  // input untouched

    for (const Json& bad : {Json("error text"), Json::array({Json::array({1, 2})}),
                            Json::array({Json::array({Json::array({Json::array({"x"})}), "t", 1})}),
                            Json::array({Json::array({Json::array(), "t", "high"})}), Json(5)})
        EXPECT_THROW(convert_ocr_results_to_float(bad), std::invalid_argument) << bad.dump();
}

TEST(EnsureSerializable, ConvertsAndRejects)
{
    const QVariantMap map{{QStringLiteral("a"), QVariantList{1, 2.5, QStringLiteral("x"), true}}};
    // Whole numbers stay whole here: 1 is not turned into 1.0 as it is for recognised text.
    EXPECT_EQ(dumps_ascii(ensure_serializable(map)), "{\"a\": [1, 2.5, \"x\", true]}");
    QVariantHash keyed;
    keyed.insert(QStringLiteral("7"), 1);
    EXPECT_EQ(ensure_serializable(keyed), Json({{"7", 1}}));
    EXPECT_THROW(ensure_serializable(QVariant()), std::invalid_argument);
    // Called a second time because EXPECT_THROW checks only the type and gives no access to the
    // message.
    try {
        ensure_serializable(QVariant());
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("not serializable"), std::string::npos);
    }
}

// The shortest digits that give back the same value are written, with ".0" added to whole numbers.
// Plain notation covers 0.0001 up to below 1e16, and outside that range an exponent of at least
// two digits is used. Negative zero keeps its sign.
TEST(PyText, FloatReprTable)
{
    const std::pair<double, const char*> rows[] = {
        {12.0, "12.0"}, {0.9731, "0.9731"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
        {1e15, "1000000000000000.0"}, {1.5e16, "1.5e+16"}, {-2.25, "-2.25"}, {0.1, "0.1"}, {100.0, "100.0"},
        {87.123, "87.123"}, {-0.0, "-0.0"}, {123456789.125, "123456789.125"}, {5e-324, "5e-324"},
    };
    for (const auto& [v, text] : rows)
        EXPECT_EQ(py_float_repr(v), text);
    EXPECT_EQ(dumps_ascii(Json::parse(R"({"a": "é\n😀\u007f", "b": [1, -2, 3.0]})")),
              R"({"a": "\u00e9\n\ud83d\ude00\u007f", "b": [1, -2, 3.0]})");
    // JSON has no form for a value that is not a number, so it is refused instead of written.
    EXPECT_THROW(dumps_ascii(Json(std::nan(""))), std::invalid_argument);
}

TEST_F(ThumbnailRecord, DamagedThumbnailsNeverBreakTheReader)
{
    const QString source = save_picture(work.file(QStringLiteral("s.png")), solid(8, 8, Qt::green));
    const Json data = {{"file_info", nullptr}, {"coord", ""}, {"file_path", source.toStdString()},
                       {"ocr_results", ocr_entries(2)}};
    const QString good = work.file(QStringLiteral("good.jpg"));
    ASSERT_TRUE(save_jpeg_with_exif(solid(16, 16, Qt::white), good, make_exif_dict(QSize(8, 8), data)));
    QFile f(good);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const QByteArray block = jpeg_exif_payload(bytes);
    ASSERT_FALSE(block.isEmpty());
    // The header ends where the Exif block ends. Cuts beyond this point would leave the record
    // whole and are not tried.
    const qsizetype block_end = bytes.indexOf(block) + block.size();

    // Every cut inside the header gives the empty map; every single damaged
    // byte of the Exif structure gives a map or the empty map, never a crash
    // or a read outside the file.
    const QString damaged = work.file(QStringLiteral("damaged.jpg"));
    for (qsizetype cut = 0; cut < block_end; cut += 7) {
        QFile out(damaged);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes.left(cut));
        out.close();
        EXPECT_TRUE(get_exif_data(damaged).empty()) << cut;
    }
    const qsizetype start = bytes.indexOf(block);
    // Sixty bytes cover the 46 of header, directories and entries, where every count and offset
    // lies, and the first 14 of the text.
    for (qsizetype i = start; i < start + 60; ++i) {
        for (const char value : {'\x00', '\xff', '\x7f'}) {
            // A fresh copy each time keeps the damage to one byte.
            QByteArray copy = bytes;
            copy[i] = value;
            const QByteArray comment = exif_user_comment(jpeg_exif_payload(copy));
            // A damaged length field may claim far more than is there, but the comment returned
            // can never be longer than the file.
            EXPECT_LE(comment.size(), copy.size());
        }
    }
}

// Another program swaps a named pipe and the file over one name, again and
// again: the record reader and the digest each read what they opened, the
// file or nothing (the digest says it met a pipe), and neither waits in the
// pipe's open for ever.
TEST_F(ThumbnailRecord, AReaderOfANameSwappedWithAPipeReadsWhatItOpened)
{
    const QByteArray comment("{\"file_info\": null, \"k\": 1}");
    const QString made = work.file(QStringLiteral("made.jpg"));
    ASSERT_TRUE(save_jpeg_with_exif(solid(10, 10, Qt::gray), made, exif_block_with_comment(comment)));
    QFile file(made);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    // Counts reads that gave neither the file's content nor the accepted answer for a pipe. Both
    // readers below share it by reference, so it is reset before each row.
    int odd = 0;
    struct Row {
        const char* name;
        // Returns true when the file was read and false when the pipe was met.
        std::function<bool(const QString&)> read;
    };
    const Row rows[] = {
        {"record.jpg",
         [&](const QString& p) {
             const Json got = get_exif_data(p);
             if (!got.empty() && got != Json::parse(comment.toStdString()))
                 ++odd;
             return !got.empty();
         }},
        {"digest.zip",
         [&](const QString& p) {
             try {
                 if (md5_for_file(p) != digest)
                     ++odd;
                 return true;
             } catch (const std::runtime_error& e) {
                 // Other runtime errors count as odd, so a failure of another kind cannot pass for
                 // the pipe.
                 if (!std::string(e.what()).starts_with("md5_for_file: a pipe: "))
                     ++odd;
                 return false;
             }
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        odd = 0;
        const QString path = work.file(QString::fromLatin1(row.name));
        SwappedName name(QFile::encodeName(path).toStdString(), bytes.toStdString());
        ASSERT_TRUE(name.made());
        const SwappedName::Outcome got = name.read_repeatedly(2000, [&] { return row.read(path); });
        expect_swaps_survived(got, 2000, "the file");
        EXPECT_EQ(odd, 0);
    }
}
