// Folder rows: job records, counts, the folder map, lookups and removal.

#include "db_test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <atomic>

namespace {

using FoldersTest = DbTest;

// Checks how folder rows are stored, changed, read back and removed through the database client.
// Tests write a job record with insert_folder, alter it or its counts with the update calls, and
// read it through the folder map, the single lookups or plain SQL on FolderBase. Counts live both
// in columns and inside the stored JSON, and several tests pin down how the two stay in step. The
// last two tests fill two folders with 200 files each and delete one; the final one uses a
// process-wide SQLite hook and global variables to take the write lock in the middle of that
// deletion.
Json job_record(bool ocr)
{
    return Json{{"folder_path", "x"}, {"is_ocr", ocr}, {"is_color", false}, {"category", "人物"}, {"scan_time", nullptr}};
}

TEST_F(FoldersTest, RefusedPathsLeaveTheTableUnchanged)
{
    // The second entry is a single backslash once the escape is read. Reusing id 1 for all four
    // cannot clash, because none of them is stored.
    for (const char* path : {":", "\\", "/", "//"})
        EXPECT_NO_THROW(db->insert_folder(1, QString::fromUtf8(path), Json::object())) << path;
    EXPECT_EQ(count("FolderBase"), 0);
}

TEST_F(FoldersTest, JobRecordIsStoredAsOneLineOfAsciiJson)
{
    db->insert_folder(1, QStringLiteral("/lib"),
                      Json{{"name", "相册😀"}, {"on", true}, {"off", false}, {"none", nullptr}, {"list", {1, 2.5}}});
    EXPECT_EQ(rows(QStringLiteral("SELECT folder_info FROM FolderBase")).value(0).value(0).toString().toStdString(),
              R"({"name": "\u76f8\u518c\ud83d\ude00", "on": true, "off": false, "none": null, "list": [1, 2.5]})");
    // Bytes that are not UTF-8, in a key or a value, are replaced, not a failure.
    EXPECT_NO_THROW(db->insert_folder(2, QStringLiteral("/raw"), Json{{"bad\xff", "v\xfe"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT folder_info FROM FolderBase WHERE folder_id = 2")).value(0).value(0).toString(),
              QStringLiteral(R"({"bad\ufffd": "v\ufffd"})"));
}

TEST_F(FoldersTest, EmptyLibraryGivesAnEmptyFolderMap)
{
    const Json map = db->get_all_folder();
    EXPECT_TRUE(map.is_object());
    // Even the quenra_folder_list member is absent when there are no folders, so a reader of the
    // map has to allow for its absence.
    EXPECT_TRUE(map.empty());
}

TEST_F(FoldersTest, TwoFoldersGiveFiveEntriesWithCounts)
{
    Json second = job_record(false);
    second["image_total"] = 999;  // stale member: the column wins
    // Folder 20 goes in before folder 10, yet the map below lists 10 first, so its order does not
    // come from the order of insertion.
    db->insert_folder(20, QStringLiteral("/lib/b"), second);
    db->insert_folder(10, QStringLiteral("/lib/a"), job_record(true));
    db->update_folder_count_info(Json{{"folder_path", "/lib/b"}, {"image_total", 5}, {"inventory_image", 4},
                                      {"exception_image", 1}, {"indexed_image", 3}});

    const Json map = db->get_all_folder();
    std::vector<std::string> keys;
    for (const auto& [k, v] : map.items())
        keys.push_back(k);
    // Each folder appears twice, under its id as text and under its path, and the list of paths
    // comes last: 2 x 2 + 1 = 5. In byte order "/lib/a" would precede "10", so this also shows
    // that the JSON type keeps members in the order they were added.
    EXPECT_EQ(keys, (std::vector<std::string>{"10", "/lib/a", "20", "/lib/b", "quenra_folder_list"}));
    EXPECT_EQ(map["quenra_folder_list"], Json::array({"/lib/a", "/lib/b"}));
    EXPECT_EQ(map["10"]["folder_path"], "/lib/a");
    EXPECT_EQ(map["/lib/a"]["folder_id"], 10);
    EXPECT_EQ(map["/lib/a"]["folder_info"], map["10"]["folder_info"]);
    // Folder 10 had no count update, so its count is present but null, not 0.
    EXPECT_TRUE(map["10"]["folder_info"]["image_total"].is_null());
    EXPECT_EQ(map["10"]["folder_info"]["is_ocr"], true);
    const Json& b = map["/lib/b"]["folder_info"];
    EXPECT_EQ(b["image_total"], 5);
    EXPECT_EQ(b["inventory_image"], 4);
    EXPECT_EQ(b["exception_image"], 1);
    EXPECT_EQ(b["indexed_image"], 3);
    EXPECT_EQ(b["category"], "人物");
}

TEST_F(FoldersTest, UnusableJobRecordIsReadAsEmptyAndLogged)
{
    db->insert_folder(1, QStringLiteral("/good"), job_record(true));
    // "null" is an SQL NULL in the column, while "json_null" is the four-letter text, which parses
    // but is no object. The list and the number are valid JSON of the wrong kind too.
    const struct {
        const char* name;
        QVariant stored;
    } bad[] = {{"null", QVariant()},
               {"not_json", QStringLiteral("{broken")},
               {"list", QStringLiteral("[1, 2]")},
               {"number", QStringLiteral("42")},
               {"json_null", QStringLiteral("null")}};
    qint64 id = 2;
    for (const auto& b : bad) {
        // Plain SQL is needed here because insert_folder takes a Json value and writes it out as
        // valid JSON, which could not produce a text such as "{broken".
        db->execute_query_(QStringLiteral("INSERT INTO FolderBase (folder_id, folder_path, folder_info) VALUES (?, ?, ?)"),
                           {id, QStringLiteral("/bad_") + QString::fromUtf8(b.name), b.stored}, true);
        ++id;
    }
    Json map;
    ASSERT_NO_THROW(map = db->get_all_folder());
    // Five unreadable records plus /good: a bad record costs a folder its job data but not its
    // place in the map.
    EXPECT_EQ(map["quenra_folder_list"].size(), 6u);
    EXPECT_EQ(map["/good"]["folder_info"]["is_ocr"], true);
    for (const auto& b : bad) {
        const Json& info = map["/bad_" + std::string(b.name)]["folder_info"];
        EXPECT_TRUE(info.is_object()) << b.name;
        EXPECT_EQ(info.size(), 4u) << b.name;  // just the four counts
    }
    EXPECT_NO_THROW(db->get_folder(QStringLiteral("/bad_list")));
    const QStringList log = work.log_lines();
    // At least one line for each of the five bad records; the bound is open so that further lines
    // from the same call do no harm.
    EXPECT_TRUE(log.filter(QStringLiteral("get_all_folder")).size() >= 5) << log.join(u'\n').toStdString();
}

TEST_F(FoldersTest, GetFolderReturnsTheRecordOrAnEmptyMap)
{
    db->insert_folder(3, QStringLiteral("/lib/c"), job_record(true));
    // One count is given and three are left out; those stay null in the lookups below.
    db->update_folder_count_info(Json{{"folder_path", "/lib/c"}, {"image_total", 2}});
    const Json f = db->get_folder(QStringLiteral("/lib/c"));
    EXPECT_EQ(f["folder_id"], 3);
    EXPECT_EQ(f["folder_path"], "/lib/c");
    EXPECT_EQ(f["folder_info"]["image_total"], 2);
    EXPECT_TRUE(f["folder_info"]["indexed_image"].is_null());
    EXPECT_TRUE(db->get_folder(QStringLiteral("/nowhere")).empty());

    // The id arrives as a JSON string, not a number: "3" is converted, while "three" further down
    // has no integer value and raises DbError.
    const Json d = db->get_folder_data(Json("3"));
    EXPECT_EQ(d["folder_path"], "/lib/c");
    // The stored record itself: it carries the counts the columns hold.
    EXPECT_EQ(d["folder_info"]["image_total"], 2);
    EXPECT_TRUE(d["folder_info"]["indexed_image"].is_null());
    EXPECT_THROW(db->get_folder_data(Json("three")), DbError);
}

// The stored record and the count columns are one source of counts: a count
// write reaches the record, and a record written from an older copy takes
// the columns' counts (a rescan that pruned 300 stored files to 160 left 300
// in the record).
TEST_F(FoldersTest, TheStoredRecordCarriesTheCountsOfTheColumns)
{
    // Reads a member straight from the stored text with json_extract. Going through get_folder
    // would not do, since a count seen there could have come from the column.
    const auto stored = [&](const char* key) {
        return scalar(QStringLiteral("SELECT json_extract(folder_info, '$.%1') FROM FolderBase WHERE folder_id = 5")
                          .arg(QLatin1String(key)));
    };
    Json record = job_record(true);
    db->insert_folder(5, QStringLiteral("/lib/p"), record);
    db->update_folder_count_info(Json{{"folder_path", "/lib/p"}, {"image_total", 300}, {"inventory_image", 300},
                                      {"exception_image", 2}, {"indexed_image", 298}});
    record = db->get_folder(QStringLiteral("/lib/p"))["folder_info"];  // a copy that says 300
    // A member that the stored record lacks: the later write has to bring it in although the same
    // write must not bring back the old counts.
    record["image_storage_complete"] = 1;
    db->update_folder_count_info(Json{{"folder_path", "/lib/p"}, {"image_total", 160}, {"inventory_image", 160},
                                      {"exception_image", 1}, {"indexed_image", 159}});
    for (const auto& [key, value] : {std::pair{"image_total", 160}, std::pair{"inventory_image", 160},
                                     std::pair{"exception_image", 1}, std::pair{"indexed_image", 159}})
        EXPECT_EQ(stored(key), value) << key;
    // The copy still says 300, but the columns say 160 by now. The write keeps the copy's other
    // members and takes the four counts from the columns, so 160 stays.
    db->update_folder_info(record, QStringLiteral("/lib/p"));
    EXPECT_EQ(stored("image_total"), 160);
    EXPECT_EQ(stored("indexed_image"), 159);
    EXPECT_EQ(stored("image_storage_complete"), 1);
    const Json read = db->get_folder(QStringLiteral("/lib/p"))["folder_info"];
    EXPECT_EQ(read["image_total"], 160);
    EXPECT_EQ(read["category"], "人物");
    // Still one line of ASCII JSON with the stored separators.
    EXPECT_TRUE(rows(QStringLiteral("SELECT folder_info FROM FolderBase WHERE folder_id = 5"))
                    .value(0).value(0).toString().startsWith(QStringLiteral(R"({"folder_path": "x", "is_ocr": true)")));
    // A stored text that is no record stays as it was; the columns change.
    db->execute_query_(QStringLiteral("UPDATE FolderBase SET folder_info = '{broken' WHERE folder_id = 5"), {}, true);
    db->update_folder_count_info(Json{{"folder_path", "/lib/p"}, {"image_total", 7}});
    // The count update neither fails on the unreadable text nor replaces it; the column still
    // takes the 7.
    EXPECT_EQ(rows(QStringLiteral("SELECT folder_info, image_total FROM FolderBase WHERE folder_id = 5")).value(0),
              (DbRow{QStringLiteral("{broken"), qint64(7)}));
}

TEST_F(FoldersTest, UpdatesTouchOnlyTheirRow)
{
    db->insert_folder(1, QStringLiteral("/one"), job_record(true));
    db->insert_folder(2, QStringLiteral("/two"), job_record(false));
    // This call finds its row by id and may change the path, while update_folder_info on the next
    // line finds its row by path.
    db->update_folder(1, QStringLiteral("/uno"), Json{{"k", 1}});
    db->update_folder_info(Json{{"k", 2}}, QStringLiteral("/two"));
    db->update_folder_count_info(Json{{"image_total", 9}});  // no folder_path: nothing
    const Json map = db->get_all_folder();
    EXPECT_EQ(map["quenra_folder_list"], Json::array({"/uno", "/two"}));
    EXPECT_EQ(map["/uno"]["folder_info"]["k"], 1);
    EXPECT_EQ(map["/two"]["folder_info"]["k"], 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM FolderBase WHERE image_total IS NOT NULL")), 0);
    // Id and path each have to be unique: first a used id with a new path is refused, then a new
    // id with a used path.
    EXPECT_THROW(db->insert_folder(1, QStringLiteral("/other"), Json::object()), DbError);
    EXPECT_THROW(db->insert_folder(3, QStringLiteral("/two"), Json::object()), DbError);
}

TEST_F(FoldersTest, FolderIdFoundFromAnEquivalentPath)
{
    ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("photos/2024")));
    // canonicalFilePath returns an empty string for a path that does not exist, so the folder is
    // created first. It also resolves links above the working folder, which would otherwise make
    // the stored path differ from the looked-up one.
    const QString resolved = QFileInfo(work.file(QStringLiteral("photos/2024"))).canonicalFilePath();
    db->insert_folder(5, resolved, Json::object());
    // The first argument is the target and the second the name of the link, so link/2024 leads to
    // photos/2024.
    ASSERT_TRUE(QFile::link(work.file(QStringLiteral("photos")), work.file(QStringLiteral("link"))));
    // These forms are relative, so they match only while the working folder is the current
    // directory. There is no photos/x: the ".." has to be collapsed without x being looked up on
    // disk.
    for (const char* form : {"photos/2024", "./photos/./2024/", "photos/x/../2024", "link/2024"})
        EXPECT_EQ(db->get_folder_id(QString::fromUtf8(form)), std::optional<qint64>(5)) << form;
    EXPECT_EQ(db->get_folder_id(resolved + QStringLiteral("/missing")), std::nullopt);
}

void fill_two_folders(KnowledgeBaseManager& db)
{
    db.insert_folder(1, QStringLiteral("/keep"), Json::object());
    db.insert_folder(2, QStringLiteral("/drop"), Json::object());
    for (qint64 folder : {1, 2}) {
        Json batch = Json::array();
        for (int i = 0; i < 200; ++i) {
            // Ids run from 1000 to 1199 for folder 1 and from 2000 to 2199 for folder 2, so they
            // do not clash, while file names and paths are the same in both folders.
            Json r = picture_record(folder * 1000 + i, folder, "IMG_" + std::to_string(i) + ".jpg",
                                    "d/IMG_" + std::to_string(i) + ".jpg");
            // The 300 letters add about 60 KB of text per folder (200 x 300 bytes), which gives
            // the size comparison after the deletion something to show.
            r["ocr_results"] = Json::array({ocr_entry(std::string(300, 'z') + "增值税发票")});
            r["color_lab_matrix"] = Json::array({Json::array({50.0, 1.0, 2.0})});
            r["tag"] = "风景";
            batch.push_back(r);
        }
        db.add_data_batch(batch);
    }
}

TEST_F(FoldersTest, DeletingAFolderRemovesEverythingItOwnsAndCompacts)
{
    fill_two_folders(*db);
    const qint64 size_before = QFileInfo(db->database()).size();
    db->del_folder(QStringLiteral("/drop"));
    EXPECT_EQ(count("FolderBase"), 1);
    for (const char* table : {"FileBase", "ColorContent", "TagContent", "TextContent"})
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE folder_id = 2").arg(QString::fromUtf8(table))), 0)
            << table;
    // Each index held 400 entries. The full-text tables are counted apart because a row deleted
    // from a content table could leave its index entry behind.
    EXPECT_EQ(count("FileNameIndex_docsize"), 200);
    EXPECT_EQ(count("TagIndex_docsize"), 200);
    EXPECT_EQ(count("TextIndex_docsize"), 200);
    expect_fts_intact();
    EXPECT_EQ(db->search_text_content(QStringLiteral("发票")).size(), 200u);
    // By default SQLite keeps the pages freed by a delete inside the file for reuse; the file gets
    // smaller only when it is compacted.
    EXPECT_LT(QFileInfo(db->database()).size(), size_before);

    db->del_folder(QStringLiteral("/not-a-folder"));
    EXPECT_EQ(count("FileBase"), 200);
}

// Another connection takes the write lock in the moment between the
// committed delete and the compaction, so VACUUM fails after its wait; the
// deletion still counts as done. An auto extension (run for every new
// connection of this process) marks that moment: del_folder's second one.
sqlite3* g_holder = nullptr;
// Counts connection openings from the moment the test sets it to 0; the second one triggers the
// lock.
std::atomic<int> g_opens{0};

// SQLite calls this for a new connection before handing it out. A result other than SQLITE_OK
// would make that opening fail, so it reports success even if the lock could not be taken; the
// test checks the lock afterwards.
int take_lock_on_second_open(sqlite3*, const char**, const sqlite3_api_routines*)
{
    if (++g_opens == 2)
        sqlite3_exec(g_holder, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    return SQLITE_OK;
}

TEST_F(FoldersTest, FailedCompactionAfterDeletionIsLoggedNotRaised)
{
    fill_two_folders(*db);
    // The holder is opened before the hook is registered, so its own opening is not counted.
    ASSERT_EQ(sqlite3_open(db->database().toUtf8().constData(), &g_holder), SQLITE_OK);
    g_opens = 0;
    // The API declares the callback without parameters but calls it with the three arguments seen
    // above, hence the cast.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&take_lock_on_second_open));
    EXPECT_NO_THROW(db->del_folder(QStringLiteral("/drop")));
    // The hook applies to the whole process, so it is removed right after the call; otherwise
    // later openings, here and in other tests, would still run it and move the counter checked
    // below.
    sqlite3_reset_auto_extension();
    EXPECT_EQ(g_opens, 2);
    EXPECT_EQ(sqlite3_get_autocommit(g_holder), 0);  // the lock was really held
    sqlite3_exec(g_holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(g_holder);
    g_holder = nullptr;
    EXPECT_EQ(count("FolderBase"), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE folder_id = 2")), 0);
    expect_fts_intact();
    EXPECT_FALSE(work.log_lines().filter(QStringLiteral("del_folder: VACUUM failed: database is locked")).isEmpty());
}

}  // namespace
