// Folder jobs end to end through the real scan, save and loader processes
// and the analysis pipeline on the stand-in models.
#include "scanner_test_support.h"

#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

using namespace scan_e2e;

namespace {

// Sets access and modification time alike, so that a file written again later in the test is
// plainly newer than its first version.
void set_old_mtime(const QString& path)
{
    struct utimbuf t {
        time_t(1577836800), time_t(1577836800) // 2020-01-01
    };
    ::utime(QFile::encodeName(path).constData(), &t);
}

// One scanner goes through an import, a rescan with changes and a rescan without any. `files` is
// the list of what the library should hold, so every change on disk has to be made in it as well
// before `check_invariants` is called.
TEST_F(ScanE2ETest, ImportThenRescanAfterAddingChangingAndDeleting)
{
    QStringList files;
    // Even numbers go to "top" and odd ones to "sub", so files[0] is top/p0.png and files[1] is
    // sub/p1.png; the changes further down rely on that.
    for (int i = 0; i < 6; ++i)
        files << picture(QStringLiteral("%1/p%2.png").arg(i % 2 ? u"sub" : u"top").arg(i), unsigned(i + 1));
    files << make_video(folder_path + QStringLiteral("/clip.mp4"), 3, 1);
    for (const QString& f : files)
        set_old_mtime(f);
    Json record = import_record();
    // This lies after the files' 2020 times, and the import must still store all seven of them.
    record["folder_time"] = "2021-01-01 00:00:00";

    FolderScanner scanner;
    // A spy records only what is emitted after it is created, so all of them exist before the job
    // starts.
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy errors(&scanner, &FolderScanner::folder_scan_error_msg);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    scanner.add_folder_to_library(record);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true)) << errors.size();
    EXPECT_FALSE(scanner.currently_scanning);
    check_invariants(files, true);
    Stored s = stored();
    // The rows are grouped by path relative to the folder: six pictures and one video make seven
    // keys, however many rows the video has.
    EXPECT_EQ(s.rows.size(), 7u);
    for (const QString& f : files)
        EXPECT_TRUE(QFile::exists(thumbnail(f))) << f.toStdString();
    const Json folder = sql.get_folder(folder_path);
    EXPECT_EQ(folder["folder_info"]["image_storage_complete"], 1);
    EXPECT_EQ(folder["folder_info"]["processed_items"], 7);
    EXPECT_EQ(folder["folder_info"]["indexed_image"], 7);

    // A new file, a changed one, a deleted one.
    const QString added = picture(QStringLiteral("top/new.png"), 99);
    const QString changed = files[0];
    // The extra 1 skips the separator, which gives "top/p0.png". The id is read now because `s` is
    // replaced after the rescan.
    const qint64 old_id = s.rows[changed.mid(folder_path.size() + 1)][0].file_id;
    picture(QStringLiteral("top/p0.png"), 1234);
    // The file is removed from disk before its entry leaves the list; the other way round,
    // files[1] would already be top/p2.png.
    QFile::remove(files[1]);
    files.removeAt(1);
    files << added;
    scanner.scan_one_folder(folder_path);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    check_invariants(files, true);
    s = stored();
    const auto& changed_rows = s.rows[changed.mid(folder_path.size() + 1)];
    // The changed picture has one row under a new id, and its old id is gone from the index: the
    // old data is replaced, not added to.
    ASSERT_EQ(changed_rows.size(), 1u);
    EXPECT_NE(changed_rows[0].file_id, old_id);
    EXPECT_EQ(s.index.count(old_id), 0u);
    EXPECT_EQ(s.rows.count(QStringLiteral("top/new.png")), 1u);
    // The last record of the rescan went into the stored record.
    EXPECT_EQ(sql.get_folder(folder_path)["folder_info"]["scan_or_in"], "scan");

    // Nothing changed since: the job ends at once with its status text.
    progress.clear();
    scanner.scan_one_folder(folder_path);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().at(0).toMap().value(QStringLiteral("label_text")).toString(),
              QStringLiteral("扫描完成，没有找到新文件"));
    check_invariants(files, true);
}

// A job with unreadable files still ends as a success. Each such file gets a row with status 1,
// and the good ones beside them keep status 0.
TEST_F(ScanE2ETest, BadFilesAreReportedFailedAndTheRestStored)
{
    QStringList good;
    // A line break is allowed in a Linux file name; a step that split a list of paths at line ends
    // would cut this one in two.
    good << picture(QStringLiteral("ok1.png"), 1) << picture(QStringLiteral("ok2.jpg"), 2)
         << picture(QStringLiteral("new\nline.png"), 3);
    QStringList bad;
    bad << work.write(QStringLiteral("lib/empty.jpg"), QByteArray());
    QFile ok(good[1]);
    ASSERT_TRUE(ok.open(QIODevice::ReadOnly));
    // The first 60 bytes of a real JPEG: it starts like a picture and then breaks off.
    bad << work.write(QStringLiteral("lib/cut.jpg"), ok.readAll().left(60));
    bad << work.write(QStringLiteral("lib/text.png"), "this is no picture");
    // A GIF that claims 65535 x 65535 pixels.
    QByteArray bomb("GIF89a");
    // Width and height are two bytes each, so ff ff twice gives 65535 x 65535, over four billion
    // pixels, from a file of 78 bytes.
    bomb += QByteArray::fromHex("ffffffff00000000");
    bad << work.write(QStringLiteral("lib/bomb.gif"), bomb + QByteArray(64, '\0'));
    // A name that is not valid UTF-8.
    const QByteArray raw = QFile::encodeName(folder_path) + "/\xff\xfe.png";
    const RawNameFile remove_raw{raw};
    // Created through the system call, with the raw bytes, because a QString cannot hold a name
    // that is not valid text unchanged.
    const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);

    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(import_record());
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    const Stored s = stored();
    for (const QString& f : good) {
        // `find` is used because `[]` would insert an empty entry for a missing path and hide that
        // it was never stored.
        const auto it = s.rows.find(f.mid(folder_path.size() + 1));
        ASSERT_NE(it, s.rows.end()) << f.toStdString();
        EXPECT_EQ(it->second.at(0).status, 0) << f.toStdString();
    }
    for (const QString& f : bad) {
        const auto it = s.rows.find(f.mid(folder_path.size() + 1));
        ASSERT_NE(it, s.rows.end()) << f.toStdString();
        EXPECT_EQ(it->second.at(0).status, 1) << f.toStdString();
    }
    int failed = 0;
    for (const auto& [path, rows] : s.rows)
        failed += rows[0].status == 1 ? 1 : 0;
    EXPECT_EQ(failed, bad.size() + 1); // and the name that is not UTF-8
    // The database's own count must agree with the rows: 4 bad files and the raw name make 5.
    EXPECT_EQ(sql.count_category_failure(4242), bad.size() + 1);
}

TEST_F(ScanE2ETest, QueueRunsJobsInOrderAndGoesOnAfterErrors)
{
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy tips(&scanner, &FolderScanner::scan_folder_tips);
    QSignalSpy errors(&scanner, &FolderScanner::folder_scan_error_msg);
    QSignalSpy finish(&scanner, &FolderScanner::add_folder_finish);
    // The first folder starts at once and the other two wait, which is why the queue holds 2
    // further down.
    for (int i = 0; i < 3; ++i) {
        const QString dir = work.file(QStringLiteral("empty%1").arg(i));
        QDir().mkpath(dir);
        Json r = import_record(100 + i);
        // The last one written with a trailing separator: its title is still its name.
        r["folder_path"] = resolve_folder_path(dir).toStdString() + (i == 2 ? "/" : "");
        scanner.add_folder_to_library(r);
    }
    // A bad record is refused before it is queued; the rest runs.
    Json broken = import_record(200);
    broken.erase("scan_or_in");
    EXPECT_EQ(scanner.add_folder_to_library(broken), 0);
    EXPECT_EQ(scanner.folder_queue.size(), 2u);
    QElapsedTimer t;
    t.start();
    // Waiting on the spy also runs the event loop, which the queue needs to go from one job to the
    // next. The loop ends when the scanner is idle or after 60 seconds.
    while (scanner.currently_scanning && t.elapsed() < 60000)
        ended.wait(200);
    EXPECT_FALSE(scanner.currently_scanning);
    // One end for each accepted job; the refused record has none.
    EXPECT_EQ(ended.size(), 3);
    ASSERT_EQ(tips.size(), 3);
    EXPECT_EQ(tips.at(0).at(0).toString(), QStringLiteral("empty0 扫描图片中..."));
    EXPECT_EQ(tips.at(2).at(0).toString(), QStringLiteral("empty2 扫描图片中..."));
    EXPECT_EQ(errors.size(), 1);
    EXPECT_EQ(finish.size(), 1); // the last job ended normally, with nothing to do
    // Found under the path without the separator, although the record was handed over with one.
    EXPECT_EQ(sql.get_folder(resolve_folder_path(work.file(QStringLiteral("empty2"))))["folder_id"], 102);
    // A rescan request for a folder that is not in the library is an error, not a stall.
    scanner.scan_one_folder(work.file(QStringLiteral("nowhere")));
    // The count is checked without waiting: the request is refused within the call itself.
    EXPECT_EQ(errors.size(), 2);
    EXPECT_FALSE(scanner.currently_scanning);
    // Both told in the program's language; the technical detail is logged.
    EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("文件夹未能加入扫描队列（详情见日志）"));
    EXPECT_EQ(errors.at(1).at(0).toString(),
              QStringLiteral("文件夹不在图库中，文件夹未能更新：") + work.file(QStringLiteral("nowhere")));
    EXPECT_FALSE(work.log_lines().filter(QStringLiteral("scan_one_folder: the folder is not in the library")).isEmpty());
}

// Only the scan process is killed. The test then follows the consequences in turn: the job ends as
// failed, the save process goes away, the folder stays marked incomplete and the queued folder is
// scanned.
TEST_F(ScanE2ETest, AKilledScanProcessIsAnErrorItsChildrenEndAndTheQueueGoesOn)
{
    for (int i = 0; i < 30; ++i)
        picture(QStringLiteral("k%1.png").arg(i), unsigned(i), 640, 480);
    const QString other = work.file(QStringLiteral("other"));
    QDir().mkpath(other);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy errors(&scanner, &FolderScanner::folder_scan_error_msg);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    scanner.add_folder_to_library(import_record());
    Json second = import_record(4343);
    second["folder_path"] = resolve_folder_path(other).toStdString();
    scanner.add_folder_to_library(second);
    // Once the save process runs, kill the scan process.
    const qint64 scan_pid = scanner.add_folder_thread->scan_pid();
    std::vector<qint64> children;
    QElapsedTimer t;
    t.start();
    while (children.empty() && t.elapsed() < 60000) {
        // The wait is both the pause between two looks and the turn of the event loop that keeps
        // the job moving.
        progress.wait(50);
        children = worker_children(scan_pid, QStringLiteral("save"));
    }
    ASSERT_FALSE(children.empty());
    ::kill(pid_t(scan_pid), SIGKILL);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(false));
    ASSERT_GE(errors.size(), 1);
    EXPECT_TRUE(errors.last().at(0).toString().contains(QStringLiteral("signal 9")));
    // No orphan: the save process ends too.
    t.restart();
    // The signal went to the scan process alone, so the save process has to end without being
    // killed here; it gets up to 70 seconds.
    while (process_alive(children[0]) && t.elapsed() < 70000)
        QThread::msleep(50);
    EXPECT_FALSE(process_alive(children[0]));
    // The folder is not marked complete; the next job ran.
    EXPECT_EQ(sql.get_folder(folder_path)["folder_info"]["image_storage_complete"], 0);
    // The second job's end: its folder is empty, so it succeeds with nothing stored.
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    check_invariants({}, true);
}

TEST_F(ScanE2ETest, AStopWaitsForTheProcessesBeforeTheNextJob)
{
    for (int i = 0; i < 30; ++i)
        picture(QStringLiteral("s%1.png").arg(i), unsigned(i), 640, 480);
    const QString other = work.file(QStringLiteral("other"));
    QDir().mkpath(other);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    scanner.add_folder_to_library(import_record());
    const qint64 first_pid = scanner.add_folder_thread->scan_pid();
    // A first progress signal shows that the job is under way, so the stop falls in the middle of
    // it.
    ASSERT_TRUE(progress.wait(60000));
    scanner.stop_scan_folder();
    EXPECT_TRUE(scanner.currently_scanning); // until its processes have ended
    Json second = import_record(4343);
    second["folder_path"] = resolve_folder_path(other).toStdString();
    scanner.add_folder_to_library(second);
    // The new job has not started while the stopped one winds down.
    EXPECT_EQ(scanner.add_folder_thread->scan_pid(), first_pid);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(false)); // the stopped job
    // Checked between the two ends: once the stopped job reports its end, its process must already
    // be gone.
    EXPECT_FALSE(process_alive(first_pid));
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true)); // then the new one
    check_invariants({}, true);
}

TEST_F(ScanE2ETest, ALibraryHoldingTheDataFolderAndALinkBackUpKeepsItsRowsOverRescans)
{
    // The library is the home folder, which holds the program's data folder.
    const QString home = resolve_folder_path(work.file(QStringLiteral("home")));
    // The test means nothing unless the thumbnails lie inside the library. The added slash keeps a
    // sibling folder whose name merely begins the same from matching.
    ASSERT_TRUE(resolve_folder_path(setting_text("thumbnail_folder")).startsWith(home + QLatin1Char('/')));
    QDir().mkpath(home + QStringLiteral("/pics"));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(noise(80, 60, unsigned(i + 3)).save(home + QStringLiteral("/pics/p%1.png").arg(i)));
    // ".." leads from the home folder to its parent, which contains home again, so following the
    // link would go round without end.
    ASSERT_EQ(::symlink("..", QFile::encodeName(home + QStringLiteral("/loop")).constData()), 0);
    // A second way to the same five pictures; following it would store them twice.
    ASSERT_EQ(::symlink(QFile::encodeName(home + QStringLiteral("/pics")).constData(),
                        QFile::encodeName(home + QStringLiteral("/pics_again")).constData()),
              0);
    // Beside the library, reachable only through the link back up.
    ASSERT_TRUE(noise(80, 60, 77).save(work.file(QStringLiteral("elsewhere.png"))));
    Json record = import_record();
    record["folder_path"] = home.toStdString();
    // The fixture's own path is moved along with the record, so that its helpers look at this
    // library.
    folder_path = home;

    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(record);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    const auto rows_now = [&] {
        QStringList paths;
        for (const Row& r : file_rows(sql, 4242))
            paths << r.file_path;
        return paths;
    };
    const QStringList first = rows_now();
    // The five in "pics" and no more: no second copies through "pics_again", no elsewhere.png and
    // no thumbnails.
    EXPECT_EQ(first.size(), 5) << first.join(QLatin1Char(' ')).toStdString();
    // The import has written thumbnails under home by now. A rescan that took them for new
    // pictures would add rows, so the list has to stay the same in every round.
    for (int round = 0; round < 3; ++round) {
        scanner.scan_one_folder(home);
        ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
        EXPECT_EQ(rows_now(), first) << "rescan " << round;
    }
}

} // namespace
