// The whole road of an update with the real updater: the offer downloads a
// package from a local server, checks it, and "立即安装" starts the updater of
// an installation folder, which waits for the program (a stand-in that shuts
// down by itself, as the program does once the updater runs), installs the
// package and starts the program again.

#include "process_tree.h"
#include "modules/window_utils/update_windows/window_download.h"

#include "download_server.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"
#include "../../../updater/updater_test_support.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

using namespace upd_test;

namespace {

// Sets environment variables for the test's lifetime (the updater and the
// program it starts again inherit them), restoring them afterwards.
class ScopedEnv {
public:
    void set(const char* name, const QByteArray& value)
    {
        saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                qputenv(it->first, *it->second);
            else
                qunsetenv(it->first);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

TEST(UpdateHandOver, TheRealUpdaterInstallsTheDownloadedPackageAfterTheProgramExits)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString install = QDir(tmp.path()).canonicalPath() + QStringLiteral("/install");
    QDir().mkpath(install);
    for (const auto& [from, to] : {std::pair{ORIVENTA_UPDATER_BIN, "updater"}, std::pair{ORIVENTA_APP_STAND_IN, "Oriventa"}}) {
        const QString target = install + QLatin1Char('/') + QLatin1String(to);
        ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(from), target)) << from;
        ASSERT_TRUE(QFile::setPermissions(target, QFile::permissions(QString::fromLocal8Bit(from))));
    }
    write_file(install + QStringLiteral("/a.txt"), "old a");
    write_file(install + QStringLiteral("/remove_me.txt"), "remove me");

    const QString zip = tmp.path() + QStringLiteral("/built/u.zip");
    make_zip(zip, {{"a.txt", "new a"}, {"bin/tool.so", "tool"}, {"deleted_files.txt", "remove_me.txt\r\n"}});
    const QByteArray package = read_file(zip);
    DownloadServer server;
    server.set_content(QStringLiteral("u.zip"), package);

    ScopedEnv env;
    env.set("ORIVENTA_UPDATER_STEP_MS", "0");
    env.set("ORIVENTA_UPDATER_FAILURE_PAUSE_MS", "0");
    env.set("ORIVENTA_UPDATER_EXIT_WAIT_MS", "20000");
    // Both the program and the one the updater starts again end by
    // themselves, so nothing outlives the test.
    env.set("ORIVENTA_STAND_IN_EXIT_MS", "2500");

    QProcess program;
    program.setWorkingDirectory(install);
    program.start(install + QStringLiteral("/Oriventa"), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    const QString log = install + QStringLiteral("/started.log");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(log), 5000);

    UpdateDownloadSettings settings;
    settings.package_folder = install + QStringLiteral("/update_zip_folder");
    settings.updater.program = install + QStringLiteral("/updater");
    settings.updater.program_file_name = QStringLiteral("Oriventa");
    settings.updater.working_dir = install;
    settings.updater.program_pid = program.processId();
    const Json data{{"latest_version", "3.1.0"},
                    {"description", "修复若干问题"},
                    {"update_zip_path", server.url(QStringLiteral("/content/u.zip")).toStdString()},
                    {"md5", QCryptographicHash::hash(package, QCryptographicHash::Md5).toHex().toStdString()}};
    QStringList warnings;
    ui_dialogs::Hooks hooks;
    hooks.message = [&](QWidget*, QMessageBox::Icon, const QString& title, const QString& text) {
        warnings << title + QLatin1Char('|') + text;
    };
    ui_dialogs::ScopedHooks scoped(hooks);

    QList<qint64> restarted;
    {
        UpdateDownloadWindow window(data, nullptr, settings);
        QSignalSpy ready(&window, &UpdateDownloadWindow::package_ready);
        QTest::mouseClick(window.ui->update, Qt::LeftButton);
        ASSERT_TRUE(ready.wait(10000)) << warnings.join(QLatin1Char(';')).toStdString();
        QSignalSpy started(&window, &UpdateDownloadWindow::updater_started);
        QTest::mouseClick(window.button2, Qt::LeftButton);
        ASSERT_EQ(started.count(), 1) << warnings.join(QLatin1Char(';')).toStdString();
        const qint64 updater_pid = started[0][0].toLongLong();

        // The updater lets the program end on its own: never killed midway.
        ASSERT_TRUE(program.waitForFinished(10000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);

        QTRY_VERIFY_WITH_TIMEOUT(!process_alive(updater_pid), 20000);
        QStringList lines;
        QTRY_VERIFY_WITH_TIMEOUT(
            (lines = QString::fromUtf8(read_file(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)).size() == 2, 5000);
        restarted << lines[1].section(QLatin1Char(' '), 0, 0).toLongLong();
        EXPECT_EQ(lines[1].section(QLatin1Char(' '), 1), install);
    }
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "new a");
    EXPECT_EQ(read_file(install + QStringLiteral("/bin/tool.so")), "tool");
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/remove_me.txt")));
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/deleted_files.txt")));

    // Only while it still runs the stand-in: the id may have been reused.
    for (const qint64 pid : restarted) {
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == install + QStringLiteral("/Oriventa"))
            ::kill(pid_t(pid), SIGKILL);
    }
    BackgroundJobs::instance().shutdown(5000);
}

} // namespace
