// A program that runs the relocation is killed (SIGKILL) at four points,
// within one file system and across file systems (the fourth: halfway
// through the undo after the settings could not be written); the next
// start recovers from the journal. The library must then be whole at the old root or at the
// new one, never split, every file byte-identical, and the settings must name
// the root that holds it.

#include "relocation_fixture.h"

#include "modules/settings/setting_change_value.h"

#include <QDir>
#include <QFileInfo>
#include <QDirIterator>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

TEST_F(RelocationTest, KilledRelocationComesBackWholeAtOneRoot)
{
    struct Row {
        const char* kill_at;
        bool across;       // target on a tmpfs
        bool ends_at_new;  // where the library must be after the start
    } rows[] = {
        {"moving", false, false},  {"moved", false, true},  {"cleaning", false, true}, {"undoing", false, false},
        {"moving", true, false},   {"moved", true, true},   {"cleaning", true, true},  {"undoing", true, false},
    };
    int case_no = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kill_at) + (row.across ? " across file systems" : " within one file system"));
        reset_process_state();
        QDir(work.file(QStringLiteral("data"))).removeRecursively();
        make_library(60);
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
        EXPECT_TRUE(QFileInfo::exists(relocation::journal_path()));

        // The next start.
        reset_process_state();
        const QString said = relocation::recover();
        EXPECT_FALSE(said.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
        reset_process_state();
        const QString named = SettingChangeValueFactory::create_setting_change_value().get_text("all_data_folder");
        if (row.ends_at_new) {
            EXPECT_EQ(named, QDir(target).canonicalPath());
            EXPECT_TRUE(whole_at(target));
            EXPECT_FALSE(QFileInfo::exists(old_root)) << "the old root's empty folders are left";
            EXPECT_EQ(SettingChangeValueFactory::create_setting_change_value().get_text("data_index_folder"),
                      QDir(target).canonicalPath() + QStringLiteral("/index"));
        } else {
            EXPECT_EQ(named, old_root);
            EXPECT_TRUE(whole_at(old_root));
            EXPECT_EQ(file_count(target), 0);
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
        reset_process_state();
        QDir(work.file(QStringLiteral("data"))).removeRecursively();
        make_library(10);
        QString base = work.path();
        if (row.across) {
            base = mount_tmpfs(QStringLiteral("16m"));
            if (base.isEmpty())
                GTEST_SKIP() << "mounting a tmpfs is not allowed here";
        }
        // The user nobody may use everything but the one locked entry.
        const auto open_up = [](const QString& top) {
            ::chmod(top.toLocal8Bit().constData(), 0777);
            QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString p = it.next();
                if (!QFileInfo(p).isSymLink())
                    ::chmod(p.toLocal8Bit().constData(), QFileInfo(p).isDir() ? 0777 : 0666);
            }
        };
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
