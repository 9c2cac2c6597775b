// Folder deletion over a real library: what goes (rows, thumbnails, index,
// journal, scope entry) and what stays, the order against the folder's jobs,
// failures that can be repeated, the application-wide queue and the window.

#include "library_fixture.h"
#include "shots.h"
#include "test_wait.h"

#include "modules/window_utils/maintenance/folder_deletion.h"
#include "modules/window_utils/maintenance/tree_removal.h"

#include "modules/libs/ui/background_jobs.h"



#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

#include <atomic>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class FolderDeletionTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        QDir().mkpath(work.file(QStringLiteral("photos/real")));
        photos = QFileInfo(work.file(QStringLiteral("photos/real"))).canonicalFilePath();
        keep = QFileInfo(work.file(QStringLiteral("photos"))).canonicalFilePath() + QStringLiteral("/keep");
        add_folder(7, photos, Json::object(), 5, 2);
        add_folder(8, keep, Json::object(), 3, 0);
        make_folder_files(7);
        make_folder_files(8);
        settings().set_value("selected_search_folder_list", Json::array({photos.toStdString(), keep.toStdString()}));
    }
    void TearDown() override { EXPECT_TRUE(BackgroundJobs::instance().shutdown(60000)); }

    struct Run {
        QStringList events;
        QList<int> progress;
        QString failure;
        bool finished = false;
    };
    // Runs one deletion to its end through the application's queue.
    Run delete_folder(const QString& path, TaskThread::StopJobs stop = {})
    {
        Run run;
        QObject here;  // delivers the worker's signals on this thread
        bool ended = false;
        TaskThread* t = TaskThread::start_deletion(path, std::move(stop), [&](TaskThread* t) {
            QObject::connect(t, &TaskThread::progress_signal, &here, [&](int v) { run.progress << v; });
            QObject::connect(t, &TaskThread::del_finished, &here, [&](const QString& p) {
                run.events << QStringLiteral("finished ") + p;
                run.finished = true;
            });
            QObject::connect(t, &TaskThread::set_title, &here, [&](const QString& title) { run.events << title; });
            QObject::connect(t, &TaskThread::del_failed, &here,
                             [&](const QString&, const QString& e) { run.failure = e; });
            QObject::connect(t, &QThread::finished, &here, [&] { ended = true; });
        });
        EXPECT_TRUE(wait_until([&] { return ended; }, 60000));
        (void)t;
        QCoreApplication::processEvents();
        return run;
    }
    void expect_gone(qint64 id) const
    {
        EXPECT_EQ(rows_of(id), 0);
        EXPECT_FALSE(QFileInfo::exists(thumbs_path(id)));
        EXPECT_FALSE(QFileInfo::exists(index_path(id)));
        EXPECT_FALSE(QFileInfo::exists(index_path(id) + QStringLiteral(".log")));
    }
    void expect_intact(qint64 id, qint64 rows) const
    {
        EXPECT_EQ(rows_of(id), rows);
        EXPECT_TRUE(QFileInfo::exists(thumbs_path(id) + QStringLiteral("/sub/deeper/IMG_1.jpg.jpg")));
        EXPECT_TRUE(QFileInfo::exists(index_path(id)));
        EXPECT_TRUE(QFileInfo::exists(index_path(id) + QStringLiteral(".log")));
    }
    QStringList scope() const
    {
        QStringList out;
        for (const Json& p : settings().get_value("selected_search_folder_list"))
            out << QString::fromStdString(p.get<std::string>());
        return out;
    }

    QString photos, keep;
};

TEST_F(FolderDeletionTest, EverythingOfTheFolderGoesAndNothingElse)
{
    const qint64 keep_rows = rows_of(8);
    const qint64 before = rows_of(7);
    ASSERT_GT(before, 8);
    // Stale files a killed index write may leave also belong to the folder.
    write_file(index_path(7) + QStringLiteral(".Ab12Cd"), "tmp");
    write_file(index_path(70), "another folder's index");
    QDir().mkpath(photos + QStringLiteral("/inside"));
    write_file(photos + QStringLiteral("/inside/own.jpg"), "the user's picture");

    struct Case {
        const char* name;
        QString path;
    } const cases[] = {
        {"as stored", photos},
        {"with a trailing separator", photos + QLatin1Char('/')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (rows_of(7) == 0) {
            add_folder(7, photos, Json::object(), 5, 2);
            make_folder_files(7);
            settings().set_value("selected_search_folder_list", Json::array({photos.toStdString(), keep.toStdString()}));
        }
        const Run run = delete_folder(c.path);
        EXPECT_TRUE(run.finished) << run.failure.toStdString();
        EXPECT_EQ(run.progress, (QList<int>{0, 33, 66, 100}));
        EXPECT_EQ(run.events, (QStringList{QStringLiteral("finished ") + c.path, QStringLiteral("删除图库完成： ") + c.path}));
        expect_gone(7);
        EXPECT_FALSE(QFileInfo::exists(index_path(7) + QStringLiteral(".Ab12Cd")));
        EXPECT_EQ(scope(), QStringList{keep});
        expect_intact(8, keep_rows);
        EXPECT_TRUE(QFileInfo::exists(index_path(70)));
        EXPECT_TRUE(QFileInfo::exists(photos + QStringLiteral("/inside/own.jpg")));
    }
    const QStringList log = work.log_lines();
    EXPECT_FALSE(log.filter(QStringLiteral("删除图库完成： ") + photos).isEmpty());
}

// The scope held only the deleted folder (and one that left the library
// before): it becomes every remaining folder, not a scope without a library
// folder that no search could use.
TEST_F(FolderDeletionTest, AScopeLeftWithoutLibraryFoldersTakesTheRemainingOnes)
{
    const QString gone_before = work.file(QStringLiteral("left/earlier"));
    settings().set_value("selected_search_folder_list", Json::array({gone_before.toStdString(), photos.toStdString()}));
    const Run run = delete_folder(photos);
    ASSERT_TRUE(run.finished) << run.failure.toStdString();
    EXPECT_EQ(scope(), QStringList{keep});
    // After the last folder the scope is empty.
    const Run last = delete_folder(keep);
    ASSERT_TRUE(last.finished) << last.failure.toStdString();
    EXPECT_TRUE(scope().isEmpty());
}

TEST_F(FolderDeletionTest, FolderStoredUnderALinkIsFoundByItsStoredPath)
{
    // Stored under a path through a link: the resolved path names no row.
    const QString link = work.file(QStringLiteral("photos/link"));
    ASSERT_TRUE(QFile::link(work.file(QStringLiteral("photos/elsewhere")), link));
    QDir().mkpath(work.file(QStringLiteral("photos/elsewhere")));
    add_folder(9, link, Json::object(), 4, 1);
    make_folder_files(9);
    const Run run = delete_folder(link);
    EXPECT_TRUE(run.finished) << run.failure.toStdString();
    expect_gone(9);
    expect_intact(7, rows_of(7));
}

TEST_F(FolderDeletionTest, MissingFilesUnknownPathsAndReadOnlyTrees)
{
    // No thumbnail folder, no index, no journal.
    QDir(thumbs_path(8)).removeRecursively();
    QFile::remove(index_path(8));
    QFile::remove(index_path(8) + QStringLiteral(".log"));
    Run run = delete_folder(keep);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.progress, (QList<int>{0, 33, 66, 100}));
    EXPECT_EQ(rows_of(8), 0);

    // A path the library does not know removes nothing and still completes.
    const qint64 rows7 = rows_of(7);
    run = delete_folder(work.file(QStringLiteral("photos/never-added")));
    EXPECT_TRUE(run.finished);
    expect_intact(7, rows7);

    // A read-only thumbnail tree with a link to the user's own folder: the
    // tree goes, what the link points to stays.
    const QString outside = work.file(QStringLiteral("photos/outside"));
    write_file(outside + QStringLiteral("/precious.jpg"), "keep me");
    ASSERT_TRUE(QFile::link(outside, thumbs_path(7) + QStringLiteral("/sub/link")));
    for (const QString& p : {thumbs_path(7) + QStringLiteral("/sub/deeper/IMG_1.jpg.jpg"),
                             thumbs_path(7) + QStringLiteral("/sub/IMG_0.jpg.jpg")})
        QFile::setPermissions(p, QFile::ReadOwner);
    for (const QString& p : {thumbs_path(7) + QStringLiteral("/sub/deeper"), thumbs_path(7) + QStringLiteral("/sub"),
                             thumbs_path(7)})
        QFile::setPermissions(p, QFile::ReadOwner | QFile::ExeOwner);
    run = delete_folder(photos);
    EXPECT_TRUE(run.finished) << run.failure.toStdString();
    expect_gone(7);
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/precious.jpg")));
}

// The retry of the removal itself, as a user without rights over the tree
// meets it: as root (where permissions never refuse) it runs in a child that
// has become an ordinary user.
TEST_F(FolderDeletionTest, RemovalGivesRefusingFoldersOwnerRightsAndRetriesOnce)
{
    const QString root = work.file(QStringLiteral("ro"));
    write_file(root + QStringLiteral("/a/b/c.jpg"), "x");
    write_file(root + QStringLiteral("/a/d.jpg"), "x");
    const uid_t user = geteuid() == 0 ? 65534 : geteuid();
    const gid_t group = geteuid() == 0 ? 65534 : getegid();
    for (const char* p : {"ro", "ro/a", "ro/a/b", "ro/a/b/c.jpg", "ro/a/d.jpg"})
        ASSERT_EQ(lchown(work.file(QString::fromLatin1(p)).toUtf8().constData(), user, group), 0);
    // A folder that cannot even be listed, and folders that cannot be written.
    chmod(work.file(QStringLiteral("ro/a/b")).toUtf8().constData(), 0);
    chmod(work.file(QStringLiteral("ro/a")).toUtf8().constData(), 0500);
    chmod(work.file(QStringLiteral("ro")).toUtf8().constData(), 0500);
    chmod(work.file(QStringLiteral("ro/a/d.jpg")).toUtf8().constData(), 0400);
    // The parent of "ro" (the test's folder) stays writable for that user.
    chmod(work.path().toUtf8().constData(), 0777);

    const QByteArray path = root.toUtf8();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0))
            _exit(3);
        QString error;
        _exit(remove_tree(QString::fromUtf8(path), &error) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(QFileInfo::exists(root));
    chmod(work.path().toUtf8().constData(), 0700);
}

TEST_F(FolderDeletionTest, FolderJobsAreStoppedBeforeAnythingGoes)
{
    QStringList order;
    qint64 rows_when_asked = -1;
    TaskThread::StopJobs stop = [&](qint64 id, std::function<void()> done) {
        // Called on the worker: the scanner answers later, from its thread.
        rows_when_asked = rows_of(id);
        order << QStringLiteral("stop %1").arg(id);
        QTimer::singleShot(300, QCoreApplication::instance(), [&, done] {
            order << QStringLiteral("stopped, rows %1").arg(rows_of(7));
            done();
        });
    };
    const qint64 before = rows_of(7);
    const Run run = delete_folder(photos, stop);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(rows_when_asked, before);
    EXPECT_EQ(order, (QStringList{QStringLiteral("stop 7"), QStringLiteral("stopped, rows %1").arg(before)}));
    expect_gone(7);
}

// The rows cannot be deleted (another connection holds the write lock): the
// failure is reported, nothing is lost, and the same deletion then succeeds.
TEST_F(FolderDeletionTest, FailureBeforeTheRowsLosesNothingAndCanBeRepeated)
{
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db->database().toUtf8().constData(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const qint64 before = rows_of(7);
    Run run = delete_folder(photos);
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_FALSE(run.finished);
    EXPECT_TRUE(run.failure.contains(QStringLiteral("locked"))) << run.failure.toStdString();
    expect_intact(7, before);
    EXPECT_EQ(scope().size(), 2);

    run = delete_folder(photos);
    EXPECT_TRUE(run.finished);
    expect_gone(7);
}

// An entry even root cannot delete, for the life of the object.
class Immutable {
public:
    explicit Immutable(const QString& path) : fd_(open(path.toUtf8().constData(), O_RDONLY))
    {
        if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0) {
            flags_ |= FS_IMMUTABLE_FL;
            ok_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags_) == 0;
        }
    }
    ~Immutable()
    {
        if (ok_) {
            flags_ &= ~FS_IMMUTABLE_FL;
            ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    int flags_ = 0;
    bool ok_ = false;
};

// A removal that fails after the rows: reported, never as success; the
// window says so and closes.
TEST_F(FolderDeletionTest, FailedRemovalIsReportedNotSuccess)
{
    Immutable stuck(thumbs_path(7) + QStringLiteral("/sub/IMG_0.jpg.jpg"));
    if (!stuck.ok())
        GTEST_SKIP() << "cannot make a file immutable here";
    const Run run = delete_folder(photos);
    EXPECT_FALSE(run.finished);
    EXPECT_EQ(run.progress, (QList<int>{0, 33}));
    EXPECT_TRUE(run.failure.startsWith(QStringLiteral("缩略图文件夹删除失败"))) << run.failure.toStdString();
    EXPECT_FALSE(work.log_lines().filter(QStringLiteral("删除图库失败： ") + photos).isEmpty());

    Immutable stuck_too(thumbs_path(8) + QStringLiteral("/sub/IMG_0.jpg.jpg"));
    ASSERT_TRUE(stuck_too.ok());
    ProcessWindowDel window(nullptr, keep);
    QSignalSpy failed(&window, &ProcessWindowDel::del_failed);
    QSignalSpy finished(&window, &ProcessWindowDel::del_finished);
    window.show();
    ASSERT_TRUE(wait_until([&] { return failed.count() > 0; }, 60000));
    EXPECT_EQ(failed[0][0].toString(), keep);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("删除图库失败： keep"));
    EXPECT_TRUE(failed[0][1].toString().startsWith(QStringLiteral("缩略图文件夹删除失败")));
}

// Another connection takes the write lock between the committed deletion and
// the compaction (at the first connection opened once the row is gone): the
// compaction fails after its wait, the deletion counts as done.
sqlite3* g_holder = nullptr;
std::atomic<bool> g_locked{false};
int take_lock_once_rows_are_gone(sqlite3*, const char**, const sqlite3_api_routines*)
{
    if (g_locked)
        return SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    int left = -1;
    if (sqlite3_prepare_v2(g_holder, "SELECT COUNT(*) FROM FolderBase WHERE folder_id=7", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        left = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (left == 0 && sqlite3_exec(g_holder, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK)
        g_locked = true;
    return SQLITE_OK;
}

TEST_F(FolderDeletionTest, FailedCompactionIsLoggedAndTheDeletionDone)
{
    ASSERT_EQ(sqlite3_open(db->database().toUtf8().constData(), &g_holder), SQLITE_OK);
    g_locked = false;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&take_lock_once_rows_are_gone));
    const Run run = delete_folder(photos);
    sqlite3_reset_auto_extension();
    EXPECT_TRUE(g_locked);
    sqlite3_exec(g_holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(g_holder);
    g_holder = nullptr;
    EXPECT_TRUE(run.finished) << run.failure.toStdString();
    expect_gone(7);
    EXPECT_FALSE(work.log_lines().filter(QStringLiteral("TaskThread: VACUUM failed")).isEmpty());
}

TEST_F(FolderDeletionTest, DeletionsRunOneAtATimeInTheirOrder)
{
    auto release_first = std::make_shared<QSemaphore>(0);
    QStringList order;
    TaskThread::StopJobs hold = [release_first, &order](qint64, std::function<void()> done) {
        order << QStringLiteral("first waits");
        QMetaObject::invokeMethod(QCoreApplication::instance(), [release_first, done] {
            QTimer* poll = new QTimer(QCoreApplication::instance());
            QObject::connect(poll, &QTimer::timeout, [poll, release_first, done] {
                if (release_first->tryAcquire()) {
                    poll->deleteLater();
                    done();
                }
            });
            poll->start(20);
        });
    };
    TaskThread* first = TaskThread::start_deletion(photos, hold);
    QObject here;
    bool second_done = false;
    TaskThread* second = TaskThread::start_deletion(keep, {}, [&](TaskThread* t) {
        QObject::connect(t, &TaskThread::del_finished, &here, [&] { second_done = true; });
    });
    // A second request for a folder already queued joins it.
    EXPECT_EQ(TaskThread::start_deletion(keep, {}), second);
    EXPECT_TRUE(TaskThread::any_pending());
    QTest::qWait(500);
    EXPECT_FALSE(second_done);
    EXPECT_GT(rows_of(8), 0);  // still waiting for its turn
    release_first->release();
    ASSERT_TRUE(wait_until([&] { return second_done; }, 60000));
    EXPECT_EQ(rows_of(7), 0);
    EXPECT_EQ(rows_of(8), 0);
    EXPECT_TRUE(wait_until([] { return !TaskThread::any_pending(); }, 60000));
    (void)first;
}

TEST_F(FolderDeletionTest, WindowShowsProgressReportsAndMayGoFirst)
{
    ProcessWindowDel window(nullptr, photos);
    EXPECT_EQ(window.size(), QSize(400, 116));
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_EQ(window.progressBar->value(), 0);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("进度"));
    QSignalSpy finished(&window, &ProcessWindowDel::del_finished);
    QStringList seen;
    QObject::connect(&window, &ProcessWindowDel::del_finished, [&] { seen << QString::number(window.isVisible()); });
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("real 删除图库中......"));
    EXPECT_TRUE(save_shots(window, QStringLiteral("maintenance_deletion")));
    {
        // Dark with the dark theme, like the window it stands over: the
        // ground and the bar's empty part both.
        const Theme before = currentTheme();
        setTheme(Theme::DARK);
        QCoreApplication::processEvents();
        const int value = window.progressBar->value();
        window.progressBar->setValue(0);  // the bar's empty part, whatever the worker has reached
        const QImage dark = window.grab().toImage();
        window.progressBar->setValue(value);
        setTheme(before);
        const QRect bar = window.progressBar->geometry();
        EXPECT_LT(QColor(dark.pixel(10, 10)).lightness(), 90);
        EXPECT_LT(QColor(dark.pixel(bar.right() - 10, bar.center().y())).lightness(), 90);
    }
    ASSERT_TRUE(wait_until([&] { return finished.count() > 0; }, 60000));
    EXPECT_EQ(finished[0][0].toString(), photos);
    EXPECT_EQ(seen, QStringList{QStringLiteral("1")});  // emitted before the window closes
    // The title comes after the completion, from the worker: waited for, not
    // assumed to have arrived.
    const QString done_title = QStringLiteral("删除图库完成： ") + photos;
    EXPECT_TRUE(wait_until([&] { return window.windowTitle() == done_title; }, 60000)) << window.windowTitle().toStdString();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.progressBar->value(), 100);
    EXPECT_EQ(window.progressBar->maximum(), 100);
    expect_gone(7);

    ProcessWindowDel all(nullptr, QString());
    all.set_category(QString());
    EXPECT_EQ(all.windowTitle(), QStringLiteral("全部图库 删除图库中......"));

    // A window deleted right after it started: the deletion still finishes.
    auto* gone = new ProcessWindowDel(nullptr, keep);
    gone->show();
    QPointer<TaskThread> worker = gone->task_thread;
    ASSERT_TRUE(worker);
    delete gone;
    EXPECT_TRUE(wait_until([&] { return !worker; }, 60000));
    expect_gone(8);
}

}  // namespace
