// The subject detector's pure steps: letterbox, grid decoding, suppression,
// category groups, coordinate string.
#include "modules/model_inference/yolox_onnx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace oriventa::model_inference;

namespace {

// Reads one value from the flat channel, row, column buffer. Channel 2, row 0, column 0 is at 2 *
// 416 * 416 = 346112. The shape has to be channel-first, so callers check it beforehand.
float at_chw(const LetterboxInput& in, int c, int y, int x)
{
    return in.data[(static_cast<std::size_t>(c) * in.shape[1] + y) * in.shape[2] + x];
}

}  // namespace

// The ratio is the smaller of 416 / width and 416 / height, so the picture fits without
// distortion. For 640 x 480 these are 0.65 and about 0.867; 0.65 wins and the height becomes 312.
// Small pictures are enlarged by the same rule, as 100 x 50 shows.
TEST(YoloxLetterbox, RatioSizeAndFill)
{
    struct Case {
        int w, h;
        double ratio;
        int nw, nh;
    } cases[] = {
        {1000, 1000, 0.416, 416, 416},
        {832, 416, 0.5, 416, 208},
        {100, 50, 4.16, 416, 208},
        {640, 480, 0.65, 416, 312},
        {1, 10000, 0.0416, 1, 416},  // one side would truncate to 0: kept at one pixel
        {10000, 1, 0.0416, 416, 1},
    };
    for (const Case& c : cases) {
        // cv::Mat takes rows before columns, so height comes first, while the table lists width
        // first.
        const cv::Mat picture(c.h, c.w, CV_8UC3, cv::Scalar(10, 20, 30));
        const LetterboxInput in = YOLOXONNX::preprocess(picture);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_DOUBLE_EQ(in.ratio, c.ratio);
        ASSERT_EQ(in.shape, (std::array<int, 3>{3, 416, 416}));
        // Picture at the top-left corner, channels in RGB order.
        EXPECT_EQ(at_chw(in, 0, 0, 0), 10.0f);
        EXPECT_EQ(at_chw(in, 2, c.nh - 1, c.nw - 1), 30.0f);
        // The uncovered strip stays 114 in all channels.
        for (int ch = 0; ch < 3; ++ch) {
            // Without these conditions a full-width picture would read the start of the next row,
            // and a full-height one the next channel or, for the last channel, beyond the buffer.
            if (c.nw < 416) {
                EXPECT_EQ(at_chw(in, ch, 0, c.nw), 114.0f);
            }
            if (c.nh < 416) {
                EXPECT_EQ(at_chw(in, ch, c.nh, 0), 114.0f);
            }
        }
    }
}

TEST(YoloxLetterbox, SwapOrdersTheAxes)
{
    // The picture already measures 416 x 416, so no resizing blurs the single marked pixel.
    cv::Mat picture(416, 416, CV_8UC3, cv::Scalar(1, 2, 3));
    picture.at<cv::Vec3b>(5, 7) = cv::Vec3b(200, 201, 202);
    const LetterboxInput hwc = YOLOXONNX::preprocess(picture, {416, 416, 3}, {0, 1, 2});
    ASSERT_EQ(hwc.shape, (std::array<int, 3>{416, 416, 3}));
    // With the axes left in height, width, channel order, row 5, column 7, channel 2 is at (5 *
    // 416 + 7) * 3 + 2 = 6263.
    EXPECT_EQ(hwc.data[(5 * 416 + 7) * 3 + 2], 202.0f);
    EXPECT_THROW(YOLOXONNX::preprocess(cv::Mat(10, 10, CV_8UC1)), std::invalid_argument);
}

TEST(YoloxDecode, GridCellsAndStrides)
{
    struct Case {
        std::size_t row;
        float off;  // columns 0 and 1 before decoding
        float cx, cy, side;
        bool p6;
    } cases[] = {
        {107, 0.0f, 24, 16, 8, false},     // stride 8, cell x 3, y 2
        {107, 0.5f, 28, 20, 8, false},
        {2704, 0.0f, 0, 0, 16, false},     // first row of stride 16
        {3380, 0.0f, 0, 0, 32, false},     // first row of stride 32
        {3548, 0.0f, 384, 384, 32, false}, // stride-32 cell 12, 12
        {3549, 0.0f, 0, 0, 64, true},      // first row of stride 64
        {3584, 0.0f, 320, 320, 64, true},  // stride-64 cell 5, 5
    };
    for (const Case& c : cases) {
        // Strides 8, 16 and 32 over 416 pixels give 52 * 52 + 26 * 26 + 13 * 13 = 3549 rows.
        // Stride 64 adds 6 * 6 = 36, since 6.5 cells are cut to 6.
        const std::size_t rows = c.p6 ? 3585 : 3549;
        std::vector<float> out(rows * 18, 0.0f);
        out[c.row * 18 + 0] = c.off;
        out[c.row * 18 + 1] = c.off;
        for (int k = 4; k < 18; ++k)
            out[c.row * 18 + k] = 0.1f * static_cast<float>(k) + 1e-7f;
        // Decoding works in place, so a copy is needed to show that columns 4 to 17 keep their
        // exact bits.
        const std::vector<float> before = out;
        YOLOXONNX::postprocess(out.data(), rows, 18, {416, 416}, c.p6);
        SCOPED_TRACE(c.row);
        EXPECT_FLOAT_EQ(out[c.row * 18 + 0], c.cx);
        EXPECT_FLOAT_EQ(out[c.row * 18 + 1], c.cy);
        EXPECT_FLOAT_EQ(out[c.row * 18 + 2], c.side);
        EXPECT_FLOAT_EQ(out[c.row * 18 + 3], c.side);
        EXPECT_EQ(std::memcmp(&out[c.row * 18 + 4], &before[c.row * 18 + 4], 14 * sizeof(float)), 0);
    }
    std::vector<float> wrong(3585 * 18);
    // A row count that does not match the strides is refused, because rows would otherwise be
    // paired with the wrong cells.
    EXPECT_THROW(YOLOXONNX::postprocess(wrong.data(), 3585, 18, {416, 416}, false), std::runtime_error);
}

TEST(YoloxSuppression, NmsCountsInclusivePixelsAndKeepsOverlapAtThreshold)
{
    // Inclusive widths: (0..2) and (1..3) are 3 wide and share 2: overlap 2 / 4 = 0.5.
    const std::vector<std::array<float, 4>> boxes{{0, 0, 2, 0}, {1, 0, 3, 0}, {10, 0, 12, 0}};
    const std::vector<float> scores{0.9f, 0.8f, 0.7f};
    // Only an overlap strictly above the threshold suppresses a box: 0.5 survives at 0.5 and falls
    // at 0.49.
    struct Case {
        float thr;
        std::vector<int> keep;
    } cases[] = {{0.5f, {0, 1, 2}}, {0.49f, {0, 2}}, {0.51f, {0, 1, 2}}};
    for (const Case& c : cases)
        EXPECT_EQ(YOLOXONNX::nms(boxes, scores, c.thr), c.keep) << c.thr;
    // In the edge case below, both boxes cover 10 x 10 = 100 pixels and share 10, so the overlap
    // is 10 / 190, about 0.053, just above 0.05.
    EXPECT_TRUE(YOLOXONNX::nms({}, {}, 0.45f).empty());
    // Boxes sharing only an edge still overlap by a one-pixel strip.
    EXPECT_EQ(YOLOXONNX::nms({{0, 0, 9, 9}, {9, 0, 18, 9}}, {0.9f, 0.8f}, 0.05f), (std::vector<int>{0}));
}

// Unlike nms, cal_iou measures plain areas without the extra pixel, so touching boxes share
// nothing. In the 0.45 row the areas are 10 and 19 with 9 in common, which gives 9 / (10 + 19 -
// 9). An empty union returns 0 instead of dividing by zero.
TEST(YoloxSuppression, CalIouTable)
{
    struct Case {
        std::array<double, 4> a, b;
        double iou;
    } cases[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, 0.0},   // touching: no area
        {{0, 0, 10, 10}, {11, 0, 20, 10}, 0.0},   // apart
        {{0, 0, 10, 1}, {1, 0, 20, 1}, 0.45},     // 9 / 20
        {{0, 0, 0, 0}, {0, 0, 0, 0}, 0.0},        // no union
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(YOLOXONNX::cal_iou(c.a, c.b), c.iou);
}

TEST(YoloxSuppression, MulticlassListsClassesInOrderAndCutsStrictlyAboveScore)
{
    const std::vector<std::array<float, 4>> boxes{{0, 0, 10, 10}, {50, 50, 60, 60}, {0, 0, 10, 10}};
    // Two classes per candidate.
    const std::vector<float> scores{0.1f, 0.8f,   // at the cut for class 0: not taken
                                    0.3f, 0.0f,   //
                                    0.6f, 0.9f};
    const auto dets = YOLOXONNX::multiclass_nms(boxes, scores, 2, 0.45f, 0.1f);
    ASSERT_TRUE(dets);
    ASSERT_EQ(dets->size(), 3u);
    // Class 0: rows 2 (0.6) and 1 (0.3); class 1: row 2 wins over row 0 (same box).
    EXPECT_DOUBLE_EQ((*dets)[0][4], static_cast<double>(0.6f));
    // Scores are floats widened to double, and 0.3f widened differs from 0.3, so the expected
    // value takes the same route.
    EXPECT_DOUBLE_EQ((*dets)[1][4], static_cast<double>(0.3f));
    EXPECT_DOUBLE_EQ((*dets)[2][4], static_cast<double>(0.9f));
    EXPECT_EQ((*dets)[2][5], 1.0);
    // When no score passes the cut the result is an empty optional, not an empty list, so callers
    // have to test it before use.
    EXPECT_FALSE(YOLOXONNX::multiclass_nms(boxes, std::vector<float>(6, 0.1f), 2, 0.45f, 0.1f));
}

TEST(YoloxSuppression, CrossClassOrderAndConfidenceCut)
{
    struct Case {
        const char* name;
        std::vector<ScoredBox> rows;
        std::vector<double> labels;
        std::vector<double> kept_scores;
        std::vector<double> kept_labels;
    } cases[] = {
        {"same box in two classes, cut counts before suppression",
         {{0, 0, 10, 10, 0.9}, {0, 0, 10, 10, 0.8}, {50, 50, 60, 60, 0.2}}, {3, 5, 1}, {0.9, 0.2}, {3, 1}},
        {"nothing above 0.3 gives the best row alone",
         {{0, 0, 10, 10, 0.2}, {50, 50, 60, 60, 0.25}}, {1, 2}, {0.25}, {2}},
        {"a score of exactly 0.3 is not counted",
         {{0, 0, 10, 10, 0.5}, {50, 50, 60, 60, 0.3}}, {1, 2}, {0.5}, {1}},
        {"overlap of exactly 0.45 is dropped",
         {{0, 0, 10, 1, 0.9}, {1, 0, 20, 1, 0.8}}, {1, 2}, {0.9}, {1}},
        {"overlap just below 0.45 stays",
         {{0, 0, 10, 1, 0.9}, {1.001, 0, 20, 1, 0.8}}, {1, 2}, {0.9, 0.8}, {1, 2}},
        {"single row", {{1, 2, 3, 4, 0.05}}, {7}, {0.05}, {7}},
    };
    for (const Case& c : cases) {
        const auto [rows, labels] = YOLOXONNX::get_new_box_order(c.rows, c.labels, 480, 640);
        std::vector<double> scores;
        for (const DetRow& r : rows) {
            scores.push_back(r[4]);
            // The last column of a returned row is 0; the class travels in the separate label
            // list.
            EXPECT_EQ(r[5], 0.0) << c.name;
        }
        EXPECT_EQ(scores, c.kept_scores) << c.name;
        EXPECT_EQ(labels, c.kept_labels) << c.name;
    }
    EXPECT_THROW(YOLOXONNX::get_new_box_order({}, {}, 1, 1), std::invalid_argument);
}

// Rows arrive as x1, y1, x2, y2, but the text is written x1, x2, y1, y2, then score and label. In
// the second case -3.7 becomes 0 and 650.2 becomes 639, the last column of a 640-pixel picture.
// Converting a double outside the range of int is undefined in C++, so huge and infinite edges
// need limiting before the cast.
TEST(YoloxCoordString, EdgesAreTruncatedThenClampedWithoutUndefinedConversions)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        DetRow row;
        double label;
        const char* text;
    } cases[] = {
        {{10.6, 20.2, 300.9, 400.4, 0.75, 0}, 3, "10,300,20,400,0.75,3.0;"},
        {{-3.7, 5, 650.2, 7, 0.5, 0}, 1, "0,639,5,7,0.5,1.0;"},
        {{700, 10, 800, 20, 0.5, 0}, 2, "639,639,10,20,0.5,2.0;"},          // beyond the right edge
        {{1e30, -1e30, 3e38, 1e300, 0.5, 0}, 2, "639,639,0,479,0.5,2.0;"}, // huge values
        {{-inf, 0, inf, 0, 0.5, 0}, 4, "0,639,0,0,0.5,4.0;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(YOLOXONNX::coord_string({c.row}, {c.label}, 640, 480), c.text);
    // The whole-picture record uses the full width and height, not the last pixel index as above.
    EXPECT_EQ(YOLOXONNX::whole_picture_record(640, 480), "0,640,0,480,0,12;");
}

// The code picks the classes to keep, and if none of them is present the input stays as it was, as
// for "0" with labels 4 and 4. Several groups are listed one after another, so 9, 2, 0 becomes 2,
// 0, 9: the order within a group is kept, but a later group moves behind.
TEST(YoloxCategory, GroupsNarrowButNeverEmpty)
{
    struct Case {
        const char* cid;
        bool sub;
        std::vector<double> labels;
        std::vector<double> kept;
    } cases[] = {
        {"0", false, {1, 4}, {1}},
        {"0", false, {4, 4}, {4, 4}},
        {"0", false, {9, 2, 0}, {2, 0, 9}},   // classes below 3 first, then 9
        {"-2", false, {1, 4}, {1, 4}},
        {"3", false, {1, 4}, {1, 4}},
        {"4", false, {1, 4}, {4}},
        {"8", false, {12, 5, 1}, {5, 12}},
        {"7", true, {6, 1}, {6}},
        {"21", true, {9, 1}, {9}},
        {"22", true, {11, 1}, {11}},
        {"298", true, {12, 7, 10, 1}, {7, 10, 12}},
        // The code is read as int() reads a decimal text.
        {" 4\n", false, {1, 4}, {4}},
        {"+0", false, {1, 4}, {1}},
        {"1_0", true, {10, 1}, {10}},
        {"99999999999", false, {1, 5}, {5}},
        {"-99999999999", false, {1, 5}, {1, 5}},
    };
    for (const Case& c : cases) {
        // Rows and labels are parallel lists, so both must be filtered and reordered together.
        std::vector<ScoredBox> rows(c.labels.size(), ScoredBox{0, 0, 1, 1, 0.5});
        std::vector<double> labels = c.labels;
        YOLOXONNX::select_category(rows, labels, c.cid, c.sub);
        EXPECT_EQ(labels, c.kept) << c.cid << (c.sub ? " sub" : "");
        EXPECT_EQ(rows.size(), labels.size());
    }
    std::vector<ScoredBox> rows{{0, 0, 1, 1, 0.5}};
    std::vector<double> labels{1};
    // A single underscore is allowed only between digits, a sign needs a digit after it, and a
    // hexadecimal prefix is refused.
    for (const char* bad : {"x1", "", " ", "+", "3_", "1__0", "_1", "3 x", "0x10"})
        EXPECT_THROW(YOLOXONNX::select_category(rows, labels, bad, false), std::invalid_argument) << bad;
}

// The longer side is limited to 1024 and the other is truncated: 2000 * 1024 / 3000 gives 682. If
// that would leave the short side under 100, it is set to 100 instead, so 200 x 10000 becomes 100
// x 5000 and the long side may exceed 1024.
TEST(YoloxFormatJudge, SizeRule)
{
    struct Case {
        int w, h, nw, nh;
    } cases[] = {
        {1024, 1024, 1024, 1024}, {1025, 1024, 1024, 1023}, {2000, 3000, 682, 1024}, {3000, 2000, 1024, 682},
        {1500, 1500, 1024, 1024}, {200, 10000, 100, 5000},  {10000, 200, 5000, 100},
    };
    for (const Case& c : cases) {
        const cv::Mat out = YOLOXONNX::format_judge(cv::Mat(c.h, c.w, CV_8UC3, cv::Scalar(0)));
        EXPECT_EQ(out.cols, c.nw) << c.w << "x" << c.h;
        EXPECT_EQ(out.rows, c.nh) << c.w << "x" << c.h;
    }
    // 1 x 25000000 would become 100 x 2500000000: a side beyond int is an
    // error, not an undefined conversion. (Only the header is looked at.)
    unsigned char pixel[3] = {0, 0, 0};
    // Passing a data pointer makes the Mat wrap existing memory, so the test does not allocate 75
    // million bytes.
    EXPECT_THROW(YOLOXONNX::format_judge(cv::Mat(25000000, 1, CV_8UC3, pixel)), std::invalid_argument);
}

TEST(YoloxDrawing, RecordsBecomeGreenOutlines)
{
    cv::Mat picture(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    // The record reads x1, x2, y1, y2, so the box runs from column 10 to 50 and row 20 to 60. The
    // checks below index by row first: two opposite corners are green and the inside stays black.
    draw_boxes_on_image(picture, "10,50,20,60,0.9,3.0;");
    EXPECT_EQ(picture.at<cv::Vec3b>(20, 10), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(picture.at<cv::Vec3b>(60, 50), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(picture.at<cv::Vec3b>(40, 30), cv::Vec3b(0, 0, 0));
    // A deep copy is needed, since a plain Mat assignment shares pixels and the comparison would
    // then always give zero.
    cv::Mat untouched = picture.clone();
    draw_boxes_on_image(untouched, "");
    EXPECT_EQ(cv::norm(untouched, picture), 0.0);
    EXPECT_THROW(draw_boxes_on_image(picture, "1,2,3;"), std::invalid_argument);
}
