// Grid items: status, details text, tiles and click record of each hit.

#include "grid_fixture.h"

#include "modules/libs/core/item_status.h"
#include "modules/ui_manager/image_widgets/grid_records.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"

#include <QTextDocument>

using namespace gridtest;

namespace {

// Runs hits through make_item_dict() and a real ImageListWidget, then checks what the user would
// see. Sources are given distinct flat colours, so single pixels of the finished tile show which
// picture was drawn and whether a status picture or badge lies over it.
class GridItems : public GridTest {
protected:
    // The item the grid makes of `item`: its icon's two tiles, text, tooltip
    // and record.
    struct Made {
        QImage normal;
        QImage selected;
        QString text;
        QString tooltip;
        QVariantMap record;
    };
    Made make(const ItemDict& item)
    {
        ImageListWidget grid(170, true);
        grid.addImageItem(item);
        EXPECT_EQ(grid.count(), 1);
        // EXPECT_EQ does not stop the function, so this return keeps item(0) from being used when
        // the grid took nothing; the caller then compares against empty values.
        if (grid.count() != 1)
            return {};
        QListWidgetItem* it = grid.item(0);
        // The values are copied out here because the grid owns the item and both are gone when
        // make() returns. Their order must match the fields of Made.
        return {it->icon().pixmap(200, 200, QIcon::Normal).toImage(),
                it->icon().pixmap(200, 200, QIcon::Selected).toImage(), it->text(), it->toolTip(),
                ImageListWidget::record_of(it)};
    }
};

const QColor kBadge(170, 0, 255);

// Whether the tile carries the violet badge in its top-left corner.
bool has_badge(const QImage& tile)
{
    // Searches the 40x30 corner for a single matching pixel, so the test does not depend on the
    // badge's exact shape. With a tolerance of 10, red must lie in 160 to 180, green be at most 10
    // and blue at least 245.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            if (near(tile.pixelColor(x, y), kBadge, 10))
                return true;
    return false;
}
// A point on the disc of the status pictures, off their glyph.
const QPoint kStatusDisc(100, 81);

}  // namespace

TEST_F(GridItems, IndexedHitWithScoreAndWithout)
{
    const QString file = save_picture(folder + QStringLiteral("/IMG_0001.jpg"), solid(400, 300, Qt::red), "JPG");
    // The time is set before index(), so the stored record and the file agree and the hit counts
    // as indexed, not changed.
    set_mtime(file, QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30)));
    index(file);

    const ItemDict scored = make_item_dict(hit(file, 87.123), 0);
    EXPECT_EQ(scored.background_color, kItemIndexed);
    // All details after the first line are the same for both kinds of hit; only the first line
    // differs, giving the score when there is one and the type otherwise.
    const QString tail = QStringLiteral(" \n文件名：IMG_0001.jpg \n大小：%1 \n分辨率：400x300 \n更新时间：2024-05-01 10:20:30 \n路径：")
                             .arg(get_file_size(file))
                         + file;
    EXPECT_EQ(scored.tooltip, QStringLiteral("相似度评分: 87.123") + tail);
    Made made = make(scored);
    EXPECT_EQ(made.text, QStringLiteral("IMG_0001"));
    EXPECT_TRUE(has_badge(made.normal)) << "badge on the normal tile";
    EXPECT_FALSE(has_badge(made.selected)) << "plain tile when selected";
    // The disc point shows the thumbnail's own colour, so nothing was drawn over an indexed
    // picture.
    EXPECT_TRUE(near(made.normal.pixelColor(kStatusDisc), QColor(Qt::darkCyan), 25)) << "no status picture";
    EXPECT_EQ(made.record.value(QStringLiteral("imagePath")).toString(), file);
    EXPECT_EQ(made.record.value(QStringLiteral("folder_id")).toLongLong(), kFolderId);
    EXPECT_TRUE(made.record.value(QStringLiteral("frame_second")).isNull());

    const ItemDict by_name = make_item_dict(hit(file), 0);
    EXPECT_EQ(by_name.tooltip, QStringLiteral("类型:已入库") + tail);
    // A whole score keeps one decimal, while 87.123 above is shown with all of its decimals.
    EXPECT_EQ(score_text(90), QStringLiteral("90.0"));
}

// Prepares one file for each status other than indexed, then checks code, first tooltip line, name
// and colours for each.
TEST_F(GridItems, StatusTable)
{
    const QDateTime stored(QDate(2022, 1, 2), QTime(3, 4, 5));
    const QString changed = save_picture(folder + QStringLiteral("/changed.png"), solid(64, 48, Qt::green));
    set_mtime(changed, stored);
    index(changed);
    // index() ran while the file still had its old time. Moving the time three days on afterwards
    // makes record and file disagree, which gives the changed status; doing this before index()
    // would not.
    set_mtime(changed, stored.addDays(3));

    const QString failed = save_picture(folder + QStringLiteral("/failed.png"), solid(64, 48, Qt::green));
    // The error text stored in file_info reappears in the tooltip after the failure label.
    index(failed, {{"file_info", "无法读取文件"}, {"coord", nullptr}});

    const QString no_record = save_picture(folder + QStringLiteral("/a very long picture name.png"), solid(8, 8, Qt::blue));
    // A thumbnail exists here but its EXIF block holds no record, which counts as failed, not as
    // waiting for the scan. The white fill tells this thumbnail from the blue picture.
    ASSERT_TRUE(save_jpeg_with_exif(solid(200, 200, Qt::white), get_thumbnail_path(kFolderId, folder, no_record),
                                    empty_exif_block()));

    // No index() call, so there is no thumbnail and the tile has to come from the yellow picture
    // itself.
    const QString pending = save_picture(folder + QStringLiteral("/pending.png"), solid(64, 48, Qt::yellow));

    const QString gone = save_picture(folder + QStringLiteral("/gone.png"), solid(64, 48, Qt::green));
    index(gone);
    // Removed only after index(), which reads the picture. The thumbnail stays behind, so the tile
    // is still dark cyan although the file is missing.
    QFile::remove(gone);

    struct Row {
        QString file;
        int code;
        QString first_line;
        QString name;          // item text (none while the file waits for the scan)
        QColor tile;           // off the status picture
        QColor status;         // on its disc
    };
    const Row rows[] = {
        {changed, kItemChanged, QStringLiteral("类型:已更改"), QStringLiteral("changed"), Qt::darkCyan, QColor(0, 120, 212)},
        {failed, kItemFailed, QStringLiteral("类型:异常: 无法读取文件"), QStringLiteral("failed"), Qt::darkCyan,
         QColor(220, 53, 69)},
        {no_record, kItemFailed, QStringLiteral("类型:异常: 无法获取图片元数据"), QStringLiteral("a very long.."),
         Qt::white, QColor(220, 53, 69)},
        {pending, kItemPending, QStringLiteral("类型:待入库"), QString(), Qt::yellow, QColor(245, 166, 35)},
        {gone, kItemMissing, QStringLiteral("类型:文件不存在"), QStringLiteral("gone"), Qt::darkCyan, QColor(220, 53, 69)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file.toStdString());
        // The second argument is the item's position, and 3 must come back unchanged in
        // item.index.
        const ItemDict item = make_item_dict(hit(r.file), 3);
        EXPECT_EQ(item.index, 3);
        EXPECT_EQ(item.background_color, r.code);
        // Takes the text up to the first line break. Each label line ends in a space before its
        // break, hence the space added to the expected text.
        EXPECT_EQ(item.tooltip.section(QLatin1Char('\n'), 0, 0), r.first_line + QLatin1Char(' '));
        const Made made = make(item);
        EXPECT_EQ(made.text, r.name);
        // The selected tile is sampled because it has no badge. This point lies above the status
        // picture and shows the source image; the next one lies on the disc and shows the status
        // colour.
        EXPECT_TRUE(near(made.selected.pixelColor(100, 40), r.tile, 30));
        EXPECT_TRUE(near(made.selected.pixelColor(kStatusDisc), r.status, 30));
    }
    // A changed file shows its current time; a pending one only labels.
    EXPECT_TRUE(make_item_dict(hit(changed), 0).tooltip.contains(QStringLiteral("更新时间：2022-01-05 03:04:05 ")));
    // With no stored record the labels stay empty, even though the file exists and could be
    // measured; only the path is filled in.
    EXPECT_EQ(make_item_dict(hit(pending), 0).tooltip,
              QStringLiteral("类型:待入库 \n文件名： \n大小： \n分辨率： \n更新时间： \n路径：") + pending);
}

TEST_F(GridItems, ThumbnailsOffDrawFromTheFile)
{
    const QString file = save_picture(folder + QStringLiteral("/red.png"), solid(64, 48, Qt::red));
    index(file);  // dark cyan thumbnail
    // Turning thumbnails off changes the source of the drawing but not the status: the item still
    // counts as indexed.
    SettingChangeValueFactory::create_setting_change_value().set_value("thumbnail_Switch", 0);
    const ItemDict item = make_item_dict(hit(file), 0);
    EXPECT_EQ(item.background_color, kItemIndexed);
    EXPECT_TRUE(near(make(item).selected.pixelColor(100, 100), Qt::red, 20));
    SettingChangeValueFactory::create_setting_change_value().set_value("thumbnail_Switch", 1);
    // The same ItemDict now draws the thumbnail, so the switch is read when the tile is drawn, not
    // when the item is made. Setting it back to 1 also leaves thumbnails on at the end of the
    // test.
    EXPECT_TRUE(near(make(item).selected.pixelColor(100, 100), QColor(Qt::darkCyan), 25));
}

TEST_F(GridItems, VideoFrameAndClickRecord)
{
    // Seconds 0 and 1 are red and only second 2 is blue, so a frame taken one second early shows
    // up as the wrong colour. The upper-case suffix must still count as a video.
    const QString video = save_video(folder + QStringLiteral("/clip.MP4"), 64, 48,
                                     {Qt::red, Qt::red, Qt::blue});
    // The thumbnail is dark cyan, so blue in the tile below can only have come from the video.
    index(video);
    const Made made = make(make_item_dict(hit(video, {}, 2), 0));
    EXPECT_EQ(made.record.value(QStringLiteral("frame_second")).toInt(), 2);
    // The frame at second 2 of the video itself, with the play mark.
    EXPECT_TRUE(near(made.selected.pixelColor(30, 100), Qt::blue, 50));
    EXPECT_TRUE(has_badge(made.normal));
}

TEST_F(GridItems, NamesAndTooltipsAreShownAsText)
{
    const QString long_name = save_picture(folder + QStringLiteral("/旅行照片2023年夏天海边日落.jpg"), solid(8, 8, Qt::red));
    index(long_name);
    // The base name has 15 characters, of which 14 remain before the two dots.
    EXPECT_EQ(make(make_item_dict(hit(long_name), 0)).text, QStringLiteral("旅行照片2023年夏天海边日.."));

    // The name holds characters that mean something in HTML. The item text must show them as they
    // are, while the tooltip is read as rich text.
    const QString tagged = save_picture(folder + QStringLiteral("/<i>&.png"), solid(8, 8, Qt::red));
    index(tagged);
    const Made made = make(make_item_dict(hit(tagged), 0));
    EXPECT_EQ(made.text, QStringLiteral("<i>&"));
    // Rendered, the tooltip reads as the plain details text.
    QTextDocument doc;
    // If the tooltip were not escaped, the tag would be taken as markup and vanish from the plain
    // text, and the check below would fail.
    doc.setHtml(made.tooltip);
    EXPECT_TRUE(doc.toPlainText().contains(QStringLiteral("文件名：<i>&.png"))) << doc.toPlainText().toStdString();
}

TEST_F(GridItems, QueryListRecordIsIconOnly)
{
    const QString query = save_picture(work.file(QStringLiteral("query.png")), solid(80, 80, Qt::magenta));
    // Filled in by hand instead of through make_item_dict(), since a query picture belongs to no
    // library folder. With is_left set, the item gets no text, tooltip or badge.
    ItemDict item;
    item.file_name = QStringLiteral("query");
    item.imagePath = query;
    item.show_image_path = query;
    item.image_dict = {{QStringLiteral("path"), query}};
    item.is_left = true;
    const Made made = make(item);
    EXPECT_TRUE(made.text.isEmpty());
    EXPECT_TRUE(made.tooltip.isEmpty());
    EXPECT_TRUE(near(made.normal.pixelColor(100, 100), Qt::magenta, 10));
    EXPECT_FALSE(has_badge(made.normal));
    // image_dict holds only the path, so the folder fields of the record read as null.
    EXPECT_TRUE(made.record.value(QStringLiteral("folder_path")).isNull());
    EXPECT_TRUE(made.record.value(QStringLiteral("folder_id")).isNull());
    EXPECT_EQ(made.record.value(QStringLiteral("imagePath")).toString(), query);
}

TEST_F(GridItems, ExtensionsAndHitRecords)
{
    // The extension is what follows the last dot of the file name, in lower case: "x.tar.gz" gives
    // "gz". It is empty when there is no dot, when the name ends in one, or when the only dot
    // comes first, as in ".jpg".
    struct Row {
        const char* name;
        const char* ext;
        bool picture;
        bool video;
    } rows[] = {{"/a/b.JPG", "jpg", true, false}, {"/a/clip.Mp4", "mp4", false, true}, {"/a/noext", "", false, false},
                {"/a/.jpg", "", false, false},    {"/a/x.", "", false, false},          {"/a/scan_png", "", false, false},
                {"/a.d/x.tar.gz", "gz", false, false}};
    for (const Row& r : rows) {
        EXPECT_EQ(file_extension(QString::fromUtf8(r.name)), QString::fromUtf8(r.ext)) << r.name;
        EXPECT_EQ(is_picture_file(QString::fromUtf8(r.name)), r.picture) << r.name;
        EXPECT_EQ(is_video_file(QString::fromUtf8(r.name)), r.video) << r.name;
    }
    SearchHit h{QStringLiteral("/x/a.jpg"), 0.5, 7, QStringLiteral("/x"), std::nullopt};
    const QVariantMap record = hit_record(h);
    EXPECT_EQ(record.value(QStringLiteral("score")).toDouble(), 0.5);
    EXPECT_TRUE(record.value(QStringLiteral("frame_second")).isNull());
    // The same hit is changed into the opposite case, no score but a second. A missing score must
    // leave the key out, not store a null, because the key's presence decides the first tooltip
    // line.
    h.score.reset();
    h.frame_second = 12;
    EXPECT_FALSE(hit_record(h).contains(QStringLiteral("score")));
    EXPECT_EQ(hit_record(h).value(QStringLiteral("frame_second")).toLongLong(), 12);
    // A record with only a path, without the folder fields that hit() supplies, is refused with an
    // exception instead of giving a half-filled item.
    EXPECT_THROW(make_item_dict({{QStringLiteral("path"), QStringLiteral("/x")}}, 0), std::invalid_argument);
}
