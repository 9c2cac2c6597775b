// What a library holds after awkward files and rescans: videos that cannot be
// opened, names too long for a thumbnail, names that are not valid text, files
// gone from disk, the folder's counts, the temporary folders of workers
// that were killed, and files and folders the system refuses to read. Real
// scan, loader and save processes.
#include "scanner_test_support.h"
#include "workers_without_read_override.h"

#include "modules/app_settings/app_settings.h"
#include "modules/workers/worker_temp_folder.h"
#include "time_scale.h"

#include <QBuffer>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

using namespace scan_e2e;

namespace {

class ScanMends : public ScanE2ETest {
protected:
    void set_mtime(const QString& path, time_t when)
    {
        struct utimbuf t {
            when, when
        };
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &t), 0);
    }
    // (total, stored, failed, indexed) as the folder row holds them.
    std::vector<qint64> counts()
    {
        const Json info = sql.get_folder(folder_path)["folder_info"];
        std::vector<qint64> out;
        for (const char* key : {"image_total", "inventory_image", "exception_image", "indexed_image"})
            out.push_back(info.value(key, Json()).is_number() ? info[key].get<qint64>() : -1);
        return out;
    }
    std::map<QString, Row> rows_by_path()
    {
        std::map<QString, Row> out;
        for (const Row& r : file_rows(sql, 4242))
            out.emplace(r.file_path, r);
        return out;
    }
};

TEST_F(ScanMends, AwkwardFilesAreStoredOnceAndTheCountsFollowWhatIsStored)
{
    const time_t old = time(nullptr) - 3600;
    QStringList good;
    for (int i = 0; i < 3; ++i)
        good << picture(QStringLiteral("good%1.png").arg(i), unsigned(i + 1));
    work.write(QStringLiteral("lib/empty.jpg"), QByteArray());
    work.write(QStringLiteral("lib/text.png"), "no picture");
    // A video that cannot be opened.
    work.write(QStringLiteral("lib/bad.mp4"), "not a video at all");
    // A name whose thumbnail name would pass the file system's limit.
    const QString long_name = QString(240, QLatin1Char('x')) + QStringLiteral(".png");
    picture(long_name, 9);
    // A picture whose name is not valid UTF-8.
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        noise(40, 30, 5).save(&buffer, "PNG");
    }
    const QByteArray raw = QFile::encodeName(folder_path) + "/\xff\xfe.png";
    const RawNameFile remove_raw{raw};
    const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, png.constData(), size_t(png.size())), png.size());
    ::close(fd);
    for (const QString& f : QDir(folder_path).entryList(QDir::Files))
        set_mtime(folder_path + QLatin1Char('/') + f, old);
    ::utimbuf t{old, old};
    ::utime(raw.constData(), &t);

    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(import_record());
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    auto rows = rows_by_path();
    ASSERT_EQ(rows.size(), 8u);
    const QString foreign = QFile::decodeName(QByteArray("\xff\xfe.png"));
    struct Expect {
        QString path;
        int status;
    };
    const Expect expected[] = {
        {QStringLiteral("good0.png"), 0}, {QStringLiteral("good1.png"), 0}, {QStringLiteral("good2.png"), 0},
        {long_name, 0},                  {QStringLiteral("empty.jpg"), 1}, {QStringLiteral("text.png"), 1},
        {QStringLiteral("bad.mp4"), 1},  {foreign, 1},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.path.toStdString());
        ASSERT_TRUE(rows.count(e.path));
        EXPECT_EQ(rows[e.path].status, e.status);
        EXPECT_TRUE(QFile::exists(thumbnail(folder_path + QLatin1Char('/') + e.path)));
    }
    // The broken video has a white tile and a log line, like a broken picture.
    const QImage tile(thumbnail(folder_path + QStringLiteral("/bad.mp4")));
    ASSERT_FALSE(tile.isNull());
    EXPECT_EQ(tile.pixelColor(tile.width() / 2, tile.height() / 2), QColor(Qt::white));
    EXPECT_TRUE(work.log_lines().filter(QStringLiteral("video cannot be read")).size() >= 1);
    const auto info = sql.execute_query_(
        QStringLiteral("SELECT file_info FROM FileBase WHERE folder_id = 4242 AND file_path = ?"), {foreign}, false, true);
    ASSERT_TRUE(info && !info->isEmpty());
    EXPECT_TRUE(info->first().value(0).toString().contains(QStringLiteral("编码"))) << info->first().value(0).toString().toStdString();
    EXPECT_EQ(counts(), (std::vector<qint64>{8, 8, 4, 4}));

    // A changed picture, then two rescans: nothing else is analysed again,
    // and the counts stay those of the library.
    QThread::msleep(1100);
    set_mtime(good[0], time(nullptr));
    for (int round = 0; round < 2; ++round) {
        scanner.scan_one_folder(folder_path);
        ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
        const auto again = rows_by_path();
        ASSERT_EQ(again.size(), 8u) << round;
        for (const auto& [path, row] : again) {
            const bool changed = round == 0 && path == QStringLiteral("good0.png");
            EXPECT_EQ(row.file_id != rows[path].file_id, changed) << path.toStdString() << " round " << round;
        }
        EXPECT_EQ(counts(), (std::vector<qint64>{8, 8, 4, 4})) << round;
        rows = again;
    }
    check_invariants({}, true);
}

TEST_F(ScanMends, FilesGoneFromDiskLeaveTheLibraryAtTheNextRescan)
{
    QStringList files;
    for (int i = 0; i < 4; ++i)
        files << picture(QStringLiteral("%1/p%2.png").arg(i % 2 ? u"keep" : u"drop").arg(i), unsigned(i + 20));
    files << make_video(folder_path + QStringLiteral("/keep/clip.mp4"), 2, 3);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(import_record());
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    // 4 pictures and the video's frames (alike frames are kept once).
    const size_t stored_rows = file_rows(sql, 4242).size();
    ASSERT_GE(stored_rows, 5u);
    const std::multiset<qint64> before = index_ids(4242);

    // The library folder itself missing (a drive unplugged): nothing goes.
    const QString aside = work.file(QStringLiteral("lib_aside"));
    ASSERT_TRUE(QDir().rename(folder_path, aside));
    scanner.scan_one_folder(folder_path);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    EXPECT_EQ(file_rows(sql, 4242).size(), stored_rows);
    ASSERT_TRUE(QDir().rename(aside, folder_path));

    // One subfolder and the video deleted; nothing new to analyse.
    ASSERT_TRUE(QDir(folder_path + QStringLiteral("/drop")).removeRecursively());
    ASSERT_TRUE(QFile::remove(files[4]));
    scanner.scan_one_folder(folder_path);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    std::set<QString> left;
    for (const Row& r : file_rows(sql, 4242))
        left.insert(r.file_path);
    EXPECT_EQ(left, (std::set<QString>{QStringLiteral("keep/p1.png"), QStringLiteral("keep/p3.png")}));
    const std::multiset<qint64> after = index_ids(4242);
    EXPECT_LT(after.size(), before.size()); // and check_invariants: each left is a row's
    for (int i : {0, 2})
        EXPECT_FALSE(QFile::exists(thumbnail(files[i])));
    EXPECT_FALSE(QFile::exists(thumbnail(files[4])));
    EXPECT_EQ(counts(), (std::vector<qint64>{2, 2, 0, 2}));
    // The folder's stored record says the same as its count columns.
    const auto in_record = sql.execute_query_(
        QStringLiteral("SELECT json_extract(folder_info, '$.image_total'), json_extract(folder_info, '$.inventory_image'), "
                       "json_extract(folder_info, '$.indexed_image') FROM FolderBase WHERE folder_id = 4242"),
        {}, false, true);
    ASSERT_TRUE(in_record && !in_record->isEmpty());
    EXPECT_EQ(in_record->first(), (DbRow{qint64(2), qint64(2), qint64(2)}));
    check_invariants(files, true);
}

// A named pipe named like a picture held the folder's scan in a loader's
// open() for ever, and every job queued behind it waited. Files that are not
// regular files (a pipe, a socket, a link to a device, a pipe behind a link)
// get failed rows with their reasons without being opened; the pictures
// around them are stored, and the next folder's job runs.
TEST_F(ScanMends, FilesThatAreNotRegularFilesGetFailedRowsAndTheQueueGoesOn)
{
    QStringList good;
    for (int i = 0; i < 4; ++i)
        good << picture(QStringLiteral("good%1.png").arg(i), unsigned(i + 40));
    const QString fifo = folder_path + QStringLiteral("/fifo.jpg");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    ASSERT_TRUE(QDir().mkpath(folder_path + QStringLiteral("/sub")));
    ASSERT_TRUE(QFile::link(fifo, folder_path + QStringLiteral("/sub/piped.mp4")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), folder_path + QStringLiteral("/zero.jpg")));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray sock_path = QFile::encodeName(folder_path + QStringLiteral("/sock.png"));
    ASSERT_LT(size_t(sock_path.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, sock_path.constData(), size_t(sock_path.size()));
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const QString other = resolve_folder_path(work.file(QStringLiteral("other")));
    QDir().mkpath(other);
    const QString queued_picture = other + QStringLiteral("/behind.png");
    ASSERT_TRUE(noise(64, 48, 77).save(queued_picture));

    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy errors(&scanner, &FolderScanner::folder_scan_error_msg);
    scanner.add_folder_to_library(import_record());
    Json second = import_record(4343);
    second["folder_path"] = other.toStdString();
    scanner.add_folder_to_library(second);
    ASSERT_EQ(scanner.folder_queue.size(), 1u);
    ASSERT_EQ(wait_job(ended, 120000), std::optional<bool>(true)) << "the folder with the pipe did not end";
    ASSERT_EQ(wait_job(ended, 120000), std::optional<bool>(true)) << "the queued folder did not run";
    ::close(sock);
    EXPECT_EQ(errors.size(), 0);

    const auto rows = rows_by_path();
    for (const QString& g : good) {
        const QString name = QFileInfo(g).fileName();
        ASSERT_TRUE(rows.count(name)) << name.toStdString();
        EXPECT_EQ(rows.at(name).status, 0) << name.toStdString();
    }
    const std::pair<const char*, const char*> refused[] = {{"fifo.jpg", "不是普通文件（命名管道），未读取"},
                                                           {"sub/piped.mp4", "不是普通文件（命名管道），未读取"},
                                                           {"zero.jpg", "不是普通文件（设备），未读取"},
                                                           {"sock.png", "不是普通文件（套接字），未读取"}};
    for (const auto& [name, reason] : refused) {
        SCOPED_TRACE(name);
        const QString relative = QString::fromUtf8(name);
        ASSERT_TRUE(rows.count(relative));
        EXPECT_EQ(rows.at(relative).status, 1);
        const auto info = sql.execute_query_(
            QStringLiteral("SELECT file_info FROM FileBase WHERE folder_id = 4242 AND file_path = ?"), {relative}, false, true);
        ASSERT_TRUE(info && !info->isEmpty());
        EXPECT_EQ(info->first().value(0).toString(), QString::fromUtf8(reason));
    }
    EXPECT_EQ(counts(), (std::vector<qint64>{8, 8, 4, 4}));
    EXPECT_EQ(file_rows(sql, 4343).size(), 1u);
    EXPECT_EQ(sql.get_folder(other)["folder_info"]["image_storage_complete"], 1);

    // A rescan leaves them as they are: nothing is opened or analysed again.
    scanner.scan_one_folder(folder_path);
    ASSERT_EQ(wait_job(ended, 120000), std::optional<bool>(true));
    EXPECT_EQ(rows_by_path().size(), rows.size());
    EXPECT_EQ(counts(), (std::vector<qint64>{8, 8, 4, 4}));
}

// An import cut short after every picture was stored (the scan process or
// the program killed between the last save and the job's end) leaves the
// folder marked as not imported. The rescan at the next start finds nothing
// new and completes the import; a picture changed meanwhile is analysed
// again although the mark says the import never completed.
TEST_F(ScanMends, AnImportCutShortAfterItsLastSaveIsCompletedByTheNextRescan)
{
    QStringList files;
    for (int i = 0; i < 3; ++i)
        files << picture(QStringLiteral("c%1.png").arg(i), unsigned(i + 60));
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    scanner.add_folder_to_library(import_record());
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    const auto cut_short = [&] {
        Json record = sql.get_folder(folder_path)["folder_info"];
        record["image_storage_complete"] = 0;
        sql.update_folder_info(record, folder_path);
    };
    const auto mark = [&] { return sql.get_folder(folder_path)["folder_info"]["image_storage_complete"]; };
    cut_short();
    const auto before = rows_by_path();

    // A picture changed after it was stored: its rows are made anew.
    QThread::msleep(50);
    picture(QStringLiteral("c0.png"), 999);
    ASSERT_EQ(scanner.resume_unfinished_imports(), 1);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    const auto after = rows_by_path();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(after.at(QStringLiteral("c0.png")).file_id, before.at(QStringLiteral("c0.png")).file_id)
        << "the changed picture was not analysed again";
    for (const char* kept : {"c1.png", "c2.png"})
        EXPECT_EQ(after.at(QString::fromUtf8(kept)).file_id, before.at(QString::fromUtf8(kept)).file_id) << kept;

    // Nothing new: the rescan ends with its status text and completes the
    // import, so the next start queues nothing.
    cut_short();
    progress.clear();
    ASSERT_EQ(scanner.resume_unfinished_imports(), 1);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().at(0).toMap().value(QStringLiteral("label_text")).toString(),
              QStringLiteral("扫描完成，没有找到新文件"));
    EXPECT_EQ(mark(), 1);
    EXPECT_EQ(scanner.resume_unfinished_imports(), 0);
    EXPECT_EQ(rows_by_path().size(), 3u);
    check_invariants(files, true);
}

// The library folder deleted from disk while its import runs: the files
// that vanished get rows that say so, the job ends, and nothing the window
// shows is a technical text ("the sending process ended in the middle of a
// message" was shown).
TEST_F(ScanMends, AFolderDeletedDuringItsScanTellsWhatHappenedInPlainWords)
{
    // The loaders wait before their first picture until the folder is gone,
    // so the deletion falls inside the scan on any machine (a loader of 40
    // small pictures could end between two looks for it).
    const QString release = work.file(QStringLiteral("deleted"));
    EnvVar hold{"ORIVENTA_TEST_HOLD_LOADERS", QFile::encodeName(release)};
    for (int i = 0; i < 40; ++i)
        picture(QStringLiteral("v%1.png").arg(i), unsigned(i + 80), 640, 480);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy errors(&scanner, &FolderScanner::folder_scan_error_msg);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    scanner.add_folder_to_library(import_record());
    const qint64 scan_pid = scanner.add_folder_thread->scan_pid();
    QElapsedTimer t;
    t.start();
    while (worker_children(scan_pid, QStringLiteral("image_loader")).empty() && ended.isEmpty()
           && t.elapsed() < scaled_ms(60000))
        progress.wait(20);
    ASSERT_TRUE(ended.isEmpty()) << "the scan ended before its loaders were held";
    ASSERT_TRUE(remove_tree(QFile::encodeName(folder_path)));
    work.write(QStringLiteral("deleted"), "");
    ASSERT_TRUE(wait_job(ended).has_value());
    QStringList told;
    for (const auto& args : errors)
        told << args.at(0).toString();
    for (const auto& args : progress)
        if (args.at(0).toMap().contains(QStringLiteral("error_text")))
            told << args.at(0).toMap().value(QStringLiteral("error_text")).toString();
    for (const QString& text : told) {
        EXPECT_FALSE(text.contains(QStringLiteral("sending process"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("请联系客服解决"))) << text.toStdString();
    }
    // What was read after the deletion is stored as failed, with the reason.
    const auto gone = sql.execute_query_(
        QStringLiteral("SELECT DISTINCT file_info FROM FileBase WHERE folder_id = 4242 AND status = 1"), {}, false, true);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->empty()) << "no picture read after the deletion is stored as failed";
    for (const DbRow& row : *gone)
        EXPECT_EQ(row.value(0).toString(), QStringLiteral("文件已不存在，可能在扫描期间被删除或移走"));
}

// "重新识别异常图片" hands the failed files' stored paths, relative to the
// folder: they are read in the folder (they were looked for in the working
// folder and stayed failed), and the end says how many were read again and
// how many still fail.
TEST_F(ScanMends, ARetryOfFailedPicturesReadsThemInTheirFolderAndTellsHowItWent)
{
    picture(QStringLiteral("good.png"), 5);
    work.write(QStringLiteral("lib/sub/mended.png"), "not yet a picture");
    work.write(QStringLiteral("lib/still.png"), "never a picture");
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy retried(&scanner, &FolderScanner::exception_retry_finished);
    scanner.add_folder_to_library(import_record());
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    ASSERT_EQ(rows_by_path().at(QStringLiteral("sub/mended.png")).status, 1);

    const QString mended = picture(QStringLiteral("sub/mended.png"), 6);
    const QStringList failed = {QStringLiteral("sub/mended.png"), QStringLiteral("still.png")};
    scanner.scan_exception_images_in_library(folder_path, failed);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    const auto rows = rows_by_path();
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at(QStringLiteral("sub/mended.png")).status, 0);
    EXPECT_EQ(rows.at(QStringLiteral("still.png")).status, 1);
    ASSERT_EQ(retried.size(), 1);
    EXPECT_EQ(retried.first().at(0).toString(), folder_path);
    EXPECT_EQ(retried.first().at(1).toInt(), 2);
    EXPECT_EQ(retried.first().at(2).toInt(), 1);
    EXPECT_EQ(counts(), (std::vector<qint64>{3, 3, 1, 2}));
    check_invariants({}, true);
}

// A face import without the face detector's model: the job does not end as a
// success of faces that were never looked for. Every picture is a failed one,
// saying which model is missing, and keeps its own picture vector; a retry
// once the model is there stores the faces.
TEST_F(ScanMends, AFaceImportWithoutItsDetectorFailsEachPictureUntilARetryWithTheModel)
{
    const QString detector = Settings::instance().FACE_DET_MODEL();
    ASSERT_FALSE(QFileInfo::exists(work.file(detector)));
    const QStringList names = {QStringLiteral("a.png"), QStringLiteral("b.png"), QStringLiteral("sub/c.png")};
    for (int i = 0; i < names.size(); ++i)
        picture(names[i], 11 + unsigned(i), 320, 240);
    Json record = import_record();
    record["is_face"] = 1;
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(record);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));

    const auto reasons = [&] {
        std::map<QString, std::pair<int, QString>> out;
        const auto got = sql.execute_query_(
            QStringLiteral("SELECT file_path, status, file_info FROM FileBase WHERE folder_id = ?"), {4242}, false, true);
        for (const DbRow& r : *got)
            out[r.value(0).toString()] = {r.value(1).toInt(), r.value(2).toString()};
        return out;
    };
    const auto vectors_of = [&](qint64 file_id) { return stored(4242).index.count(file_id); };
    auto rows = reasons();
    ASSERT_EQ(rows.size(), size_t(names.size()));
    for (const auto& [path, row] : rows) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(row.first, 1) << "faces reported as analysed";
        EXPECT_EQ(row.second, QStringLiteral("人脸检测模型不存在，请先下载模型：")
                                  + QFileInfo(work.file(detector)).absoluteFilePath());
    }
    for (const Row& r : file_rows(sql, 4242))
        EXPECT_EQ(vectors_of(r.file_id), 1u) << "the picture's own vector, and no whole picture as a face";
    EXPECT_EQ(counts(), (std::vector<qint64>{3, 3, 3, 0}));

    work.write(detector, fixture(QStringLiteral("face_planted.fernet")));
    scanner.scan_exception_images_in_library(folder_path, names);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    rows = reasons();
    ASSERT_EQ(rows.size(), size_t(names.size()));
    for (const auto& [path, row] : rows)
        EXPECT_EQ(row.first, 0) << path.toStdString() << ": " << row.second.toStdString();
    for (const Row& r : file_rows(sql, 4242))
        EXPECT_GT(vectors_of(r.file_id), 1u) << "no face stored for " << r.file_path.toStdString();
    EXPECT_EQ(counts(), (std::vector<qint64>{3, 3, 0, 3}));
    check_invariants({}, true);
}

// The scan is killed while its save process and a picture loader are alive,
// each with a temporary folder inside the scan's: the loaders are held before
// their first picture (the scan helper's hold), so that moment lasts until
// the kill however fast or slow the machine is.
TEST_F(ScanMends, WorkersOfAKilledScanLeaveNoTemporaryFolders)
{
    const QString tmp = work.file(QStringLiteral("tmp"));
    QDir().mkpath(tmp);
    EnvVar tmpdir{"TMPDIR", QFile::encodeName(tmp)};
    EnvVar hold{"ORIVENTA_TEST_HOLD_LOADERS", QFile::encodeName(work.file(QStringLiteral("never")))};
    for (int i = 0; i < 4; ++i)
        picture(QStringLiteral("k%1.png").arg(i), unsigned(i), 640, 480);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    scanner.add_folder_to_library(import_record());
    const qint64 scan_pid = scanner.add_folder_thread->scan_pid();
    // The save process is started before the loaders, and the scan waits on
    // its held loaders: once one is seen, both stay until the kill.
    std::vector<qint64> saves, loaders;
    QElapsedTimer t;
    t.start();
    while (loaders.empty() && ended.isEmpty() && t.elapsed() < scaled_ms(60000)) {
        progress.wait(50);
        loaders = worker_children(scan_pid, QStringLiteral("image_loader"));
    }
    ASSERT_FALSE(loaders.empty()) << "no picture loader was started";
    saves = worker_children(scan_pid, QStringLiteral("save"));
    ASSERT_EQ(saves.size(), 1u) << "no save process beside the loader";
    std::vector<qint64> children = saves;
    children.insert(children.end(), loaders.begin(), loaders.end());
    // Every worker's folder, nested where a worker started workers of its own.
    const auto worker_folders = [&] {
        QStringList found;
        QDirIterator it(tmp, {QStringLiteral("oriventa-worker-*")}, QDir::Dirs | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    };
    EXPECT_GE(worker_folders().size(), 3); // the scan process and its children
    ::kill(pid_t(scan_pid), SIGKILL);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(false));
    t.restart();
    for (qint64 child : children)
        while (process_alive(child) && t.elapsed() < scaled_ms(70000))
            QThread::msleep(50);
    for (qint64 child : children)
        EXPECT_FALSE(process_alive(child)) << "worker " << child << " outlived the killed scan";
    // The save process ended by itself and removed its folder; the loader was
    // killed with its parent, and the sweep at start removes what it left.
    remove_stale_worker_folders(tmp);
    EXPECT_TRUE(worker_folders().isEmpty()) << worker_folders().join(QLatin1Char(' ')).toStdString();
}

// A picture the system refuses to read and a sub-folder it refuses to list
// (refused for real: the workers run without root's power to read anything).
// The picture is stored as failed with the reason in plain words, and the
// system's own words are in the log; the folder's pictures are left out and
// the job, which ends normally, says how many folders it could not read, as
// does a rescan that finds nothing new.
TEST_F(ScanMends, WhatTheSystemRefusesToReadIsToldAsSuch)
{
    const WorkersWithoutReadOverride workers(work.path());
    if (!workers.ok())
        GTEST_SKIP() << workers.why_not().toStdString();
    const QString good = picture(QStringLiteral("good.png"), 1);
    const QString locked = picture(QStringLiteral("locked.png"), 2);
    picture(QStringLiteral("private/inside.png"), 3);
    const QString private_folder = folder_path + QStringLiteral("/private");
    ASSERT_TRUE(set_mode(locked, 0));
    ASSERT_TRUE(set_mode(private_folder, 0));
    struct Restore {
        QStringList paths;
        ~Restore()
        {
            for (const QString& p : paths)
                set_mode(p, 0755);
        }
    } restore{{locked, private_folder}};

    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    scanner.add_folder_to_library(import_record());
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    EXPECT_EQ(ended.last().at(2).toInt(), 1) << "the unreadable folder is not counted";

    const auto rows = sql.execute_query_(
        QStringLiteral("SELECT file_path, status, file_info FROM FileBase WHERE folder_id = 4242 ORDER BY file_path"), {},
        false, true);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2) << "a picture of the unreadable folder was stored";
    EXPECT_EQ(rows->at(0).value(0).toString(), QStringLiteral("good.png"));
    EXPECT_EQ(rows->at(0).value(1).toInt(), 0);
    EXPECT_EQ(rows->at(1).value(0).toString(), QStringLiteral("locked.png"));
    EXPECT_EQ(rows->at(1).value(1).toInt(), 1);
    EXPECT_EQ(rows->at(1).value(2).toString(), QStringLiteral("没有读取该文件的权限"));
    const QStringList log = work.log_lines();
    const auto logged = [&](const QString& a, const QString& b) {
        for (const QString& line : log)
            if (line.contains(a) && line.contains(b))
                return true;
        return false;
    };
    EXPECT_TRUE(logged(locked, QStringLiteral("Permission denied"))) << "the system's reason for the picture";
    EXPECT_TRUE(logged(private_folder, QStringLiteral("Permission denied"))) << "the system's reason for the folder";
    EXPECT_TRUE(QFile::exists(thumbnail(good)));

    progress.clear();
    scanner.scan_one_folder(folder_path);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    EXPECT_TRUE(found_nothing_new(progress));
    EXPECT_EQ(ended.last().at(2).toInt(), 1);
}

} // namespace
