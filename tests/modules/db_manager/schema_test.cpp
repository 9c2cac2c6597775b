// img.db's schema, the client's construction and its connection protocol.

#include "db_test_util.h"
#include "modules/settings/setting_change_value.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <set>
#include <tuple>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Object = std::tuple<std::string, std::string, std::string>;  // type, name, table

// Each row must carry type, name and owning table in that order. Collecting into a set makes the
// comparison independent of the order in which sqlite_master lists its objects.
std::set<Object> schema_objects(const DbTest& t, const DbRows& rows)
{
    std::set<Object> out;
    for (const DbRow& r : rows)
        out.insert({r.value(0).toString().toStdString(), r.value(1).toString().toStdString(),
                    r.value(2).toString().toStdString()});
    return out;
}

// Column name, declared type, not null, default, primary key, in order.
std::vector<std::string> columns(const DbTest& t, const DbRows& info)
{
    std::vector<std::string> out;
    for (const DbRow& r : info)
        out.push_back(QStringLiteral("%1 %2 nn=%3 def=%4 pk=%5")
                          .arg(r.value(1).toString(), r.value(2).toString(), r.value(3).toString(),
                               r.value(4).isNull() ? QStringLiteral("-") : r.value(4).toString(),
                               r.value(5).toString())
                          .toStdString());
    return out;
}

using SchemaTest = DbTest;

TEST_F(SchemaTest, FreshFileHoldsExactlyTheLibrarySchema)
{
    // FTS5 creates the _data, _idx, _docsize and _config tables itself for each virtual table.
    // There is no _content table among them because the indexed text stays in the content tables.
    // The sqlite_autoindex entry is likewise made by SQLite, to back a uniqueness constraint on
    // FolderBase.
    const std::set<Object> expected = {
        {"table", "FolderBase", "FolderBase"},
        {"index", "sqlite_autoindex_FolderBase_1", "FolderBase"},
        {"table", "FileBase", "FileBase"},
        {"table", "FileNameIndex", "FileNameIndex"},
        {"table", "FileNameIndex_data", "FileNameIndex_data"},
        {"table", "FileNameIndex_idx", "FileNameIndex_idx"},
        {"table", "FileNameIndex_docsize", "FileNameIndex_docsize"},
        {"table", "FileNameIndex_config", "FileNameIndex_config"},
        {"trigger", "insert_into_file_base", "FileBase"},
        {"trigger", "delete_from_file_base", "FileBase"},
        {"trigger", "update_file_base", "FileBase"},
        {"table", "ColorContent", "ColorContent"},
        // The change counter the colour search reloads by, raised by its
        // palettes and by the rows saying where their files live.
        {"table", "ColorContentVersion", "ColorContentVersion"},
        {"trigger", "file_base_color_inserted", "FileBase"},
        {"trigger", "file_base_color_deleted", "FileBase"},
        {"trigger", "file_base_color_updated", "FileBase"},
        {"trigger", "color_content_inserted", "ColorContent"},
        {"trigger", "color_content_deleted", "ColorContent"},
        {"trigger", "color_content_updated", "ColorContent"},
        {"table", "TagContent", "TagContent"},
        {"table", "TagIndex", "TagIndex"},
        {"table", "TagIndex_data", "TagIndex_data"},
        {"table", "TagIndex_idx", "TagIndex_idx"},
        {"table", "TagIndex_docsize", "TagIndex_docsize"},
        {"table", "TagIndex_config", "TagIndex_config"},
        {"trigger", "insert_into_tag_content", "TagContent"},
        {"trigger", "delete_from_tag_content", "TagContent"},
        {"trigger", "update_tag_content", "TagContent"},
        {"table", "TextContent", "TextContent"},
        {"table", "TextIndex", "TextIndex"},
        {"table", "TextIndex_data", "TextIndex_data"},
        {"table", "TextIndex_idx", "TextIndex_idx"},
        {"table", "TextIndex_docsize", "TextIndex_docsize"},
        {"table", "TextIndex_config", "TextIndex_config"},
        {"trigger", "insert_into_text_content", "TextContent"},
        {"trigger", "delete_from_text_content", "TextContent"},
        {"trigger", "update_text_content", "TextContent"},
        {"index", "file_path_index", "FileBase"},
        {"index", "file_name_index", "FileBase"},
        {"index", "folder_id_index", "FileBase"},
        {"index", "folder_id_file_path_index", "FileBase"},
    };
    // Equality works both ways: a missing object fails, and so does one that was added to the
    // schema without being listed above.
    EXPECT_EQ(schema_objects(*this, rows(QStringLiteral("SELECT type, name, tbl_name FROM sqlite_master"))), expected);

    const auto info = [&](const char* table) {
        return columns(*this, rows(QStringLiteral("PRAGMA table_info(%1)").arg(QString::fromUtf8(table))));
    };
    // The primary key shows nn=0 because table_info reports only a written NOT NULL, and an
    // INTEGER PRIMARY KEY doesn't need one.
    EXPECT_EQ(info("FolderBase"), (std::vector<std::string>{
                                      "folder_id INTEGER nn=0 def=- pk=1", "folder_path VARCHAR(1024) nn=1 def=- pk=0",
                                      "image_total INT nn=0 def=- pk=0", "inventory_image INT nn=0 def=- pk=0",
                                      "exception_image INT nn=0 def=- pk=0", "indexed_image INT nn=0 def=- pk=0",
                                      "folder_info TEXT nn=0 def=- pk=0"}));
    EXPECT_EQ(info("FileBase"), (std::vector<std::string>{
                                    "file_id INTEGER nn=0 def=- pk=1", "folder_id INTEGER nn=1 def=- pk=0",
                                    "file_name VARCHAR(255) nn=1 def=- pk=0", "file_path VARCHAR(1024) nn=1 def=- pk=0",
                                    "frame_second INT nn=0 def=NULL pk=0", "file_info VARCHAR(255) nn=0 def=- pk=0",
                                    "status INT nn=0 def=0 pk=0", "width INT nn=0 def=0 pk=0",
                                    "height INT nn=0 def=0 pk=0"}));
    EXPECT_EQ(info("ColorContent"), (std::vector<std::string>{"file_id INTEGER nn=0 def=- pk=1",
                                                              "folder_id INTEGER nn=1 def=- pk=0",
                                                              "color_data BLOB nn=0 def=- pk=0"}));
    EXPECT_EQ(info("TagContent"), (std::vector<std::string>{"file_id INTEGER nn=0 def=- pk=1",
                                                            "folder_id INTEGER nn=1 def=- pk=0",
                                                            "tag TEXT nn=0 def=- pk=0"}));
    EXPECT_EQ(info("TextContent"), (std::vector<std::string>{"file_id INTEGER nn=0 def=- pk=1",
                                                             "folder_id INTEGER nn=1 def=- pk=0",
                                                             "text_content BLOB nn=0 def=- pk=0"}));

    // Foreign keys: table, from, to, on delete.
    const struct {
        const char* table;
        const char* parent;
        const char* from;
    } fks[] = {{"FileBase", "FolderBase", "folder_id"},
               {"ColorContent", "FileBase", "file_id"},
               {"TagContent", "FileBase", "file_id"},
               {"TextContent", "FileBase", "file_id"}};
    for (const auto& fk : fks) {
        // The columns of foreign_key_list used here are 2 for the parent table, 3 for the child
        // column, 4 for the parent column and 6 for the ON DELETE action.
        const DbRows r = rows(QStringLiteral("PRAGMA foreign_key_list(%1)").arg(QString::fromUtf8(fk.table)));
        // This has to stop the test on failure, since the checks below read r[0].
        ASSERT_EQ(r.size(), 1) << fk.table;
        EXPECT_EQ(r[0].value(2).toString().toStdString(), fk.parent);
        EXPECT_EQ(r[0].value(3).toString().toStdString(), fk.from);
        // The key has the same name in parent and child, so one field of the table serves both
        // checks. A key declared without naming the parent column would give null here and fail.
        EXPECT_EQ(r[0].value(4).toString().toStdString(), fk.from);
        EXPECT_EQ(r[0].value(6).toString().toStdString(), "CASCADE");
    }

    // The full-text tables: external content, row id = file_id, tokenizer "simple".
    const struct {
        const char* name;
        const char* spec;
    } fts[] = {{"FileNameIndex",
                "fts5(file_name, content=FileBase, content_rowid=file_id, tokenize=simple, prefix='1 2 3 4')"},
               {"TagIndex", "fts5(folder_id, tag, content=TagContent, content_rowid=file_id, tokenize=simple)"},
               {"TextIndex", "fts5(folder_id, text_content, content=TextContent, content_rowid=file_id, tokenize=simple)"}};
    for (const auto& f : fts) {
        // sqlite_master keeps the text of the CREATE statement as it was written, so spacing and
        // the order of the options count in the comparison below.
        const QString sql = rows(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"),
                                 {QString::fromUtf8(f.name)})
                                .value(0)
                                .value(0)
                                .toString();
        // mid(5) cuts the leading "fts5(" off the spec so that it can be joined to "USING fts5("
        // again. For TagIndex the statement must therefore end with "USING fts5(folder_id, tag,
        // content=TagContent, ...". Whatever precedes USING is left open.
        EXPECT_TRUE(sql.endsWith(QStringLiteral("USING fts5(") + QString::fromUtf8(f.spec).mid(5))) << sql.toStdString();
    }

    // Index columns.
    const struct {
        const char* index;
        std::vector<std::string> cols;
    } indexes[] = {{"file_path_index", {"file_path"}},
                   {"file_name_index", {"file_name"}},
                   {"folder_id_index", {"folder_id"}},
                   {"folder_id_file_path_index", {"folder_id", "file_path"}}};
    for (const auto& ix : indexes) {
        // Column 2 of index_info is the column name, and the rows come in index order. The order
        // matters for folder_id_file_path_index: with folder_id first, it can also serve lookups
        // by folder alone.
        std::vector<std::string> cols;
        for (const DbRow& r : rows(QStringLiteral("PRAGMA index_info(%1)").arg(QString::fromUtf8(ix.index))))
            cols.push_back(r.value(2).toString().toStdString());
        EXPECT_EQ(cols, ix.cols) << ix.index;
    }
}

TEST_F(SchemaTest, ConstructingAgainChangesNothing)
{
    // The client without a path: img.db in the data-index folder.
    KnowledgeBaseManager first;
    EXPECT_TRUE(first.database().endsWith(QStringLiteral("/img.db")));
    ASSERT_NE(first.setting_change_value(), nullptr);
    // The folder has to exist before its file, because FileBase.folder_id refers to FolderBase and
    // the key is enforced.
    first.insert_folder(7, QStringLiteral("/photos"), Json{{"is_ocr", true}});
    first.add_data_batch(Json::array({picture_record(70, 7, "IMG_0001.JPG", "IMG_0001.JPG")}));
    // The snapshot holds the text of every schema object as well as the rows, so an object dropped
    // and made again with different SQL would show up. The last flag asks for the rows; without it
    // execute_query_ returns an empty optional, which must not be dereferenced.
    const auto snapshot = [&] {
        DbRows all = *first.execute_query_(QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"),
                                           {}, false, true);
        all += *first.execute_query_(QStringLiteral("SELECT * FROM FileBase"), {}, false, true);
        all += *first.execute_query_(QStringLiteral("SELECT * FROM FolderBase"), {}, false, true);
        return all;
    };
    const DbRows before = snapshot();
    // The second client opens the same file while the first is still connected, and the snapshots
    // before and after are both read through the first.
    KnowledgeBaseManager second;
    EXPECT_EQ(second.database(), first.database());
    EXPECT_EQ(snapshot(), before);
    // The lower-case query finds IMG_0001.JPG through the new client, so the full-text index is
    // still usable and the file was not indexed twice.
    EXPECT_EQ(second.search_file_name(QStringLiteral("img_0001")).size(), 1u);
}

// A library written before the tokenizer learnt every script: its full-text
// indexes hold other tokens than today's tokenizer makes. Opening it
// rebuilds the three indexes once from their content tables.
TEST_F(SchemaTest, OlderLibraryGetsItsFullTextIndexesRebuiltOnce)
{
    // The record puts non-Latin text into all three indexes: Cyrillic in the file name, Greek in
    // the OCR text and in the tag. Each index can then be checked by a search of its own.
    KnowledgeBaseManager first;
    first.insert_folder(7, QStringLiteral("/photos"), Json{{"is_ocr", true}});
    Json record = picture_record(70, 7, "Москва.jpg", "Москва.jpg");
    record["ocr_results"] = Json::array({ocr_entry("Ελλάδα")});
    record["tag"] = "κατάστημα";
    first.add_data_batch(Json::array({record}));

    // These are the tables the indexes are built from, plus folders and colours. A rebuild may
    // read them but must leave every row as it was.
    const auto content = [&] {
        DbRows all;
        for (const char* table : {"FolderBase", "FileBase", "ColorContent", "TagContent", "TextContent"})
            all += *first.execute_query_(QStringLiteral("SELECT * FROM %1").arg(QString::fromUtf8(table)), {}, false,
                                         true);
        return all;
    };
    // Tags are queried directly on TagIndex, with simple_query() turning the plain text into a
    // MATCH expression. The read goes through the first client, which sees what another client has
    // committed to the same file.
    const auto tag_hits = [&] {
        return first.execute_query_(QStringLiteral("SELECT rowid FROM TagIndex WHERE tag MATCH simple_query(?)"),
                                    {QStringLiteral("κατάστημα")}, false, true)->size();
    };
    // Emptied indexes stand for tokens an older tokenizer made.
    const auto age = [&](int version) {
        // FTS5 takes its commands as an insert into a column named like the table, hence the
        // repeated %1, which arg() replaces in both places. 'delete-all' empties the index and
        // leaves the content table alone.
        for (const char* t : {"FileNameIndex", "TagIndex", "TextIndex"})
            first.execute_query_(QStringLiteral("INSERT INTO %1(%1) VALUES('delete-all')").arg(QString::fromUtf8(t)),
                                 {}, true);
        // user_version is a number stored in the database file itself, so it outlives the
        // connection and tells the next opening how far the library has been upgraded. It can't be
        // bound as a parameter either.
        first.execute_query_(QStringLiteral("PRAGMA user_version = %1").arg(version), {}, true);
    };
    const auto version = [&] {
        return first.execute_query_(QStringLiteral("PRAGMA user_version"), {}, false, true)->value(0).value(0).toInt();
    };
    // The version is read from a freshly made library instead of being written out, so this test
    // keeps working when the number is raised.
    const int current = version();
    EXPECT_GT(current, 0);

    // Zero is what SQLite reports for a file whose user_version was never set.
    age(0);
    const DbRows before = content();
    // The search must come up empty first; otherwise the hits below would not prove that the
    // rebuild took place.
    ASSERT_TRUE(first.search_file_name(QStringLiteral("москва")).empty());

    // The constructor does the upgrade, so all that follows only observes its result.
    KnowledgeBaseManager second;
    EXPECT_EQ(second.search_file_name(QStringLiteral("москва")).size(), 1u);
    EXPECT_EQ(second.search_text_content(QStringLiteral("ελλάδα")).size(), 1u);
    EXPECT_EQ(tag_hits(), 1u);
    EXPECT_EQ(content(), before);
    EXPECT_EQ(version(), current);
    // FTS5 reports a damaged index as an error of this statement, so the check passes when nothing
    // is thrown.
    for (const char* t : {"FileNameIndex", "TagIndex", "TextIndex"})
        EXPECT_NO_THROW(first.execute_query_(
            QStringLiteral("INSERT INTO %1(%1) VALUES('integrity-check')").arg(QString::fromUtf8(t)), {}, true))
            << t;

    // Once recorded, opening again leaves the indexes alone.
    age(current);
    // The indexes are empty again but the version is current. Finding nothing is the proof sought
    // here: a rebuild would have brought the name back.
    KnowledgeBaseManager third;
    EXPECT_TRUE(third.search_file_name(QStringLiteral("москва")).empty());
    EXPECT_EQ(content(), before);
}

// The file-name index as libraries before its prefix indexes hold it.
void make_file_name_index_unprefixed(const KnowledgeBaseManager& db)
{
    // The whole exchange is one transaction run as a script, which the last flag selects. The
    // triggers that feed the index belong to FileBase, so dropping FileNameIndex leaves them in
    // place and they reach the new table by its name. 'rebuild' fills it from FileBase, and
    // version 1 marks a library that has the newer tokens but no prefixes.
    db.execute_query_(QStringLiteral("BEGIN;\n"
                                     "DROP TABLE FileNameIndex;\n"
                                     "CREATE VIRTUAL TABLE FileNameIndex USING fts5(file_name, content=FileBase, "
                                     "content_rowid=file_id, tokenize=simple);\n"
                                     "INSERT INTO FileNameIndex(FileNameIndex) VALUES('rebuild');\n"
                                     "PRAGMA user_version = 1;\n"
                                     "COMMIT;"),
                      {}, true, false, false, true);
}

QString file_name_index_sql(const KnowledgeBaseManager& db)
{
    // The stored CREATE statement is the simplest way to tell the two forms of the index apart, as
    // only the newer one contains a prefix option.
    return db.execute_query_(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'FileNameIndex'"), {}, false,
                             true)
        ->value(0)
        .value(0)
        .toString();
}

// Ids of every query's hits, in the order the search returns them.
std::vector<std::vector<qint64>> file_name_hits(const KnowledgeBaseManager& db, const QStringList& queries)
{
    std::vector<std::vector<qint64>> out;
    // A query without hits still adds an empty list, so the result at position i belongs to
    // queries[i].
    for (const QString& q : queries) {
        std::vector<qint64> ids;
        // The id is read back from the path, so callers must store files under paths like "p#105":
        // section() takes what follows the first '#', here "105". A path without '#' would yield
        // 0.
        for (const HitRow& hit : db.search_file_name(q))
            ids.push_back(hit.file_path.section(QLatin1Char('#'), 1).toLongLong());
        out.push_back(ids);
    }
    return out;
}

// A library made before the file-name index had prefix indexes gets them
// once at opening, and every search finds what it found before.
TEST_F(SchemaTest, FileNameIndexGetsItsPrefixesOnceAndFindsTheSame)
{
    KnowledgeBaseManager first;
    first.insert_folder(7, QStringLiteral("/photos"), Json::object());
    const std::vector<std::string> names = {
        "IMG_1001.jpg",       "IMG_10010.JPG",  "img_2001.jpeg",  "DSC01001.JPG",   "Screenshot_2023-01-01.png",
        "红色汽车_1001.jpg",  "汽车.png",       "Москва 1001.jpg", "café-IM.heic",   "i.png",
        "ab.c.jpg",           "IMGX_1.jpg",     "x1001y.gif",     "ＩＭＧ＿１００１.jpg", "a_very_long_name_of_a_picture.jpg"};
    Json records = Json::array();
    for (size_t i = 0; i < names.size(); ++i)
        records.push_back(picture_record(qint64(100 + i), 7, names[i], "p#" + std::to_string(100 + i)));
    first.add_data_batch(records);
    // The queries lie on both sides of the prefix lengths 1 to 4: "i", "10", "jpe" and "1001" can
    // be answered from a prefix index, while "scree" is longer than any of them. The last one
    // consists of FTS5 syntax characters and has to pass as ordinary input.
    const QStringList queries = {
        QStringLiteral("IMG_1001"), QStringLiteral("img"),   QStringLiteral("i"),    QStringLiteral("im 100"),
        QStringLiteral("1001"),     QStringLiteral("10"),    QStringLiteral("jpg"),  QStringLiteral("jpe"),
        QStringLiteral("汽车"),     QStringLiteral("红色"),  QStringLiteral("моск"), QStringLiteral("CAFE"),
        QStringLiteral("café"),     QStringLiteral("scree"), QStringLiteral("a very long"), QStringLiteral("x1001"),
        QStringLiteral("IMGX"),     QStringLiteral("nothing"), QStringLiteral("\"*")};

    make_file_name_index_unprefixed(first);
    ASSERT_FALSE(file_name_index_sql(first).contains(QStringLiteral("prefix")));
    // Taken while the old index is in place, this is the reference for everything below. It
    // includes the order of the hits, so a change in ranking would fail as well.
    const auto before = file_name_hits(first, queries);
    EXPECT_EQ(before[0].size(), 3u);  // IMG_1001, IMG_10010 and the full-width form, which folds alike

    KnowledgeBaseManager second;
    EXPECT_TRUE(file_name_index_sql(first).contains(QStringLiteral("prefix='1 2 3 4'")));
    // The helper had set version 1, and opening the library moved it on to 2.
    EXPECT_EQ(first.execute_query_(QStringLiteral("PRAGMA user_version"), {}, false, true)->value(0).value(0).toInt(), 2);
    EXPECT_EQ(file_name_hits(second, queries), before);
    EXPECT_NO_THROW(first.execute_query_(QStringLiteral("INSERT INTO FileNameIndex(FileNameIndex) VALUES('integrity-check')"),
                                         {}, true));
    // The triggers on FileBase feed the new index.
    second.add_data_batch(Json::array({picture_record(900, 7, "IMG_1001 copy.jpg", "p#900")}));
    // Only the new file has a word beginning with "co" after img and 1001, so id 900 is the single
    // hit.
    EXPECT_EQ(file_name_hits(second, {QStringLiteral("img_1001 co")}), (std::vector<std::vector<qint64>>{{900}}));
    // Deleting the row must also take its tokens out of the index, which brings the results back
    // to the reference.
    first.execute_query_(QStringLiteral("DELETE FROM FileBase WHERE file_id = 900"), {}, true);
    EXPECT_EQ(file_name_hits(second, queries), before);

    // Once made, a later opening leaves the index alone.
    const QString made = file_name_index_sql(first);
    // The emptied index is the witness again: had the third opening rebuilt it, "img" would find
    // files.
    first.execute_query_(QStringLiteral("INSERT INTO FileNameIndex(FileNameIndex) VALUES('delete-all')"), {}, true);
    KnowledgeBaseManager third;
    EXPECT_TRUE(third.search_file_name(QStringLiteral("img")).empty());
    EXPECT_EQ(file_name_index_sql(first), made);
}

// The process making the prefix indexes is killed in the middle: nothing is
// lost, and the next opening makes them.
TEST_F(SchemaTest, KilledWhileMakingThePrefixesLosesNothing)
{
    KnowledgeBaseManager first;
    first.insert_folder(7, QStringLiteral("/photos"), Json::object());
    // Enough names that making the index takes a while.
    first.execute_query_(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
                                        "INSERT INTO FileBase (file_id, folder_id, file_name, file_path) "
                                        "SELECT i, 7, 'IMG_' || i || '.jpg', 'p#' || i FROM n"),
                         {}, true);
    make_file_name_index_unprefixed(first);
    const QStringList queries = {QStringLiteral("IMG_1001"), QStringLiteral("img 59999"), QStringLiteral("38 jp")};
    const auto before = file_name_hits(first, queries);
    // Up to 60000, the names starting with IMG_1001 are 1001 itself and 10010 to 10019, which
    // makes 11.
    ASSERT_EQ(before[0].size(), 11u);
    // In rollback mode SQLite names the journal after the database file with "-journal" appended.
    const QString journal = first.database() + QStringLiteral("-journal");

    // A separate process is needed because SIGKILL gives it no chance to roll back or clean up,
    // and the test itself has to survive.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            KnowledgeBaseManager upgrading;
        } catch (...) {
        }
        // _exit() skips the destructors and exit handlers the child inherited, so it doesn't tear
        // down its copy of the first client or carry on with the test run.
        _exit(0);
    }
    // The rollback journal exists from the first page the rebuild writes
    // until its commit.
    bool killed_inside = false;
    // Polling every 200 microseconds, the loop waits at least four seconds in total for the
    // journal to appear.
    for (int i = 0; i < 20000; ++i) {
        if (QFileInfo::exists(journal)) {
            // The pause lets the rebuild get well under way. The journal is then checked again,
            // because if it has gone the transaction is already committed and there is nothing
            // left to interrupt.
            QThread::msleep(30);
            killed_inside = QFileInfo::exists(journal) && kill(child, SIGKILL) == 0;
            break;
        }
        // A child that ended early is collected here. The waitpid() below then finds no child and
        // leaves status at 0, and the test stops because killed_inside is still false.
        if (waitpid(child, nullptr, WNOHANG) == child)
            break;
        QThread::usleep(200);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(killed_inside) << "the upgrade ended before it could be killed";
    // kill() also succeeds on a child that has exited but was not yet collected, so only the
    // status shows that the signal really ended it.
    ASSERT_TRUE(WIFSIGNALED(status));

    // On first access SQLite finds the journal left behind and rolls the half-made index back. The
    // library is then at version 1 again, and this opening makes the prefixes from the start.
    KnowledgeBaseManager second;
    EXPECT_FALSE(QFileInfo::exists(journal));
    EXPECT_TRUE(file_name_index_sql(first).contains(QStringLiteral("prefix='1 2 3 4'")));
    EXPECT_EQ(file_name_hits(second, queries), before);
    EXPECT_EQ(first.execute_query_(QStringLiteral("SELECT COUNT(*) FROM FileBase"), {}, false, true)->value(0).value(0).toInt(),
              60000);
    EXPECT_NO_THROW(first.execute_query_(QStringLiteral("INSERT INTO FileNameIndex(FileNameIndex) VALUES('integrity-check')"),
                                         {}, true));
}

TEST_F(SchemaTest, NoDataIndexFolderIsRefused)
{
    SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
    // An empty string and null both count as having no folder configured.
    for (const Json& value : {Json(""), Json(nullptr)}) {
        ASSERT_TRUE(settings.set_value("data_index_folder", value, true));
        EXPECT_THROW(KnowledgeBaseManager(), DbError) << value.dump();
    }
    // An empty folder joined with "/img.db" would name a file in the root directory, so this makes
    // sure none was created there.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/img.db")));
}

TEST_F(SchemaTest, ExplicitPathStartsAnEmptyLibrary)
{
    // The file holds one folder before it is opened again. Given its path, the constructor starts
    // over with no rows, unlike the construction without a path, which keeps what is there.
    db->insert_folder(1, QStringLiteral("/a"), Json::object());
    const QString path = db->database();
    KnowledgeBaseManager again(path, 300);
    EXPECT_EQ(count("FolderBase"), 0);
}

TEST_F(SchemaTest, ExecuteQueryCommitsOnlyWhenAsked)
{
    // The flags after the parameters are commit, fetch, many and executescript, in that order.
    // Leaving out the first means the insert is not kept.
    db->execute_query_(QStringLiteral("INSERT INTO FolderBase (folder_id, folder_path) VALUES (?, ?)"),
                       {1, QStringLiteral("/uncommitted")});
    EXPECT_EQ(count("FolderBase"), 0);

    // An empty optional means the rows were not asked for; an empty list means they were and there
    // are none. Callers can rely on the difference.
    EXPECT_FALSE(db->execute_query_(QStringLiteral("SELECT * FROM FolderBase"), {}).has_value());
    const auto empty = db->execute_query_(QStringLiteral("SELECT * FROM FolderBase"), {}, false, true);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->isEmpty());

    // many wins over executescript: the statement runs once per row.
    db->execute_query_(QStringLiteral("INSERT INTO FolderBase (folder_id, folder_path) VALUES (?, ?)"),
                       {QVariantList{1, QStringLiteral("/a")}, QVariantList{2, QStringLiteral("/b")}}, true, false,
                       true, true);
    // Both rows are in. Folder 1 could be inserted only because the uncommitted row with the same
    // primary key had been discarded.
    EXPECT_EQ(count("FolderBase"), 2);
}

TEST_F(SchemaTest, ForeignKeysAreEnforcedOnEveryConnection)
{
    try {
        // SQLite leaves foreign keys off unless a connection turns them on, and this insert would
        // then succeed although folder 99 doesn't exist.
        db->execute_query_(QStringLiteral("INSERT INTO FileBase (file_id, folder_id, file_name, file_path) VALUES (1, 99, 'a', 'a')"),
                           {}, true);
        FAIL() << "a file of an unknown folder was stored";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_constraint());
        EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count("FileBase"), 0);
}

TEST_F(SchemaTest, FullTextIndexesStayInStepThroughInsertsUpdatesAndDeletes)
{
    db->insert_folder(1, QStringLiteral("/lib"), Json::object());
    Json batch = Json::array();
    // The files get ids 100 to 119, so id 100 + i belongs to DSC_i, and each has one OCR entry and
    // one tag.
    for (int i = 0; i < 20; ++i) {
        Json r = picture_record(100 + i, 1, "DSC_" + std::to_string(i) + ".jpg", "sub/DSC_" + std::to_string(i) + ".jpg");
        r["ocr_results"] = Json::array({ocr_entry("收据 " + std::to_string(i))});
        r["tag"] = "标签" + std::to_string(i);
        batch.push_back(r);
    }
    db->add_data_batch(batch);
    expect_fts_intact();

    // Any column update re-indexes the row once.
    db->execute_query_(QStringLiteral("UPDATE FileBase SET width = 1 WHERE file_id = 105"), {}, true);
    // File 106 was DSC_6.jpg. The update has to remove the old tokens as well as add the new ones,
    // which the searches for "holiday" and "DSC_6.jpg" check from both sides.
    db->execute_query_(QStringLiteral("UPDATE FileBase SET file_name = 'renamed_holiday.jpg' WHERE file_id = 106"), {}, true);
    db->execute_query_(QStringLiteral("UPDATE TextContent SET text_content = '新文本' WHERE file_id = 107"), {}, true);
    db->execute_query_(QStringLiteral("UPDATE TagContent SET tag = 'x' WHERE file_id = 108"), {}, true);
    expect_fts_intact();
    // File 105 had only its width changed. It must still be found exactly once, neither lost nor
    // doubled.
    EXPECT_EQ(db->search_file_name(QStringLiteral("DSC_5")).size(), 1u);
    EXPECT_EQ(db->search_file_name(QStringLiteral("holiday")).size(), 1u);
    EXPECT_TRUE(db->search_file_name(QStringLiteral("DSC_6.jpg")).empty());
    EXPECT_EQ(db->search_text_content(QStringLiteral("新文本")).size(), 1u);

    // Deleting file 103 cascades to its text and tag rows, and their delete triggers clear the
    // other two indexes. File 110 loses only its text and stays findable by name.
    db->del_data_path(1, QStringLiteral("sub/DSC_3.jpg"));
    db->execute_query_(QStringLiteral("DELETE FROM TextContent WHERE file_id = 110"), {}, true);
    expect_fts_intact();
    // The _docsize table has one row per indexed document. Of 20 names one went with file 103,
    // leaving 19; of 20 texts those of 103 and 110 are gone, leaving 18.
    EXPECT_EQ(count("FileNameIndex_docsize"), 19);
    EXPECT_EQ(count("TextIndex_docsize"), 18);
}

}  // namespace
