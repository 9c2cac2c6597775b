// RetinaFace: anchors, decoding, suppression, letterbox and the detector on a
// planted stand-in, with boxes mapped back to the picture.
#include "detection_test_support.h"

#include "modules/model_inference/model_detector.h"
#include "modules/model_inference/retinaface_detect.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace oriventa::model_inference;
using namespace oriventa::model_inference::retinaface_detect;
using namespace detection_test;

TEST(RetinafaceAnchors, TableRowsAndFeatureMaps)
{
    const Anchors a(cfg_mnet, {640, 640});
    EXPECT_EQ(a.feature_maps, (std::vector<std::array<int, 2>>{{80, 80}, {40, 40}, {20, 20}}));
    const auto rows = a.get_anchors();
    // Two anchors per cell: (80 * 80 + 40 * 40 + 20 * 20) * 2 = 16800.
    ASSERT_EQ(rows.size(), 16800u);
    // Each row is centre x, centre y, width, height as fractions of the input. Cell 0 of the first
    // map has its centre at 0.5 * 8 / 640 = 0.00625 and the sizes 16 / 640 and 32 / 640. Row 160
    // starts the second line of 80 cells, and row 12800 starts the second map, after 80 * 80 * 2
    // rows.
    struct Case {
        std::size_t row;
        Row4 value;
    } cases[] = {
        {0, {0.00625, 0.00625, 0.025, 0.025}},   {1, {0.00625, 0.00625, 0.05, 0.05}},
        {2, {0.01875, 0.00625, 0.025, 0.025}},   {160, {0.00625, 0.01875, 0.025, 0.025}},
        {12800, {0.0125, 0.0125, 0.1, 0.1}},     {16799, {0.975, 0.975, 0.8, 0.8}},
    };
    for (const Case& c : cases)
        for (int k = 0; k < 4; ++k)
            EXPECT_DOUBLE_EQ(rows[c.row][k], c.value[k]) << c.row << " " << k;

    // The size is height, then width, and the maps round up: 100 / 8 gives 13 and 60 / 8 gives 8.
    // The last cell's centre is 3.5 * 32 / 100 = 1.12 in y, below the picture, and must not be
    // clipped.
    const Anchors odd(cfg_mnet, {100, 60});
    EXPECT_EQ(odd.feature_maps, (std::vector<std::array<int, 2>>{{13, 8}, {7, 4}, {4, 2}}));
    const auto odd_rows = odd.get_anchors();
    ASSERT_EQ(odd_rows.size(), 280u);
    EXPECT_DOUBLE_EQ(odd_rows.back()[0], 0.8);
    EXPECT_DOUBLE_EQ(odd_rows.back()[1], 1.12);
    EXPECT_DOUBLE_EQ(odd_rows.back()[2], 512.0 / 60);
    EXPECT_DOUBLE_EQ(odd_rows.back()[3], 5.12);
}

TEST(RetinafaceDecode, ZeroEncodingsGiveTheAnchors)
{
    const Row4 anchor{0.00625, 0.00625, 0.025, 0.025};
    // Zero offsets leave the centre and, through exp(0) = 1, the size unchanged. The box then
    // turns from centre and size into corners: 0.00625 - 0.025 / 2 = -0.00625, kept although it is
    // negative.
    const auto box = decode({Row4{0, 0, 0, 0}}, {anchor}, cfg_mnet.variance)[0];
    EXPECT_DOUBLE_EQ(box[0], -0.00625);
    EXPECT_DOUBLE_EQ(box[1], -0.00625);
    EXPECT_DOUBLE_EQ(box[2], 0.01875);
    EXPECT_DOUBLE_EQ(box[3], 0.01875);
    const auto landm = decode_landm({Row10{}}, {anchor}, cfg_mnet.variance)[0];
    for (int p = 0; p < 5; ++p) {
        EXPECT_DOUBLE_EQ(landm[2 * p], 0.00625);
        EXPECT_DOUBLE_EQ(landm[2 * p + 1], 0.00625);
    }
}

TEST(RetinafaceSuppression, PynmsAndScoreFilter)
{
    // All boxes are 1 high, so areas and overlaps equal lengths along x.
    auto det = [](double x1, double x2, double score) {
        Det d{};
        d[0] = x1;
        d[1] = 0;
        d[2] = x2;
        d[3] = 1;
        d[4] = score;
        return d;
    };
    // (0..13) and (3..16): overlap 10 / union 16 = 0.625.
    const std::vector<Det> pair{det(0, 13, 0.9), det(3, 16, 0.8)};
    // An overlap equal to the threshold is kept; a box goes only when its overlap is above it.
    EXPECT_EQ(pynms(pair, 0.625), (std::vector<int>{0, 1}));
    EXPECT_EQ(pynms(pair, 0.6), (std::vector<int>{0}));
    EXPECT_TRUE(pynms({}, 0.3).empty());
    EXPECT_EQ(pynms({det(0, 1, 0.5)}, 0.3), (std::vector<int>{0}));
    EXPECT_EQ(pynms({det(1, 1, 0.9), det(1, 1, 0.8)}, 0.3), (std::vector<int>{0}));  // no area: NaN drops

    // The score filter compares in double: a widened single-precision 0.3 passes.
    const auto kept = filter_box({det(0, 1, static_cast<double>(0.3f)), det(5, 6, 0.3),
                                  det(9, 10, static_cast<double>(std::nextafter(0.3f, 0.0f)))},
                                 0.3, 0.3);
    // The score has to be strictly greater than 0.3: 0.3f widens to about 0.300000012 and passes,
    // while the double 0.3 itself and the next float below do not. The boxes lie apart, so overlap
    // plays no part.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0][0], 0.0);
}

TEST(RetinafaceLetterbox, CentredWith128Padding)
{
    // 1280x720 is scaled by 640 / 1280 = 0.5 to 640x360, leaving (640 - 360) / 2 = 140 rows above.
    // An odd remainder goes to the bottom or right: 639 rows start at 0. For 1x10000 the width
    // would be 0.064 and is held at 1, with left = 639 / 2 = 319.
    struct Case {
        int w, h;
        double scale;
        int top, left, nh, nw;
    } cases[] = {
        {640, 640, 1.0, 0, 0, 640, 640}, {1280, 720, 0.5, 140, 0, 360, 640}, {720, 1280, 0.5, 0, 140, 640, 360},
        {640, 639, 1.0, 0, 0, 639, 640}, {3, 7, 640.0 / 7, 0, 183, 640, 274}, {1, 10000, 0.064, 0, 319, 640, 1},
    };
    for (const Case& c : cases) {
        const Letterbox lb = letterbox_image(cv::Mat(c.h, c.w, CV_8UC3, cv::Scalar(7, 8, 9)), {640, 640});
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_DOUBLE_EQ(lb.scale, c.scale);
        EXPECT_EQ(lb.top, c.top);
        EXPECT_EQ(lb.left, c.left);
        // The canvas holds doubles. The picture's first and last pixels are checked, then the ones
        // just outside it, which places its edges exactly.
        EXPECT_EQ(lb.canvas.at<cv::Vec3d>(c.top, c.left)[0], 7.0);
        EXPECT_EQ(lb.canvas.at<cv::Vec3d>(c.top + c.nh - 1, c.left + c.nw - 1)[2], 9.0);
        if (c.top > 0) {
            EXPECT_EQ(lb.canvas.at<cv::Vec3d>(c.top - 1, 0)[1], 128.0);
        }
        if (c.top + c.nh < 640) {
            EXPECT_EQ(lb.canvas.at<cv::Vec3d>(c.top + c.nh, 0)[1], 128.0);
        }
        if (c.left + c.nw < 640) {
            EXPECT_EQ(lb.canvas.at<cv::Vec3d>(0, c.left + c.nw)[1], 128.0);
        }
    }
    EXPECT_THROW(letterbox_image(cv::Mat(10, 10, CV_8UC1), {640, 640}), std::invalid_argument);
}

TEST(RetinafaceDetector, PlantedFacesComeBackInPicturePixels)
{
    RetinafaceDetection detector(false, fixture(QStringLiteral("retinaface_planted.onnx")).toStdString());
    // Capturing starts after the model is loaded, so the lines are those that predict prints.
    StdoutCapture out;
    const BoxListResult r = detector.predict(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(30, 60, 90)));
    // The text lists x1, x2, y1, y2, while the boxes hold x1, y1, x2, y2. Coordinates are mapped
    // back from the letterbox, here with scale 0.5 and 140 rows on top: canvas row 240 becomes
    // (240 - 140) / 0.5 = 200.
    const std::string expected = "400,600,200,440,0.8999999761581421,1;100,300,500,700,0.30000001192092896,1;";
    ASSERT_TRUE(r.coord);
    EXPECT_EQ(*r.coord, expected);
    EXPECT_EQ(r.boxes.front(), (std::vector<double>{400, 200, 600, 440}));
    EXPECT_EQ(out.lines(), QStringList{QString::fromStdString("RetinafaceDetection " + expected)});
}

TEST(RetinafaceDetector, OutputsOfAnotherElementTypeGiveNoFaces)
{
    TempWorkDir work;
    RetinafaceDetection detector(false, fixture(QStringLiteral("retinaface_planted.onnx")).toStdString(),
                                 std::make_shared<DoubleOutputs>());
    StdoutCapture out;
    const BoxListResult r = detector.predict(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(30, 60, 90)));
    EXPECT_TRUE(r.boxes.empty());
    // A coord that is set but empty means the call finished without faces; the exception case
    // below leaves it unset.
    ASSERT_TRUE(r.coord);
    EXPECT_EQ(*r.coord, "");
    EXPECT_EQ(out.lines(), (QStringList{QStringLiteral("get_pred_data the box output is not a float32 tensor"),
                                        QStringLiteral("RetinafaceDetection ")}));

    RetinafaceDetection odd(false, fixture(QStringLiteral("retinaface_planted.onnx")).toStdString(),
                            std::make_shared<ThrowingOddly>());
    EXPECT_FALSE(odd.predict(cv::Mat(64, 64, CV_8UC3, cv::Scalar(0))).coord);
    EXPECT_EQ(model_test::count_lines(work.log_lines(), QStringLiteral("FaceDetection2: unknown error")), 1);
}

TEST(RetinafaceDrawing, PrintsAndDrawsEvenFarOutsideThePicture)
{
    Det inside{};
    inside[0] = 10.7;
    inside[1] = 20.2;
    inside[2] = 50.9;
    inside[3] = 60.1;
    inside[4] = 0.5;
    Det far = inside;
    // Converting such doubles to int directly is undefined in C++. The expected text shows the
    // rule instead: too large or too small values stop at the int limits, NaN becomes 0, and
    // ordinary values lose their fraction, 10.7 to 10.
    far[0] = 1e300;
    far[1] = std::nan("");
    far[2] = -1e300;
    far[3] = -std::numeric_limits<double>::infinity();
    cv::Mat picture(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    StdoutCapture out;
    draw(picture, {inside, far});
    EXPECT_EQ(out.lines(), (QStringList{QStringLiteral("box coordinate left,top,right,down: [10, 20, 50, 60]"),
                                        QStringLiteral("box coordinate left,top,right,down: [2147483647, 0, "
                                                       "-2147483648, -2147483648]")}));
    // at() takes the row first: row 40 lies between top 20 and bottom 60, and column 10 is the
    // left edge.
    EXPECT_EQ(picture.at<cv::Vec3b>(40, 10), cv::Vec3b(255, 0, 0));  // left edge of the first box
}

TEST(RetinafaceDetector, MissingModelConstructsSilentlyAndPredictFailsSoftly)
{
    TempWorkDir work;
    StdoutCapture out;
    RetinafaceDetection detector(false, "no_such_model.onnx");
    const BoxListResult r = detector.predict(cv::Mat(64, 64, CV_8UC3, cv::Scalar(0)));
    EXPECT_TRUE(r.boxes.empty());
    EXPECT_FALSE(r.coord);
    // One line in all, so loading and predicting must not both report the missing file.
    EXPECT_EQ(model_test::count_lines(work.log_lines(), QStringLiteral("FaceDetection2: ")), 1);
}
