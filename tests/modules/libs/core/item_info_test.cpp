/*
 * Follows a file through the states its item information can report: pending, indexed, changed,
 * missing, failed and without a readable record. The state comes from comparing the file on disk
 * with the record carried in its thumbnail's EXIF block, so the tests create a file, set its time,
 * write the thumbnail through index() and then ask with the arguments of click(). Both helpers use
 * folder id 4 and the same folder, and must agree for the thumbnail to be found. Colours tell
 * where a preview came from, since thumbnails are dark cyan or white and the files are not.
 */
#include "modules/libs/core/item_info.h"
#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/settings/setting_change_value.h"
#include "temp_workdir.h"
#include "thumbnail_test_util.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>

using thumbtest::near;
using thumbtest::save_picture;
using thumbtest::save_video;
using thumbtest::solid;

namespace {

class ItemInfo : public WorkDirTest {
protected:
    void SetUp() override
    {
        // The thumbnail folder is set before a path is asked for, so thumbnails land in the test's
        // own directory. The non-ASCII folder name below takes the paths through UTF-8 conversion.
        SettingChangeValueFactory::create_setting_change_value().set_value(
            "thumbnail_folder", work.file(QStringLiteral("thumbs")).toStdString());
        folder = work.file(QStringLiteral("图库"));
    }

    Json click(const QString& file) const
    {
        return {{"folder_path", folder.toStdString()}, {"imagePath", file.toStdString()}, {"folder_id", 4},
                {"frame_second", nullptr}};
    }

    // What the save process does: the record, then a 200-wide thumbnail carrying it.
    QString index(const QString& file, const Json& extra = Json::object())
    {
        // Each recognised text is a box, the string and a score, which is why the tests read the
        // string at [0][1]. Members of extra replace these defaults at the top level.
        Json data = {{"file_info", nullptr}, {"coord", "[]"}, {"file_path", file.toStdString()},
                     {"ocr_results", Json::array({Json::array({Json::array({Json::array({1, 2})}), "文字", 0.9})})}};
        data.update(extra);
        // The picture is read and its time recorded here, so the file must exist and any touch()
        // must come before this call.
        const QByteArray block = make_exif_dict(QImage(file), data);
        const QString thumb = get_thumbnail_path(4, folder, file);
        // Not ASSERT_TRUE, which needs a function returning void.
        EXPECT_TRUE(save_jpeg_with_exif(solid(200, 150, Qt::darkCyan), thumb, block));
        return thumb;
    }

    static void touch(const QString& file, const QDateTime& when)
    {
        // Setting the time needs an open file, and ReadWrite opens it without truncating the
        // picture.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    }

    // Gives the names in the order the object yields them, so comparisons check order as well as
    // presence.
    static std::vector<std::string> keys(const Json& j)
    {
        std::vector<std::string> out;
        for (const auto& [k, v] : j.items())
            out.push_back(k);
        return out;
    }

    QString folder;
};

const std::vector<std::string> kRecordThenType = {"update_time", "file_info", "file_size", "resolution", "file_name",
                                                  "coord", "ocr_results", "ocr_error_messages", "palette", "type"};

} // namespace

TEST_F(ItemInfo, PreviewOfAPictureOnlyTheConverterOpens)
{
    const QString psd = thumbtest::save_with_converter(folder + QStringLiteral("/layers.psd"), 300, 200, "red", "psd");
    if (psd.isEmpty())
        GTEST_SKIP() << "ImageMagick is missing";
    const auto [preview, info] = image_show_info_image(click(psd));
    EXPECT_EQ(preview.size(), QSize(170, 170));
    // A transparent preview would also be 170 square, so the centre colour is what proves that the
    // picture was decoded.
    EXPECT_TRUE(near(preview.pixelColor(85, 85), Qt::red, 20)) << "blank preview";
}

TEST_F(ItemInfo, StatusFollowsTheFileAndItsThumbnail)
{
    const QString file = save_picture(folder + QStringLiteral("/夏天/海边.png"), solid(640, 480, Qt::red));
    // Set before indexing, because this time becomes the record's update_time and is what later
    // calls compare against.
    touch(file, QDateTime(QDate(2022, 1, 2), QTime(3, 4, 5)));

    // Pending: no thumbnail yet; the preview is the file itself.
    auto [preview, info] = image_show_info_image(click(file));
    EXPECT_EQ(keys(info), (std::vector<std::string>{"type", "show_image_path", "update_time"}));
    EXPECT_EQ(info["type"], kStatusPending);
    EXPECT_EQ(info["show_image_path"], file.toStdString());
    EXPECT_EQ(info["update_time"], "2022-01-02 03:04:05");
    EXPECT_EQ(preview.size(), QSize(170, 170));
    EXPECT_TRUE(near(preview.pixelColor(85, 85), Qt::red, 10));

    // Indexed and untouched.
    index(file);
    std::tie(preview, info) = image_show_info_image(click(file));
    EXPECT_EQ(keys(info), kRecordThenType);
    EXPECT_EQ(info["type"], kStatusIndexed);
    EXPECT_EQ(info["update_time"], "2022-01-02 03:04:05");
    EXPECT_EQ(info["file_name"], "海边.png");
    EXPECT_EQ(info["resolution"], "640x480");
    EXPECT_EQ(info["ocr_results"][0][1], "文字");
    EXPECT_TRUE(near(preview.pixelColor(85, 85), QColor(Qt::darkCyan), 20));  // from the thumbnail
    // The 200x150 thumbnail fits the 170 square as about 170x127, which leaves some 21 transparent
    // rows at the top; row 5 is among them.
    EXPECT_EQ(preview.pixelColor(85, 5), QColor(0, 0, 0, 0));

    // Modified within the same second: not noticed.
    touch(file, QDateTime(QDate(2022, 1, 2), QTime(3, 4, 5, 900)));
    // Times are compared in whole seconds: 03:04:05.900 still counts as 03:04:05.
    EXPECT_EQ(image_show_info_image(click(file)).second["type"], kStatusIndexed);

    // Modified later: changed, with the current time in place.
    touch(file, QDateTime(QDate(2023, 6, 7), QTime(8, 9, 10)));
    info = image_show_info_image(click(file)).second;
    EXPECT_EQ(keys(info), kRecordThenType);
    EXPECT_EQ(info["type"], kStatusChanged);
    EXPECT_EQ(info["update_time"], "2023-06-07 08:09:10");

    // Deleted: missing, not changed; the stored facts and time stay, the
    // preview is the thumbnail.
    QFile::remove(file);
    std::tie(preview, info) = image_show_info_image(click(file));
    EXPECT_EQ(keys(info), kRecordThenType);
    EXPECT_EQ(info["type"], kStatusMissing);
    // 2022 again, although the previous call reported 2023: that time went into the returned
    // object and not into the stored record.
    EXPECT_EQ(info["update_time"], "2022-01-02 03:04:05");
    EXPECT_EQ(info["file_name"], "海边.png");
    EXPECT_TRUE(near(preview.pixelColor(85, 85), QColor(Qt::darkCyan), 20));
}

// A file gone from the disk is missing whatever its record says, and also
// when it has no thumbnail; a link to a gone file is missing too.
TEST_F(ItemInfo, GoneFilesAreMissing)
{
    const QString failed = save_picture(folder + QStringLiteral("/bad.png"), solid(30, 30, Qt::blue));
    index(failed, {{"file_info", "无法解码"}, {"coord", nullptr}});
    const QString never_indexed = save_picture(folder + QStringLiteral("/new.png"), solid(30, 30, Qt::blue));
    const QString link = folder + QStringLiteral("/link.png");
    // Linked while the target exists; removing the target below leaves the link in place but
    // pointing nowhere.
    ASSERT_TRUE(QFile::link(never_indexed, link));
    QFile::remove(failed);
    QFile::remove(never_indexed);

    ItemState state = item_state(4, folder, failed);
    EXPECT_EQ(state.code, kItemMissing);
    EXPECT_TRUE(state.has_thumbnail);
    EXPECT_EQ(state.info_dict["type"], kStatusMissing);
    EXPECT_EQ(state.info_dict["file_info"], "无法解码");

    // Neither path has a thumbnail, so there is no record to take facts or a time from:
    // update_time is empty and the preview transparent.
    for (const QString& gone : {never_indexed, link}) {
        state = item_state(4, folder, gone);
        EXPECT_EQ(state.code, kItemMissing) << gone.toStdString();
        EXPECT_FALSE(state.has_thumbnail);
        const auto [preview, info] = image_show_info_image(click(gone));
        EXPECT_EQ(keys(info), (std::vector<std::string>{"type", "show_image_path", "update_time"}));
        EXPECT_EQ(info["type"], kStatusMissing);
        EXPECT_EQ(info["update_time"], "");
        EXPECT_EQ(preview.size(), QSize(170, 170));
        EXPECT_EQ(preview.pixelColor(85, 85).alpha(), 0);
    }
    EXPECT_EQ(status_picture_path(kItemMissing), status_picture_path(kItemFailed));
}

// The database stores a picture whose text recognition failed as indexed
// (file_info null, status 0, no recognised text); its item information says
// the same and keeps its resolution and palette.
TEST_F(ItemInfo, FailedTextRecognitionStillGivesTheIndexedRecord)
{
    const QString file = save_picture(folder + QStringLiteral("/scan.png"), solid(64, 48, Qt::green));
    const Json palette = Json::array({Json::array({0, 255, 0})});
    // A string in place of the array marks failed recognition. It comes back as ocr_error_messages
    // with ocr_results null, while file_info stays null and so the type stays indexed.
    index(file, {{"ocr_results", "OCR failed: the recogniser ran out of memory"}, {"palette", palette}});
    const Json info = image_show_info_image(click(file)).second;
    EXPECT_EQ(keys(info), kRecordThenType);
    EXPECT_EQ(info["type"], kStatusIndexed);
    EXPECT_TRUE(info["file_info"].is_null());
    EXPECT_EQ(info["resolution"], "64x48");
    EXPECT_EQ(info["palette"], palette);
    EXPECT_TRUE(info["ocr_results"].is_null());
    EXPECT_EQ(info["ocr_error_messages"], "OCR failed: the recogniser ran out of memory");
}

TEST_F(ItemInfo, FailedAnalysisAndUnreadableRecords)
{
    const QString failed = save_picture(folder + QStringLiteral("/bad.jpg"), solid(30, 30, Qt::blue), "JPG");
    // A non-null file_info marks a failed analysis, and its text is appended to the prefix to form
    // the type.
    index(failed, {{"file_info", "无法解码"}, {"coord", nullptr}});
    const Json info = image_show_info_image(click(failed)).second;
    EXPECT_EQ(keys(info), kRecordThenType);
    EXPECT_EQ(info["type"], std::string(kStatusFailedPrefix) + "无法解码");

    // A thumbnail written with the empty block.
    const QString no_record = save_picture(folder + QStringLiteral("/a very long picture name.png"), solid(8, 8, Qt::red));
    ASSERT_TRUE(save_jpeg_with_exif(solid(200, 200, Qt::white), get_thumbnail_path(4, folder, no_record),
                                    empty_exif_block()));
    auto [preview, info2] = image_show_info_image(click(no_record));
    EXPECT_EQ(keys(info2), (std::vector<std::string>{"type", "file_name"}));
    EXPECT_EQ(info2["type"], kStatusNoRecord);
    // The name is cut to its first 11 characters plus two dots.
    EXPECT_EQ(info2["file_name"], "a very long..");
    EXPECT_TRUE(near(preview.pixelColor(85, 85), Qt::white, 5));

    // A thumbnail that is no JPEG at all: same status, transparent preview.
    const QString junk = save_picture(folder + QStringLiteral("/junk.png"), solid(8, 8, Qt::red));
    QFile t(get_thumbnail_path(4, folder, junk));
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.write("garbage");
    // Closed so that the bytes reach the disk before the thumbnail is read.
    t.close();
    testing::internal::CaptureStdout();
    std::tie(preview, info2) = image_show_info_image(click(junk));
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
    EXPECT_EQ(info2["type"], kStatusNoRecord);
    EXPECT_EQ(preview.pixelColor(85, 85), QColor(0, 0, 0, 0));
}

TEST_F(ItemInfo, PendingVideoHasTransparentPreviewAndPixmapVariant)
{
    const QString video = save_video(folder + QStringLiteral("/clip.avi"), 32, 24, {QColor(Qt::red)});
    testing::internal::CaptureStdout();
    const auto [pixmap, info] = image_show_info(click(video));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(info["type"], kStatusPending);
    EXPECT_EQ(pixmap.size(), QSize(170, 170));
    // Pixels cannot be read from a pixmap directly, so it is converted to an image first.
    EXPECT_EQ(pixmap.toImage().pixelColor(85, 85).alpha(), 0);
}

TEST_F(ItemInfo, MissingMembersReachTheCaller)
{
    EXPECT_THROW(image_show_info_image(Json::object()), std::invalid_argument);
    // Both paths are given here, but folder_id and frame_second are absent.
    EXPECT_THROW(image_show_info_image({{"imagePath", "/x.jpg"}, {"folder_path", "/"}}), std::invalid_argument);
}
