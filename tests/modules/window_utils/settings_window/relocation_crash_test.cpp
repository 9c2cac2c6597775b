// A program that runs the relocation is killed (SIGKILL) at four points,
// within one file system and across file systems (the fourth: halfway
// through the undo after the settings could not be written); the next
// start recovers from the journal. The library must then be whole at the old root or at the
// new one, never split, every file byte-identical, and the settings must name
// the root that holds it.
//
// The journal the kill left may then say more than the folders bear out: a
// state further on than the move came, a new root that names a stranger's
// folder. Such a journal is refused like a damaged one, both roots named
// and nothing touched. A journal of the earlier version, which listed no
// files, is still recovered wherever the folders show the way.

#include "relocation_fixture.h"

#include "modules/settings/setting_change_value.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDirIterator>
#include <QProcess>

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

Json read_json(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    return Json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
}

QByteArray read_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lets the user nobody use everything under `top`.
void open_up(const QString& top)
{
    ::chmod(top.toLocal8Bit().constData(), 0777);
    QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (!QFileInfo(p).isSymLink())
            ::chmod(p.toLocal8Bit().constData(), QFileInfo(p).isDir() ? 0777 : 0666);
    }
}

} // namespace

TEST_F(RelocationTest, KilledRelocationComesBackWholeAtOneRoot)
{
    // What became of the journal after the kill.
    enum class Then { Nothing, StateMoved, StateCleaning, StrangersNewRoot, NoList };
    enum class Ends { AtOld, AtNew, Refused };
    struct Row {
        const char* kill_at;
        bool across;  // target on a tmpfs
        Then then;
        Ends ends;    // where the library must be after the start
    } rows[] = {
        {"moving", false, Then::Nothing, Ends::AtOld},
        {"moved", false, Then::Nothing, Ends::AtNew},
        {"cleaning", false, Then::Nothing, Ends::AtNew},
        {"undoing", false, Then::Nothing, Ends::AtOld},
        {"moving", true, Then::Nothing, Ends::AtOld},
        {"moved", true, Then::Nothing, Ends::AtNew},
        {"cleaning", true, Then::Nothing, Ends::AtNew},
        {"undoing", true, Then::Nothing, Ends::AtOld},
        // Half the files moved, and the journal says they all are.
        {"moving", false, Then::StateMoved, Ends::Refused},
        {"moving", true, Then::StateMoved, Ends::Refused},
        {"moving", false, Then::StateCleaning, Ends::Refused},
        {"moving", true, Then::StateCleaning, Ends::Refused},
        // The journal's new root is a folder of the user's (a photo, a letter).
        {"moving", false, Then::StrangersNewRoot, Ends::Refused},
        {"moving", true, Then::StrangersNewRoot, Ends::Refused},
        // The earlier version's journal: a renamed file cannot be told from a
        // stranger's, copies can.
        {"moving", false, Then::NoList, Ends::Refused},
        {"moving", true, Then::NoList, Ends::AtOld},
        {"moved", false, Then::NoList, Ends::AtNew},
        {"moved", true, Then::NoList, Ends::AtNew},
        {"cleaning", false, Then::NoList, Ends::AtNew},
        {"cleaning", true, Then::NoList, Ends::AtNew},
    };
    const char* then_names[] = {"", ", then the journal says moved", ", then the journal says cleaning",
                                ", then the journal names a stranger's folder", ", then the journal lists no files"};
    int case_no = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kill_at) + (row.across ? " across file systems" : " within one file system") +
                     then_names[int(row.then)]);
        remake_library(60);
        QString base = work.path();
        if (row.across) {
            base = mount_tmpfs(QStringLiteral("16m"));
            if (base.isEmpty())
                GTEST_SKIP() << "mounting a tmpfs is not allowed here";
        }
        const QString target = base + QStringLiteral("/new root %1").arg(case_no++);
        const QString old_root = root;
        reset_process_state();  // the probe writes settings.json; this process reads it afresh

        QProcess probe;
        probe.start(QStringLiteral(RELOCATION_PROBE), {work.path(), target, QString::fromLatin1(row.kill_at), QStringLiteral("3")});
        ASSERT_TRUE(probe.waitForFinished(60000));
        ASSERT_EQ(probe.exitStatus(), QProcess::CrashExit) << probe.readAllStandardError().toStdString();
        const QString journal = relocation::journal_path();
        ASSERT_TRUE(QFileInfo::exists(journal));

        Json written = read_json(journal);
        ASSERT_TRUE(written.is_object());
        QString named_new_root = QDir(target).canonicalPath();
        const QString strangers = work.file(QStringLiteral("letters %1").arg(case_no));
        switch (row.then) {
        case Then::Nothing:
            break;
        case Then::StateMoved:
            written["state"] = "moved";
            break;
        case Then::StateCleaning:
            written["state"] = "cleaning";
            break;
        case Then::StrangersNewRoot:
            work.write(QDir(work.path()).relativeFilePath(strangers) + QStringLiteral("/photo.jpg"), QByteArray(3000, 'p'));
            work.write(QDir(work.path()).relativeFilePath(strangers) + QStringLiteral("/2023/letter.txt"), "Dear ...");
            named_new_root = strangers;
            written["new_root"] = strangers.toStdString();
            // Whole, as the journal of a move there would be: its folder
            // settings name that folder too.
            written["to"] = {{"all_data_folder", strangers.toStdString()},
                             {"thumbnail_folder", (strangers + QStringLiteral("/thumbnail")).toStdString()},
                             {"data_index_folder", (strangers + QStringLiteral("/index")).toStdString()},
                             {"temp_folder", (strangers + QStringLiteral("/temp")).toStdString()}};
            break;
        case Then::NoList:
            ASSERT_TRUE(written.contains("entries"));
            written.erase("entries");
            break;
        }
        if (row.then != Then::Nothing) {
            QFile f(journal);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QByteArray::fromStdString(written.dump(4)));
        }
        const QByteArray journal_before = read_bytes(journal);
        const QMap<QString, QByteArray> old_before = contents(old_root);
        const QMap<QString, QByteArray> new_before = contents(target);
        const QMap<QString, QByteArray> strangers_before = contents(strangers);

        // The next start.
        reset_process_state();
        const relocation::Recovery r = relocation::recover_journal();
        EXPECT_FALSE(r.line.isEmpty());
        EXPECT_EQ(r.stopped, row.ends == Ends::Refused) << r.line.toStdString();
        reset_process_state();
        const QString named = SettingChangeValueFactory::create_setting_change_value().get_text("all_data_folder");
        switch (row.ends) {
        case Ends::AtNew:
            EXPECT_FALSE(QFileInfo::exists(journal));
            EXPECT_EQ(named, QDir(target).canonicalPath());
            EXPECT_TRUE(whole_at(target));
            EXPECT_FALSE(QFileInfo::exists(old_root)) << "the old root's empty folders are left";
            EXPECT_EQ(SettingChangeValueFactory::create_setting_change_value().get_text("data_index_folder"),
                      QDir(target).canonicalPath() + QStringLiteral("/index"));
            break;
        case Ends::AtOld:
            EXPECT_FALSE(QFileInfo::exists(journal));
            EXPECT_EQ(named, old_root);
            EXPECT_TRUE(whole_at(old_root));
            EXPECT_EQ(file_count(target), 0);
            break;
        case Ends::Refused:
            EXPECT_EQ(read_bytes(journal), journal_before) << "the journal is left for the user";
            EXPECT_EQ(r.old_root, old_root);
            EXPECT_EQ(r.new_root, named_new_root);
            EXPECT_EQ(named, old_root);
            EXPECT_EQ(contents(old_root), old_before) << "the old root was touched";
            EXPECT_EQ(contents(target), new_before) << "the new root was touched";
            EXPECT_EQ(contents(strangers), strangers_before) << "the stranger's folder was touched";
            if (row.then == Then::StrangersNewRoot) {
                EXPECT_EQ(strangers_before.size(), 2);
            }
            QFile::remove(journal);
            break;
        }
    }
}

TEST_F(RelocationTest, AProbeThatIsNotKilledCompletes)
{
    make_library(5);
    const QString target = work.file(QStringLiteral("new"));
    reset_process_state();
    QProcess probe;
    probe.start(QStringLiteral(RELOCATION_PROBE), {work.path(), target, QStringLiteral("none")});
    ASSERT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    reset_process_state();
    EXPECT_EQ(relocation::recover(), QString());  // nothing to do
    EXPECT_TRUE(whole_at(QDir(target).canonicalPath()));
}

// Run as an ordinary user (permissions apply): one file that cannot be read
// stops a move across file systems, and one folder that cannot be written
// stops a move within one; either way everything is put back.
TEST_F(RelocationTest, UnreadableFileOrLockedFolderPutsEverythingBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the probe as another user";
    struct Row {
        const char* what;
        bool across;
        const char* lock;  // relative path made inaccessible
        mode_t mode;
    } rows[] = {
        {"unreadable file across file systems", true, "index/1.index", 0000},
        {"folder that cannot be written within one", false, "thumbnail/1/sub", 0555},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        remake_library(10);
        QString base = work.path();
        if (row.across) {
            base = mount_tmpfs(QStringLiteral("16m"));
            if (base.isEmpty())
                GTEST_SKIP() << "mounting a tmpfs is not allowed here";
        }
        // The user nobody may use everything but the one locked entry.
        open_up(work.path());
        open_up(base);
        ::chmod((root + QLatin1Char('/') + QLatin1String(row.lock)).toLocal8Bit().constData(), row.mode);
        const QString target = base + QStringLiteral("/target%1").arg(n++);
        reset_process_state();
        QProcess probe;
        probe.start(QStringLiteral(RELOCATION_PROBE),
                    {work.path(), target, QStringLiteral("none"), QStringLiteral("2"), QStringLiteral("nobody")});
        ASSERT_TRUE(probe.waitForFinished(60000));
        const QString err = QString::fromUtf8(probe.readAllStandardError());
        EXPECT_EQ(probe.exitCode(), 3) << err.toStdString();
        ::chmod((root + QLatin1Char('/') + QLatin1String(row.lock)).toLocal8Bit().constData(), 0777);
        reset_process_state();
        EXPECT_EQ(SettingChangeValueFactory::create_setting_change_value().get_text("all_data_folder"), root);
        EXPECT_TRUE(whole_at(root));
        EXPECT_EQ(file_count(target), 0);
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
    }
}

// Run as an ordinary user: a chosen folder that user may not read is
// refused as one that cannot be read, not as one that is not empty, and
// nothing moves.
TEST_F(RelocationTest, AFolderThatMayNotBeReadIsRefusedAsUnreadable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the probe as another user";
    make_library(2);
    const QString locked = work.file(QStringLiteral("locked"));
    QDir().mkpath(locked + QStringLiteral("/inside"));
    open_up(work.path());
    ::chmod(QFile::encodeName(locked).constData(), 0);
    reset_process_state();
    QProcess probe;
    probe.start(QStringLiteral(RELOCATION_PROBE),
                {work.path(), locked, QStringLiteral("none"), QStringLiteral("2"), QStringLiteral("nobody")});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QString err = QString::fromUtf8(probe.readAllStandardError());
    ::chmod(QFile::encodeName(locked).constData(), 0777);
    EXPECT_EQ(probe.exitCode(), 3) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("refused: 无法读取所选文件夹：%1（%2）")
                                 .arg(locked, QString::fromLocal8Bit(std::strerror(EACCES)))))
        << err.toStdString();
    reset_process_state();
    EXPECT_EQ(SettingChangeValueFactory::create_setting_change_value().get_text("all_data_folder"), root);
    EXPECT_TRUE(whole_at(root));
    EXPECT_TRUE(QFileInfo(locked + QStringLiteral("/inside")).isDir());
    EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
}
