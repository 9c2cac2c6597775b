// The folder jobs that the window builds on: folder ids, refusal of folders
// already in the library, stopping one folder's jobs, resuming imports that
// never completed, one save process per folder, and what a killed save
// process left. Real scan, loader and save processes on the stand-in models.
#include "scanner_test_support.h"

#include "modules/folder_scanner/folder_image_message.h"
#include "modules/save_data_processs/atomic_file.h"
#include "modules/save_data_processs/folder_save_lock.h"
#include "time_scale.h"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace scan_e2e;

namespace {

class FolderJobs : public ScanE2ETest {
protected:
    QString make_folder(const QString& name, int pictures = 0)
    {
        const QString dir = resolve_folder_path(work.file(name));
        QDir().mkpath(dir);
        for (int i = 0; i < pictures; ++i)
            EXPECT_TRUE(noise(320, 240, unsigned(i + 11)).save(dir + QStringLiteral("/p%1.png").arg(i)));
        return dir;
    }
    Json record_for(const QString& dir, qint64 id) const
    {
        Json r = import_record(id);
        r["folder_path"] = dir.toStdString();
        return r;
    }
    // A folder of `pictures` pictures, imported by `scanner` as folder 1.
    QString imported(FolderScanner& scanner, QSignalSpy& ended, const QString& name, int pictures)
    {
        const QString dir = make_folder(name, pictures);
        scanner.add_folder_to_library(record_for(dir, 1));
        EXPECT_EQ(wait_job(ended), std::optional<bool>(true));
        return dir;
    }
    std::set<qint64> stored_ids() const
    {
        std::set<qint64> ids;
        const auto rows = sql.execute_query_(QStringLiteral("SELECT folder_id FROM FolderBase"), {}, false, true);
        for (const DbRow& r : *rows)
            ids.insert(r.value(0).toLongLong());
        return ids;
    }
    // Whether process `pid` has the file `path` (canonical) open.
    static bool has_open(qint64 pid, const QString& path)
    {
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString& fd : fds.entryList(QDir::Files | QDir::System))
            if (QFileInfo(fds.filePath(fd)).symLinkTarget() == path)
                return true;
        return false;
    }
    // Runs the event loop until `done` holds or `ms` passed.
    static bool spin_until(const std::function<bool()>& done, int ms = 120000)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
        return done();
    }
};

TEST_F(FolderJobs, NewIdsCountStoredQueuedAndHandedOutFoldersAndReuseADeletedHighestId)
{
    FolderScanner scanner;
    EXPECT_EQ(scanner.allocate_folder_id(), 1); // empty library
    scanner.release_folder_id(1);
    for (qint64 id : {1, 2, 5})
        sql.insert_folder(id, make_folder(QStringLiteral("f%1").arg(id)), Json{{"image_storage_complete", 1}});
    const qint64 six = scanner.allocate_folder_id();
    EXPECT_EQ(six, 6);
    // Two wizards asking before either has queued get two ids.
    EXPECT_EQ(scanner.allocate_folder_id(), 7);
    scanner.release_folder_id(7);
    // A queued import keeps its id: its row is stored when it is queued.
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    EXPECT_EQ(scanner.add_folder_to_library(record_for(make_folder(QStringLiteral("q6"), 2), six)), 6);
    EXPECT_TRUE(stored_ids().count(6));
    EXPECT_EQ(scanner.allocate_folder_id(), 7);
    scanner.release_folder_id(7);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));

    // The highest id deleted: handed out again, without what its folder left.
    sql.del_folder(resolve_folder_path(work.file(QStringLiteral("q6"))));
    const QString index_dir = setting_text("data_index_folder");
    const QString thumbs = setting_text("thumbnail_folder");
    const QStringList stale = {index_dir + QStringLiteral("/6.index"), index_dir + QStringLiteral("/6.index.log"),
                               index_dir + QStringLiteral("/6.index.Ab12Cd"), thumbs + QStringLiteral("/6/a/b.jpg")};
    for (const QString& f : stale) {
        QDir().mkpath(QFileInfo(f).path());
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString other = index_dir + QStringLiteral("/16.index");
    QFile(other).open(QIODevice::WriteOnly);
    EXPECT_EQ(scanner.allocate_folder_id(), 6);
    for (const QString& f : stale)
        EXPECT_FALSE(QFile::exists(f)) << f.toStdString();
    EXPECT_FALSE(QFileInfo::exists(thumbs + QStringLiteral("/6")));
    EXPECT_TRUE(QFile::exists(other));
    // The thumbnails were moved aside and go on a pool thread.
    EXPECT_TRUE(spin_until([&] { return QDir(thumbs).entryList({QStringLiteral(".stale-*")}, QDir::Dirs | QDir::Hidden).isEmpty(); }, 10000));
}

TEST_F(FolderJobs, FoldersAlreadyInTheLibraryAreRefusedBeforeAnythingIsQueued)
{
    const QString stored = make_folder(QStringLiteral("stored"));
    const QString busy = make_folder(QStringLiteral("busy"), 12);
    const QString queued = make_folder(QStringLiteral("outer/queued"));
    QFile::link(stored, work.file(QStringLiteral("link_to_stored")));
    // Folders inside or holding a library folder (stored, running, waiting).
    const QString inside_stored = make_folder(QStringLiteral("stored/2024/summer"));
    QFile::link(inside_stored, work.file(QStringLiteral("link_into_stored")));
    const QString inside_busy = make_folder(QStringLiteral("busy/sub"));
    const QString holding_queued = make_folder(QStringLiteral("outer"));
    // A name that merely starts like a library folder's is another folder.
    const QString alike = make_folder(QStringLiteral("stored_too"));
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy errors(&scanner, &FolderScanner::folder_scan_error_msg);
    sql.insert_folder(1, stored, Json{{"image_storage_complete", 1}});
    ASSERT_EQ(scanner.add_folder_to_library(record_for(busy, 2)), 2);
    ASSERT_EQ(scanner.add_folder_to_library(record_for(queued, 3)), 3);
    ASSERT_EQ(scanner.folder_queue.size(), 1u);

    struct Case {
        QString path;
        QString message_part;
    };
    const Case cases[] = {
        {stored, QStringLiteral("已在图库中")},
        {stored + QStringLiteral("/"), QStringLiteral("已在图库中")},
        {work.file(QStringLiteral("link_to_stored")), QStringLiteral("已在图库中")},
        {busy, QStringLiteral("已在图库中")},   // running
        {queued, QStringLiteral("已在图库中")}, // waiting
        {inside_stored, QStringLiteral("位于图库文件夹 ") + stored + QStringLiteral(" 之内")},
        {work.file(QStringLiteral("link_into_stored")), QStringLiteral("位于图库文件夹 ") + stored + QStringLiteral(" 之内")},
        {inside_busy, QStringLiteral("位于图库文件夹 ") + busy + QStringLiteral(" 之内")},
        {holding_queued, QStringLiteral("包含图库文件夹 ") + queued},
        {resolve_folder_path(work.path()), QStringLiteral("包含图库文件夹")},
        {work.file(QStringLiteral("missing")), QStringLiteral("文件夹不存在")},
        {QString(), QStringLiteral("文件夹为空")},
        {QStringLiteral("/"), QStringLiteral("盘符识别困难")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const int before = errors.size();
        EXPECT_EQ(scanner.add_folder_to_library(record_for(c.path, 9)), 0);
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_TRUE(errors.last().at(0).toString().contains(c.message_part)) << errors.last().at(0).toString().toStdString();
        EXPECT_EQ(scanner.folder_queue.size(), 1u);
    }
    EXPECT_EQ(stored_ids(), (std::set<qint64>{1, 2, 3}));
    // An id that another folder has is replaced, and the caller is told.
    const QString fresh = make_folder(QStringLiteral("fresh"));
    EXPECT_EQ(scanner.add_folder_to_library(record_for(fresh, 1)), 4);
    EXPECT_EQ(sql.get_folder(fresh)["folder_id"], 4);
    EXPECT_EQ(scanner.add_folder_to_library(record_for(alike, 5)), 5);
    // The queue goes on: every accepted job ends normally.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(wait_job(ended), std::optional<bool>(true)) << i;
    EXPECT_FALSE(scanner.currently_scanning);
}

TEST_F(FolderJobs, StoppingOneFoldersJobsEndsItsProcessesAndTheQueueGoesOn)
{
    const QString a = make_folder(QStringLiteral("a"), 30);
    const QString b = make_folder(QStringLiteral("b"), 2);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    ASSERT_EQ(scanner.add_folder_to_library(record_for(a, 1)), 1);
    ASSERT_EQ(scanner.add_folder_to_library(record_for(b, 2)), 2);
    scanner.scan_one_folder(a); // a's rescan waits too
    ASSERT_EQ(scanner.folder_queue.size(), 2u);
    const qint64 scan_pid = scanner.add_folder_thread->scan_pid();
    // Once a's save process runs.
    std::vector<qint64> saves;
    ASSERT_TRUE(spin_until([&] { return !(saves = worker_children(scan_pid, QStringLiteral("save"))).empty(); }));
    bool done = false;
    scanner.stop_folder_jobs(1, [&] { done = true; });
    EXPECT_FALSE(done); // never inside the call
    EXPECT_TRUE(scanner.currently_scanning);
    ASSERT_EQ(scanner.folder_queue.size(), 1u);
    EXPECT_EQ(scanner.folder_queue.front()["folder_id"], 2);
    ASSERT_TRUE(spin_until([&] { return done; }));
    EXPECT_FALSE(process_alive(scan_pid));
    EXPECT_FALSE(process_alive(saves[0]));
    EXPECT_FALSE(FolderSaveLock::held(1));
    // b's job follows by itself.
    ASSERT_TRUE(spin_until([&] { return ended.size() == 2; }));
    EXPECT_FALSE(ended.at(0).at(0).toBool());
    EXPECT_TRUE(ended.at(1).at(0).toBool());
    EXPECT_EQ(sql.get_folder(a)["folder_info"]["image_storage_complete"], 0);
    EXPECT_EQ(sql.get_folder(b)["folder_info"]["image_storage_complete"], 1);

    // From a deletion worker's thread: blocks until the folder's processes
    // have ended, while the GUI thread goes on.
    scanner.scan_one_folder(a);
    const qint64 second_pid = scanner.add_folder_thread->scan_pid();
    ASSERT_TRUE(spin_until([&] { return !worker_children(second_pid, QStringLiteral("save")).empty() || !process_alive(second_pid); }));
    std::atomic<int> answer{-1};
    std::thread worker([&] { answer = scanner.stop_folder_jobs_and_wait(1, 120000) ? 1 : 0; });
    ASSERT_TRUE(spin_until([&] { return answer != -1; }));
    worker.join();
    EXPECT_EQ(answer, 1);
    EXPECT_FALSE(process_alive(second_pid));
    ASSERT_TRUE(spin_until([&] { return !scanner.currently_scanning; }));
    // A folder without jobs: answered at once.
    EXPECT_TRUE(scanner.stop_folder_jobs_and_wait(2, 1000));
}

TEST_F(FolderJobs, AStopStaysScanningUntilTheProcessesHaveEnded)
{
    const QString a = make_folder(QStringLiteral("a"), 30);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    scanner.add_folder_to_library(record_for(a, 1));
    const qint64 pid = scanner.add_folder_thread->scan_pid();
    ASSERT_TRUE(progress.wait(60000));
    scanner.stop_scan_folder();
    EXPECT_TRUE(scanner.currently_scanning);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(false));
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(FolderSaveLock::held(1));
    EXPECT_FALSE(scanner.currently_scanning);
}

TEST_F(FolderJobs, AnImportThatNeverCompletedGoesOnAtStart)
{
    const QString half = make_folder(QStringLiteral("half"), 3);
    const QString done = make_folder(QStringLiteral("done"), 1);
    Json h = record_for(half, 1);
    h["image_storage_complete"] = 0;
    sql.insert_folder(1, half, h);
    Json d = record_for(done, 2);
    d["image_storage_complete"] = 1;
    sql.insert_folder(2, done, d);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    EXPECT_EQ(scanner.resume_unfinished_imports(), 1);
    EXPECT_EQ(scanner.resume_unfinished_imports(), 0); // already running
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    EXPECT_EQ(file_rows(sql, 1).size(), 3u);
    EXPECT_TRUE(file_rows(sql, 2).empty());
    EXPECT_EQ(sql.get_folder(half)["folder_info"]["image_storage_complete"], 1);
    EXPECT_EQ(scanner.resume_unfinished_imports(), 0);
}

TEST_F(FolderJobs, OneSaveProcessPerFolder)
{
    const QString a = make_folder(QStringLiteral("a"), 3);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    // An earlier save process of the folder that still writes.
    auto earlier = FolderSaveLock::acquire(1, 1000);
    ASSERT_TRUE(earlier);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    scanner.add_folder_to_library(record_for(a, 1));
    const qint64 pid = scanner.add_folder_thread->scan_pid();
    // The new save process waits with the lock file open, while the scan
    // hands it every picture: had it not waited, it would write them.
    const QString lock = QFileInfo(FolderSaveLock::path(1)).canonicalFilePath();
    ASSERT_TRUE(spin_until([&] {
        const auto saves = worker_children(pid, QStringLiteral("save"));
        return !saves.empty() && has_open(saves[0], lock);
    })) << "no save process waited on the folder's lock";
    ASSERT_TRUE(spin_until([&] {
        return std::any_of(progress.begin(), progress.end(), [](const QList<QVariant>& args) {
            return args.at(0).toMap().value(QStringLiteral("processed_items")).toInt() == 3;
        });
    })) << "the scan did not analyse the folder's pictures";
    EXPECT_TRUE(file_rows(sql, 1).empty()) << "the second save process wrote while the first held the folder";
    EXPECT_EQ(ended.size(), 0);
    earlier.reset();
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    EXPECT_EQ(file_rows(sql, 1).size(), 3u);
    // The save process removed its lock when it ended.
    EXPECT_FALSE(QFile::exists(FolderSaveLock::path(1)));
}

// The holder of a folder's save lock removes the lock file when it lets go;
// a waiter that opened the old file takes the lock on a new one, and two
// holders never coexist. A file left by a holder that was killed goes with
// remove_if_free, and never while someone holds it.
TEST_F(FolderJobs, TheSaveLockFileIsRemovedByWhoeverHeldIt)
{
    auto first = FolderSaveLock::acquire(7, 0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(QFile::exists(FolderSaveLock::path(7)));
    std::unique_ptr<FolderSaveLock> second;
    // The waiter is asked whether to give up only after it opened the file
    // and found it locked: that is the moment the first holder lets go.
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        second = FolderSaveLock::acquire(7, scaled_ms(60000), [&] {
            waiting = true;
            return false;
        });
    });
    QElapsedTimer since;
    since.start();
    while (!waiting && since.elapsed() < scaled_ms(30000))
        QThread::msleep(5);
    EXPECT_TRUE(waiting) << "the waiter never waited on the held lock";
    first.reset();
    waiter.join();
    ASSERT_TRUE(second) << "the waiter did not take the lock";
    EXPECT_TRUE(FolderSaveLock::held(7));
    EXPECT_FALSE(FolderSaveLock::acquire(7, 300)) << "two holders at once";
    EXPECT_FALSE(FolderSaveLock::remove_if_free(7));
    EXPECT_TRUE(QFile::exists(FolderSaveLock::path(7)));
    second.reset();
    EXPECT_FALSE(QFile::exists(FolderSaveLock::path(7)));
    EXPECT_FALSE(FolderSaveLock::held(7));

    // Left by a holder that was killed (the kernel dropped its lock).
    QFile stale(FolderSaveLock::path(7));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    EXPECT_TRUE(FolderSaveLock::remove_if_free(7));
    EXPECT_FALSE(QFile::exists(FolderSaveLock::path(7)));
    EXPECT_FALSE(FolderSaveLock::remove_if_free(7));
    EXPECT_FALSE(QFile::exists(FolderSaveLock::path(7))) << "a missing lock file was made";
}

// A rescan that finds nothing new starts no save process, yet it clears the
// thumbnails a killed save process left staged (its lock file tells that it
// died): never those of a save process that still holds the lock.
TEST_F(FolderJobs, ARescanWithNothingNewClearsOnlyWhatAKilledSaveProcessLeft)
{
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    const QString a = imported(scanner, ended, QStringLiteral("a"), 2);
    const QString thumbnails = setting_text("thumbnail_folder") + QStringLiteral("/1");

    // A writer at work: it holds the lock while its thumbnail is staged.
    auto writer = FolderSaveLock::acquire(1, 1000);
    ASSERT_TRUE(writer);
    QString error;
    StagedFile live = StagedFile::stage(thumbnails + QStringLiteral("/new.png.jpg"), "thumbnail", &error);
    ASSERT_TRUE(live.is_staged()) << error.toStdString();
    progress.clear();
    scanner.scan_one_folder(a);
    // The job itself waits for the folder's lock to be let go; its scan
    // process has done all it does before.
    const qint64 scan_pid = scanner.add_folder_thread->scan_pid();
    ASSERT_TRUE(spin_until([&] { return found_nothing_new(progress) && !process_alive(scan_pid); }));
    EXPECT_TRUE(live.finish(&error)) << "the living writer's staged file was taken: " << error.toStdString();
    EXPECT_TRUE(QFile::exists(thumbnails + QStringLiteral("/new.png.jpg")));
    writer.reset();
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));

    // A writer killed while staging: its lock file stays, nobody holds it.
    QFile left(FolderSaveLock::path(1));
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.close();
    const QString staged = thumbnails + QStringLiteral("/p0.png.jpg.tmp-Ab12Cd");
    QFile half(staged);
    ASSERT_TRUE(half.open(QIODevice::WriteOnly));
    half.write("half a thumbnail");
    half.close();
    progress.clear();
    scanner.scan_one_folder(a);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    ASSERT_TRUE(found_nothing_new(progress));
    EXPECT_FALSE(QFile::exists(staged));
    EXPECT_FALSE(QFile::exists(FolderSaveLock::path(1)));
    EXPECT_TRUE(QFile::exists(thumbnails + QStringLiteral("/p0.png.jpg")));
}

// A rescan stopped before its first batch is stored: the folder's counts
// already hold what its walk found, so what waits shows (it is all that was
// found and nothing is stored for).
TEST_F(FolderJobs, ARescanStoppedBeforeItsFirstBatchCountsWhatItFound)
{
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    const QString a = imported(scanner, ended, QStringLiteral("a"), 3);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(noise(320, 240, unsigned(i + 50)).save(a + QStringLiteral("/n%1.png").arg(i)));
    progress.clear();
    scanner.scan_one_folder(a);
    // Stopped at its first counts record, sent before the analysis starts.
    ASSERT_TRUE(spin_until([&] {
        for (const auto& args : progress)
            if (args.at(0).toMap().contains(QStringLiteral("processed_items")))
                return true;
        return false;
    }));
    scanner.stop_scan_folder();
    ASSERT_EQ(wait_job(ended), std::optional<bool>(false));
    ASSERT_EQ(file_rows(sql, 1).size(), 3u) << "a batch was stored before the stop";
    const FolderInfoSummary shown = get_folder_info(sql.get_all_folder(), a);
    EXPECT_EQ(shown.image_total, 23);
    EXPECT_EQ(shown.inventory_image, 3);
    EXPECT_EQ(shown.pending_image, 20);
}

} // namespace
