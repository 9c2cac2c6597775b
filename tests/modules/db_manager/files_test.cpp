// The batch insert of analysed files and the removal of a file's rows.

#include "db_test_util.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace {

// Runs the batch insert and the path removal of the database client on a fresh database for each
// test and reads the outcome back with plain SQL. The fixture opens the database and stores folder
// 1, which the records refer to by folder_id. A test builds JSON records, hands them to
// add_data_batch as one array, then checks rows, table counts and the full-text integrity check.
// Failing batches are judged by the total row count, which has to be the same before and after.
// One test also opens a second SQLite connection to hold the write lock.
class FilesTest : public DbTest {
protected:
    void SetUp() override
    {
        // This has to come first: the base class creates db here, and the next call goes through
        // that pointer.
        DbTest::SetUp();
        // Folder 1 has to exist before a file is stored; a batch that names folder 99, which has
        // no row, is expected to fail further down.
        db->insert_folder(1, QStringLiteral("/lib"), Json::object());
    }
    QVariant stored_text(qint64 file_id) const
    {
        // value(0) on an empty list yields a default value, so a file without a text row comes
        // back as a null QVariant instead of an index error.
        return rows(QStringLiteral("SELECT text_content FROM TextContent WHERE file_id = ?"), {file_id}).value(0).value(0);
    }
    qint64 all_rows() const
    {
        // Adds the four content tables and the three full-text tables, so a row left behind in one
        // of them changes the sum. FolderBase is not counted, because the fixture itself puts a
        // row there.
        return count("FileBase") + count("ColorContent") + count("TagContent") + count("TextContent") + fts_rows();
    }
};

TEST_F(FilesTest, EmptyBatchIsFine)
{
    EXPECT_NO_THROW(db->add_data_batch(Json::array()));
    EXPECT_EQ(all_rows(), 0);
}

TEST_F(FilesTest, StoresEveryColumnAndContentRow)
{
    Json r = picture_record(11, 1, "照片.png", "2024/照片.png");
    // 1e-300 is far below the smallest 32-bit float, so it would come back as 0 if the matrix were
    // narrowed on its way through the database.
    r["color_lab_matrix"] = Json::array({Json::array({53.2408, 80.0925, 67.2032}), Json::array({0.1, -0.2, 1e-300})});
    r["ocr_results"] = Json::array({ocr_entry("a"), ocr_entry("b"), ocr_entry("c")});
    r["tag"] = "风景";
    r["absolute_path"] = "/lib/2024/照片.png";  // other subsystems' keys are ignored
    Json frame = picture_record(12, 1, "clip.mp4", "clip.mp4");
    frame["frame_second"] = 3;
    // Here the optional keys are absent altogether, while picture_record sets them to null or a
    // number; both forms have to be accepted.
    Json bare = Json{{"file_id", 13}, {"folder_id", 1}, {"file_name", "x.jpg"}, {"file_path_split", "x.jpg"}};
    Json failed = picture_record(14, 1, "broken.heic", "broken.heic");
    failed["status"] = 1;
    failed["file_info"] = "cannot identify image file";
    failed["width"] = nullptr;
    failed["height"] = nullptr;
    // An empty list means that nothing was recognised and gives no text row, so file 11 alone
    // accounts for the single TextContent row counted below.
    failed["ocr_results"] = Json::array();
    db->add_data_batch(Json::array({r, frame, bare, failed}));

    // SELECT * makes the checks below depend on the column order of the table: index 4 is
    // frame_second, 5 is file_info, and 6 to 8 are status, width and height.
    const DbRows files = rows(QStringLiteral("SELECT * FROM FileBase ORDER BY file_id"));
    ASSERT_EQ(files.size(), 4);
    EXPECT_EQ(files[0], (DbRow{11LL, 1LL, QStringLiteral("照片.png"), QStringLiteral("2024/照片.png"), QVariant(),
                               QVariant(), 0LL, 640LL, 480LL}));
    EXPECT_EQ(files[1].value(4), QVariant(3LL));
    // Missing status, width and height are stored as null, not the defaults.
    EXPECT_TRUE(files[2].value(6).isNull());
    EXPECT_TRUE(files[2].value(7).isNull());
    EXPECT_TRUE(files[2].value(8).isNull());
    EXPECT_EQ(files[3].value(5).toString(), QStringLiteral("cannot identify image file"));

    EXPECT_EQ(stored_text(11).toString(), QStringLiteral("a b c"));
    EXPECT_EQ(count("TextContent"), 1);
    EXPECT_EQ(rows(QStringLiteral("SELECT tag FROM TagContent WHERE file_id = 11")).value(0).value(0).toString(),
              QStringLiteral("风景"));

    const auto colors = db->search_color();
    ASSERT_EQ(colors.size(), 1u);
    const auto matrix = decode_color_matrix(colors[0].color_data);
    ASSERT_TRUE(matrix.has_value());
    ASSERT_EQ(matrix->size(), 2u);
    // The comparison is exact, without a tolerance: the doubles have to survive encoding and
    // decoding bit for bit.
    EXPECT_EQ((*matrix)[0][1], 80.0925);
    EXPECT_EQ((*matrix)[1][2], 1e-300);
    expect_fts_intact();
}

TEST_F(FilesTest, RecognisedTextForms)
{
    const struct {
        const char* name;
        Json ocr;
        QVariant text;  // null: no text row
    } cases[] = {
        {"null", nullptr, QVariant()},
        {"empty_list", Json::array(), QVariant()},
        {"three_letters", Json::array({ocr_entry("a"), ocr_entry("b"), ocr_entry("c")}), QStringLiteral("a b c")},
        {"empty_piece", Json::array({ocr_entry("a"), ocr_entry(""), ocr_entry("c")}), QStringLiteral("a  c")},
        // The recogniser's failure text instead of a list: no text, not a failed batch.
        {"error_text", "RapidOCR: model file not found", QVariant()},
        {"empty_text", "", QVariant()},
    };
    // Both loops walk the cases in the same order and count up from 100, so the id alone links a
    // case to its stored row: "null" is 100 and "empty_text" is 105.
    qint64 id = 100;
    Json batch = Json::array();
    for (const auto& c : cases) {
        Json r = picture_record(id++, 1, "p.jpg", std::string(c.name) + ".jpg");
        r["ocr_results"] = c.ocr;
        batch.push_back(r);
    }
    ASSERT_NO_THROW(db->add_data_batch(batch));
    EXPECT_EQ(count("FileBase"), 6);
    id = 100;
    for (const auto& c : cases) {
        const QVariant text = stored_text(id++);
        // Null and empty text are different results here: a case without text must have no row at
        // all. Pieces are joined by one space, so the empty piece between "a" and "c" leaves two.
        EXPECT_EQ(text.isNull(), c.text.isNull()) << c.name;
        if (!c.text.isNull()) {
            EXPECT_EQ(text.toString(), c.text.toString()) << c.name;
        }
    }
    // Only a real failure text is worth a warning.
    EXPECT_EQ(work.log_lines().filter(QStringLiteral("text recognition failed")).size(), 1);
}

TEST_F(FilesTest, NumbersWithoutAnIntegerFormFailTheBatch)
{
    const double inf = std::numeric_limits<double>::infinity();
    // A signed 64-bit integer ends near 9.22e18, so 9.3e18 lies just outside on either side; NaN
    // and the infinities have no integer value at all.
    const struct {
        const char* key;
        Json value;
    } cases[] = {
        {"frame_second", std::nan("")}, {"width", inf},  {"height", -inf},
        {"file_id", 1e300},             {"status", 9.3e18}, {"folder_id", -9.3e18},
    };
    for (const auto& c : cases) {
        Json bad = picture_record(2, 1, "b.jpg", "b.jpg");
        bad[c.key] = c.value;
        // The valid record stands first in the batch, so the zero count below shows that it was
        // not kept when the second one failed.
        EXPECT_THROW(db->add_data_batch(Json::array({picture_record(1, 1, "a.jpg", "a.jpg"), bad})), DbError) << c.key;
        EXPECT_EQ(count("FileBase"), 0) << c.key;
    }
    // A whole second that arrives as a float is stored as an integer.
    Json frame = picture_record(3, 1, "v.mp4", "v.mp4");
    frame["frame_second"] = 4.0;
    db->add_data_batch(Json::array({frame}));
    EXPECT_EQ(rows(QStringLiteral("SELECT frame_second FROM FileBase WHERE file_id = 3")).value(0).value(0),
              QVariant(4LL));
}

TEST_F(FilesTest, NearDuplicateFramesAreSkipped)
{
    Json kept = picture_record(1, 1, "v.mp4", "v.mp4");
    Json dup = picture_record(2, 1, "v.mp4", "v.mp4");
    dup["del_key"] = 1;
    dup["ocr_results"] = Json::array({ocr_entry("x")});
    // With neither file_id nor file_name this record would fail the batch if it were read like the
    // others; it passes because del_key 1 drops it first.
    Json dup_without_name = Json{{"del_key", 1}};
    db->add_data_batch(Json::array({kept, dup, dup_without_name}));
    EXPECT_EQ(count("FileBase"), 1);
    EXPECT_EQ(count("TextContent"), 0);
}

// Every failure of the batch reaches the caller and leaves nothing behind.
TEST_F(FilesTest, FailedBatchIsRaisedAndLeavesNothing)
{
    // This row gives the id_already_stored case its clash on 500 and makes the baseline non-zero,
    // so the checks also notice a failed batch that removes earlier data.
    db->add_data_batch(Json::array({picture_record(500, 1, "old.jpg", "old.jpg")}));
    const qint64 before = all_rows();

    Json both_texts = picture_record(1, 1, "a.jpg", "a.jpg");
    // Recognised entries and a ready text_content together would give file 1 two text rows.
    both_texts["ocr_results"] = Json::array({ocr_entry("x")});
    both_texts["text_content"] = "y";
    Json no_name = picture_record(2, 1, "b.jpg", "b.jpg");
    no_name.erase("file_name");
    Json bad_entry = picture_record(3, 1, "c.jpg", "c.jpg");
    // The text of an entry sits at index 1, after the box; this entry has one element and
    // therefore no text.
    bad_entry["ocr_results"] = Json::array({Json::array({1})});
    Json bad_matrix = picture_record(4, 1, "d.jpg", "d.jpg");
    bad_matrix["color_lab_matrix"] = Json::array({Json::array({1.0, 2.0})});
    Json unknown_folder = picture_record(5, 99, "e.jpg", "e.jpg");

    const struct {
        const char* name;
        Json batch;
        bool logged;
    } cases[] = {
        {"two_text_rows_one_file", Json::array({picture_record(10, 1, "ok.jpg", "ok.jpg"), both_texts}), true},
        {"repeated_id_in_batch", Json::array({picture_record(20, 1, "a", "a"), picture_record(20, 1, "b", "b")}), true},
        {"id_already_stored", Json::array({picture_record(30, 1, "a", "a"), picture_record(500, 1, "b", "b")}), true},
        {"unknown_folder", Json::array({picture_record(40, 1, "a", "a"), unknown_folder}), true},
        {"missing_file_name", Json::array({picture_record(50, 1, "a", "a"), no_name}), false},
        {"entry_without_text", Json::array({bad_entry}), false},
        {"matrix_not_k_by_3", Json::array({bad_matrix}), false},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(db->add_data_batch(c.batch), DbError) << c.name;
        EXPECT_EQ(all_rows(), before) << c.name;
    }
    const QStringList log = work.log_lines().filter(QStringLiteral("add_data_batch: Error inserting file"));
    // Four of the seven cases reach the log with this message: the double text, the two id clashes
    // and the unknown folder. The three malformed records raise DbError without such a line.
    EXPECT_EQ(log.size(), 4) << log.join(u'\n').toStdString();
    expect_fts_intact();
}

TEST_F(FilesTest, WriteLockHeldPastTheWaitGivesBusyFailure)
{
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db->database().toUtf8().constData(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write
    // and leave the database free.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    try {
        db->add_data_batch(Json::array({picture_record(1, 1, "a.jpg", "a.jpg")}));
        // ADD_FAILURE records the error but does not leave the test, so the rollback and close
        // below still run.
        ADD_FAILURE() << "stored although another connection held the write lock";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_busy()) << e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // The fixture creates the client with 300; the lower bound of 250 ms leaves some slack for
    // timing, and the upper one catches a wait that goes on far too long.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(3));
    // A single statement meets the same wait.
    EXPECT_THROW(db->del_data_path(1, QStringLiteral("a.jpg")), DbError);
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(count("FileBase"), 0);
    db->add_data_batch(Json::array({picture_record(1, 1, "a.jpg", "a.jpg")}));
    EXPECT_EQ(count("FileBase"), 1);
}

TEST_F(FilesTest, DeletingAPathRemovesEveryRowItOwns)
{
    Json batch = Json::array();
    for (int s = 0; s < 3; ++s) {
        // One video gives three rows with ids 10 to 12 that share folder and path, so removal by
        // path has to reach several files at once.
        Json frame = picture_record(10 + s, 1, "trip.mp4", "videos/trip.mp4");
        frame["frame_second"] = s;
        frame["ocr_results"] = Json::array({ocr_entry("出口")});
        frame["color_lab_matrix"] = Json::array({Json::array({1.0, 2.0, 3.0})});
        batch.push_back(frame);
    }
    Json other = picture_record(20, 1, "trip.jpg", "videos/trip.jpg");
    other["ocr_results"] = Json::array({ocr_entry("出口")});
    batch.push_back(other);
    db->add_data_batch(batch);
    db->insert_folder(2, QStringLiteral("/other"), Json::object());
    // The same relative path in folder 2 has to survive, which shows that the removal goes by
    // folder and path together.
    db->add_data_batch(Json::array({picture_record(30, 2, "trip.mp4", "videos/trip.mp4")}));

    db->del_data_path(1, QStringLiteral("videos/trip.mp4"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE folder_id = 1")), 1);
    EXPECT_EQ(count("ColorContent"), 0);
    EXPECT_EQ(count("TextContent"), 1);
    // Five names were indexed; the three frames go, and trip.jpg and the video of folder 2 stay.
    EXPECT_EQ(count("FileNameIndex_docsize"), 2);
    EXPECT_EQ(count("TextIndex_docsize"), 1);
    EXPECT_EQ(db->search_text_content(QStringLiteral("出口")).size(), 1u);
    expect_fts_intact();
    EXPECT_NO_THROW(db->del_data_path(1, QStringLiteral("no/such/file.jpg")));
}

}  // namespace
