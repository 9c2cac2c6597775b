// Folder deletion against the folder scanner's real jobs (scan, loader and
// save processes on the stand-in models): the folder's running job and its
// queued one stop before anything of it is removed, and the other folders'
// jobs go on.

#include "../../folder_scanner/scanner_test_support.h"

#include "modules/window_utils/maintenance/folder_deletion.h"

#include "modules/libs/ui/background_jobs.h"
#include "modules/save_data_processs/folder_save_lock.h"
#include "test_wait.h"

using namespace scan_e2e;

namespace {

class DeletionWithJobs : public ScanE2ETest {
protected:
    void TearDown() override { EXPECT_TRUE(BackgroundJobs::instance().shutdown(60000)); }

    QString make_folder(const QString& name, int pictures)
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
    qint64 rows_of(qint64 id) const
    {
        qint64 n = 0;
        for (const char* table : {"FolderBase", "FileBase"}) {
            const auto r = sql.execute_query_(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE folder_id=?").arg(QLatin1String(table)),
                                              {id}, false, true);
            n += r->first().value(0).toLongLong();
        }
        return n;
    }
};

TEST_F(DeletionWithJobs, RunningAndQueuedJobsOfTheFolderStopBeforeItGoes)
{
    const QString a = make_folder(QStringLiteral("a"), 30);
    const QString b = make_folder(QStringLiteral("b"), 2);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy errors(&scanner, &FolderScanner::folder_scan_error_msg);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    ASSERT_EQ(scanner.add_folder_to_library(record_for(a, 1)), 1);
    ASSERT_EQ(scanner.add_folder_to_library(record_for(b, 2)), 2);
    scanner.scan_one_folder(a);  // a's rescan waits behind b's import
    ASSERT_EQ(scanner.folder_queue.size(), 2u);
    const qint64 scan_pid = scanner.add_folder_thread->scan_pid();
    // Deleted while a's save process writes.
    ASSERT_TRUE(wait_until([&] { return !worker_children(scan_pid, QStringLiteral("save")).empty(); }, 120000));

    bool finished = false;
    QString failure;
    QObject here;
    TaskThread::start_deletion(a, TaskThread::stop_jobs_through(&scanner), [&](TaskThread* t) {
        QObject::connect(t, &TaskThread::del_finished, &here, [&] { finished = true; });
        QObject::connect(t, &TaskThread::del_failed, &here, [&](const QString&, const QString& e) { failure = e; });
    });
    ASSERT_TRUE(wait_until([&] { return finished || !failure.isEmpty(); }, 180000));
    EXPECT_TRUE(finished) << failure.toStdString();
    EXPECT_FALSE(process_alive(scan_pid));
    EXPECT_FALSE(FolderSaveLock::held(1));
    for (const Json& queued : scanner.folder_queue)
        EXPECT_NE(queued["folder_id"], 1);

    // b's import goes on to its normal end; nothing of a comes back.
    ASSERT_TRUE(wait_until([&] { return !scanner.currently_scanning && scanner.folder_queue.empty(); }, 180000));
    ASSERT_FALSE(ended.isEmpty());
    EXPECT_TRUE(ended.last().at(0).toBool());
    EXPECT_GT(rows_of(2), 1);
    EXPECT_EQ(rows_of(1), 0);
    const QString index_dir = setting_text("data_index_folder");
    EXPECT_FALSE(QFileInfo::exists(index_dir + QStringLiteral("/1.index")));
    EXPECT_FALSE(QFileInfo::exists(index_dir + QStringLiteral("/1.index.log")));
    EXPECT_FALSE(QFileInfo::exists(setting_text("thumbnail_folder") + QStringLiteral("/1")));
    EXPECT_TRUE(QFileInfo::exists(index_dir + QStringLiteral("/2.index")));
    // The deletion stopped a's job: a stop, not an error to tell.
    EXPECT_EQ(errors.size(), 0) << (errors.isEmpty() ? std::string() : errors.first().at(0).toString().toStdString());
    for (const auto& args : progress)
        EXPECT_FALSE(args.at(0).toMap().contains(QStringLiteral("error_text")))
            << args.at(0).toMap().value(QStringLiteral("error_text")).toString().toStdString();
    // No save lock is left, of the deleted folder or of the one that ended.
    EXPECT_FALSE(QFileInfo::exists(FolderSaveLock::path(1)));
    EXPECT_FALSE(QFileInfo::exists(FolderSaveLock::path(2)));
}

}  // namespace
