// The engine on the real PP-OCR models with pictures rendered by the test.

#include "modules/search_module/ocr/rapid_ocr.h"
#include "text_pictures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using ocr_test::render_text;
using ocr_test::TextPiece;
using ocr_test::to_rgb_mat;

namespace {

// The tests of this fixture share one engine, built before the first of them and released after
// the last, so they do not each load the models again. What the engine keeps between calls, such
// as last_timings(), therefore carries over from one test to the next.
class RapidOcrTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { engine_ = std::make_unique<RapidOCR>(); }
    static void TearDownTestSuite() { engine_.reset(); }

    // Copies the picture into an RGB matrix and hands on the three switches in the engine's own
    // order. The matrix is a temporary that lives until the call has returned.
    static OcrResult read(const QImage& picture, bool det = true, bool cls = true, bool rec = true)
    {
        return (*engine_)(to_rgb_mat(picture), det, cls, rec);
    }
    // An empty result becomes an empty list, so comparing it with the expected lines fails as a
    // plain mismatch instead of dereferencing an empty optional.
    static std::vector<std::string> texts(const OcrResult& r)
    {
        std::vector<std::string> out;
        if (r)
            for (const auto& line : *r)
                out.push_back(line.text);
        return out;
    }
    // The bounds are inclusive pixel positions: in a picture 560 wide, x may reach 559. A failed
    // ASSERT_TRUE leaves only this helper, and the calling test runs on after it.
    static void expect_inside(const OcrResult& r, const QImage& picture)
    {
        ASSERT_TRUE(r.has_value());
        for (const auto& line : *r) {
            for (const auto& p : line.box) {
                EXPECT_GE(p[0], 0.0);
                EXPECT_GE(p[1], 0.0);
                EXPECT_LE(p[0], picture.width() - 1.0);
                EXPECT_LE(p[1], picture.height() - 1.0);
            }
            EXPECT_GE(line.score, 0.5);
            EXPECT_LE(line.score, 1.0);
        }
    }

    static std::unique_ptr<RapidOCR> engine_;
};

// Stays null until SetUpTestSuite runs, so read() works only inside tests of this fixture.
std::unique_ptr<RapidOCR> RapidOcrTest::engine_;

// Turns the expected lines into UTF-8 std::string, the form in which the engine's line texts are
// compared.
std::vector<std::string> utf8(const QStringList& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(l.toStdString());
    return out;
}

TEST_F(RapidOcrTest, ReadsCleanPrintsExactlyInReadingOrder)
{
    // A share of the benchmark's prints keeps this quick: one line and three,
    // Chinese, English and digits.
    const QStringList chosen{QStringLiteral("english"), QStringLiteral("mixed"), QStringLiteral("three_lines")};
    // The chosen names must match those in clean_print_cases(): a name that matches none just
    // drops out of the loop and its picture goes unread.
    for (const auto& c : ocr_test::clean_print_cases()) {
        if (!chosen.contains(c.name))
            continue;
        SCOPED_TRACE(c.name.toStdString());
        const OcrResult r = read(c.picture);
        EXPECT_EQ(texts(r), utf8(c.lines));
        expect_inside(r, c.picture);
    }
}

TEST_F(RapidOcrTest, BoxesSitOnTheirLines)
{
    // The second line lies lower and further right, so the two boxes can be told apart in both
    // directions.
    const QImage picture = render_text({640, 400}, {{QStringLiteral("Top line"), {40, 100}, 40},
                                                    {QStringLiteral("下面一行"), {300, 230}, 40}});
    const OcrResult r = read(picture);
    // Has to be an ASSERT: the lines below index entries 0 and 1 and must not run on a shorter or
    // empty result.
    ASSERT_EQ(texts(r), (std::vector<std::string>{"Top line", "下面一行"}));
    const auto& top = (*r)[0].box;
    const auto& bottom = (*r)[1].box;
    // Corners run top-left, top-right, bottom-right, bottom-left.
    EXPECT_LT(top[0][0], top[1][0]);
    EXPECT_LT(top[1][1], top[2][1]);
    EXPECT_NEAR(top[0][0], 40, 15);
    EXPECT_NEAR(top[0][1], 112, 15);  // the glyphs start below the rendering rectangle
    EXPECT_NEAR(bottom[0][0], 300, 15);
    // Corner 3 is the upper line's bottom-left, so this demands that the lower box starts beneath
    // the upper one without sharing any height with it.
    EXPECT_GT(bottom[0][1], top[3][1]);
}

TEST_F(RapidOcrTest, LinesOnOneRowReadLeftToRight)
{
    // The right-hand word sits a few pixels higher: still one row.
    const QImage picture = render_text({760, 400}, {{QStringLiteral("Right"), {480, 164}, 40},
                                                    {QStringLiteral("Left"), {40, 170}, 40}});
    // Ordering by y alone would put "Right" (164) before "Left" (170). The expected order shows
    // that 6 pixels of difference at this text size still count as one row, which is then ordered
    // by x.
    EXPECT_EQ(texts(read(picture)), (std::vector<std::string>{"Left", "Right"}));
}

TEST_F(RapidOcrTest, UpsideDownLineIsTurnedBeforeReading)
{
    // The last argument turns the finished picture, so the position given is the one before
    // turning. read() leaves cls on by default, which this test relies on.
    const QImage picture = render_text({560, 320}, {{QStringLiteral("上下颠倒的文字"), {40, 130}, 40}}, true);
    EXPECT_EQ(texts(read(picture)), (std::vector<std::string>{"上下颠倒的文字"}));
}

TEST_F(RapidOcrTest, PictureWithoutTextGivesNothing)
{
    QImage blank(500, 400, QImage::Format_RGB888);
    // A QImage made from a size alone has undefined pixels, so it must be filled before it is
    // read.
    blank.fill(QColor(230, 240, 250));
    EXPECT_FALSE(read(blank).has_value());
    // An empty matrix counts as a picture without text: it gives an empty optional, not an
    // exception.
    EXPECT_FALSE((*engine_)(cv::Mat()).has_value());
}

TEST_F(RapidOcrTest, VeryWideAndVerySmallPicturesAreReadAsOneLine)
{
    struct Case {
        const char* name;
        QSize size;
        TextPiece piece;
    };
    const Case cases[] = {
        {"wide_chinese", {1400, 100}, {QStringLiteral("这是一条很宽的横幅文字2024"), {20, 20}, 48}},
        {"wide_english", {1400, 100}, {QStringLiteral("WIDE BANNER TEXT 2024"), {20, 20}, 48}},
        {"low_chinese", {300, 28}, {QStringLiteral("订单12345"), {6, 2}, 20}},
        {"low_english", {160, 24}, {QStringLiteral("Price 42"), {4, 2}, 18}},
    };
    // These pictures are flat, from 14:1 for the wide ones down to about 7:1 for the last. Each
    // must come back as exactly one line, with its text unbroken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage picture = render_text(c.size, {c.piece});
        const OcrResult r = read(picture);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].text, c.piece.text.toStdString());
        const double w = c.size.width() - 1, h = c.size.height() - 1;
        // The box must be the whole picture, compared without tolerance. For 1400 by 100 that is
        // (0,0), (1399,0), (1399,99), (0,99), in the usual corner order.
        EXPECT_EQ((*r)[0].box, (std::array<std::array<double, 2>, 4>{{{0, 0}, {w, 0}, {w, h}, {0, h}}}));
    }
    // Pictures far too small to hold text never fail; a very narrow one is
    // not blown up to a giant detection input either.
    EXPECT_NO_THROW(read(render_text({3, 2}, {})));
    EXPECT_NO_THROW(read(render_text({8, 1900}, {})));
    // last_timings() describes the latest call, here the 8 by 1900 picture. Another read placed in
    // between would make this check measure the wrong picture.
    EXPECT_LT(engine_->last_timings().det, 20.0);
}

TEST_F(RapidOcrTest, LargePictureBoxesComeBackInItsOwnPixels)
{
    const QImage picture = render_text({3000, 1200}, {{QStringLiteral("Large picture"), {1500, 600}, 120}});
    const OcrResult r = read(picture);
    ASSERT_EQ(texts(r), (std::vector<std::string>{"Large picture"}));
    expect_inside(r, picture);
    // Text placed at x 1500 must be reported near 1500. Coordinates left in a scaled-down
    // detection picture would fall well outside the 40 pixels allowed.
    EXPECT_NEAR((*r)[0].box[0][0], 1500, 40);
    // The expected y lies below the 600 given to render_text, because glyphs start some way under
    // the top of their text rectangle.
    EXPECT_NEAR((*r)[0].box[0][1], 620, 60);
}

TEST_F(RapidOcrTest, LargePhotosAreReadAndEarlierPicturesLeaveNoTrace)
{
    // The engine keeps its working memory between pictures: one engine reads
    // pictures of changing sizes one way round, another the other way round,
    // and each picture must come out alike, down to boxes and scores.
    const auto large = ocr_test::photo_case({4000, 3000}, 3, 1.0 / 30);
    const auto tall = ocr_test::photo_case({2400, 3200}, 1, 1.0 / 24);
    const std::vector<QImage> pictures = {large.picture, render_text({480, 320}, {{QStringLiteral("Small 12"), {30, 140}, 36}}),
                                          tall.picture, render_text({30, 400}, {})};
    // A second engine is needed because the shared one has already seen pictures in other tests
    // and reads this list in forward order.
    RapidOCR other;
    // backward gets its full size up front because it is filled from the last entry to the first.
    std::vector<OcrResult> forward, backward(pictures.size());
    for (const QImage& p : pictures)
        forward.push_back(read(p));
    // The test comes before the decrement, so i takes the values 3, 2, 1, 0 and the unsigned
    // counter never wraps inside the loop.
    for (size_t i = pictures.size(); i-- > 0;)
        backward[i] = other(to_rgb_mat(pictures[i]));
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        // Both runs must agree on whether there is text at all before either result is
        // dereferenced. The 30 by 400 picture holds no text, and a pair of empty results is
        // skipped.
        ASSERT_EQ(forward[i].has_value(), backward[i].has_value());
        if (!forward[i])
            continue;
        ASSERT_EQ(forward[i]->size(), backward[i]->size());
        for (size_t k = 0; k < forward[i]->size(); ++k) {
            EXPECT_EQ((*forward[i])[k].text, (*backward[i])[k].text);
            EXPECT_EQ((*forward[i])[k].box, (*backward[i])[k].box);
            // Scores are compared for exact equality on purpose: a tolerance could hide a small
            // influence of the picture read before.
            EXPECT_EQ((*forward[i])[k].score, (*backward[i])[k].score);
        }
    }
    // The model may read a wide gap between words as one or no space.
    const auto without_spaces = [](const std::vector<std::string>& lines) {
        // Joins all lines into one string without ASCII spaces, so {"A b", "c"} gives "Abc" and
        // line breaks are not checked. Going byte by byte works for UTF-8, where the space byte
        // never occurs inside a longer character.
        std::string all;
        for (const auto& l : lines)
            for (char c : l)
                if (c != ' ')
                    all += c;
        return all;
    };
    EXPECT_EQ(without_spaces(texts(forward[0])), without_spaces(utf8(large.lines)));
    EXPECT_EQ(texts(forward[1]), (std::vector<std::string>{"Small 12"}));
    EXPECT_EQ(without_spaces(texts(forward[2])), without_spaces(utf8(tall.lines)));
    expect_inside(forward[0], large.picture);
    expect_inside(forward[2], tall.picture);
}

TEST_F(RapidOcrTest, CallOptionsAndPictureForms)
{
    const QImage picture = render_text({480, 360}, {{QStringLiteral("Options 7"), {30, 150}, 40}});
    // Detection only: boxes without text.
    const OcrResult boxes = read(picture, true, true, false);
    ASSERT_TRUE(boxes.has_value());
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ((*boxes)[0].text, "");
    // Without detection the whole picture is the line.
    const OcrResult whole = read(render_text({300, 60}, {{QStringLiteral("整张图片"), {10, 4}, 40}}), false, false);
    EXPECT_EQ(texts(whole), (std::vector<std::string>{"整张图片"}));
    // QImage, RGBA over a transparent background, grey.
    EXPECT_EQ(texts((*engine_)(picture)), (std::vector<std::string>{"Options 7"}));
    QImage rgba(picture.size(), QImage::Format_RGBA8888);
    rgba.fill(Qt::transparent);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            // Every pixel is black and only alpha carries the text: black ink (grey 0) gets alpha
            // 255, white paper (grey 255) gets alpha 0. An engine that dropped alpha would see a
            // solid black picture.
            const int v = qGray(picture.pixel(x, y));
            rgba.setPixelColor(x, y, QColor(0, 0, 0, 255 - v));
        }
    EXPECT_EQ(texts((*engine_)(rgba)), (std::vector<std::string>{"Options 7"}));
    EXPECT_EQ(texts((*engine_)(picture.convertToFormat(QImage::Format_Grayscale8))),
              (std::vector<std::string>{"Options 7"}));
    EXPECT_GT(engine_->last_timings().total(), 0.0);
    // Float pixels are refused with an exception, unlike the empty matrix, which merely gives no
    // result.
    EXPECT_THROW((*engine_)(cv::Mat(10, 10, CV_32FC3)), std::runtime_error);
}

TEST(RapidOcrLoading, UnloadableModelsAndForeignKeyListsAreClearErrors)
{
    // Holds the damaged files and deletes them when the test ends, so it has to outlive the
    // engines built below. Nothing is ever written at the first path, det.onnx.
    QTemporaryDir dir;
    const std::string missing = QDir(dir.path()).filePath(QStringLiteral("det.onnx")).toStdString();
    const std::string broken = QDir(dir.path()).filePath(QStringLiteral("rec.onnx")).toStdString();
    const std::string keys = QDir(dir.path()).filePath(QStringLiteral("keys.txt")).toStdString();
    QFile f(QString::fromStdString(broken));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a model");
    f.close();
    QFile k(QString::fromStdString(keys));
    ASSERT_TRUE(k.open(QIODevice::WriteOnly));
    // The key list can be read but has only three entries, so it must be refused for its content,
    // not for being absent.
    k.write("a\nb\nc\n");
    k.close();

    struct Case {
        const char* name;
        RapidOCRConfig config;
        std::string expected_in_error;
    };
    // Each configuration changes a single path and leaves the others at their defaults, so the
    // default models must be present for the error to concern the changed file.
    RapidOCRConfig no_det;
    no_det.det_model_path = missing;
    RapidOCRConfig bad_rec;
    bad_rec.rec_model_path = broken;
    RapidOCRConfig foreign_keys;
    foreign_keys.keys_path = keys;
    const Case cases[] = {
        {"missing", no_det, missing},
        {"broken", bad_rec, broken},
        {"keys", foreign_keys, keys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            RapidOCR engine(c.config);
            // Reached only when construction succeeded, which is the failure here. An exception of
            // another type passes the handler and fails the test too.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // The message must contain the full path of the offending file, so a user can tell
            // which one to replace.
            EXPECT_NE(std::string(e.what()).find(c.expected_in_error), std::string::npos) << e.what();
        }
    }
}

TEST(RapidOcrLoading, ExplicitPathsAndDirectMlRequestsStillLoad)
{
    const QString dir = default_ocr_model_dir();
    RapidOCRConfig config;
    // Asking for DirectML must not make loading fail where it is not available. The classifier
    // model and the key list keep their default paths.
    config.det_use_dml = config.rec_use_dml = config.cls_use_dml = true;  // CPU here, logged
    config.det_model_path = QDir(dir).filePath(QStringLiteral("ch_PP-OCRv4_det_infer.onnx")).toStdString();
    config.rec_model_path = QDir(dir).filePath(QStringLiteral("ch_PP-OCRv4_rec_infer.onnx")).toStdString();
    RapidOCR engine(config);
    const QImage picture = render_text({480, 360}, {{QStringLiteral("显卡测试"), {30, 150}, 40}});
    const OcrResult r = engine(to_rgb_mat(picture));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0].text, "显卡测试");
}

}  // namespace

namespace {

TEST(RapidOcrLoading, BuildPutsTheDefaultModelsBesideThePrograms)
{
    const QByteArray bin = qgetenv("ORIVENTA_TEST_BIN_DIR");
    // An unset and an empty variable look alike here, and both skip the test instead of failing
    // it.
    if (bin.isEmpty())
        GTEST_SKIP() << "run through CTest";
    const QDir models(QString::fromLocal8Bit(bin) + QStringLiteral("/models/ocr"));
    // QFileInfo::size() is 0 for a file that does not exist, so one check covers both missing and
    // empty files.
    for (const char* name : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx",
                             "ch_ppocr_mobile_v2.0_cls_infer.onnx", "ppocr_keys_v1.txt"})
        EXPECT_GT(QFileInfo(models.filePath(QString::fromLatin1(name))).size(), 0) << name;
}

}  // namespace
