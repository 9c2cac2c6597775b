// Box extraction, geometry and CTC decoding without models.

#include "ctc_decode.h"
#include "db_postprocess.h"
#include "ocr_geometry.h"

#include <QFile>
#include <QTemporaryDir>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace oriventa::ocr;

namespace {

// The size is width by height. Each blob must lie inside the map, or OpenCV throws when the region
// is taken.
cv::Mat map_with(const std::vector<cv::Rect>& blobs, cv::Size size = {200, 100}, float value = 0.9f)
{
    cv::Mat m = cv::Mat::zeros(size, CV_32FC1);
    for (const auto& r : blobs)
        m(r).setTo(value);
    return m;
}

TEST(DbBoxes, OneBlobGivesOneGrownBoxScaledToThePicture)
{
    const cv::Mat prob = map_with({cv::Rect(40, 40, 100, 20)});
    const auto same = boxes_from_probability(prob, 200, 100);
    ASSERT_EQ(same.size(), 1u);
    // Corners run clockwise from the top left: 0 top left, 1 top right, 2 bottom right, 3 bottom
    // left. The blob itself covers x 40 to 140 and y 40 to 60.
    const Quad& b = same[0].box;
    // The box hugs the dilated blob, so a thin margin of zeros lowers the mean.
    EXPECT_GT(same[0].score, 0.75f);
    EXPECT_LE(same[0].score, 0.9f);
    // Grown by area × 1.6 / perimeter ≈ 13 px on every side.
    EXPECT_LT(b[0].x, 40);
    EXPECT_LT(b[0].y, 40);
    EXPECT_GT(b[2].x, 140);
    EXPECT_GT(b[2].y, 60);
    EXPECT_LT(b[0].x, b[1].x);
    EXPECT_LT(b[1].y, b[2].y);

    // The same map for a picture twice as large must give corners twice as far out; the tolerance
    // of 2 leaves room for rounding at either scale.
    const auto doubled = boxes_from_probability(prob, 400, 200);
    ASSERT_EQ(doubled.size(), 1u);
    EXPECT_NEAR(doubled[0].box[2].x, 2 * b[2].x, 2.0);
    EXPECT_NEAR(doubled[0].box[2].y, 2 * b[2].y, 2.0);
}

TEST(DbBoxes, WeakTinyAndEdgeBlobs)
{
    // Too faint for the box score, too thin, and one touching the corner,
    // whose grown box is clamped into the picture.
    EXPECT_TRUE(boxes_from_probability(map_with({cv::Rect(40, 40, 100, 20)}, {200, 100}, 0.4f), 200, 100).empty());
    EXPECT_TRUE(boxes_from_probability(map_with({cv::Rect(40, 40, 100, 1)}), 200, 100).empty());
    // Growth here is 60 × 20 × 1.6 / 160 = 12 px, which would put the corner near -12 without
    // clamping. The upper limits are the last pixel, size minus one.
    const auto edge = boxes_from_probability(map_with({cv::Rect(0, 0, 60, 20)}), 200, 100);
    ASSERT_EQ(edge.size(), 1u);
    for (const auto& p : edge[0].box) {
        EXPECT_GE(p.x, 0);
        EXPECT_GE(p.y, 0);
        EXPECT_LE(p.x, 199);
        EXPECT_LE(p.y, 99);
    }
}

// Comparisons with NaN are false, so such a map has nothing to find. An empty map, a zero picture
// width and a map of bytes also give an empty list rather than an exception. For the infinite and
// one-pixel maps only the absence of an exception is required, not a box count.
TEST(DbBoxes, OddMapsGiveNoBoxesAndNoFailure)
{
    cv::Mat nan_map(50, 50, CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    cv::Mat huge = map_with({cv::Rect(5, 5, 30, 10)}, {50, 50}, std::numeric_limits<float>::infinity());
    EXPECT_TRUE(boxes_from_probability(nan_map, 50, 50).empty());
    EXPECT_TRUE(boxes_from_probability(cv::Mat(), 50, 50).empty());
    EXPECT_TRUE(boxes_from_probability(map_with({cv::Rect(5, 5, 30, 10)}), 0, 50).empty());
    EXPECT_TRUE(boxes_from_probability(cv::Mat(10, 10, CV_8UC1, cv::Scalar(255)), 10, 10).empty());
    EXPECT_NO_THROW(boxes_from_probability(huge, 50, 50));
    EXPECT_NO_THROW(boxes_from_probability(map_with({cv::Rect(0, 0, 1, 1)}, {1, 1}), 1, 1));
}

TEST(DbBoxes, UnclipOfADegenerateBoxIsEmpty)
{
    // Four equal corners have neither area nor perimeter, so area over perimeter would be 0 / 0.
    // The next box is a flat line with zero area, and the 10 × 10 square grows by 100 × 1.6 / 40 =
    // 4.
    EXPECT_TRUE(unclip(Quad{cv::Point2f(5, 5), {5, 5}, {5, 5}, {5, 5}}, 1.6).empty());
    EXPECT_TRUE(unclip(Quad{cv::Point2f(0, 0), {10, 0}, {20, 0}, {30, 0}}, 1.6).empty());
    EXPECT_FALSE(unclip(Quad{cv::Point2f(0, 0), {10, 0}, {10, 10}, {0, 10}}, 1.6).empty());
}

TEST(OcrGeometry, MiniBoxOrdersCornersOfRotatedRectangles)
{
    for (float angle : {0.0f, 15.0f, -20.0f, 89.0f}) {
        SCOPED_TRACE(angle);
        cv::Point2f corners[4];
        // The order in which `points` lists the corners depends on the angle, so `mini_box` has to
        // sort them itself. `side` receives the shorter side, 20 of 80 × 20.
        cv::RotatedRect(cv::Point2f(100, 100), cv::Size2f(80, 20), angle).points(corners);
        float side = 0;
        const Quad q = mini_box(std::vector<cv::Point2f>(corners, corners + 4), &side);
        EXPECT_NEAR(side, 20, 0.5);
        // Top-left has the smallest x of the two upper corners, etc.
        EXPECT_LE(q[0].x, q[1].x + 1e-3);
        EXPECT_LE(q[3].x, q[2].x + 1e-3);
        EXPECT_LE(q[0].y, q[3].y + 1e-3);
        EXPECT_LE(q[1].y, q[2].y + 1e-3);
    }
}

TEST(OcrGeometry, CropsStraightenAndNeverFailOnEmptyBoxes)
{
    cv::Mat picture(100, 200, CV_8UC3, cv::Scalar(255, 255, 255));
    const cv::Mat line = crop_quad(picture, Quad{cv::Point2f(10, 10), {110, 10}, {110, 40}, {10, 40}});
    EXPECT_EQ(line.size(), cv::Size(100, 30));
    // A tall box is a vertical line: turned to lie flat.
    const cv::Mat tall = crop_quad(picture, Quad{cv::Point2f(10, 10), {30, 10}, {30, 90}, {10, 90}});
    EXPECT_EQ(tall.size(), cv::Size(80, 20));
    EXPECT_TRUE(crop_quad(picture, Quad{cv::Point2f(5, 5), {5, 5}, {5, 5}, {5, 5}}).empty());
    EXPECT_TRUE(crop_quad(cv::Mat(), Quad{cv::Point2f(0, 0), {10, 0}, {10, 10}, {0, 10}}).empty());

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each coordinate is limited separately to 0..199 and 0..99: -5.5 becomes 0, 250.2 becomes 199
    // and 99.7 becomes 99. NaN becomes 0, so no later step has to handle it.
    const Quad clamped = clamp_quad(Quad{cv::Point2f(-5.5f, 3), {250.2f, -1}, {nan, 120}, {0, 99.7f}}, 200, 100);
    EXPECT_EQ(clamped[0], cv::Point2f(0, 3));
    EXPECT_EQ(clamped[1], cv::Point2f(199, 0));
    EXPECT_EQ(clamped[2], cv::Point2f(0, 99));
    EXPECT_EQ(clamped[3], cv::Point2f(0, 99));
}

TEST(OcrGeometry, ReadingOrder)
{
    const auto at = [](float x, float y) { return Quad{cv::Point2f(x, y), {x + 10, y}, {x + 10, y + 5}, {x, y + 5}}; };
    std::vector<Quad> boxes{at(300, 52), at(10, 100), at(20, 50), at(200, 45), at(5, 200)};
    // The explicit return type makes the key function hand back a reference; a plain lambda would
    // return a copy of the Quad. Sorting by y alone would put x = 200 first, as its top is 45.
    sort_reading_order(boxes, [](const Quad& q) -> const Quad& { return q; });
    // 45, 50 and 52 are one row: left to right.
    const float xs[] = {20, 200, 300, 10, 5};
    for (size_t i = 0; i < boxes.size(); ++i)
        EXPECT_EQ(boxes[i][0].x, xs[i]) << i;
}

// Lays the steps end to end, one score per class in each, which is the flat layout the decoder
// reads.
std::vector<float> steps(const std::vector<std::vector<float>>& rows)
{
    std::vector<float> out;
    for (const auto& r : rows)
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST(CtcDecode, DropsBlanksAndRepeatsAndAveragesKeptSteps)
{
    const std::vector<std::string> classes{"", "a", "b", " "};
    struct Case {
        const char* name;
        std::vector<std::vector<float>> probs;
        std::string text;
        double score;
    };
    // Class 0 is the blank. In the first case the repeated step's 0.7 is left out, giving 0.85; in
    // the second the blank's 0.6 is left out, giving (0.9 + 0.5) / 2 = 0.7. With only blanks
    // nothing is kept, and the score must be 0 rather than a division by zero.
    const Case cases[] = {
        {"repeat_merges", {{0, .9f, 0, 0}, {0, .7f, 0, 0}, {0, 0, .8f, 0}}, "ab", (0.9 + 0.8) / 2},
        {"blank_separates", {{0, .9f, 0, 0}, {.6f, 0, 0, 0}, {0, .5f, 0, 0}}, "aa", 0.7},
        {"space", {{0, .9f, 0, 0}, {0, 0, 0, .9f}, {0, 0, .9f, 0}}, "a b", 0.9},
        {"only_blanks", {{1, 0, 0, 0}, {1, 0, 0, 0}}, "", 0.0},
        {"nan_never_wins", {{std::nanf(""), .2f, .1f, 0}}, "a", 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto flat = steps(c.probs);
        const CtcText t = ctc_greedy_decode(flat.data(), int(c.probs.size()), 4, classes);
        EXPECT_EQ(t.text, c.text);
        EXPECT_NEAR(t.score, c.score, 1e-6);
    }
    // Classes beyond the key list and empty input.
    const std::vector<float> wide{0, 0, 0, 0, 0.9f};
    // Class 4 wins this step, but the list ends at index 3, so it adds no text. Null data and zero
    // steps also decode to nothing.
    EXPECT_EQ(ctc_greedy_decode(wide.data(), 1, 5, classes).text, "");
    EXPECT_EQ(ctc_greedy_decode(nullptr, 3, 4, classes).text, "");
    EXPECT_EQ(ctc_greedy_decode(wide.data(), 0, 5, classes).score, 0.0);
}

TEST(CtcDecode, KeyListAddsBlankAndSpace)
{
    QTemporaryDir dir;
    const QString crlf = dir.filePath(QStringLiteral("crlf.txt"));
    const QString empty = dir.filePath(QStringLiteral("empty.txt"));
    // The QFile closes at the end of each pass, so its data is on disk before the loader opens it.
    for (const auto& [path, data] : {std::pair{crlf, QByteArray("a\r\n中\r\nz")}, std::pair{empty, QByteArray()}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    // Line endings must not stay in the keys, the last line needs none, and a multi-byte character
    // is one class. The blank goes first, at the index the decoder skips, and the space goes last.
    EXPECT_EQ(load_ctc_classes(crlf), (std::vector<std::string>{"", "a", "中", "z", " "}));
    // An empty key file fails like a missing one, instead of yielding a list of just blank and
    // space.
    EXPECT_THROW(load_ctc_classes(empty), std::runtime_error);
    EXPECT_THROW(load_ctc_classes(dir.filePath(QStringLiteral("none.txt"))), std::runtime_error);
}

}  // namespace
