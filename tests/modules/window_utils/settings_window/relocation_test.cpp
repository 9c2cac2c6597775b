// Moving the data root with real files: the refusals before anything moves,
// a move within one file system and across file systems (a small tmpfs), a
// target too small, and a file that cannot be moved.

#include "relocation_fixture.h"

#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/settings_window/relocation_files.h"
#include "platform/file_primitives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using relocation::Folders;
using relocation::Plan;

namespace {

// A Unix socket bound at a path (nothing listens on it).
struct Socket {
    int fd = -1;
    bool bind(const QByteArray& path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= qsizetype(sizeof address.sun_path))
            return false;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

Json disk_settings(const TempWorkDir& work)
{
    QFile f(work.file(QStringLiteral("settings.json")));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    return Json::parse(data.constData(), data.constData() + data.size());
}

} // namespace

TEST_F(RelocationTest, RefusalsBeforeAnythingMoves)
{
    make_library();
    const Folders current = stored_folders();
    work.write(QStringLiteral("busy/file.txt"), "x");
    work.write(QStringLiteral("a_file"), "x");
    const QString fifo = work.file(QStringLiteral("a_fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString loop = work.file(QStringLiteral("a_loop"));
    ASSERT_TRUE(QFile::link(loop, loop));
    Folders outside = current;
    outside.temp_folder = work.file(QStringLiteral("elsewhere/temp"));
    Folders empty_root = current;
    empty_root.all_data_folder.clear();
    struct Row {
        const char* what;
        Folders folders;
        QString target;
        const char* message;
    } rows[] = {
        {"target inside the source", current, root + QStringLiteral("/thumbnail/new"), "新目录位于当前数据目录之内"},
        {"source inside the target", current, work.path(), "当前数据目录位于新目录之内"},
        {"the same folder", current, root + QStringLiteral("/"), "新目录就是当前数据目录"},
        {"empty root", empty_root, work.file(QStringLiteral("new")), "当前数据目录为空"},
        {"empty target", current, QString(), "请选择新的数据目录"},
        {"sub-folder outside the root", outside, work.file(QStringLiteral("new")), "数据文件夹不在数据目录之内"},
        {"target not empty", current, work.file(QStringLiteral("busy")), "这是非空文件夹"},
        {"target is a file", current, work.file(QStringLiteral("a_file")), "不是文件夹"},
        {"target is a FIFO", current, fifo, "所选路径不是文件夹："},
        {"target is a link to itself", current, loop, "无法读取所选文件夹："},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Plan plan;
        const QString why = relocation::prepare(row.folders, row.target, &plan);
        EXPECT_TRUE(why.contains(QString::fromUtf8(row.message))) << why.toStdString();
    }
    EXPECT_TRUE(whole_at(root));
    EXPECT_FALSE(QFileInfo::exists(work.file(QStringLiteral("new"))));
    // The refusal names the folder outside the root.
    EXPECT_TRUE(relocation::prepare(outside, work.file(QStringLiteral("new")), nullptr).contains(outside.temp_folder));
    // A plan whose new root lies in the old one by now (the folder changed
    // since it was prepared): the move refuses it before making a folder.
    {
        Plan plan;
        ASSERT_EQ(relocation::prepare(current, work.file(QStringLiteral("new")), &plan), QString());
        plan.new_root = root + QStringLiteral("/made/here");
        EXPECT_TRUE(relocation::run(plan).error.contains(QStringLiteral("互相包含")));
        EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/made"))) << "a folder was made in the old root";
        EXPECT_TRUE(whole_at(root));
    }

    // One folder under a second name that its path does not show: the
    // data root, the folder above it or an empty folder in it,
    // bind-mounted elsewhere. What preparing does not refuse, the move does.
    const QString bound = bind_mount(root);
    const QString bound_above = bind_mount(work.path());
    const QString bound_below = bind_mount(root + QStringLiteral("/thumbnail/empty_folder"));
    if (bound.isEmpty() || bound_above.isEmpty() || bound_below.isEmpty())
        GTEST_SKIP() << "bind mounts are not allowed here";
    const struct {
        const char* what;
        QString target;
        const char* message;
    } aliases[] = {
        {"the root by a bind mount", bound, "新目录就是当前数据目录"},
        {"a new folder in the root by a bind mount", bound + QStringLiteral("/new"), "新目录位于当前数据目录之内"},
        {"the folder above the root by a bind mount", bound_above, "当前数据目录位于新目录之内"},
        {"an empty folder in the root by a bind mount", bound_below, "互相包含"},
        {"a new folder in an empty folder of the root by a bind mount", bound_below + QStringLiteral("/new"), "互相包含"},
    };
    for (const auto& row : aliases) {
        SCOPED_TRACE(row.what);
        Plan plan;
        QString why = relocation::prepare(current, row.target, &plan);
        if (why.isEmpty())
            why = relocation::run(plan).error;
        EXPECT_TRUE(why.contains(QString::fromUtf8(row.message))) << why.toStdString();
        EXPECT_TRUE(whole_at(root));
        EXPECT_EQ(stored_folders().all_data_folder, root);
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
    }
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/new")));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/thumbnail/empty_folder/new")))
        << "a folder was made in the old root";
}

TEST_F(RelocationTest, EmptinessCountsEveryEntry)
{
    work.write(QStringLiteral("hidden/.x"), "");
    QDir().mkpath(work.file(QStringLiteral("only_folder/sub")));
    QDir().mkpath(work.file(QStringLiteral("empty")));
    EXPECT_FALSE(relocation::is_folder_empty(work.file(QStringLiteral("hidden"))));
    EXPECT_FALSE(relocation::is_folder_empty(work.file(QStringLiteral("only_folder"))));
    EXPECT_TRUE(relocation::is_folder_empty(work.file(QStringLiteral("empty"))));
    EXPECT_TRUE(relocation::is_folder_empty(work.file(QStringLiteral("missing"))));
}

TEST_F(RelocationTest, PoolSizeTable)
{
    const int rows[][2] = {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {6, 3}, {8, 4}, {16, 8}};
    for (const auto& row : rows)
        EXPECT_EQ(relocation::pool_size(row[0]), row[1]) << row[0];
}

TEST_F(RelocationTest, MoveWithinOneFileSystem)
{
    make_library(40);
    // A data folder deeper than the root keeps its whole relative path.
    auto& access = SettingChangeValueFactory::create_setting_change_value();
    QDir().mkpath(root + QStringLiteral("/deep/index"));
    work.write(QStringLiteral("data/deep/index/2.index"), QByteArray(100, 'z'));
    library[QStringLiteral("deep/index/2.index")] = QByteArray(100, 'z');
    access.set_value("data_index_folder", (root + QStringLiteral("/deep/index")).toStdString());

    const QString target = work.file(QStringLiteral("moved here"));
    Plan plan;
    ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
    std::vector<int> progress;
    relocation::Hooks hooks;
    hooks.threads = 3;
    std::mutex m;
    hooks.progress = [&](int done, int total) {
        std::lock_guard lock(m);
        progress.push_back(done);
        EXPECT_EQ(total, int(library.size()));
    };
    const relocation::Result result = relocation::run(plan, hooks);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.files, int(library.size()));
    EXPECT_EQ(int(progress.size()), result.files);
    const QString moved = QDir(target).canonicalPath();
    EXPECT_TRUE(whole_at(moved));
    EXPECT_FALSE(QFileInfo::exists(root)) << "the old root's emptied folders are left behind";
    EXPECT_TRUE(QFileInfo(moved + QStringLiteral("/thumbnail/empty_folder")).isDir());
    EXPECT_TRUE(QFileInfo(moved + QStringLiteral("/temp/link_to_db")).isSymLink());
    const Json disk = disk_settings(work);
    EXPECT_EQ(disk["all_data_folder"], moved.toStdString());
    EXPECT_EQ(disk["thumbnail_folder"], (moved + QStringLiteral("/thumbnail")).toStdString());
    EXPECT_EQ(disk["data_index_folder"], (moved + QStringLiteral("/deep/index")).toStdString());
    EXPECT_EQ(disk["temp_folder"], (moved + QStringLiteral("/temp")).toStdString());
    EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
}

// On a file system without a no-replace rename every rename of the move is
// a hard link and the removal of the old name. When that removal fails, the
// step has failed: the move stops with the library whole at the old folder,
// and nothing stands under two names, instead of a move reported done.
TEST_F(RelocationTest, WithoutANoReplaceRenameAFailedStepIsNeverReportedAsDone)
{
    struct Seams {
        ~Seams()
        {
            files::test_seam::set_no_replace_error(0);
            files::test_seam::set_unlink_error(0);
        }
    } seams;
    const struct {
        const char* what;
        int unlink_error;  // 0: the old name goes
        bool moves;
    } rows[] = {
        {"the link made and the old name removed", 0, true},
        {"the old name cannot be removed", EPERM, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        remake_library();
        const QString target = work.file(QStringLiteral("moved %1").arg(++n));
        Plan plan;
        ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
        files::test_seam::set_no_replace_error(EINVAL);
        files::test_seam::set_unlink_error(row.unlink_error);
        const relocation::Result result = relocation::run(plan);
        files::test_seam::set_no_replace_error(0);
        files::test_seam::set_unlink_error(0);
        EXPECT_EQ(result.ok, row.moves) << result.error.toStdString();
        const QString moved = QDir(target).canonicalPath();
        if (row.moves) {
            EXPECT_TRUE(whole_at(moved));
            EXPECT_FALSE(QFileInfo::exists(root));
            EXPECT_EQ(disk_settings(work)["all_data_folder"], moved.toStdString());
        } else {
            EXPECT_FALSE(result.error.isEmpty());
            EXPECT_TRUE(whole_at(root));
            EXPECT_EQ(file_count(moved), 0) << "something was left at the new folder";
            EXPECT_EQ(disk_settings(work)["all_data_folder"], root.toStdString());
        }
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
    }
}

// A library with more folders than the process may open files: the move,
// and a start that finds it cut short (going on, or going back), handle
// every file, with the soft limit on open files far below two descriptors
// per folder.
TEST_F(RelocationTest, ALibraryWithMoreFoldersThanOpenFilesMovesWhole)
{
    struct Limit {
        rlimit saved {};
        Limit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
        ~Limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    } limit;
    constexpr int kFolders = 500;
    enum class Cut { None, Moved, AllFilesMoving };
    const struct {
        const char* what;
        Cut cut;
        bool forward;  // where the library ends up
    } rows[] = {
        {"the move itself", Cut::None, true},
        {"cut short once every file was in place, going on at the start", Cut::Moved, true},
        {"cut short while moving after the last file, going back at the start", Cut::AllFilesMoving, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ::setrlimit(RLIMIT_NOFILE, &limit.saved);
        remake_library();
        for (int i = 0; i < kFolders; ++i) {
            const QString rel = QStringLiteral("thumbnail/f%1/p.jpg").arg(i);
            library[rel] = QByteArray::number(i);
            work.write(QStringLiteral("data/") + rel, library[rel]);
        }
        const QString target = work.file(QStringLiteral("new-%1").arg(int(row.cut)));
        Plan plan;
        ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
        relocation::Hooks hooks;
        hooks.threads = 1;  // a throw from the progress hook leaves the move on this thread
        hooks.phase = [&](relocation::Phase p) {
            if (row.cut == Cut::Moved && p == relocation::Phase::Moved)
                throw std::runtime_error("cut short");
        };
        hooks.progress = [&](int done, int total) {
            if (row.cut == Cut::AllFilesMoving && done == total)
                throw std::runtime_error("cut short");
        };
        // Room for what is open now and a few hundred more, far fewer than
        // the folders of both roots.
        const int open_now = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
        rlimit low = limit.saved;
        low.rlim_cur = rlim_t(open_now + 400);
        ASSERT_LT(low.rlim_cur, rlim_t(2 * kFolders));
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const relocation::Result result = relocation::run(plan, hooks);
        if (row.cut == Cut::None) {
            EXPECT_TRUE(result.ok) << result.error.toStdString();
            EXPECT_TRUE(result.failed.isEmpty()) << result.failed.join(QLatin1Char('\n')).toStdString();
        } else {
            EXPECT_FALSE(result.ok);
            ASSERT_TRUE(QFileInfo::exists(relocation::journal_path()));
            reset_process_state();
            const relocation::Recovery r = relocation::recover_journal();
            EXPECT_FALSE(r.stopped) << r.line.toStdString();
        }
        ::setrlimit(RLIMIT_NOFILE, &limit.saved);
        const QString moved = QDir(target).canonicalPath();
        EXPECT_TRUE(whole_at(row.forward ? moved : root));
        EXPECT_EQ(file_count(row.forward ? root : target), 0);
        EXPECT_EQ(disk_settings(work)["all_data_folder"], (row.forward ? moved : root).toStdString());
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
        QFile::remove(relocation::journal_path());
        if (row.forward) {
            // The next row starts from the folder named "data" again.
            QDir(moved).removeRecursively();
        }
    }
}

TEST_F(RelocationTest, MoveAcrossFileSystemsCopiesVerifiesAndDeletesLast)
{
    make_library(20);
    const QString tmpfs = mount_tmpfs(QStringLiteral("8m"));
    if (tmpfs.isEmpty())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const QString target = tmpfs + QStringLiteral("/data");
    Plan plan;
    ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
    std::vector<relocation::Phase> phases;
    bool originals_during_switch = false;
    relocation::Hooks hooks;
    hooks.threads = 2;
    hooks.phase = [&](relocation::Phase p) {
        phases.push_back(p);
        if (p == relocation::Phase::Moved)
            originals_during_switch = whole_at(root);  // copies only until the settings name the new root
    };
    const relocation::Result result = relocation::run(plan, hooks);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(originals_during_switch);
    EXPECT_TRUE(whole_at(target));
    EXPECT_FALSE(QFileInfo::exists(root));
    EXPECT_EQ(disk_settings(work)["all_data_folder"], target.toStdString());
    const std::vector<relocation::Phase> expected = {relocation::Phase::Moving, relocation::Phase::Moved,
                                                     relocation::Phase::Switched, relocation::Phase::Cleaning,
                                                     relocation::Phase::Done};
    EXPECT_EQ(phases, expected);
}

TEST_F(RelocationTest, TargetTooSmallIsRefusedBeforeAnythingMoves)
{
    make_library(60);
    const QString tmpfs = mount_tmpfs(QStringLiteral("64k"));
    if (tmpfs.isEmpty())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    Plan plan;
    ASSERT_EQ(relocation::prepare(stored_folders(), tmpfs + QStringLiteral("/data"), &plan), QString());
    const relocation::Result result = relocation::run(plan);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.contains(QStringLiteral("空间不足"))) << result.error.toStdString();
    EXPECT_TRUE(whole_at(root));
    EXPECT_EQ(disk_settings(work)["all_data_folder"], root.toStdString());
    EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
}

// A file held by a bind mount cannot be renamed (EBUSY): the relocation
// lists it and puts everything back.
TEST_F(RelocationTest, AFileThatCannotMoveUndoesTheWholeMove)
{
    make_library(10);
    const QString held = root + QStringLiteral("/index/1.index.log");
    const QString other = work.write(QStringLiteral("elsewhere.bin"), "journal");
    if (::mount(other.toLocal8Bit().constData(), held.toLocal8Bit().constData(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts are not allowed here";
    struct Unmount {
        QString p;
        ~Unmount() { ::umount2(p.toLocal8Bit().constData(), MNT_DETACH); }
    } unmount{held};
    const QString target = work.file(QStringLiteral("new"));
    Plan plan;
    ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
    relocation::Hooks hooks;
    hooks.threads = 3;
    const relocation::Result result = relocation::run(plan, hooks);
    EXPECT_FALSE(result.ok);
    ASSERT_EQ(result.failed.size(), 1);
    EXPECT_TRUE(result.failed[0].startsWith(held)) << result.failed[0].toStdString();
    EXPECT_TRUE(whole_at(root));
    EXPECT_EQ(file_count(target), 0);
    EXPECT_EQ(disk_settings(work)["all_data_folder"], root.toStdString());
    EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
}

// A FIFO or a socket takes the place of a listed file once the move has
// begun: it is not what the move listed, so it stays where it is, the move
// fails on it and everything else comes back, told once with the reason in
// Chinese. Nothing is left for the next start.
TEST_F(RelocationTest, ASpecialFileInPlaceOfAListedOneStaysAndTheMoveComesBackWhole)
{
    for (const bool fifo : {true, false}) {
        const char* what = fifo ? "a FIFO" : "a socket";
        SCOPED_TRACE(what);
        remake_library(5);
        const QString target = work.file(fifo ? QStringLiteral("new-fifo") : QStringLiteral("new-socket"));
        const QString listed = root + QStringLiteral("/index/img.db");
        Plan plan;
        ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
        Socket socket;
        relocation::Hooks hooks;
        hooks.threads = 2;
        hooks.phase = [&](relocation::Phase p) {
            if (p != relocation::Phase::Moving)
                return;
            ASSERT_TRUE(QFile::remove(listed));
            if (fifo)
                ASSERT_EQ(::mkfifo(QFile::encodeName(listed).constData(), 0600), 0);
            else
                ASSERT_TRUE(socket.bind(QFile::encodeName(listed)));
        };
        const relocation::Result result = relocation::run(plan, hooks);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, QStringLiteral("1 个文件无法迁移，已全部恢复到原目录"));
        ASSERT_EQ(result.failed.size(), 1);
        EXPECT_TRUE(result.failed[0].startsWith(listed)) << result.failed[0].toStdString();
        // The reason in the person's words, as the "迁移失败" box lists it.
        EXPECT_EQ(result.failed[0], listed + (fifo ? QStringLiteral("（已不是开始迁移时列出的那个文件：现在是一个命名管道（FIFO））")
                                                   : QStringLiteral("（已不是开始迁移时列出的那个文件：现在是一个套接字）")));
        struct stat st {};
        // Looked at by name only: reading a FIFO would wait for a writer.
        ASSERT_NE(::lstat(QFile::encodeName(target + QStringLiteral("/index/img.db")).constData(), &st), 0)
            << "the special file was moved";
        ASSERT_EQ(::lstat(QFile::encodeName(listed).constData(), &st), 0) << "the special file is gone";
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISSOCK(st.st_mode));
        ::unlink(QFile::encodeName(listed).constData());
        QMap<QString, QByteArray> expected = library;
        expected.remove(QStringLiteral("index/img.db"));
        QMap<QString, QByteArray> now = contents(root);
        now.remove(QStringLiteral("index/img.db"));
        EXPECT_EQ(now, expected);
        EXPECT_EQ(file_count(target), 0);
        EXPECT_EQ(disk_settings(work)["all_data_folder"], root.toStdString());
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
        const relocation::Recovery r = relocation::recover_journal();
        EXPECT_FALSE(r.stopped) << r.line.toStdString();
    }
}

// The settings cannot be written once every file is in place, so the move
// goes back; meanwhile something wrote "index/img.db" at its old place (a
// scan that recreated the database). Going back loses neither file: the
// one the library had is in place again (within one file system it is the
// moved original; across file systems the original never left, so the
// newer one stays) and the other is set aside beside it.
TEST_F(RelocationTest, GoingBackNeverDeletesAFileThatIsNotACopyOfWhatIsInPlace)
{
    struct Row {
        const char* what;
        bool across;
        QByteArray written;         // at the old place while the files were in the new root
        QByteArray in_place_after;  // index/img.db at the old root after going back
        QByteArray set_aside_after; // index/img.db.oriventa-set-aside
    } rows[] = {
        {"within one file system, a new empty database", false, QByteArray(), QByteArray(5000, 'd'), QByteArray()},
        {"within one file system, a new database", false, QByteArray("SQLite format 3"), QByteArray(5000, 'd'),
         QByteArray("SQLite format 3")},
        {"across file systems, the original changed after its copy", true, QByteArray(5000, 'D'),
         QByteArray(5000, 'D'), QByteArray(5000, 'd')},
    };
    int n = 0;
    SkippedRows skipped;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        remake_library(5);
        QString base = work.path();
        if (row.across) {
            base = mount_tmpfs(QStringLiteral("8m"));
            if (base.isEmpty()) {
                skipped.add(row.what, "mounting a tmpfs is not allowed here");
                continue;
            }
        }
        const QString target = base + QStringLiteral("/target%1").arg(n++);
        const QString old_db = root + QStringLiteral("/index/img.db");
        Plan plan;
        ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
        relocation::Hooks hooks;
        hooks.phase = [&](relocation::Phase p) {
            if (p != relocation::Phase::Moved)
                return;
            QFile f(old_db);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(row.written);
        };
        hooks.write_settings = [](const Folders&) { return false; };
        const relocation::Result result = relocation::run(plan, hooks);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.error.contains(QStringLiteral("无法保存设置"))) << result.error.toStdString();
        QMap<QString, QByteArray> expected = library;
        expected[QStringLiteral("index/img.db")] = row.in_place_after;
        expected[QStringLiteral("index/img.db.oriventa-set-aside")] = row.set_aside_after;
        EXPECT_EQ(contents(root), expected);
        EXPECT_EQ(file_count(target), 0);
        EXPECT_EQ(disk_settings(work)["all_data_folder"], root.toStdString());
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
    }
    if (skipped.all_of(std::size(rows)))
        GTEST_SKIP() << skipped.text();
    report(skipped);
}

// Clean-up removes an original only as the twin of its copy. A write into
// either after they were compared (same size, its time set back, as a
// tool that keeps times would leave it) keeps the original: a file removed
// then would take the write, or the only copy of the bytes compared, with it.
TEST_F(RelocationTest, AWriteAfterTheComparisonKeepsTheOriginal)
{
    struct Unhook {
        ~Unhook() { relocation::files::compared_hook = nullptr; }
    } unhook;
    SkippedRows skipped;
    for (const bool into_original : {true, false}) {
        const char* what = into_original ? "a write into the original" : "a write into its copy";
        SCOPED_TRACE(what);
        remake_library(5);
        const QString tmpfs = mount_tmpfs(QStringLiteral("8m"));
        if (tmpfs.isEmpty()) {
            skipped.add(what, "mounting a tmpfs is not allowed here");
            continue;
        }
        const QString target = tmpfs + QStringLiteral("/data");
        Plan plan;
        ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
        const QString original = root + QStringLiteral("/index/img.db");
        const QString written = into_original ? original : target + QStringLiteral("/index/img.db");
        const QByteArray bytes(5000, 'W');
        relocation::files::compared_hook = [&](const std::filesystem::path& doomed) {
            if (QString::fromStdString(doomed.string()) != original)
                return;
            QFile f(written);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            f.write(bytes);
            f.close();
            const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(written).constData(), times, 0), 0);
        };
        const relocation::Result result = relocation::run(plan);
        relocation::files::compared_hook = nullptr;
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        QFile f(original);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "the original was removed after the comparison";
        EXPECT_EQ(f.readAll(), into_original ? bytes : QByteArray(5000, 'd'));
        QFile copy(target + QStringLiteral("/index/img.db"));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), into_original ? QByteArray(5000, 'd') : bytes);
    }
    if (skipped.all_of(2))
        GTEST_SKIP() << skipped.text();
    report(skipped);
}

// Going back after the settings could not be written meets a file at the new
// root that cannot move (held by a bind mount): the move fails naming it,
// and the journal stays as the only record of the split library, so that
// the next start, once the file can move, puts everything back.
TEST_F(RelocationTest, AFileThatCannotGoBackKeepsTheJournal)
{
    SkippedRows skipped;
    for (const bool across : {false, true}) {
        const char* what = across ? "across file systems" : "within one file system";
        SCOPED_TRACE(what);
        remake_library(5);
        QString base = work.path();
        if (across) {
            base = mount_tmpfs(QStringLiteral("8m"));
            if (base.isEmpty()) {
                skipped.add(what, "mounting a tmpfs is not allowed here");
                continue;
            }
        }
        const QString target = base + (across ? QStringLiteral("/target-across") : QStringLiteral("/target-within"));
        Plan plan;
        ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
        const QString held = plan.new_root + QStringLiteral("/index/img.db");
        bool holding = false;
        relocation::Hooks hooks;
        hooks.phase = [&](relocation::Phase p) {
            if (p == relocation::Phase::Moved)
                holding = hold(held);
        };
        hooks.write_settings = [](const Folders&) { return false; };
        const relocation::Result result = relocation::run(plan, hooks);
        if (!holding) {
            skipped.add(what, "bind mounts are not allowed here");
            continue;
        }
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.error.contains(QStringLiteral("未能恢复到原目录"))) << result.error.toStdString();
        EXPECT_FALSE(result.error.contains(QStringLiteral("已全部恢复到原目录"))) << result.error.toStdString();
        EXPECT_TRUE(result.failed.join(QLatin1Char('\n')).contains(held)) << result.failed.join(QLatin1Char('\n')).toStdString();
        ASSERT_TRUE(QFileInfo::exists(relocation::journal_path())) << "the only record of the split library is gone";
        EXPECT_EQ(disk_settings(work)["all_data_folder"], root.toStdString());
        QMap<QString, QByteArray> both = without_mark(contents(target));
        both.insert(contents(root));
        EXPECT_EQ(both, library) << "a file was lost";

        release(held);
        reset_process_state();
        const relocation::Recovery r = relocation::recover_journal();
        EXPECT_FALSE(r.stopped) << r.line.toStdString();
        EXPECT_TRUE(whole_at(root));
        EXPECT_EQ(file_count(target), 0);
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
    }
    if (skipped.all_of(2))
        GTEST_SKIP() << skipped.text();
    report(skipped);
}

// A start that goes on with a move across file systems and cannot look at
// an original it must remove (a folder of the old root became a link while
// the originals went) does not say the move was completed: it stops, and the
// journal is left for the next start; nothing is lost.
TEST_F(RelocationTest, AnOriginalThatCannotBeLookedAtKeepsTheJournal)
{
    make_library(3);
    const QString base = mount_tmpfs(QStringLiteral("8m"));
    if (base.isEmpty())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const QString target = base + QStringLiteral("/target");
    Plan plan;
    ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
    relocation::Hooks hooks;
    hooks.phase = [](relocation::Phase p) {
        if (p == relocation::Phase::Switched)
            throw std::runtime_error("cut short");
    };
    EXPECT_FALSE(relocation::run(plan, hooks).ok);
    ASSERT_TRUE(QFileInfo::exists(relocation::journal_path()));
    const QMap<QString, QByteArray> at_old = contents(root);
    ASSERT_EQ(at_old, library);
    // Once the first original has been compared, a folder not yet visited
    // is put aside and a link takes its place.
    QString swapped;
    relocation::files::compared_hook = [&](const std::filesystem::path& doomed) {
        if (!swapped.isEmpty())
            return;
        const QString d = QString::fromStdString(doomed.string());
        swapped = d.startsWith(root + QStringLiteral("/index/")) ? QStringLiteral("temp") : QStringLiteral("index");
        const QString folder = root + QLatin1Char('/') + swapped;
        ASSERT_TRUE(QDir().rename(folder, folder + QStringLiteral("-aside")));
        ASSERT_TRUE(QFile::link(swapped + QStringLiteral("-aside"), folder));
    };
    reset_process_state();
    const relocation::Recovery r = relocation::recover_journal();
    relocation::files::compared_hook = nullptr;
    ASSERT_FALSE(swapped.isEmpty());
    EXPECT_TRUE(r.stopped) << r.line.toStdString();
    EXPECT_FALSE(r.line.contains(QStringLiteral("was completed"))) << r.line.toStdString();
    EXPECT_TRUE(QFileInfo::exists(relocation::journal_path()));
    EXPECT_EQ(without_mark(contents(QDir(target).canonicalPath())), library) << "the new folder lost a file";
    // What could not be looked at is still there.
    for (auto it = at_old.cbegin(); it != at_old.cend(); ++it)
        if (it.key().startsWith(swapped + QLatin1Char('/'))) {
            QFile f(root + QLatin1Char('/') + swapped + QStringLiteral("-aside/") + it.key().mid(swapped.size() + 1));
            EXPECT_TRUE(f.open(QIODevice::ReadOnly) && f.readAll() == it.value()) << it.key().toStdString();
        }
    QFile::remove(relocation::journal_path());
}

// A journal that cannot be read or parsed (a folder or a FIFO in its place),
// names a state this program does not know, lists files no move could have
// listed, names folders no move could have had or an old folder that is not
// the library the settings name, names as its new folder one the move did not
// mark (a user's folder whose files it lists with their true inodes; the
// library, with a user's folder as the old one), is left as it is, and the
// start stops: nothing moves or goes, and what can be read of the two roots
// is reported.
TEST_F(RelocationTest, AJournalThatCannotBeActedOnStopsTheStartAndMovesNothing)
{
    make_library();
    const QString new_root = work.file(QStringLiteral("new"));
    work.write(QStringLiteral("new/thumbnail/1/c.jpg.jpg"), "third");
    const QString victim = work.write(QStringLiteral("new/victim"), "victim");
    // A user's folder, and a file of the same name and size in the new one.
    const QString documents = work.file(QStringLiteral("Documents"));
    const QString thesis = work.write(QStringLiteral("Documents/thesis.docx"), QByteArray(4000, 'T'));
    work.write(QStringLiteral("new/thesis.docx"), QByteArray(4000, 'N'));
    const QString journal = relocation::journal_path();
    // The start of a journal: its roots and the folder settings before and after.
    const auto head_of = [](const QString& old_root, const QString& new_root, const QString& settings_root) {
        const auto folders = [](const QString& r) {
            return QStringLiteral("{\"all_data_folder\": \"%1\", \"thumbnail_folder\": \"%1/thumbnail\", "
                                  "\"data_index_folder\": \"%1/index\", \"temp_folder\": \"%1/temp\"}")
                .arg(r);
        };
        return QStringLiteral("{\"old_root\": \"%1\", \"new_root\": \"%2\", \"from\": %3, \"to\": %4, ")
            .arg(old_root, new_root, folders(settings_root), folders(new_root))
            .toUtf8();
    };
    const QByteArray head = head_of(root, new_root, root);
    // A user's own folder, its files listed as the move lists them.
    const QString strangers = work.file(QStringLiteral("V"));
    const QString letter = work.write(QStringLiteral("V/docs/letter.txt"), "Dear ...");
    const QString photo = work.write(QStringLiteral("V/photo.jpg"), QByteArray(3000, 'p'));
    const auto identity = [](const QString& path, bool timed) {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        QByteArray text = "{\"ino\": " + QByteArray::number(qulonglong(st.st_ino));
        if (timed)
            text += ", \"mtime\": " + QByteArray::number(qlonglong(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
        return text + "}";
    };
    const auto strangers_listed = [&](bool timed) {
        return "\"entries\": [[\"d\", \"docs\"], [\"f\", \"docs/letter.txt\", 8, " + identity(letter, timed) +
               "], [\"f\", \"photo.jpg\", 3000, " + identity(photo, timed) + "]]}";
    };
    const QByteArray token = "\"token\": \"0123456789abcdef0123456789abcdef\", ";
    // A user's folder as the old one, and the library holding a file of the
    // same bytes as the one in it.
    const QString letters = work.file(QStringLiteral("Letters"));
    work.write(QStringLiteral("Letters/letter.txt"), "Dear ...");
    const QString library_letter = root + QStringLiteral("/letter.txt");
    const QString nested = root + QStringLiteral("/thumbnail/new");
    const QString absent = work.file(QStringLiteral("absent"));
    struct Row {
        const char* what;
        QByteArray text;  // empty: a folder of the journal's name
        bool roots_known;
        QString named_new_root = {};  // when not `new_root`
        QString named_old_root = {};  // when not `root`
        bool fifo = false;            // a FIFO of the journal's name
        // A symbolic link of the journal's name to a file that holds
        // `text`, or (`text` empty) to nothing.
        bool link = false;
        bool socket = false;  // a socket of the journal's name
        bool letter_in_root = false;  // the library holds letter.txt
    } rows[] = {
        {"cut short", head + "\"state\": \"mov", true},
        {"not a journal", "garbage, not JSON {", false},
        {"unknown state", head + "\"state\": \"half-written\"}", true},
        {"cannot be read", QByteArray(), false},
        // Opening it for reading would wait for a writer.
        {"a FIFO", QByteArray(), false, {}, {}, true},
        {"a socket", QByteArray(), false, {}, {}, false, false, true},
        // Read through the link, it would be acted on as a journal (nothing
        // to bring back from its new folder), or it would read as none.
        {"a link to a journal elsewhere", head_of(root, absent, root) + "\"state\": \"moving\", \"entries\": []}", false,
         {}, {}, false, true},
        {"a link to nothing", QByteArray(), false, {}, {}, false, true},
        // Clean-up would delete at the listed path, beside the old root.
        {"a listed file outside the folders", head + "\"state\": \"cleaning\", \"entries\": [[\"f\", \"../new/victim\", 6]]}",
         true},
        {"a list that is not one", head + "\"state\": \"moving\", \"entries\": {\"f\": 1}}", true},
        {"a new root inside the old one", head_of(root, nested, root) + "\"state\": \"moving\", \"entries\": []}", true,
         nested},
        // Going back would store settings naming neither root.
        {"settings outside its folders",
         head_of(root, absent, QStringLiteral("/elsewhere")) + "\"state\": \"moving\", \"entries\": []}", true, absent},
        // Going on would delete the user's file and switch the settings to
        // the new folder, while the library lies where the settings point.
        {"an old folder that is not the library",
         head_of(documents, new_root, documents) + "\"state\": \"cleaning\", \"entries\": [[\"f\", \"thesis.docx\", 4000]]}",
         true, {}, documents},
        // Going back would move the user's files into the library: their
        // inodes match the list, but the folder bears no mark of the move.
        {"a user's folder as the new one, its files listed with their inodes",
         head_of(root, strangers, root) + "\"state\": \"moving\", " + strangers_listed(false), true, strangers},
        {"a user's folder as the new one, with a token it does not bear",
         head_of(root, strangers, root) + "\"state\": \"moving\", " + token + strangers_listed(true), true, strangers},
        // Going on would delete the user's letter as the twin of the
        // library's and remove the user's folder.
        {"a user's folder as the old one, the library as the new one",
         head_of(letters, root, letters) + "\"state\": \"cleaning\", \"entries\": [[\"f\", \"letter.txt\", 8]]}", true,
         root, letters, false, false, false, true},
        {"a user's folder as the old one, the library as the new one, with a token",
         head_of(letters, root, letters) + "\"state\": \"cleaning\", " + token +
             "\"entries\": [[\"f\", \"letter.txt\", 8, {\"ino\": 1, \"mtime\": 1}]]}",
         true, root, letters, false, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(QFile::encodeName(journal).constData());  // a link that leads nowhere too
        QDir(journal).removeRecursively();
        const QByteArray name = QFile::encodeName(journal);
        Socket socket;
        if (row.fifo) {
            ASSERT_EQ(::mkfifo(name.constData(), 0600), 0);
        } else if (row.socket) {
            ASSERT_TRUE(socket.bind(name));
        } else if (row.link) {
            const QString linked = work.file(QStringLiteral("elsewhere/journal.json"));
            QFile::remove(linked);
            if (!row.text.isEmpty())
                work.write(QStringLiteral("elsewhere/journal.json"), row.text);
            ASSERT_TRUE(QFile::link(linked, journal));
        } else if (row.text.isEmpty())
            ASSERT_TRUE(QDir().mkpath(journal));
        else
            work.write(QFileInfo(journal).fileName(), row.text);
        if (row.letter_in_root)
            work.write(QDir(work.path()).relativeFilePath(library_letter), "Dear ...");
        const QMap<QString, QByteArray> root_before = contents(root);
        const QMap<QString, QByteArray> strangers_before = contents(strangers);
        const QMap<QString, QByteArray> letters_before = contents(letters);
        const relocation::Recovery r = relocation::recover_journal();
        EXPECT_TRUE(r.stopped) << r.line.toStdString();
        EXPECT_FALSE(r.line.isEmpty());
        EXPECT_EQ(r.journal, journal);
        struct stat st {};
        EXPECT_EQ(::lstat(name.constData(), &st), 0) << "the journal is left for the user";
        EXPECT_EQ(r.old_root, row.roots_known ? (row.named_old_root.isEmpty() ? root : row.named_old_root) : QString());
        EXPECT_EQ(r.new_root, row.roots_known ? (row.named_new_root.isEmpty() ? new_root : row.named_new_root) : QString());
        EXPECT_EQ(contents(root), root_before) << "the library was touched";
        EXPECT_EQ(contents(strangers), strangers_before) << "the user's folder was touched";
        EXPECT_EQ(strangers_before.size(), 2);
        EXPECT_EQ(contents(letters), letters_before) << "the user's folder was touched";
        EXPECT_EQ(letters_before.size(), 1);
        QFile::remove(library_letter);
        EXPECT_TRUE(whole_at(root));
        EXPECT_TRUE(QFileInfo::exists(new_root + QStringLiteral("/thumbnail/1/c.jpg.jpg"))) << "nothing was moved";
        EXPECT_TRUE(QFileInfo::exists(victim)) << "nothing was deleted";
        QFile f(thesis);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly) && f.readAll() == QByteArray(4000, 'T')) << "the user's file was touched";
        EXPECT_EQ(disk_settings(work)["all_data_folder"], root.toStdString());
    }
    QDir(journal).removeRecursively();
    QFile::remove(journal);
}

// Cut short after the journal was written and before the new folder was
// marked, or while the mark was written (what is there holds only the start
// of the mark, under its name or the one it is written under first):
// nothing was written there, so the start drops the journal and touches
// nothing. With anything else in that folder it would stop instead.
TEST_F(RelocationTest, AMoveCutShortBeforeItsMarkHadMovedNothing)
{
    enum class Left { Nothing, EmptyMark, PartMark, EmptyTemp, PartTemp, WholeTemp };
    const struct {
        const char* what;
        Left left;
        bool something_there;
    } rows[] = {
        {"the new folder empty", Left::Nothing, false},
        {"a file in the new folder", Left::Nothing, true},
        {"an empty mark", Left::EmptyMark, false},
        {"the start of the mark", Left::PartMark, false},
        {"the mark's first name, empty", Left::EmptyTemp, false},
        {"the mark's first name, the start of the mark", Left::PartTemp, false},
        {"the mark's first name, the whole mark", Left::WholeTemp, false},
        {"the start of the mark and a file", Left::PartMark, true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        remake_library(2);
        const QString target = work.file(QStringLiteral("new-%1").arg(n++));
        Plan plan;
        ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
        relocation::Hooks hooks;
        hooks.phase = [](relocation::Phase p) {
            if (p == relocation::Phase::Moving)
                throw std::runtime_error("cut short");
        };
        EXPECT_FALSE(relocation::run(plan, hooks).ok);
        ASSERT_TRUE(QFileInfo::exists(relocation::journal_path()));
        // As if the mark had never been made, or made only in part.
        const QMap<QString, QByteArray> made = contents(target);
        ASSERT_EQ(made.size(), 1);
        const QString mark = made.firstKey();
        ASSERT_TRUE(mark.startsWith(QStringLiteral(".oriventa-move-")));
        const QByteArray text = made.first();
        ASSERT_TRUE(QFile::remove(target + QLatin1Char('/') + mark));
        const QString at = QDir(work.path()).relativeFilePath(target) + QLatin1Char('/') + mark;
        const QString temp = at + QLatin1String(relocation::files::kTmpSuffix);
        switch (row.left) {
        case Left::Nothing:
            break;
        case Left::EmptyMark:
            work.write(at, QByteArray());
            break;
        case Left::PartMark:
            work.write(at, text.left(7));
            break;
        case Left::EmptyTemp:
            work.write(temp, QByteArray());
            break;
        case Left::PartTemp:
            work.write(temp, text.left(20));
            break;
        case Left::WholeTemp:
            work.write(temp, text);
            break;
        }
        if (row.something_there)
            work.write(QDir(work.path()).relativeFilePath(target) + QStringLiteral("/mine.txt"), "mine");
        const relocation::Recovery r = relocation::recover_journal();
        EXPECT_EQ(r.stopped, row.something_there) << r.line.toStdString();
        EXPECT_EQ(QFileInfo::exists(relocation::journal_path()), row.something_there);
        EXPECT_TRUE(whole_at(root));
        EXPECT_EQ(disk_settings(work)["all_data_folder"], root.toStdString());
        EXPECT_EQ(file_count(target), row.something_there ? 1 + int(row.left != Left::Nothing) : 0);
        QFile::remove(relocation::journal_path());
    }
}

// A file name on Linux may be any bytes: the journal lists such a name by
// its bytes, and a start that finds the move cut short after every file was
// in place goes on with it.
TEST_F(RelocationTest, AFileNameThatIsNotUtf8IsListedByItsBytes)
{
    make_library(2);
    const QByteArray odd = QFile::encodeName(root) + "/thumbnail/1/\xff\xfe picture.jpg";
    {
        const int fd = ::open(odd.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "odd", 3), 3);
        ::close(fd);
    }
    const QString target = work.file(QStringLiteral("new"));
    Plan plan;
    ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
    relocation::Hooks hooks;
    // Cut short once every file is in place, as a crash would.
    hooks.phase = [](relocation::Phase p) {
        if (p == relocation::Phase::Moved)
            throw std::runtime_error("cut short");
    };
    EXPECT_FALSE(relocation::run(plan, hooks).ok);
    QFile journal(relocation::journal_path());
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    EXPECT_TRUE(journal.readAll().contains(QByteArray("\"hex\"")));
    journal.close();

    const relocation::Recovery r = relocation::recover_journal();
    EXPECT_FALSE(r.stopped) << r.line.toStdString();
    const QByteArray moved = QFile::encodeName(QDir(target).canonicalPath()) + "/thumbnail/1/\xff\xfe picture.jpg";
    struct stat st {};
    EXPECT_EQ(::lstat(moved.constData(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(disk_settings(work)["all_data_folder"], QDir(target).canonicalPath().toStdString());
    EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
    ::unlink(moved.constData());
}
