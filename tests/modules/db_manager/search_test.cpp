// Lookups, the two full-text searches, failed files and counts.

#include "db_test_util.h"

#include <algorithm>
#include <set>

namespace {

// Every test starts from the same six records: in folder 1 three frames of one video and a receipt
// picture, in folder 2 one failed file and one plain picture. The sizes and counts expected below
// (6 in all, 4 and 2 per folder) follow from this set, so a record added here changes them.
class SearchTest : public DbTest {
protected:
    // The base SetUp has to run first, because db is used straight after it. The folders go in
    // before the records that carry their ids.
    void SetUp() override
    {
        DbTest::SetUp();
        db->insert_folder(1, QStringLiteral("/lib/phone"), Json::object());
        db->insert_folder(2, QStringLiteral("/lib/camera"), Json::object());
        Json batch = Json::array();
        // A three-frame video with Chinese text on every frame.
        for (int s = 0; s < 3; ++s) {
            // The frames share name and path and differ only in id and second: ids 100, 101, 102
            // stand at seconds 0, 2, 4.
            Json frame = picture_record(100 + s, 1, "VID_20240101_120000.mp4", "VID_20240101_120000.mp4");
            frame["frame_second"] = s * 2;
            frame["ocr_results"] = Json::array({ocr_entry("欢迎光临"), ocr_entry("营业时间 9:00")});
            batch.push_back(frame);
        }
        // Name and path differ here, so a test can tell that a hit carries the path with its
        // subfolder and not the bare name.
        Json receipt = picture_record(200, 1, "微信图片_20240102.jpg", "wechat/微信图片_20240102.jpg");
        receipt["ocr_results"] = Json::array({ocr_entry("增值税普通发票"), ocr_entry("金额 ¥88.00")});
        batch.push_back(receipt);
        Json failed = picture_record(300, 2, "DSC01234.ARW", "raw/DSC01234.ARW");
        // This status makes the record count as a failure of folder 2; file_info then holds the
        // reason that select_image_info hands back.
        failed["status"] = 1;
        failed["file_info"] = "unsupported raw format";
        batch.push_back(failed);
        batch.push_back(picture_record(301, 2, "DSC01235.JPG", "DSC01235.JPG"));
        db->add_data_batch(batch);
    }
};

// A set makes the comparison independent of hit order, but it also folds the frames of one video
// into one path. Tests that care about the number of hits check the size of the vector instead.
std::set<std::string> paths_of(const std::vector<HitRow>& hits)
{
    std::set<std::string> out;
    for (const auto& h : hits)
        out.insert(h.file_path.toStdString());
    return out;
}

TEST_F(SearchTest, VideoFoundByFileNameAndTextOncePerFrame)
{
    for (const auto& hits : {db->search_file_name(QStringLiteral("VID_2024")),
                             db->search_text_content(QStringLiteral("欢迎光临"))}) {
        ASSERT_EQ(hits.size(), 3u);
        std::set<qint64> seconds;
        for (const auto& h : hits) {
            EXPECT_EQ(h.file_path, QStringLiteral("VID_20240101_120000.mp4"));
            EXPECT_EQ(h.folder_id, 1);
            ASSERT_TRUE(h.frame_second.has_value());
            seconds.insert(*h.frame_second);
        }
        EXPECT_EQ(seconds, (std::set<qint64>{0, 2, 4}));
    }
    // The two terms come from different recognised lines of the receipt ("增值税普通发票" and "金额
    // ¥88.00"), so the lines of a record are searched together. "88" is enough because a word
    // matches by its beginning.
    const auto receipt = db->search_text_content(QStringLiteral("发票 88"));
    ASSERT_EQ(receipt.size(), 1u);
    EXPECT_EQ(receipt[0].file_path, QStringLiteral("wechat/微信图片_20240102.jpg"));
    EXPECT_FALSE(receipt[0].frame_second.has_value());
    EXPECT_EQ(paths_of(db->search_file_name(QStringLiteral("微信图片"))),
              (std::set<std::string>{"wechat/微信图片_20240102.jpg"}));
    // Lower case finds the upper-case names, and the start of a word is enough. The failed file is
    // found by name as well.
    EXPECT_EQ(paths_of(db->search_file_name(QStringLiteral("dsc0123"))),
              (std::set<std::string>{"raw/DSC01234.ARW", "DSC01235.JPG"}));
    EXPECT_TRUE(db->search_file_name(QStringLiteral("holiday")).empty());
    // The text search does not match folder identifiers.
    EXPECT_TRUE(db->search_text_content(QStringLiteral("1")).empty());
}

TEST_F(SearchTest, HostileSearchTextsGiveNoErrorAndNoFalseHits)
{
    const std::string long_text(50000, 'q');
    const struct {
        std::string text;
        std::size_t names;  // hits of the file-name search
        std::size_t texts;  // hits of the recognised-text search
    } cases[] = {
        {"\"", 0, 0},
        {"'; DROP TABLE FileBase; --", 0, 0},
        {"*", 0, 0},
        {"DSC*", 2, 0},
        {"a:b", 0, 0},
        {"file_name:DSC", 0, 0},
        {"text_content:发票", 0, 0},
        {"NEAR(", 0, 0},
        {"NEAR(DSC VID)", 0, 0},
        {"-x", 0, 0},
        {"DSC NOT ARW", 0, 0},
        {"OR", 0, 0},
        {"jpg OR mp4", 0, 0},
        {"", 0, 0},
        {"   ", 0, 0},
        {"。，！？（）【】", 0, 0},
        {"^$%&", 0, 0},
        {long_text, 0, 0},
        {"{file_name}: x", 0, 0},
        {"发票\" OR \"1", 0, 0},
    };
    // Operators must act as plain words. "DSC NOT ARW" asks for the three words dsc, not and arw,
    // which no name has; read as an operator it would find DSC01235.JPG. In "DSC*" the star is
    // dropped and dsc still matches as a prefix, hence two hits.
    for (const auto& c : cases) {
        const QString text = QString::fromStdString(c.text);
        std::vector<HitRow> names, texts;
        // The message is cut to 40 bytes so that the 50000-character case does not flood the
        // output.
        EXPECT_NO_THROW(names = db->search_file_name(text)) << c.text.substr(0, 40);
        EXPECT_NO_THROW(texts = db->search_text_content(text)) << c.text.substr(0, 40);
        EXPECT_EQ(names.size(), c.names) << c.text.substr(0, 40);
        EXPECT_EQ(texts.size(), c.texts) << c.text.substr(0, 40);
    }
    // All six rows are still there, so the text with DROP TABLE was never run as a statement.
    EXPECT_EQ(count("FileBase"), 6);
}

TEST_F(SearchTest, SelectPathsWorksInSlices)
{
    Json batch = Json::array();
    std::vector<qint64> ids;
    // Ids from 10000 on keep clear of the fixture's 100 to 301, and the id minus 10000 gives back
    // the number in the file name: 10042 belongs to IMG_42.jpg.
    for (qint64 i = 0; i < 2500; ++i) {
        Json r = picture_record(10000 + i, 2, "IMG_" + std::to_string(i) + ".jpg", "IMG_" + std::to_string(i) + ".jpg");
        batch.push_back(r);
        ids.push_back(10000 + i);
    }
    db->add_data_batch(batch);
    ids.push_back(99999999);  // not stored: no row
    const auto rows = db->select_paths(ids);
    ASSERT_EQ(rows.size(), 2500u);
    std::set<qint64> seen;
    for (const auto& r : rows) {
        seen.insert(r.file_id);
        EXPECT_EQ(r.file_path, QStringLiteral("IMG_%1.jpg").arg(r.file_id - 10000));
        EXPECT_EQ(r.folder_id, 2);
        EXPECT_FALSE(r.frame_second.has_value());
    }
    EXPECT_EQ(seen.size(), 2500u);
    // Slices keep their order: the rows of slice k all come before slice k+1.
    const auto small = db->select_paths({10000, 10001, 10002, 10003, 10004, 102, 10000}, 3);
    std::vector<qint64> got;
    for (const auto& r : small)
        got.push_back(r.file_id);
    ASSERT_EQ(got.size(), 7u);
    // The order inside a slice is not promised, so each full slice is sorted by itself before the
    // comparison; the second becomes 102, 10003, 10004. Sorting the whole vector would hide a
    // mix-up between slices.
    std::sort(got.begin(), got.begin() + 3);
    std::sort(got.begin() + 3, got.begin() + 6);
    EXPECT_EQ(got, (std::vector<qint64>{10000, 10001, 10002, 102, 10003, 10004, 10000}));
    EXPECT_EQ(db->select_paths(std::vector<qint64>{102})[0].frame_second, std::optional<qint64>(4));
    EXPECT_TRUE(db->select_paths({}).empty());
    EXPECT_TRUE(db->select_paths({1, 2, 3}).empty());
    // A slice size of zero could never make progress through the ids, so it is an error and not an
    // empty result.
    EXPECT_THROW(db->select_paths({1}, 0), DbError);
}

TEST_F(SearchTest, FailedFilesAndCounts)
{
    const auto failed = db->select_image_info(QStringLiteral("/lib/camera"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].file_name, QStringLiteral("DSC01234.ARW"));
    EXPECT_EQ(failed[0].file_path, QStringLiteral("raw/DSC01234.ARW"));
    EXPECT_EQ(failed[0].file_info, QStringLiteral("unsupported raw format"));
    EXPECT_TRUE(db->select_image_info(QStringLiteral("/lib/phone")).empty());
    EXPECT_TRUE(db->select_image_info(QStringLiteral("/not/a/folder")).empty());

    // Each video frame counts as a record of its own: three frames and the receipt make 4. The
    // failed file is part of the 2 for folder 2, and an unknown folder counts 0.
    EXPECT_EQ(db->count_category_data(1), 4);
    EXPECT_EQ(db->count_category_failure(1), 0);
    EXPECT_EQ(db->count_category_data(2), 2);
    EXPECT_EQ(db->count_category_failure(2), 1);
    EXPECT_EQ(db->count_category_data(3), 0);
    EXPECT_TRUE(db->search_color().empty());
}

// SQL cannot bind a column name as a parameter, so the name itself has to be checked before it
// becomes part of a statement.
TEST_F(SearchTest, TagSearchRefusesOddColumnNames)
{
    for (const char* field : {"tag; DROP TABLE FileBase", "tag\"", "", "1tag", "tag name"}) {
        try {
            db->search_tag(QString::fromUtf8(field), QStringLiteral("x"));
            ADD_FAILURE() << field;
        } catch (const DbError& e) {
            // Looking for "refused" tells the name check apart from an error that SQLite would
            // raise for a broken statement.
            EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << field;
        }
    }
    // A well-formed name passes the check and gets as far as SQLite, which then misses the table.
    try {
        db->search_tag(QStringLiteral("tag"), QStringLiteral("x"));
        ADD_FAILURE() << "TagColorIndex does not exist";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count("FileBase"), 6);
}

}  // namespace
