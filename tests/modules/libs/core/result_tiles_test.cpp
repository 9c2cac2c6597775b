/*
 * Checks the square tiles that show search results: scaling into a band, the play mark, the score
 * or file type badge, the status icons and the fallbacks for unreadable input. Most tests save a
 * small picture or video, call resize_image_show_images() with an item dictionary and probe single
 * pixels of the two returned tiles, the plain one first and the one with the badge second. Probe
 * points are chosen so that icon, badge, band and transparent margin can be told apart. Colours
 * that went through scaling or a video codec are compared with a tolerance, while the badge and
 * clear areas are mostly compared exactly.
 */
#include "modules/libs/media/image_read_context.h"
#include "modules/libs/core/libs_resources.h"
#include "modules/libs/core/result_tiles.h"
#include "modules/libs/core/thumbnail_media.h"
#include "temp_workdir.h"
#include "thumbnail_test_util.h"

#include <gtest/gtest.h>

#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>
#include <QFuture>

using thumbtest::near;
using thumbtest::save_picture;
using thumbtest::save_video;
using thumbtest::solid;

namespace {

const QColor kBadge(170, 0, 255, 255);
const QColor kClear(0, 0, 0, 0);

class ResultTiles : public WorkDirTest {
protected:
    // The frame reader is global. A test may install one that refers to its own locals, so it must
    // be gone before the next test.
    void TearDown() override { set_video_frame_reader({}); }
    bool logged(const QString& needle) const
    {
        for (const QString& line : work.log_lines())
            if (line.contains(needle))
                return true;
        return false;
    }
};

// A point on the disc of the status icons (centred 50 x 50 at (75, 75)), off their glyph.
const QPoint kStatusDisc(100, 81);

} // namespace

TEST(InitLibs, KeepsTheReadersBombLimit)
{
    // Setting up the tiles' pictures must not lift the limit that refuses
    // decompression bombs, whichever of the two set-ups runs first.
    init_image_library();
    init_libs();
    EXPECT_EQ(QImageReader::allocationLimit(), kImageAllocationLimitMb);
}

TEST(ResizeImages, GeometryTable)
{
    // The longer side fills the tile and the other is rounded down and centred. 4000x3000 at 200
    // gives 150 rows with (200 - 150) / 2 = 25 above. 30x10 at 170 gives 56 rows with 57 above.
    // 1000x4 gives 0.8, thus 0 rows, and throws.
    struct Row {
        int w, h, size;
        QRect band;  // where the picture lands
    };
    const Row rows[] = {
        {4000, 3000, 200, QRect(0, 25, 200, 150)},
        {3000, 4000, 200, QRect(25, 0, 150, 200)},
        {1000, 10, 200, QRect(0, 99, 200, 2)},
        {50, 50, 200, QRect(0, 0, 200, 200)},
        {30, 10, 170, QRect(0, 57, 170, 56)},
    };
    for (const Row& r : rows) {
        const QImage tile = resize_images(solid(r.w, r.h, Qt::red), r.size);
        ASSERT_EQ(tile.size(), QSize(r.size, r.size));
        EXPECT_EQ(tile.format(), QImage::Format_RGBA8888);
        int top = -1, bottom = -1, left = -1, right = -1;
        // Finds the extent of the opaque pixels. All others must be fully clear, so a blended,
        // half transparent edge fails as well.
        for (int y = 0; y < r.size; ++y)
            for (int x = 0; x < r.size; ++x)
                if (tile.pixelColor(x, y).alpha() == 255) {
                    if (top < 0) top = y;
                    bottom = y;
                    if (left < 0 || x < left) left = x;
                    right = std::max(right, x);
                } else {
                    ASSERT_EQ(tile.pixelColor(x, y), kClear) << x << "," << y;
                }
        // This QRect constructor counts both corners as inside: rows 25 to 174 make a height of
        // 150.
        EXPECT_EQ(QRect(QPoint(left, top), QPoint(right, bottom)), r.band) << r.w << "x" << r.h;
    }
    // A band that would be 0 pixels high cannot be made.
    EXPECT_THROW(resize_images(solid(1000, 4, Qt::red), 200), std::invalid_argument);
}

TEST(ResizeImages, PlayMarkIsCentred)
{
    for (int size : {200, 170}) {
        const QImage tile = resize_images(solid(64, 48, Qt::black), size, true);
        // The mark is 40 pixels wide, so its corner lies half of the remaining space from the
        // tile's edge.
        const int corner = (size - 40) / 2;  // 80 or 65
        EXPECT_TRUE(near(tile.pixelColor(corner + 20, corner + 20), Qt::white, 10)) << size;
        // Still black 2 pixels inside the mark's square, as the mark does not fill it up to the
        // left edge. The next probe lies outside the square.
        EXPECT_TRUE(near(tile.pixelColor(corner + 2, corner + 20), Qt::black, 10)) << size;
        EXPECT_TRUE(near(tile.pixelColor(corner - 3, corner + 20), Qt::black, 10)) << size;
    }
}

TEST(BadgeText, Table)
{
    // The expected scores are the first four characters of the number, less a trailing dot:
    // 123.456 gives "123." and then "123". Without a score the file's suffix is shown in capitals,
    // or nothing if it has none.
    EXPECT_EQ(badge_text(QStringLiteral("/a/b.jpg"), 87.123), QStringLiteral("87.1"));
    EXPECT_EQ(badge_text(QStringLiteral("/a/b.jpg"), 100.0), QStringLiteral("100"));  // a perfect match, not "100."
    EXPECT_EQ(badge_text(QStringLiteral("/a/b.jpg"), 123.456), QStringLiteral("123"));
    EXPECT_EQ(badge_text(QStringLiteral("/a/b.jpg"), 5.0), QStringLiteral("5.0"));
    EXPECT_EQ(badge_text(QStringLiteral("/a/b.jpg"), -2.25), QStringLiteral("-2.2"));
    EXPECT_EQ(badge_text(QStringLiteral("/a/b.jpg"), 100), QStringLiteral("100"));
    EXPECT_EQ(badge_text(QStringLiteral("/a/b.Jpeg"), nullptr), QStringLiteral("JPEG"));
    EXPECT_EQ(badge_text(QStringLiteral("/a/clip.MP4"), nullptr), QStringLiteral("MP4"));
    EXPECT_EQ(badge_text(QStringLiteral("/a/noext"), nullptr), QString());
}

TEST_F(ResultTiles, PictureWithScoreAndStatusIcons)
{
    // 400x300 fills the rows 25 to 174 of the tile, which leaves (5, 5) clear and puts (20, 150)
    // on the picture.
    const QString pic = save_picture(work.file(QStringLiteral("p.png")), solid(400, 300, QColor(0, 128, 0)));
    struct Row {
        int code;
        QColor centre;  // from our drawn status pictures
    };
    // Codes 1 and 9 expect the picture's own green at the probe point, so no coloured disc covers
    // it there.
    const Row rows[] = {{1, QColor(0, 128, 0)}, {2, QColor(220, 53, 69)}, {3, QColor(245, 166, 35)},
                        {4, QColor(0, 120, 212)}, {5, QColor(220, 53, 69)}, {9, QColor(0, 128, 0)}};
    for (const Row& r : rows) {
        const Json item = {{"image_dict", {{"score", 87.123}}}, {"background_color", r.code}};
        const auto tiles = resize_image_show_images(pic, pic, item);
        ASSERT_TRUE(tiles) << r.code;
        const auto& [plain, badge] = *tiles;
        EXPECT_EQ(plain.size(), QSize(200, 200));
        EXPECT_EQ(plain.format(), QImage::Format_RGBA8888);
        // Status icon centred on both; off-centre shows the picture.
        EXPECT_TRUE(near(plain.pixelColor(kStatusDisc), r.centre, 30)) << r.code;
        EXPECT_TRUE(near(plain.pixelColor(20, 150), QColor(0, 128, 0), 10)) << r.code;
        // A missing file says so under its picture, on a dark strip (on both
        // tiles); no other status has a caption.
        for (const QImage* tile : {&plain, &badge}) {
            // The picture has a green value of 128 here, so a value below 60 can only come from
            // the dark strip.
            const QColor below = tile->pixelColor(60, 142);
            if (r.code == 5)
                EXPECT_LT(below.green(), 60) << r.code;
            else
                EXPECT_TRUE(near(below, QColor(0, 128, 0), 10)) << r.code;
        }
        // Badge only on the badge tile, in its corner.
        EXPECT_EQ(badge.pixelColor(5, 5), kBadge) << r.code;
        EXPECT_TRUE(near(plain.pixelColor(5, 5), kClear, 0)) << r.code;  // above the band
        // The badge begins further in than (3, 3), so both tiles must agree at that point.
        EXPECT_EQ(badge.pixelColor(3, 3), plain.pixelColor(3, 3));
    }
}

TEST_F(ResultTiles, MissingShowPathGivesTransparentTileWithBadgeAndIcon)
{
    // Counts frame reads. The first path names a video, but when the picture to show does not
    // exist the video must not be opened either.
    int reads = 0;
    set_video_frame_reader([&reads](const QString&, double) {
        ++reads;
        return QImage();
    });
    const Json item = {{"background_color", 3}};
    const auto tiles = resize_image_show_images(QStringLiteral("/v/clip.MP4"), work.file(QStringLiteral("none.jpg")), item);
    ASSERT_TRUE(tiles);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(tiles->first.pixelColor(20, 150), kClear);
    EXPECT_EQ(tiles->second.pixelColor(5, 5), kBadge);
    EXPECT_TRUE(near(tiles->first.pixelColor(kStatusDisc), QColor(245, 166, 35), 30));
}

TEST_F(ResultTiles, VideoTileShowsTheFrameAtTheHitsSecond)
{
    const QString video = save_video(work.file(QStringLiteral("clip.avi")), 64, 48,
                                     {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255)});
    // Yellow occurs in none of the frames, so a tile made from the thumbnail instead of the video
    // would be noticed.
    const QString thumb = save_picture(work.file(QStringLiteral("thumb.jpg")), solid(10, 10, Qt::yellow), "JPG");
    struct Row {
        Json second;
        int code;
        QColor colour;
    };
    // The colours follow each other by the second: 1 gives the second frame, 2.2 still falls in
    // the third, and null falls back to the first.
    const Row rows[] = {{1, 1, QColor(0, 255, 0)}, {2.2, 1, QColor(0, 0, 255)}, {nullptr, 3, QColor(255, 0, 0)}};
    for (const Row& r : rows) {
        const Json item = {{"image_dict", {{"frame_second", r.second}}}, {"background_color", r.code}};
        const auto tiles = resize_image_show_images(video, thumb, item);
        ASSERT_TRUE(tiles);
        const QImage& plain = tiles->first;
        EXPECT_TRUE(near(plain.pixelColor(20, 100), r.colour)) << r.second.dump();
        EXPECT_EQ(plain.pixelColor(20, 10), kClear);  // the band is 150 high
        if (r.code == 1) {
            // With code 1 the centre shows the white play mark. With code 3 the disc of the wait
            // icon is probed instead.
            EXPECT_TRUE(near(plain.pixelColor(100, 100), Qt::white, 30));  // play mark
        } else {
            EXPECT_TRUE(near(plain.pixelColor(kStatusDisc), QColor(245, 166, 35), 30));  // wait icon over it
        }
        EXPECT_EQ(tiles->second.pixelColor(5, 5), kBadge);
    }
}

TEST_F(ResultTiles, UnreadablePicturesGiveTransparentTilesAndAConsoleLine)
{
    // Both files exist and have a fitting suffix, so the failure comes from decoding and not from
    // an absent path.
    const QString broken = work.write(QStringLiteral("broken.jpg"), "not a picture");
    const QString bad_video = work.write(QStringLiteral("bad.mp4"), "not a video");
    for (const QString& path : {broken, bad_video}) {
        testing::internal::CaptureStdout();
        const auto tiles = resize_image_show_images(path, path, Json::object());
        const std::string out = testing::internal::GetCapturedStdout();
        // Unreadable content still yields a pair of tiles: the picture area stays clear, the badge
        // is drawn and the reason goes to the console.
        ASSERT_TRUE(tiles) << path.toStdString();
        EXPECT_FALSE(out.empty()) << path.toStdString();
        EXPECT_EQ(tiles->first.pixelColor(20, 150), kClear);
        EXPECT_EQ(tiles->second.pixelColor(5, 5), kBadge);
    }
}

TEST_F(ResultTiles, PicturesOnlyTheConverterOpensStillShow)
{
    const QString psd = thumbtest::save_with_converter(work.file(QStringLiteral("layers.psd")), 300, 200, "red", "psd");
    // The helper returns an empty path when it cannot make the file, and without the converter
    // there is nothing to test.
    if (psd.isEmpty())
        GTEST_SKIP() << "ImageMagick is missing";
    // Guards the premise. If Qt could read the file by itself, a red tile would say nothing about
    // the converter.
    ASSERT_TRUE(QImageReader(psd).read().isNull());  // Qt alone cannot read it
    const auto tiles = resize_image_show_images(psd, psd, Json::object());
    ASSERT_TRUE(tiles);
    EXPECT_TRUE(near(tiles->first.pixelColor(20, 100), Qt::red, 20)) << "blank tile";
    EXPECT_EQ(tiles->second.pixelColor(5, 5), kBadge);
}

TEST_F(ResultTiles, ItemDictOfAnotherShapeFallsBackToDefaults)
{
    const QString pic = save_picture(work.file(QStringLiteral("p.png")), solid(40, 30, Qt::red));
    // Codes outside 1 to 4 (huge, fractional, negative) carry no status icon.
    for (const Json& item : {Json::array(), Json({{"image_dict", nullptr}}), Json({{"background_color", nullptr}}),
                             Json({{"background_color", 1e300}}), Json({{"background_color", 2.5}}),
                             Json({{"background_color", -3}})}) {
        // No item here may throw or yield an empty result. The probe at (100, 100) is the tile's
        // centre, where an icon or play mark would hide the red.
        const auto tiles = resize_image_show_images(pic, pic, item);
        ASSERT_TRUE(tiles) << item.dump();
        EXPECT_TRUE(near(tiles->first.pixelColor(100, 100), Qt::red, 10)) << item.dump();  // no status icon
    }
}

TEST_F(ResultTiles, WorksOnPoolThreadsAndGivesPixmapsOnTheMainThread)
{
    const QString pic = save_picture(work.file(QStringLiteral("p.png")), solid(300, 200, Qt::blue));
    QList<QFuture<bool>> jobs;
    // Eight jobs share one file and may run at the same time. Each captures the path by value, so
    // it does not depend on this scope.
    for (int i = 0; i < 8; ++i)
        jobs.append(QtConcurrent::run([pic] {
            const auto t = resize_image_show_images(pic, pic, {{"background_color", 2}});
            // (20, 100) lies on the picture but left of the icon, which spans columns 75 to 124.
            return t && near(t->first.pixelColor(20, 100), Qt::blue, 10);
        }));
    for (auto& job : jobs)
        EXPECT_TRUE(job.result());
    // Called here and not in the jobs, because QPixmap belongs on the GUI thread while QImage may
    // be used on any.
    const auto pixmaps = resize_image_show(pic, pic, Json::object());
    ASSERT_TRUE(pixmaps);
    EXPECT_EQ(pixmaps->first.size(), QSize(200, 200));
    EXPECT_EQ(pixmaps->second.size(), QSize(200, 200));
}
