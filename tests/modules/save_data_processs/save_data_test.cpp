// The rows and thumbnail writer and the save process, in this process, on a
// real library database, real index files and a real queue.
#include "modules/libs/core/thumbnail_record.h"
#include "modules/save_data_processs/atomic_file.h"
#include "modules/save_data_processs/save_data.h"
#include "modules/save_data_processs/save_sql_data.h"
#include "scan_test_support.h"
#include "time_scale.h"

#include <QCborArray>
#include <QCborMap>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>

#include <chrono>
#include <deque>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace scan_test;

namespace {

class SaveTest : public WorkDirTest {
protected:
    void SetUp() override { lib = std::make_unique<Library>(work); }

    // Runs a save process over the given queue items (null ends them unless
    // `close_only`, which closes the queue as a dying scan process would).
    SaveProcess run(const std::vector<WorkerMessage>& items, const QStringList& del = {}, qint64 skipped = 0,
                    qint64 total = 100, bool end_marker = true)
    {
        ProcessQueue q = make_process_queue();
        for (const WorkerMessage& m : items)
            EXPECT_TRUE(q.sender->put(m));
        if (end_marker)
            EXPECT_TRUE(q.sender->put(WorkerMessage(QCborValue(nullptr))));
        q.sender.reset();
        SaveDataArgs a;
        a.stop_signal = StopEvent();
        a.features_output_queue = q.receiver;
        a.processed_items = skipped;
        a.image_total = total;
        a.del_image = del;
        a.folder_path = lib->folder_path;
        SaveProcess p(a, lib->sql, make_folder_vector_index(lib->sql, nullptr));
        p.run();
        return p;
    }

    static WorkerMessage text(const char* t) { return WorkerMessage(QCborValue(QString::fromLatin1(t))); }
    static WorkerMessage video_mark(const char* t)
    {
        return WorkerMessage(QCborMap{{QStringLiteral("type"), QString::fromLatin1(t)}});
    }

    Json folder_counts()
    {
        const auto rows = lib->sql.execute_query_(
            QStringLiteral("SELECT image_total, inventory_image, exception_image, indexed_image FROM FolderBase "
                           "WHERE folder_id = ?"),
            {lib->folder_id}, false, true);
        const DbRow r = rows->at(0);
        return Json{r.value(0).toLongLong(), r.value(1).toLongLong(), r.value(2).toLongLong(),
                    r.value(3).toLongLong()};
    }

    std::unique_ptr<Library> lib;
};

TEST_F(SaveTest, ThumbnailsKeepTheAspectAndFitTwoHundred)
{
    const struct {
        int w, h, tw, th;
    } cases[] = {{4000, 3000, 200, 150}, {300, 1000, 60, 200}, {120, 80, 120, 80}};
    for (const auto& c : cases) {
        const QImage t = SaveData2Sql::reduce_picture(QImage(c.w, c.h, QImage::Format_ARGB32));
        EXPECT_EQ(t.size(), QSize(c.tw, c.th)) << c.w << "x" << c.h;
        EXPECT_EQ(t.format(), QImage::Format_RGB888);
    }
}

// The colour pass over a batch: a palette for each picture, the records
// without a picture left out, and a palette that cannot be made is the pass's
// error.
TEST_F(SaveTest, TheColourPassGivesEachPictureItsPalette)
{
    const auto record = [](const char* name, QColor colour) {
        AnalysedRecord r;
        r.info = Json{{"file_path", name}, {"palette", nullptr}, {"color_lab_matrix", nullptr}};
        if (colour.isValid()) {
            r.img_copy = QImage(40, 30, QImage::Format_RGB888);
            r.img_copy.fill(colour);
        }
        return r;
    };
    std::vector<AnalysedRecord> batch;
    for (int i = 0; i < 12; ++i)
        batch.push_back(record(i % 2 ? "blue.jpg" : "red.jpg", i % 2 ? QColor(0, 0, 255) : QColor(255, 0, 0)));
    batch.push_back(record("failed.jpg", QColor()));

    const std::vector<AnalysedRecord> coloured = SaveData2Sql::get_color_data(batch);
    ASSERT_EQ(coloured.size(), 12u);
    int blue = 0;
    for (const AnalysedRecord& r : coloured) {
        const bool is_blue = r.info["file_path"] == "blue.jpg";
        blue += is_blue;
        ASSERT_TRUE(r.info["palette"].is_array() && !r.info["palette"].empty()) << r.info.dump();
        EXPECT_EQ(r.info["palette"][0], is_blue ? Json::array({0, 0, 255}) : Json::array({255, 0, 0}));
        const Json& lab = r.info["color_lab_matrix"];
        ASSERT_EQ(lab.size(), r.info["palette"].size());
        // L*a*b* of pure red and pure blue: b* far below zero only for blue.
        EXPECT_EQ(lab[0][2].get<double>() < -50, is_blue) << lab.dump();
    }
    EXPECT_EQ(blue, 6);
    EXPECT_TRUE(batch.front().info["palette"].is_null()) << "the batch itself is left as it was";
    EXPECT_TRUE(SaveData2Sql::process_image(batch.back()).info["palette"].is_null());

    // A white picture has no colour to take.
    batch.push_back(record("white.jpg", QColor(255, 255, 255)));
    EXPECT_THROW(SaveData2Sql::get_color_data(batch), std::runtime_error);
}

TEST_F(SaveTest, RowsThenThumbnailsWithRecordsAndWhiteTilesForFailures)
{
    SaveData2Sql writer(lib->sql);
    AnalysedBatch b = lib->batch({{1, QStringLiteral("a.jpg")}, {2, QStringLiteral("sub/b.jpg")}}, {2});
    const Json counts = Json{{"folder_path", lib->folder_path.toStdString()}, {"image_total", 2},
                             {"inventory_image", 2}, {"exception_image", 1}, {"indexed_image", 1}};
    ASSERT_EQ(writer.save_sql_data(b.images_info, counts), 1);
    const auto rows = file_rows(lib->sql, lib->folder_id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].status, 1);
    const QImage good(lib->thumbnail(lib->folder_path + QStringLiteral("/a.jpg")));
    EXPECT_EQ(good.size(), QSize(64, 48));
    const QString failed_thumb = lib->thumbnail(lib->folder_path + QStringLiteral("/sub/b.jpg"));
    const QImage white(failed_thumb);
    ASSERT_EQ(white.size(), QSize(200, 200));
    EXPECT_EQ(white.pixelColor(100, 100), QColor(255, 255, 255));
    EXPECT_EQ(get_exif_data(failed_thumb).value("file_info", Json()), Json("cannot identify image file"));
    EXPECT_EQ(folder_counts(), (Json{2, 2, 1, 1}));

    // Switched off: every thumbnail is a white tile that still carries its record.
    SettingChangeValueFactory::create_setting_change_value().set_value("thumbnail_Switch", 0);
    ASSERT_EQ(writer.save_sql_data(lib->batch({{3, QStringLiteral("c.jpg")}}).images_info, counts), 1);
    EXPECT_EQ(QImage(lib->thumbnail(lib->folder_path + QStringLiteral("/c.jpg"))).size(), QSize(200, 200));
}

TEST_F(SaveTest, PicturesSentReducedGiveTheSameThumbnailsWrittenSideBySide)
{
    // The scan process sends each picture already reduced to its thumbnail,
    // with its decoded size: the thumbnail files must not change by a byte.
    SaveData2Sql writer(lib->sql);
    std::vector<std::pair<qint64, QString>> files;
    for (int i = 0; i < 7; ++i)
        files.push_back({100 + i, QStringLiteral("p%1.jpg").arg(i)});
    AnalysedBatch full = lib->batch(files);
    const QSize sizes[] = {{900, 700}, {700, 900}, {201, 150}, {150, 90}, {1200, 20}, {333, 333}, {64, 48}};
    for (size_t i = 0; i < full.images_info.size(); ++i)
        full.images_info[i].img_copy = noise(sizes[i].width(), sizes[i].height(), unsigned(7 + i));
    auto thumbnails = [&] {
        std::vector<QByteArray> out;
        for (const auto& [id, rel] : files) {
            QFile f(lib->thumbnail(lib->folder_path + QLatin1Char('/') + rel));
            EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << rel.toStdString();
            out.push_back(f.readAll());
            f.close();
            f.remove();
        }
        return out;
    };
    writer.create_thumbnail_batch(full.images_info);
    const std::vector<QByteArray> expected = thumbnails();

    AnalysedBatch reduced = full;
    SaveData2Sql::reduce_to_thumbnails(reduced);
    for (size_t i = 0; i < reduced.images_info.size(); ++i) {
        EXPECT_EQ(reduced.images_info[i].picture_size, sizes[i]);
        EXPECT_LE(std::max(reduced.images_info[i].img_copy.width(), reduced.images_info[i].img_copy.height()), 200);
    }
    bool failed = true;
    QString error;
    const auto received = decode_analysed_batch(encode_analysed_batch(reduced), &failed, &error);
    ASSERT_TRUE(received) << error.toStdString();
    writer.create_thumbnail_batch(received->images_info);
    EXPECT_EQ(thumbnails(), expected);

    // A picture size that is not two sides is refused.
    WorkerMessage broken = encode_analysed_batch(reduced);
    QCborArray body = broken.body.toArray();
    QCborArray records = body.at(0).toArray();
    QCborMap first = records.at(0).toMap();
    first.insert(QStringLiteral("img_size"), QCborArray{0, 5});
    records[0] = first;
    body[0] = records;
    broken.body = body;
    EXPECT_FALSE(decode_analysed_batch(broken, &failed, &error));
}

TEST_F(SaveTest, BatchThumbnailsAreTheSingleWritersFilesAndLeaveNoTemporaryFiles)
{
    // The batch writes every file before syncing any: each file must still
    // come out whole, byte for byte what the one-file writer makes; one that
    // cannot be put in place fails alone, and nothing temporary stays.
    SaveData2Sql writer(lib->sql);
    std::vector<std::pair<qint64, QString>> files;
    for (int i = 0; i < 5; ++i)
        files.push_back({300 + i, QStringLiteral("t%1.jpg").arg(i)});
    AnalysedBatch batch = lib->batch(files);
    for (size_t i = 0; i < batch.images_info.size(); ++i)
        batch.images_info[i].img_copy = noise(320 + int(i), 240, unsigned(40 + i));
    std::vector<QString> paths;
    std::vector<QByteArray> single;
    for (size_t i = 0; i < files.size(); ++i) {
        paths.push_back(lib->thumbnail(lib->folder_path + QLatin1Char('/') + files[i].second));
        ASSERT_EQ(writer.create_thumbnail(batch.images_info[i], true), paths[i]);
        QFile f(paths[i]);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        single.push_back(f.readAll());
        f.close();
        ASSERT_TRUE(f.remove());
    }
    // The third thumbnail's place is taken by a folder that is not empty.
    ASSERT_TRUE(QDir().mkpath(paths[2] + QStringLiteral("/inside")));
    writer.create_thumbnail_batch(batch.images_info);
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i == 2) {
            EXPECT_TRUE(QFileInfo(paths[i]).isDir());
            continue;
        }
        QFile f(paths[i]);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << i;
        EXPECT_EQ(f.readAll(), single[i]) << i;
    }
    const QDir folder = QFileInfo(paths[0]).dir();
    EXPECT_TRUE(folder.entryList({QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden).isEmpty());

    // A file staged and never finished goes with its object.
    {
        QString error;
        StagedFile staged = StagedFile::stage(folder.filePath(QStringLiteral("left.jpg")), "bytes", &error);
        ASSERT_TRUE(staged.is_staged()) << error.toStdString();
        EXPECT_EQ(folder.entryList({QStringLiteral("left.jpg.tmp-*")}, QDir::Files).size(), 1);
    }
    EXPECT_TRUE(folder.entryList({QStringLiteral("left.jpg*")}, QDir::Files).isEmpty());
}

TEST_F(SaveTest, RowsThatFailLeaveNoThumbnailAndReportFailure)
{
    SaveData2Sql writer(lib->sql);
    // Two records with one file id: the batch insert is refused as a whole.
    AnalysedBatch b = lib->batch({{5, QStringLiteral("a.jpg")}, {5, QStringLiteral("b.jpg")}});
    EXPECT_EQ(writer.save_sql_data(b.images_info, Json::object()), -1);
    EXPECT_TRUE(file_rows(lib->sql, lib->folder_id).empty());
    EXPECT_FALSE(QFile::exists(lib->thumbnail(lib->folder_path + QStringLiteral("/a.jpg"))));
}

TEST_F(SaveTest, PicturesAndAVideoAreStoredVectorsRowsThumbnails)
{
    AnalysedBatch video1 = lib->batch({{30, QStringLiteral("clip.mp4")}});
    AnalysedBatch video2 = lib->batch({{31, QStringLiteral("clip.mp4")}});
    for (AnalysedBatch* v : {&video1, &video2})
        for (auto& r : v->images_info) {
            r.info["file_type"] = "video";
            r.img_copy = QImage();
        }
    video2.images_info[0].info["frame_second"] = 1.0;
    const SaveProcess p = run({encode_analysed_batch(lib->batch({{10, QStringLiteral("a.jpg")},
                                                                 {11, QStringLiteral("b.jpg")},
                                                                 {12, QStringLiteral("bad.jpg")}},
                                                                {12})),
                               failed_batch_message(), text(kImageDone), video_mark(kVideoBegin),
                               encode_analysed_batch(video1), encode_analysed_batch(video2), video_mark(kVideoEnd)},
                              {}, 0, 4);
    EXPECT_EQ(p.processed_items, 4);
    EXPECT_EQ(p.indexed_image, 3);   // two pictures and the video
    EXPECT_EQ(p.exception_image, 1); // the file without a vector
    EXPECT_EQ(index_ids(lib->folder_id), (std::multiset<qint64>{10, 10, 11, 11, 30, 30, 31, 31}));
    EXPECT_EQ(file_rows(lib->sql, lib->folder_id).size(), 5u); // 3 pictures, 2 frames
    EXPECT_TRUE(QFile::exists(lib->thumbnail(lib->folder_path + QStringLiteral("/clip.mp4"))));
    EXPECT_EQ(folder_counts(), (Json{4, 4, 1, 3}));
}

TEST_F(SaveTest, AFailedRowsBatchLosesItsVectorsAtOnceAndCountsAsFailed)
{
    // Both items wait on the queue together, so they are one save batch: the
    // good picture is lost with the bad rows (analysed anew by the next
    // rescan, as it has no thumbnail), and nothing of the batch stays behind.
    AnalysedBatch bad = lib->batch({{20, QStringLiteral("a.jpg")}, {20, QStringLiteral("b.jpg")}});
    const SaveProcess p = run({encode_analysed_batch(lib->batch({{21, QStringLiteral("ok.jpg")}})),
                               encode_analysed_batch(bad)},
                              {}, 0, 3);
    EXPECT_TRUE(index_ids(lib->folder_id).empty());
    EXPECT_TRUE(file_rows(lib->sql, lib->folder_id).empty());
    EXPECT_EQ(p.indexed_image, 0);
    EXPECT_EQ(p.exception_image, 3); // every record of the failed batch
    EXPECT_EQ(p.written_batches(), 1);
    EXPECT_FALSE(QFile::exists(lib->thumbnail(lib->folder_path + QStringLiteral("/a.jpg"))));
    EXPECT_FALSE(QFile::exists(lib->thumbnail(lib->folder_path + QStringLiteral("/ok.jpg"))));
    EXPECT_EQ(folder_counts(), (Json{3, 0, 0, 0}));
    // A batch of its own after that is stored as always.
    run({encode_analysed_batch(lib->batch({{22, QStringLiteral("ok.jpg")}}))}, {}, 0, 3);
    EXPECT_EQ(index_ids(lib->folder_id), (std::multiset<qint64>{22, 22}));
    EXPECT_TRUE(QFile::exists(lib->thumbnail(lib->folder_path + QStringLiteral("/ok.jpg"))));
    EXPECT_EQ(folder_counts(), (Json{3, 1, 0, 1}));
}

TEST_F(SaveTest, PicturesWaitingWhileABatchIsWrittenJoinTheNextOne)
{
    // Queue items of 12 pictures as the scan process sends them, more than
    // one save batch holds: every picture is stored, counted and marked, in
    // fewer save batches than items.
    const qsizetype n = SaveProcess::kMaxBatchRecords + 60;
    std::vector<WorkerMessage> items;
    // A message borrows its batch's pixels until it is sent: the batches
    // stay until the sender is done.
    std::deque<AnalysedBatch> batches;
    std::set<qint64> failed;
    for (qsizetype first = 0; first < n; first += 12) {
        std::vector<std::pair<qint64, QString>> files;
        for (qsizetype i = first; i < std::min(n, first + 12); ++i) {
            files.emplace_back(1000 + i, QStringLiteral("d%1/p%2.jpg").arg(i % 7).arg(i));
            if (i % 50 == 0)
                failed.insert(1000 + i);
        }
        batches.push_back(lib->batch(files, failed));
        items.push_back(encode_analysed_batch(batches.back()));
    }
    // More than the socket holds: sent while the save process reads.
    ProcessQueue q = make_process_queue();
    std::thread sender([&] {
        for (const WorkerMessage& m : items)
            EXPECT_TRUE(q.sender->put(m));
        EXPECT_TRUE(q.sender->put(WorkerMessage(QCborValue(nullptr))));
        q.sender.reset();
    });
    SaveDataArgs a;
    a.stop_signal = StopEvent();
    a.features_output_queue = q.receiver;
    a.image_total = n;
    a.folder_path = lib->folder_path;
    SaveProcess p(a, lib->sql, make_folder_vector_index(lib->sql, nullptr));
    EXPECT_TRUE(p.run());
    sender.join();
    EXPECT_GE(p.written_batches(), 2);
    EXPECT_LT(p.written_batches(), qsizetype(items.size()));
    const qint64 n_failed = qint64(failed.size());
    EXPECT_EQ(p.indexed_image, n - n_failed);
    EXPECT_EQ(p.exception_image, n_failed);
    EXPECT_EQ(qsizetype(index_ids(lib->folder_id).size()), 2 * (n - n_failed));
    EXPECT_EQ(qsizetype(file_rows(lib->sql, lib->folder_id).size()), n);
    EXPECT_EQ(folder_counts(), (Json{n, n, n_failed, n - n_failed}));
    for (const qsizetype i : {qsizetype(0), qsizetype(1), n - 1})
        EXPECT_TRUE(QFile::exists(lib->thumbnail(lib->folder_path + QStringLiteral("/d%1/p%2.jpg").arg(i % 7).arg(i))))
            << i;
}

TEST_F(SaveTest, ReindexedAndReprocessedFilesLoseOldRowsAndVectors)
{
    const QString a = lib->folder_path + QStringLiteral("/a.jpg");
    run({encode_analysed_batch(lib->batch({{40, QStringLiteral("a.jpg")}, {41, QStringLiteral("b.jpg")}}))}, {}, 0, 2);
    ASSERT_EQ(index_ids(lib->folder_id).count(40), 2u);
    // a.jpg re-indexed; b.jpg comes back as new (its thumbnail was lost).
    QFile::remove(lib->thumbnail(lib->folder_path + QStringLiteral("/b.jpg")));
    run({encode_analysed_batch(lib->batch({{50, QStringLiteral("a.jpg")}, {51, QStringLiteral("b.jpg")}}))}, {a}, 0, 2);
    EXPECT_EQ(index_ids(lib->folder_id), (std::multiset<qint64>{50, 50, 51, 51}));
    const auto rows = file_rows(lib->sql, lib->folder_id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].file_id, 50);
    EXPECT_EQ(rows[1].file_id, 51);
}

TEST_F(SaveTest, VectorsLeftWithoutRowsArePrunedAtTheNextStart)
{
    // As after a crash between the index write and the rows.
    auto index = make_folder_vector_index(lib->sql, nullptr);
    index->save_data(lib->folder_path, {{77, {Library::vector_for(77)}}});
    ASSERT_EQ(index_ids(lib->folder_id).count(77), 1u);
    run({}, {}, 0, 0);
    EXPECT_EQ(index_ids(lib->folder_id).count(77), 0u);
}

TEST_F(SaveTest, PendingPicturesGoFirstAndAClosedQueueWritesWhatIsComplete)
{
    // No "image_done" (a failed picture loop) and a save batch of one: the
    // picture still pending when the video begins is written first.
    AnalysedBatch frame = lib->batch({{61, QStringLiteral("v.mp4")}});
    frame.images_info[0].info["file_type"] = "video";
    frame.images_info[0].img_copy = QImage();
    SaveProcess p = run({encode_analysed_batch(lib->batch({{60, QStringLiteral("p.jpg")}})), video_mark(kVideoBegin),
                         encode_analysed_batch(frame)},
                        {}, 0, 5, /*end_marker=*/false);
    // The scan process went away in the middle of the video: the picture is
    // stored, the half video is not.
    EXPECT_EQ(index_ids(lib->folder_id), (std::multiset<qint64>{60, 60}));
    ASSERT_EQ(file_rows(lib->sql, lib->folder_id).size(), 1u);
    EXPECT_FALSE(QFile::exists(lib->thumbnail(lib->folder_path + QStringLiteral("/v.mp4"))));
}

TEST_F(SaveTest, AnIndexWriteCutShortLeavesNoTemporaryAfterTheNextSave)
{
    const QString dir = setting_text("data_index_folder");
    const QString mine = dir + QStringLiteral("/%1.index.Ab12Cd").arg(lib->folder_id);
    const QString other = dir + QStringLiteral("/%1.index.Ab12Cd").arg(lib->folder_id + 1);
    for (const QString& f : {mine, other}) {
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("half an index");
    }
    const SaveProcess p = run({encode_analysed_batch(lib->batch({{90, QStringLiteral("a.jpg")}}))}, {}, 0, 1);
    EXPECT_FALSE(QFile::exists(mine));
    EXPECT_TRUE(QFile::exists(other)); // another folder's, which its own save process clears
    EXPECT_EQ(index_ids(lib->folder_id), (std::multiset<qint64>{90, 90}));
}

// A save process that was killed between staging its thumbnails and putting
// them in place left them as temporary files, and its lock file: the next
// save process of the folder removes those files, and nothing else (the
// thumbnails in place, files of other names, another folder's, a link).
TEST_F(SaveTest, HalfWrittenThumbnailsOfAKilledSaveGoAndNothingElse)
{
    const QString root = setting_text("thumbnail_folder");
    const QString mine = root + QStringLiteral("/%1/").arg(lib->folder_id);
    const auto make = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write("bytes");
    };
    const QStringList gone = {mine + QStringLiteral("a.png.jpg.tmp-Ab12Cd"),
                              mine + QStringLiteral("sub/deeper/b.jpeg.jpg.tmp-z9Y8x7"),
                              mine + QStringLiteral(".hidden.png.jpg.tmp-000000")};
    const QStringList kept = {mine + QStringLiteral("c.png.jpg"),
                              mine + QStringLiteral("notes.txt"),
                              mine + QStringLiteral("d.png.jpg.tmp-Ab12"),
                              mine + QStringLiteral("e.png.tmp-Ab12Cd"),
                              mine + QStringLiteral("f.png.jpg.tmp-Ab12Cd.jpg"),
                              root + QStringLiteral("/%1/g.png.jpg.tmp-Ab12Cd").arg(lib->folder_id + 1),
                              work.file(QStringLiteral("outside/h.png.jpg.tmp-Ab12Cd"))};
    for (const QString& f : gone + kept)
        make(f);
    QDir().mkpath(mine + QStringLiteral("i.png.jpg.tmp-Ab12Cd")); // a folder of that name
    const QString link = mine + QStringLiteral("j.png.jpg.tmp-Ab12Cd");
    ASSERT_TRUE(QFile::link(kept.last(), link));
    QFile left(FolderSaveLock::path(lib->folder_id));
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.close();

    run({encode_analysed_batch(lib->batch({{90, QStringLiteral("a.png")}}))}, {}, 0, 1);
    for (const QString& f : gone)
        EXPECT_FALSE(QFile::exists(f)) << f.toStdString();
    for (const QString& f : kept)
        EXPECT_TRUE(QFile::exists(f)) << f.toStdString();
    EXPECT_TRUE(QFileInfo(mine + QStringLiteral("i.png.jpg.tmp-Ab12Cd")).isDir());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFile::exists(lib->thumbnail(lib->folder_path + QStringLiteral("/a.png"))));
    EXPECT_FALSE(QFile::exists(FolderSaveLock::path(lib->folder_id)));
}

// Only a regular file is a folder's save lock: a pipe at its name is told,
// and neither a save nor the question whether one runs waits on it.
TEST_F(SaveTest, APipeAtTheSaveLocksNameIsToldAndNeverWaitedOn)
{
    const QByteArray lock = QFile::encodeName(FolderSaveLock::path(lib->folder_id));
    ASSERT_EQ(::mkfifo(lock.constData(), 0600), 0);
    QString error;
    EXPECT_EQ(FolderSaveLock::acquire(lib->folder_id, 0, {}, &error), nullptr);
    EXPECT_EQ(error, QStringLiteral("cannot open %1: a pipe").arg(QString::fromLocal8Bit(lock)));
    EXPECT_FALSE(FolderSaveLock::held(lib->folder_id));
    ::unlink(lock.constData());
}

TEST_F(SaveTest, CountsComeFromWhatIsStored)
{
    // Two good pictures and one failed one, then a second job that skipped
    // all three (processed_items 3) and stores one more good picture.
    run({encode_analysed_batch(lib->batch({{1, QStringLiteral("a.jpg")}, {2, QStringLiteral("b.jpg")},
                                           {3, QStringLiteral("bad.jpg")}},
                                          {3}))},
        {}, 0, 3);
    EXPECT_EQ(folder_counts(), (Json{3, 3, 1, 2}));
    run({encode_analysed_batch(lib->batch({{4, QStringLiteral("c.jpg")}}))}, {}, 3, 4);
    EXPECT_EQ(folder_counts(), (Json{4, 4, 1, 3}));
    // A job with nothing new still writes what is stored.
    run({}, {}, 4, 4);
    EXPECT_EQ(folder_counts(), (Json{4, 4, 1, 3}));
    // A file re-indexed as failed: one failed more, one stored less.
    run({encode_analysed_batch(lib->batch({{5, QStringLiteral("a.jpg")}}, {5}))},
        {lib->folder_path + QStringLiteral("/a.jpg")}, 3, 4);
    EXPECT_EQ(folder_counts(), (Json{4, 4, 2, 2}));
}

// A stop ends the analysis, not the writing of what was analysed before it:
// the window counted those files as done, and the job that resumes the
// folder skips what is stored. What waits on the queue is stored, also when
// the folder's lock (held by an earlier save process) comes only after the
// stop; a queue that never ends is waited for no longer than the stop leaves,
// counted from the stop itself, also when it comes while an item is waited for.
// A resumed folder of many files saves in batches of several items: after the
// stop what waits is written without waiting for a full batch.
TEST_F(SaveTest, AStopStillStoresWhatWasHandedOverBeforeIt)
{
    struct Case {
        const char* name;
        bool end_marker;   // the scan process ends its queue
        int lock_held_ms;  // an earlier save process lets go of the folder this late
        qint64 skipped;    // files the walk skipped (past 10000 the save batches hold two items)
        int stop_after_ms; // the stop comes this late (0: before the save process starts)
    } cases[] = {{"ended queue, lock free", true, 0, 0, 0},
                 {"ended queue, lock had after the stop", true, 400, 0, 0},
                 {"queue left open", false, 0, 0, 0},
                 {"queue left open, batches of two items", false, 0, 10001, 0},
                 {"queue left open, stopped while an item is waited for", false, 0, 0, 300}};
    qint64 file_id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("%1.jpg").arg(file_id);
        AnalysedBatch batch = lib->batch({{file_id, name}});
        ProcessQueue q = make_process_queue();
        if (c.skipped > 0) // an item without pictures: the batch size grows before the picture comes
            ASSERT_TRUE(q.sender->put(encode_analysed_batch(lib->batch({}))));
        ASSERT_TRUE(q.sender->put(encode_analysed_batch(batch)));
        if (c.end_marker)
            ASSERT_TRUE(q.sender->put(WorkerMessage(QCborValue(nullptr))));
        std::unique_ptr<FolderSaveLock> earlier;
        if (c.lock_held_ms > 0)
            ASSERT_TRUE(earlier = FolderSaveLock::acquire(lib->folder_id, 1000));
        std::thread letting_go([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.lock_held_ms));
            earlier.reset();
        });
        SaveDataArgs a;
        a.stop_signal = StopEvent();
        if (c.stop_after_ms == 0)
            a.stop_signal->set();
        a.features_output_queue = q.receiver;
        a.processed_items = c.skipped;
        a.image_total = 10;
        a.folder_path = lib->folder_path;
        a.stop_flush_ms = scaled_ms(1500);
        std::thread stopping([&] {
            if (c.stop_after_ms == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(c.stop_after_ms)));
            a.stop_signal->set();
        });
        SaveProcess p(a, lib->sql, make_folder_vector_index(lib->sql, nullptr));
        QElapsedTimer took;
        took.start();
        EXPECT_TRUE(p.run());
        EXPECT_LT(took.elapsed(), scaled_ms(c.stop_after_ms) + a.stop_flush_ms + scaled_ms(3000));
        stopping.join();
        letting_go.join();
        EXPECT_EQ(index_ids(lib->folder_id).count(file_id), 2u);
        EXPECT_TRUE(QFile::exists(lib->thumbnail(lib->folder_path + QLatin1Char('/') + name)));
        ++file_id;
    }
    EXPECT_EQ(file_rows(lib->sql, lib->folder_id).size(), std::size(cases));
}

TEST(SaveBatchSize, GrowsWithTheItemsHandled)
{
    const std::pair<qint64, int> cases[] = {{10000, 1}, {10001, 2}, {20001, 3},      {1050000, 20},
                                            {1100001, 30}, {9500000, 110}, {5, 1}};
    for (const auto& [n, size] : cases)
        EXPECT_EQ(SaveProcess::batch_size_for(n, 1), size) << n;
}

} // namespace
