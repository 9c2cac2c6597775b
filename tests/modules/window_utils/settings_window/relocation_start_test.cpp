// What a start does with a move it finds cut short, through the start's own
// step (settle_at_start) on real folders: it never stops on one it cannot
// finish; it tells the person once, in Chinese (why, which folder holds how
// many of the library's files, what to do), and goes on with the library
// where it is whole. A move kept at "cleaning" after the library was used,
// a moved file touched after a crash, and the journal an earlier version
// left before an upgrade are each walked through.

#include "relocation_fixture.h"

#include "modes_hold_for_root.h"
#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/settings_window/relocation_files.h"
#include "modules/window_utils/settings_window/relocation_start.h"
#include "modules/window_utils/settings_window/relocation_words.h"
#include "platform/file_primitives.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Json read_json(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return Json();
    const QByteArray data = f.readAll();
    return Json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
}

QByteArray read_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_bytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

QString stored_root()
{
    return SettingChangeValueFactory::create_setting_change_value().get_text("all_data_folder");
}

// Words of the Latin alphabet left once the given paths are taken out: what
// a person is told holds none.
QString english_in(QString text, const QStringList& paths)
{
    for (const QString& p : paths)
        text.remove(p);
    // What is left of a path below them.
    static const QRegularExpression below(QStringLiteral("/[^\\s（）：，；。]+"));
    text.remove(below);
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{3,}"));
    const QRegularExpressionMatch m = word.match(text);
    return m.hasMatch() ? m.captured(0) : QString();
}

// A regular file the move put at `root` (not its mark or a copy cut short).
QString a_moved_file(const QString& root)
{
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const QString name = QFileInfo(p).fileName();
        if (!QFileInfo(p).isSymLink() && !name.startsWith(QLatin1String(".oriventa-")) &&
            !name.endsWith(QLatin1String(relocation::files::kTmpSuffix)))
            return p;
    }
    return {};
}

} // namespace

// A move across file systems whose clean-up cannot look at the originals of
// one folder (unreadable for a moment, as a failing disk's are) ends done:
// its journal is kept at "cleaning" and the program goes on with the library
// at the new folder, writing to it (the database grows, a save replaces an
// index file, a library folder is deleted). The next start judges only what
// is left at the old folder: an exact twin of a listed file goes, anything
// else stays, named once; what the library wrote since is never compared,
// and the start goes on. While the originals still cannot be looked at, it
// says so once and goes on; a later start finishes the clean-up.
TEST_F(RelocationTest, AMoveKeptAtCleaningIsFinishedAtTheNextStartWhateverTheLibraryWroteSince)
{
    enum class Use { Grew, Replaced, FolderDeleted };
    struct Row {
        const char* what;
        Use use;
        bool still_unreadable;  // at the next start too
    } rows[] = {
        {"the database grew by a page", Use::Grew, false},
        {"a save replaced an index file", Use::Replaced, false},
        {"a library folder was deleted", Use::FolderDeleted, false},
        {"the database grew, the old folder still unreadable at the next start", Use::Grew, true},
    };
    SkippedRows skipped;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        remake_library(4);
        const QString base = mount_tmpfs(QStringLiteral("16m"));
        if (base.isEmpty()) {
            skipped.add(row.what, "mounting a tmpfs is not allowed here");
            continue;
        }
        const QString target = base + QStringLiteral("/new root %1").arg(n++);
        relocation::Plan plan;
        ASSERT_EQ(relocation::prepare(stored_folders(), target, &plan), QString());
        const QString unreadable = root + QStringLiteral("/index");
        const QByteArray unreadable_path = QFile::encodeName(unreadable);
        relocation::Result result;
        {
            // The move's threads are held to the modes as this one is.
            const ModesHoldForRoot modes;
            relocation::Hooks hooks;
            hooks.threads = 2;
            hooks.phase = [&](relocation::Phase p) {
                if (p == relocation::Phase::Cleaning)
                    ASSERT_EQ(::chmod(unreadable_path.constData(), 0), 0);
            };
            result = relocation::run(plan, hooks);
        }
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        ASSERT_EQ(read_json(relocation::journal_path())["state"], "cleaning");
        reset_process_state();
        ASSERT_EQ(stored_root(), plan.new_root) << "the settings do not name the new folder";
        const QMap<QString, QByteArray> at_old_before = [&] {
            ::chmod(unreadable_path.constData(), 0755);
            return contents(root);
        }();
        EXPECT_EQ(at_old_before.size(), 3) << "the index folder's originals are not all left";

        // The library at work in its new place.
        QString changed;  // the listed file whose copy the library changed
        switch (row.use) {
        case Use::Grew:
            changed = QStringLiteral("index/img.db");
            library[changed] += QByteArray(4096, 'g');
            write_bytes(plan.new_root + QLatin1Char('/') + changed, library[changed]);
            break;
        case Use::Replaced: {
            changed = QStringLiteral("index/1.index");
            library[changed] = QByteArray(30000, 'r');
            const QString path = plan.new_root + QLatin1Char('/') + changed;
            write_bytes(path + QStringLiteral(".tmp"), library[changed]);
            ASSERT_EQ(::rename(QFile::encodeName(path + QStringLiteral(".tmp")).constData(),
                               QFile::encodeName(path).constData()),
                      0);
            break;
        }
        case Use::FolderDeleted:
            ASSERT_TRUE(QDir(plan.new_root + QStringLiteral("/thumbnail/2")).removeRecursively());
            library.remove(QStringLiteral("thumbnail/2/.hidden.jpg"));
            break;
        }
        const QMap<QString, QByteArray> at_new = without_mark(contents(plan.new_root));
        EXPECT_EQ(at_new, library);

        // The next start.
        reset_process_state();
        relocation::StartNotice notice;
        if (row.still_unreadable) {
            ASSERT_EQ(::chmod(unreadable_path.constData(), 0), 0);
            {
                const ModesHoldForRoot modes;
                notice = relocation::settle_at_start();
            }
            EXPECT_TRUE(notice.text.contains(QStringLiteral("暂时无法查看"))) << notice.text.toStdString();
            EXPECT_TRUE(notice.text.contains(QStringLiteral("图库完整地在 %1 中，软件继续使用它").arg(plan.new_root)))
                << notice.text.toStdString();
            EXPECT_EQ(english_in(notice.text, {plan.old_root, plan.new_root, relocation::journal_path()}), QString())
                << notice.text.toStdString();
            EXPECT_TRUE(QFileInfo::exists(relocation::journal_path()));
            EXPECT_EQ(stored_root(), plan.new_root);
            // Told once: the next start with the folder as it was says nothing.
            reset_process_state();
            {
                const ModesHoldForRoot modes;
                notice = relocation::settle_at_start();
            }
            EXPECT_EQ(notice.text, QString()) << "told again";
            EXPECT_FALSE(notice.log.isEmpty());
            EXPECT_TRUE(QFileInfo::exists(relocation::journal_path()));
            // The folder readable again, a later start finishes.
            ASSERT_EQ(::chmod(unreadable_path.constData(), 0755), 0);
            reset_process_state();
        }
        notice = relocation::settle_at_start();
        EXPECT_TRUE(notice.text.contains(QStringLiteral("上次数据文件夹迁移留下的清理已完成，数据位于：%1").arg(plan.new_root)))
            << notice.text.toStdString();
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
        EXPECT_FALSE(QFileInfo::exists(relocation::told_path()));
        reset_process_state();
        EXPECT_EQ(stored_root(), plan.new_root);
        EXPECT_EQ(contents(plan.new_root), library) << "the library at the new folder was touched, or its mark is left";
        // What stays at the old folder: the original of a copy the library
        // changed since, named.
        QMap<QString, QByteArray> expected_old;
        if (row.use != Use::FolderDeleted) {
            expected_old[changed] = at_old_before.value(changed);
            EXPECT_TRUE(notice.text.contains(root + QLatin1Char('/') + changed)) << notice.text.toStdString();
            EXPECT_TRUE(notice.text.contains(QStringLiteral("与新目录中的文件不同，没有删除"))) << notice.text.toStdString();
        } else {
            EXPECT_FALSE(QFileInfo::exists(root)) << "the old folder's empty folders are left";
        }
        EXPECT_EQ(contents(root), expected_old);
        EXPECT_EQ(english_in(notice.text, {plan.old_root, plan.new_root}), QString()) << notice.text.toStdString();
        // And the start after it has nothing to do.
        reset_process_state();
        notice = relocation::settle_at_start();
        EXPECT_EQ(notice.text, QString());
        EXPECT_EQ(notice.log, QString());
    }
    if (skipped.all_of(std::size(rows)))
        GTEST_SKIP() << skipped.text();
    report(skipped);
}

// A crash during a move within one file system, then one moved file touched
// (its modification time changed, as touch or a backup tool does) or its
// mode changed: the start brings the library back to the old folder and goes
// on. Where the file system keeps birth times, the touched file is borne out
// by its birth before the move and goes back too; where it keeps none (a
// ramfs), the file stays where it stands, named once with the real reason,
// and the rest comes back. Killed once every file was in place, the start
// goes on to the new folder, the touched file with the rest.
TEST_F(RelocationTest, AMovedFileTouchedAfterACrashNeverStopsTheWayBack)
{
    enum class Change { Touch, Mode };
    struct Row {
        const char* what;
        Change change;
        bool without_birth_times;
        const char* kill_at = "moving";
    } rows[] = {
        {"touched, where birth times are kept", Change::Touch, false},
        {"its mode changed", Change::Mode, false},
        {"touched, where no birth times are kept", Change::Touch, true},
        {"touched once every file was in place, where no birth times are kept", Change::Touch, true, "moved"},
    };
    SkippedRows skipped;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        reset_process_state();
        QString base = work.file(QStringLiteral("fs%1").arg(n));
        if (row.without_birth_times) {
            base = mount_ramfs();
            if (base.isEmpty()) {
                skipped.add(row.what, "mounting a ramfs is not allowed here");
                continue;
            }
        }
        QDir().mkpath(base + QStringLiteral("/data"));
        make_library(40, base + QStringLiteral("/data"));
        const QString target = base + QStringLiteral("/new root %1").arg(n++);
        reset_process_state();
        QProcess probe;
        probe.start(QStringLiteral(RELOCATION_PROBE),
                    {work.path(), target, QString::fromLatin1(row.kill_at), QStringLiteral("3")});
        ASSERT_TRUE(probe.waitForFinished(60000));
        ASSERT_EQ(probe.exitStatus(), QProcess::CrashExit) << probe.readAllStandardError().toStdString();
        ASSERT_TRUE(QFileInfo::exists(relocation::journal_path()));
        const bool forward = QByteArray(row.kill_at) == "moved";
        const QString moved = a_moved_file(target);
        ASSERT_FALSE(moved.isEmpty()) << "nothing had moved";
        const QString rel = QDir(target).relativeFilePath(moved);
        const QByteArray path = QFile::encodeName(moved);
        if (row.change == Change::Touch) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW), 0);
        } else {
            ASSERT_EQ(::chmod(path.constData(), 0600), 0);
        }

        reset_process_state();
        const relocation::StartNotice notice = relocation::settle_at_start();
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path())) << notice.log.toStdString();
        reset_process_state();
        EXPECT_EQ(english_in(notice.text, {root, target, relocation::journal_path()}), QString())
            << notice.text.toStdString();
        if (forward) {
            EXPECT_EQ(stored_root(), QDir(target).canonicalPath());
            EXPECT_TRUE(notice.text.contains(QStringLiteral("已完成"))) << notice.text.toStdString();
            EXPECT_TRUE(whole_at(target)) << notice.log.toStdString();
            EXPECT_FALSE(QFileInfo::exists(root)) << "the old folder's empty folders are left";
        } else if (!row.without_birth_times) {
            EXPECT_EQ(stored_root(), root);
            EXPECT_TRUE(notice.text.contains(QStringLiteral("已撤销"))) << notice.text.toStdString();
            EXPECT_TRUE(whole_at(root)) << notice.log.toStdString();
            EXPECT_EQ(file_count(target), 0);
        } else {
            EXPECT_EQ(stored_root(), root);
            EXPECT_TRUE(notice.text.contains(QStringLiteral("已撤销"))) << notice.text.toStdString();
            // Left where it stands, named with the real reason; the rest is back.
            EXPECT_EQ(contents(target), (QMap<QString, QByteArray>{{rel, library.value(rel)}}));
            QMap<QString, QByteArray> rest = library;
            rest.remove(rel);
            EXPECT_EQ(contents(root), rest);
            EXPECT_EQ(notice.text.count(moved), 1) << notice.text.toStdString();
            EXPECT_TRUE(notice.text.contains(QStringLiteral("修改时间与清单中的不同"))) << notice.text.toStdString();
            EXPECT_TRUE(notice.log.contains(QStringLiteral("modification time"))) << notice.log.toStdString();
            EXPECT_FALSE(notice.log.contains(QStringLiteral("another inode"))) << notice.log.toStdString();
            ::unlink(path.constData());
        }
        reset_process_state();
        EXPECT_EQ(relocation::settle_at_start().text, QString()) << "told again";
        QDir(target).removeRecursively();
        QDir(root).removeRecursively();
    }
    if (skipped.all_of(std::size(rows)))
        GTEST_SKIP() << skipped.text();
    report(skipped);
}

// An upgrade over a crashed move: the journal the earlier version left bears
// no mark of its new folder, so the start moves nothing. It tells the person
// once, in Chinese, which folder holds how many of the library's files and
// what keeps the whole library, and goes on with the library where it is
// whole: where the settings point (killed while the files were still
// copied, the originals all in place), or the new folder (killed once every
// file was renamed there: the settings are switched to it). Split between
// the two, it goes on where the settings point; doing what it says makes
// the library whole there.
TEST_F(RelocationTest, AnEarlierVersionsJournalIsToldOnceAndTheStartGoesOnWhereTheLibraryIsWhole)
{
    enum class Ends { AtOld, SwitchedToNew, Split };
    struct Row {
        const char* kill_at;
        bool across;
        Ends ends;
    } rows[] = {
        {"moving", false, Ends::Split},
        {"moving", true, Ends::AtOld},
        {"moved", false, Ends::SwitchedToNew},
        {"moved", true, Ends::AtOld},
    };
    SkippedRows skipped;
    int n = 0;
    for (const Row& row : rows) {
        const std::string what = std::string(row.kill_at) + (row.across ? " across file systems" : " within one");
        SCOPED_TRACE(what);
        remake_library(30);
        QString base = work.path();
        if (row.across) {
            base = mount_tmpfs(QStringLiteral("16m"));
            if (base.isEmpty()) {
                skipped.add(what, "mounting a tmpfs is not allowed here");
                continue;
            }
        }
        const QString target = base + QStringLiteral("/new root %1").arg(n++);
        reset_process_state();
        QProcess probe;
        probe.start(QStringLiteral(RELOCATION_PROBE), {work.path(), target, QString::fromLatin1(row.kill_at), QStringLiteral("3")});
        ASSERT_TRUE(probe.waitForFinished(60000));
        ASSERT_EQ(probe.exitStatus(), QProcess::CrashExit) << probe.readAllStandardError().toStdString();
        const QString journal = relocation::journal_path();
        // As the earlier version wrote it: no mark, and files without their times.
        Json written = read_json(journal);
        ASSERT_TRUE(written.is_object());
        const QString new_root = QString::fromStdString(written["new_root"].get<std::string>());
        ASSERT_TRUE(QFile::remove(new_root + QStringLiteral("/.oriventa-move-") +
                                  QString::fromStdString(written["token"].get<std::string>())));
        written.erase("token");
        for (Json& e : written["entries"])
            if (e[0] == "f")
                e[3].erase("mtime");
        write_bytes(journal, QByteArray::fromStdString(written.dump(4)));
        const QByteArray journal_before = read_bytes(journal);
        // The library's files at each folder, by the names the move listed.
        const auto listed_at = [this](const QString& where) {
            const QMap<QString, QByteArray> there = contents(where);
            int count = 0;
            for (auto it = library.cbegin(); it != library.cend(); ++it)
                count += there.contains(it.key()) ? 1 : 0;
            return count;
        };
        const int at_old = listed_at(root);
        const int at_new = listed_at(new_root);
        EXPECT_GT(at_new, 0) << "nothing had moved";

        reset_process_state();
        const relocation::StartNotice notice = relocation::settle_at_start();
        const QString& text = notice.text;
        EXPECT_TRUE(text.contains(QStringLiteral("迁移记录由旧版本写入"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("原数据目录 %1 中有 %2 个，新数据目录 %3 中有 %4 个")
                                      .arg(root)
                                      .arg(at_old)
                                      .arg(new_root)
                                      .arg(at_new)))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("迁移记录：") + journal)) << text.toStdString();
        EXPECT_EQ(english_in(text, {root, new_root, journal}), QString()) << text.toStdString();
        EXPECT_EQ(read_bytes(journal), journal_before) << "the journal is left for the person";
        reset_process_state();
        switch (row.ends) {
        case Ends::AtOld:
            EXPECT_TRUE(text.contains(QStringLiteral("图库完整地在 %1 中，软件继续使用它").arg(root))) << text.toStdString();
            EXPECT_EQ(stored_root(), root);
            EXPECT_TRUE(whole_at(root));
            break;
        case Ends::SwitchedToNew:
            EXPECT_TRUE(text.contains(QStringLiteral("图库完整地在 %1 中，软件已改为使用它").arg(new_root))) << text.toStdString();
            EXPECT_EQ(stored_root(), new_root);
            EXPECT_EQ(SettingChangeValueFactory::create_setting_change_value().get_text("data_index_folder"),
                      new_root + QStringLiteral("/index"));
            EXPECT_TRUE(whole_at(new_root));
            break;
        case Ends::Split:
            EXPECT_TRUE(text.contains(QStringLiteral("图库不完整地分在两个目录中，软件暂时使用 %1").arg(root)))
                << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("把 %1 中的所有文件按原来的相对位置移到 %2 中").arg(new_root, root)))
                << text.toStdString();
            EXPECT_EQ(stored_root(), root);
            break;
        }
        EXPECT_EQ(listed_at(root), at_old) << "a file was moved";
        EXPECT_EQ(listed_at(new_root), at_new) << "a file was moved";

        // Told once: the next start goes on where this one did.
        const QString went_on = stored_root();
        reset_process_state();
        EXPECT_EQ(relocation::settle_at_start().text, QString()) << "told again";
        reset_process_state();
        EXPECT_EQ(stored_root(), went_on);
        if (row.ends == Ends::Split) {
            // What the box says to do: every file of the new folder into the
            // old one, then the journal removed.
            QDirIterator it(new_root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString from = it.next();
                const QString to = root + QLatin1Char('/') + QDir(new_root).relativeFilePath(from);
                QDir().mkpath(QFileInfo(to).absolutePath());
                ASSERT_EQ(::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0);
            }
            ASSERT_TRUE(QFile::remove(journal));
            reset_process_state();
            const relocation::StartNotice after = relocation::settle_at_start();
            EXPECT_EQ(after.text, QString());
            EXPECT_TRUE(whole_at(root)) << "doing what the box says did not keep the whole library";
        }
        QFile::remove(journal);
        reset_process_state();
        EXPECT_EQ(relocation::settle_at_start().log, QString());
        EXPECT_FALSE(QFileInfo::exists(relocation::told_path())) << "the record outlived its journal";
    }
    if (skipped.all_of(std::size(rows)))
        GTEST_SKIP() << skipped.text();
    report(skipped);
}

// The reasons the steps of a move give, as the person is told them: in
// Chinese, naming the reason; one these words do not know points to the
// log and never shows the English.
TEST(RelocationWords, EveryReasonIsShownInChinese)
{
    const struct {
        std::string why;
        QString shown;
    } rows[] = {
        {"not the entry listed when the move began (a FIFO)", QStringLiteral("已不是开始迁移时列出的那个文件：现在是一个命名管道（FIFO）")},
        {"not the entry listed when the move began (a socket)", QStringLiteral("已不是开始迁移时列出的那个文件：现在是一个套接字")},
        {::files::errno_text(EACCES), QStringLiteral("没有访问权限")},
        {::files::errno_text(EIO), QStringLiteral("磁盘读写错误")},
        {"a symbolic link or a file stands where the path needs a folder", QStringLiteral("路径中的某个文件夹已被符号链接或文件取代")},
        {"its old place /d/x: y cannot be reached: " + ::files::errno_text(EACCES),
         QStringLiteral("无法查看它的原位置 /d/x: y（没有访问权限）")},
        {"its modification time is not the listed one, and no birth time shows it is older than the move, and its old "
         "place is free",
         QStringLiteral("修改时间与清单中的不同（迁移后被改动过，例如备份工具改过它的时间），而文件系统没有记录创建时间，无法确认它就是移过去的文件")},
        {"something no step says", QStringLiteral("原因已记入日志")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(relocation::shown_reason(row.why), row.shown);
    }
    // A path that holds ": " itself keeps it.
    EXPECT_EQ(relocation::shown_item(QStringLiteral("/data/a: b.jpg: ") + QString::fromStdString(::files::errno_text(EIO))),
              QStringLiteral("/data/a: b.jpg（磁盘读写错误）"));
}
