/*
 * Pins down when a picture is resized and to what size, first through the size calculation alone
 * and then on real images. The limit is an area, 5120 * 5120 = 26214400 pixels, not a side length.
 * Direct calls to the Lanczos resampler cover empty sizes and palette images.
 */
#include "modules/libs/core/format_judge.h"
#include "modules/libs/media/image_resample.h"

#include <gtest/gtest.h>

TEST(FormatJudge, SizeTable)
{
    struct Row {
        int w, h, ew, eh;
    };
    // 8000x6000 is over the area limit, so its long side becomes 5120 and the other 6000 * 5120 /
    // 8000 = 3840. For 200000x3000 that would leave 76, so the short side is held at 100 and the
    // long one is 200000 * 100 / 3000, cut to 6666.
    const Row rows[] = {
        {5120, 5120, 5120, 5120},     {5121, 5120, 5120, 5119},     {5120, 5121, 5119, 5120},
        {8000, 6000, 5120, 3840},     {6000, 8000, 3840, 5120},     {6000, 6000, 5120, 5120},
        {10000, 2700, 5120, 1382},    {200000, 3000, 6666, 100},    {3000, 200000, 100, 6666},
        {300000, 90, 333333, 100},    {262145, 100, 262145, 100},   {262144, 100, 262144, 100},
        {100, 262145, 100, 262145},   {1, 1, 1, 1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(format_judge_size(QSize(r.w, r.h)), QSize(r.ew, r.eh)) << r.w << "x" << r.h;
}

TEST(FormatJudge, SmallPictureIsTheSameObjectLargeOneANewCopy)
{
    QImage small(262144, 100, QImage::Format_Grayscale8);
    small.fill(7);
    const QImage same = format_judge(small);
    EXPECT_EQ(same.cacheKey(), small.cacheKey());

    // One column more than the limit allows. The resized copy has the same size as its source, so
    // the cache key is what tells the two apart.
    QImage just_over(262145, 100, QImage::Format_Grayscale8);
    just_over.fill(200);
    const QImage copy = format_judge(just_over);
    EXPECT_NE(copy.cacheKey(), just_over.cacheKey());
    EXPECT_EQ(copy.size(), QSize(262145, 100));
    EXPECT_EQ(copy.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(qGray(copy.pixel(1000, 50)), 200);
}

TEST(FormatJudge, ShrinksAndKeepsThePixelMode)
{
    QImage big(8000, 6000, QImage::Format_ARGB32);
    big.fill(QColor(10, 200, 30, 128));
    const QImage out = format_judge(big);
    EXPECT_EQ(out.size(), QSize(5120, 3840));
    EXPECT_EQ(out.format(), QImage::Format_ARGB32);
    const QColor c = out.pixelColor(2000, 2000);
    EXPECT_NEAR(c.alpha(), 128, 1);
    EXPECT_NEAR(c.green(), 200, 2);
}

TEST(LanczosResize, RejectsEmptySizes)
{
    QImage img(10, 10, QImage::Format_RGB888);
    img.fill(Qt::red);
    EXPECT_THROW(lanczos_resize(img, QSize(10, 0)), std::invalid_argument);
    EXPECT_THROW(lanczos_resize(QImage(), QSize(10, 10)), std::invalid_argument);
    QImage indexed = img.convertToFormat(QImage::Format_Indexed8);
    EXPECT_EQ(lanczos_resize(indexed, QSize(5, 5)).format(), QImage::Format_Indexed8);
}
