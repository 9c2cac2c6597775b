/*
 * Checks the helpers that name, create and delete thumbnail files and that report a picture's
 * size, time, display name and MD5 digest. Tests built on the ThumbnailPaths fixture keep their
 * files in a work directory, and the folder they expect thumbnails in comes from the setting
 * "thumbnail_folder", which is written before each test and looked up again by get_thumbnail_path
 * when it is called. The text helpers byte2k and get_file_name need neither, so their tables run
 * without the fixture.
 */
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/settings/setting_change_value.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

#include <climits>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {

class ThumbnailPaths : public WorkDirTest {
protected:
    void SetUp() override
    {
        thumbs = work.file(QStringLiteral("thumbs"));
        // The setting outlives the object that writes it, so it is written again for every test.
        // Otherwise SettingIsReadAtEveryCall, which moves the folder, could change what a later
        // test sees.
        SettingChangeValueFactory::create_setting_change_value().set_value("thumbnail_folder", thumbs.toStdString());
    }
    QString thumbs;
};

} // namespace

// The rule counts path components and does not compare them: as many leading components as the
// folder has are dropped from the image path, and ".jpg" is added to the rest. "/lib/pics" has
// two, so "/other/dir/c.jpg" loses "other" and "dir" and becomes "7/c.jpg.jpg".
TEST_F(ThumbnailPaths, PathRuleTable)
{
    struct Row {
        const char* name;
        const char* folder;
        const char* image;
        const char* expected;  // relative to the thumbnail folder
    };
    const Row rows[] = {
        {"directly inside", "/lib/pics", "/lib/pics/a.png", "7/a.png.jpg"},
        {"sub-folder kept", "/lib/pics", "/lib/pics/2020/trip/b.jpg", "7/2020/trip/b.jpg.jpg"},
        {"only the count of components matters", "/lib/pics", "/other/dir/c.jpg", "7/c.jpg.jpg"},
        {"no more components than the folder", "/lib/pics", "/lib/pics", "7/.jpg"},
        {"chinese names", "/图库", "/图库/猫/小猫.jpeg", "7/猫/小猫.jpeg.jpg"},
        // Regression: a folder with a trailing separator must not drop the
        // file name, or every picture in it shares one thumbnail.
        {"trailing separator", "/lib/pics/", "/lib/pics/a.png", "7/a.png.jpg"},
        {"root folder", "/", "/a.png", "7/a.png.jpg"},
        {"root folder, second picture", "/", "/b.png", "7/b.png.jpg"},
    };
    for (const Row& row : rows) {
        // The 7 is the folder id and becomes the first directory of the result. The last argument
        // is false because only the text of the path matters here.
        const QString got = get_thumbnail_path(7, QString::fromUtf8(row.folder), QString::fromUtf8(row.image), false);
        EXPECT_EQ(got, thumbs + QLatin1Char('/') + QString::fromUtf8(row.expected)) << row.name;
    }
}

TEST_F(ThumbnailPaths, NamesTooLongForTheFileSystemAreShortenedTheSameWayEveryTime)
{
    // 240 ASCII characters, 100 Chinese characters (300 bytes), and two long
    // names that differ only at their end.
    const QString ascii = QString(240, QLatin1Char('a')) + QStringLiteral(".jpg");
    // Length has to be judged in encoded bytes: these 104 characters look short, but each Chinese
    // one takes three bytes in UTF-8.
    const QString chinese = QString(100, QChar(0x732B)) + QStringLiteral(".png");
    const QString other = QString(240, QLatin1Char('a')) + QStringLiteral("b.jpg");
    QStringList names;
    for (const QString& name : {ascii, chinese, other}) {
        SCOPED_TRACE(name.toStdString());
        const QString got = get_thumbnail_path(7, QStringLiteral("/lib"), QStringLiteral("/lib/d/") + name, false);
        // A second call must give the same name, or a thumbnail written earlier could not be found
        // again.
        EXPECT_EQ(got, get_thumbnail_path(7, QStringLiteral("/lib"), QStringLiteral("/lib/d/") + name, false));
        const QString file = QFileInfo(got).fileName();
        // Room for the temporary file's suffix too.
        EXPECT_LE(QFile::encodeName(file).size() + 11, 255);
        EXPECT_TRUE(file.endsWith(QStringLiteral(".jpg")));
        EXPECT_TRUE(file.startsWith(name.left(20)));
        EXPECT_EQ(QFileInfo(got).path(), thumbs + QStringLiteral("/7/d"));
        names << file;
    }
    // Both names begin with the same 240 letters, so simply cutting off the end would give two
    // pictures one thumbnail.
    EXPECT_NE(names[0], names[2]);
    // The thumbnail can really be written there.
    QDir().mkpath(thumbs + QStringLiteral("/7/d"));
    QFile f(thumbs + QStringLiteral("/7/d/") + names[1] + QStringLiteral(".tmp-ABCDEF"));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << f.errorString().toStdString();
}

// Leaving out the last argument makes the call create the parent directory, but not the thumbnail
// itself. The printed line holds the folder, the full result and the part below the id, in that
// order.
TEST_F(ThumbnailPaths, MakeDirsCreatesTheParentAndTracesEveryCall)
{
    testing::internal::CaptureStdout();
    const QString path = get_thumbnail_path(3, QStringLiteral("/lib"), QStringLiteral("/lib/x/y/z.png"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(QFileInfo(QFileInfo(path).absolutePath()).isDir());
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(out, "get_thumbnail_path /lib " + path.toStdString() + " x/y/z.png.jpg\n");
    // A second call with the folder already there is no error.
    EXPECT_NO_THROW(get_thumbnail_path(3, QStringLiteral("/lib"), QStringLiteral("/lib/x/y/w.png")));
}

// Replaces the value from SetUp after the fixture is ready. A folder remembered from an earlier
// call would make the comparison fail.
TEST_F(ThumbnailPaths, SettingIsReadAtEveryCall)
{
    const QString other = work.file(QStringLiteral("moved"));
    SettingChangeValueFactory::create_setting_change_value().set_value("thumbnail_folder", other.toStdString());
    EXPECT_EQ(get_thumbnail_path(1, QStringLiteral("/a"), QStringLiteral("/a/b.jpg"), false), other + QStringLiteral("/1/b.jpg.jpg"));
}

TEST(Byte2k, Table)
{
    const std::pair<std::int64_t, const char*> rows[] = {
        {0, "0B"},          {1023, "1023B"},        {1024, "1.0K"},        {1152, "1.12K"},
        {1536, "1.5K"},     {2048, "2.0K"},         {1048575, "1024.0K"},  {1048576, "1.0M"},
        {1073741823, "1024.0M"}, {1073741824, "1.0G"}, {5368709120LL, "5.0G"}, {1130, "1.1K"},
    };
    for (const auto& [n, text] : rows)
        EXPECT_EQ(byte2k(n), QString::fromLatin1(text)) << n;
}

TEST_F(ThumbnailPaths, FileFacts)
{
    const QString file = work.write(QStringLiteral("f.bin"), QByteArray(1536, 'x'));
    EXPECT_EQ(get_file_size(file), QStringLiteral("1.5K"));
    EXPECT_EQ(get_file_size(work.file(QStringLiteral("missing"))), QStringLiteral("0B"));

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The 890 milliseconds show that the fraction is cut off: rounding would give second 08.
    const QDateTime when(QDate(2021, 3, 4), QTime(5, 6, 7, 890));
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    f.close();
    EXPECT_EQ(get_update_time(file), QStringLiteral("2021-03-04 05:06:07"));

    testing::internal::CaptureStdout();
    EXPECT_EQ(get_update_time(work.file(QStringLiteral("missing"))), QString());
    const std::string out = testing::internal::GetCapturedStdout();
    // A search from the end limited to position 0 finds the text only at the very start, so this
    // is a prefix test. Together with the newline count it demands exactly one line of output for
    // the missing file.
    EXPECT_EQ(out.rfind("get_update_time ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// The directory and the last extension go first, then characters are kept while their summed
// weight stays below max_length. In "abcdefghijk lm" eleven letters and a blank of weight two make
// 13, "l" makes 14 and "m" reaches 15, so "m" is replaced by "..". An emoji also weighs two: seven
// make 14 and fit, the eighth does not. A leading dot or a final dot does not start an extension.
TEST(GetFileName, Table)
{
    struct Row {
        const char* path;
        int max_length;
        const char* expected;
    };
    const Row rows[] = {
        {"/p/abcdefghijklmn.jpg", 15, "abcdefghijklmn"},        // 14 letters: whole
        {"/p/abcdefghijklmno.jpg", 15, "abcdefghijklmn.."},     // 15 letters: cut
        {"/p/ab cd.jpg", 15, "ab cd"},
        {"/p/abcdefghijk lm.jpg", 15, "abcdefghijk l.."},       // blank weighs two
        {"/p/一二三四五六七八九十一二三四.png", 15, "一二三四五六七八九十一二三四"},
        {"/p/archive.tar.gz", 15, "archive.tar"},
        {"/p/.hidden", 15, ".hidden"},
        {"/p/photo.", 15, "photo."},
        {"/p/holiday.2020", 15, "holiday"},
        {"/p/holiday.2020/", 15, "holiday"},
        {"/p/.jpg", 15, ".jpg"},
        {"/p/x.jpg", 1, ".."},
        {"/p/x.jpg", 0, ".."},
        {"/p/x.jpg", INT_MIN, ".."},                           // no overflow at the lower end
        {"/p/a_b-(c)[d]@^$#.jpg", 15, "a_b-(c)[d]@^$#"},
        {"/p/😀😀😀😀😀😀😀😀.jpg", 15, "😀😀😀😀😀😀😀.."},
        {"", 15, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(get_file_name(QString::fromUtf8(row.path), row.max_length), QString::fromUtf8(row.expected))
            << row.path << " / " << row.max_length;
}

TEST_F(ThumbnailPaths, Md5AndOldNaming)
{
    const QString empty = work.write(QStringLiteral("empty"), {});
    EXPECT_EQ(md5_for_file(empty), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    // 3007 bytes read with the size 1000 used below leave a last piece of 7, so a reader that
    // mishandles a short final piece gets another digest.
    QByteArray big(3 * 1000 + 7, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 31);
    const QString file = work.write(QStringLiteral("big"), big);
    const QString expected = QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex());
    EXPECT_EQ(md5_for_file(file, 1000), expected);
    EXPECT_THROW(md5_for_file(work.file(QStringLiteral("missing"))), std::runtime_error);

    // The old naming hashes the text of the path, not the picture, so "/a/b.jpg" need not exist.
    // The result lies directly in the thumbnail folder, with no id directory.
    EXPECT_EQ(get_thumbnail_path_old(QStringLiteral("/a/b.jpg")),
              thumbs + QLatin1Char('/')
                  + QString::fromLatin1(QCryptographicHash::hash("/a/b.jpg", QCryptographicHash::Md5).toHex())
                  + QStringLiteral(".jpg"));
}

TEST_F(ThumbnailPaths, DeleteThumbnails)
{
    const QString t1 = get_thumbnail_path(5, QStringLiteral("/lib"), QStringLiteral("/lib/a.jpg"));
    // Opening for writing creates an empty file, which is enough for a deletion test. It works
    // because the call above already made the parent directory.
    QFile(t1).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFileInfo::exists(t1));
    // The id has to be the 5 used for t1, since deletion finds the thumbnail by rebuilding its
    // path from the id. A folder without an id gives nullopt.
    const FolderIdLookup lookup = [](const QString& folder) -> std::optional<std::int64_t> {
        return folder == QStringLiteral("/lib") ? std::optional<std::int64_t>(5) : std::nullopt;
    };
    // "gone.jpg" has no thumbnail, which must not disturb the removal of the other one.
    del_thumbnail_path(QStringLiteral("/lib"), {QStringLiteral("/lib/a.jpg"), QStringLiteral("/lib/gone.jpg")}, lookup);
    EXPECT_FALSE(QFileInfo::exists(t1));
}
