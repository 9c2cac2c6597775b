// Palettes of pictures with known colours.

#include "modules/search_module/color/search_color.h"

#include <QImage>
#include <QPainter>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// cv::Mat takes rows before columns, hence the swapped arguments. Channels are stored in RGB
// order, not OpenCV's usual BGR.
cv::Mat solid(int w, int h, Rgb c)
{
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(c[0], c[1], c[2]));
}

// Horizontal bands of `rows` rows each, 100 pixels wide, so the one-in-100
// sampling sees exactly `rows` pixels of each band.
cv::Mat bands(const std::vector<std::pair<int, Rgb>>& rows)
{
    // The first push_back gives the empty Mat its type and width; later bands must match both,
    // which the fixed width of 100 ensures.
    cv::Mat out;
    for (const auto& [n, c] : rows)
        out.push_back(solid(100, n, c));
    return out;
}

// Runs `get_palette` with its console output swallowed. The capture has to end on the throwing
// path too, since GoogleTest allows only one stdout capture at a time; the exception then goes on
// to the caller's EXPECT_THROW.
std::vector<Rgb> quiet_palette(const cv::Mat& m, int n = 10)
{
    testing::internal::CaptureStdout();
    try {
        auto p = get_palette(m, n);
        testing::internal::GetCapturedStdout();
        return p;
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
}

// The bands are stacked out of size order, so the result must come from counting: 40, 30, 20 and
// 10 sampled pixels give red, green, blue, brown.
TEST(Palette, KnownBandsComeBackExactlyLargestFirst)
{
    const Rgb red{255, 0, 0}, green{0, 160, 0}, blue{20, 40, 230}, brown{120, 70, 20};
    const cv::Mat picture = bands({{10, brown}, {40, red}, {20, blue}, {30, green}});
    EXPECT_EQ(quiet_palette(picture), (std::vector<Rgb>{red, green, blue, brown}));
}

// The subject is 120 pixels wide, so one-in-100 sampling meets it at least once in each of its 100
// rows. White covers four fifths of the picture and still must not appear.
TEST(Palette, WhiteBackgroundGivesThePaletteOfTheSubject)
{
    cv::Mat picture = solid(300, 200, {255, 255, 255});
    cv::rectangle(picture, cv::Rect(100, 50, 120, 100), cv::Scalar(230, 10, 10), cv::FILLED);
    EXPECT_EQ(quiet_palette(picture), (std::vector<Rgb>{{230, 10, 10}}));
}

TEST(Palette, OneOpaqueColourGivesOneColourAndOneRow)
{
    testing::internal::CaptureStdout();
    const auto [palette, matrix] = get_picture_color_matrix(solid(64, 48, {12, 200, 90}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(palette, (std::vector<Rgb>{{12, 200, 90}}));
    ASSERT_EQ(matrix.size(), 1u);
    EXPECT_EQ(matrix[0], rgb_to_lab({12, 200, 90}));
    // The palette's timing line comes first, then the whole step's.
    const auto palette_line = out.find("The function 'get_palette' took ");
    const auto matrix_line = out.find("The function 'get_picture_color_matrix' took ");
    ASSERT_NE(palette_line, std::string::npos) << out;
    ASSERT_NE(matrix_line, std::string::npos) << out;
    EXPECT_LT(palette_line, matrix_line);
}

// Red follows y, green stretches x over 0 to 255 (x = 150 gives 127) and blue cycles through 200
// values, so there are far more colours than any count asked for. The palette must then be filled
// to exactly that count, 10 by default.
TEST(Palette, ManyColoursGiveAtMostTheAskedNumberAndMatchingRows)
{
    cv::Mat picture(256, 300, CV_8UC3);
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(y), uchar(x * 255 / 299), uchar((x + y) % 200));
    testing::internal::CaptureStdout();
    const auto [palette, matrix] = get_picture_color_matrix(picture);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(palette.size(), 10u);
    EXPECT_EQ(matrix.size(), palette.size());
    for (size_t i = 0; i < palette.size(); ++i)
        EXPECT_EQ(matrix[i], rgb_to_lab(palette[i]));
    for (int n : {1, 2, 5, 16})
        EXPECT_EQ(quiet_palette(picture, n).size(), size_t(n)) << n;
}

TEST(Palette, NoPixelTakingPartIsAnError)
{
    // Alpha 124 is one below the 125 that `AlphaDecidesWhichPixelsTakePart` expects to count.
    cv::Mat transparent(50, 50, CV_8UC4, cv::Scalar(200, 0, 0, 124));
    const cv::Mat cases[] = {
        solid(80, 80, {255, 255, 255}),
        solid(80, 80, {251, 251, 251}),
        transparent,
        cv::Mat(),
    };
    for (const auto& picture : cases) {
        // Captured here rather than through `quiet_palette`, because the output itself is checked;
        // one capture spans both failing calls.
        testing::internal::CaptureStdout();
        EXPECT_THROW(get_palette(picture), std::runtime_error);
        EXPECT_THROW(get_picture_color_matrix(picture), std::runtime_error);
        // A failed call prints no timing line.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // One channel at 250 is not near-white.
    EXPECT_EQ(quiet_palette(solid(80, 80, {250, 251, 251})), (std::vector<Rgb>{{250, 251, 251}}));
}

// The picture is valid in the first two calls, so only the count can cause the error. A bad count
// and an unsupported pixel type raise different exception types.
TEST(Palette, RejectsBadArguments)
{
    EXPECT_THROW(quiet_palette(solid(10, 10, {1, 2, 3}), 0), std::invalid_argument);
    EXPECT_THROW(quiet_palette(solid(10, 10, {1, 2, 3}), 257), std::invalid_argument);
    EXPECT_THROW(quiet_palette(cv::Mat(10, 10, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5))), std::runtime_error);
}

TEST(Palette, AlphaDecidesWhichPixelsTakePart)
{
    // Blue fills everything first and keeps only rows 70 to 99 after the two overwrites. That
    // leaves 30 blue and 10 green samples, while red, the largest area, drops out.
    cv::Mat picture(100, 100, CV_8UC4, cv::Scalar(0, 0, 255, 255));
    picture.rowRange(0, 60).setTo(cv::Scalar(255, 0, 0, 124));   // not opaque enough
    picture.rowRange(60, 70).setTo(cv::Scalar(0, 255, 0, 125));  // just enough
    EXPECT_EQ(quiet_palette(picture), (std::vector<Rgb>{{0, 0, 255}, {0, 255, 0}}));
}

TEST(Palette, QImageGreyAndCroppedPicturesAgreeWithRgb)
{
    const cv::Mat picture = bands({{30, {200, 30, 30}}, {50, {10, 10, 90}}, {20, {255, 255, 255}}});
    const auto expected = quiet_palette(picture);
    ASSERT_EQ(expected.size(), 2u);

    // The same three bands as above, painted in a format whose channel order and count differ from
    // the RGB Mat, so a mix-up of red and blue would show in the comparison.
    QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.fillRect(0, 0, 100, 30, QColor(200, 30, 30));
    painter.fillRect(0, 30, 100, 50, QColor(10, 10, 90));
    painter.end();
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_palette(image), expected);
    EXPECT_EQ(get_picture_color_matrix(image).first, expected);
    EXPECT_THROW(get_palette(QImage()), std::runtime_error);
    testing::internal::GetCapturedStdout();

    // A view into a larger picture is sampled in its own row-major order.
    cv::Mat big = solid(300, 300, {0, 0, 0});
    // The region has the picture's size and type, so copyTo writes into `big` itself instead of
    // allocating a new Mat.
    picture.copyTo(big(cv::Rect(50, 100, 100, 100)));
    // The view's rows are 300 bytes long but 900 bytes apart. Reading it as one continuous block
    // would pick up the black surroundings.
    EXPECT_EQ(quiet_palette(big(cv::Rect(50, 100, 100, 100))), expected);

    const cv::Mat grey(40, 40, CV_8UC1, cv::Scalar(77));
    EXPECT_EQ(quiet_palette(grey), (std::vector<Rgb>{{77, 77, 77}}));
}

}  // namespace
