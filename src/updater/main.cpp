// The updater program: started by the application with
//   updater <title> <package> <program file name> <launch token> [<pid>]
// it ends the application, applies the package to its own installation
// folder (the folder of this executable) and starts the application again.
//   updater --recover <launch token>
// finishes or undoes an apply that was cut short, without a window, and
// removes what an earlier apply left behind. The copy in an installation's
// backup folder (the updater that applied the update) recovers that
// installation: the program runs it when the installed one cannot run.
//   updater --version
// answers "updater <version>": the check an update makes of the updater it
// installs.

#include "platform/file_primitives.h"
#include "updater/file_ops.h"
#include "updater/installer.h"
#include "updater/launch_token.h"
#include "updater/main_window.h"
#include "updater/package_check.h"
#include "updater/pause_point.h"
#include "updater/process_control.h"
#include "updater/program_log.h"
#include "updater/recovery_report.h"
#include "updater/update_lock.h"
#include "updater/update_thread.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

// Exit statuses: a good update 0; a failed update or recovery 1; a command
// line the updater does not accept 2. Each failure is also in the program's log.
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;

void print_line(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int env_ms(const char* name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v >= 0 ? v : fallback;
}

// The folder the updater lies in: the installation it works on.
QString installation_folder()
{
    return QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
}

// The installation a recovery works on: the updater's own folder; for the
// copy in an installation's backup folder, that installation, while it holds
// the journal of the update the backup was made for.
QString recovery_folder()
{
    const QString own = installation_folder();
    const QFileInfo folder(own);
    if (folder.fileName() != QLatin1String(updater::kBackupDir))
        return own;
    const QString installation = folder.path();
    struct stat backup {};
    struct stat self {};
    // The installation's backup folder is this very folder, not a name
    // that leads elsewhere.
    if (updater::entry_kind(installation + QLatin1Char('/') + QLatin1String(updater::kJournalName)) == updater::EntryKind::Missing
        || ::lstat(QFile::encodeName(installation + QLatin1Char('/') + QLatin1String(updater::kBackupDir)).constData(), &backup) != 0
        || files::kind_of(backup.st_mode) != files::Kind::Folder || ::stat(QFile::encodeName(own).constData(), &self) != 0
        || backup.st_dev != self.st_dev || backup.st_ino != self.st_ino)
        return own;
    return installation;
}

// Signal dispositions outlive an exec: whatever started us may have left
// SIGCHLD ignored, and then the kernel reaps every child at once, so that no
// wait could see the new updater answer or the new program end. Set before
// anything is started.
void take_own_signal_dispositions()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);
}

// Says why the updater does nothing, on standard output and in the
// program's log, and gives the status to end with. A command line it does
// not accept comes from a program, not a person: English only.
int refuse(const QString& install_dir, int status, const QString& reason)
{
    print_line(reason);
    updater::append_program_log(install_dir, "ERROR", reason);
    return status;
}

// The same for a failure a person is to read: the English for the log, then
// the person's words, marked for the program that shows them.
int refuse(const QString& install_dir, int status, const updater::Failure& why)
{
    print_line(why.logged);
    for (const QString& line : why.shown.split(QLatin1Char('\n')))
        print_line(QLatin1String(updater::kShownPrefix) + line);
    updater::append_program_log(install_dir, "ERROR", why.logged);
    return status;
}

updater::Failure another_updater_at_work(const QString& install_dir)
{
    return {QStringLiteral("另一个更新程序正在处理这个安装文件夹：%1").arg(updater::shown_path(install_dir)),
            QStringLiteral("another updater is working in '%1'").arg(install_dir)};
}

int recover(int argc, char** argv)
{
    // Repairs need no window: this mode runs wherever the program starts,
    // with or without a display.
    QCoreApplication app(argc, argv);
    const QString install_dir = recovery_folder();
    if (argc < 3 || QString::fromLocal8Bit(argv[2]) != QLatin1String(kLaunchToken))
        return refuse(install_dir, kExitBadArguments, QStringLiteral("--recover without the right launch token"));
    updater::Installer installer(install_dir, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    updater::UpdateLock lock(install_dir + QLatin1Char('/') + QLatin1String(updater::kLockName));
    updater::Failure error;
    updater::UpdateLock::Result got = lock.take(0, &error);
    if (got == updater::UpdateLock::Result::Held) {
        // A living updater is at work: what it has made so far (without a
        // journal nothing of the installation has changed yet) is its own.
        // The new program, started by the updater that watches it, asks at
        // its start: the update is in that updater's hands.
        if (!installer.journal_present() || installer.journal_watches())
            return 0;
        got = lock.take(5000, &error);
        if (got == updater::UpdateLock::Result::Held)
            error = another_updater_at_work(install_dir);
    }
    if (got != updater::UpdateLock::Result::Taken)
        return refuse(install_dir, kExitFailed, error);
    const bool earlier = installer.journal_present();
    bool leftovers = lock.was_left_behind();
    for (const QString& name : QStringList{QLatin1String(updater::kBackupDir), QLatin1String(updater::kStagingDir),
                                           QLatin1String(updater::kJournalName) + QLatin1String(updater::kTempSuffix)})
        leftovers = leftovers || updater::entry_kind(install_dir + QLatin1Char('/') + name) != updater::EntryKind::Missing;
    if (!installer.recover(&error))
        return refuse(install_dir, kExitFailed, error);
    if (earlier)
        updater::append_program_log(install_dir, "INFO", QStringLiteral("an update that was cut short is whole again"));
    else if (leftovers)
        updater::append_program_log(install_dir, "INFO", QStringLiteral("removed what an updater that ended early left behind"));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    take_own_signal_dispositions();
    if (argc > 1 && std::strcmp(argv[1], "--recover") == 0)
        return recover(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // The self-check an update asks of the updater it installs: that it
        // runs here (its libraries load, Qt starts). Nothing is touched.
        QCoreApplication app(argc, argv);
        print_line(QStringLiteral("updater " ORIVENTA_UPDATER_VERSION));
        return 0;
    }

    QApplication app(argc, argv);
    const QString install_dir = installation_folder();
    QApplication::setWindowIcon(QIcon(install_dir + QStringLiteral("/icon.ico")));
    const QStringList args = QCoreApplication::arguments();
    // Started without a word (by hand): nothing is asked, nothing is done.
    if (args.size() <= 1)
        return 0;
    const QString self_name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();

    if (args.size() < 5)
        return refuse(install_dir, kExitBadArguments,
                      QStringLiteral("missing argument %1 of 4 (title, package, program file name, launch token)")
                          .arg(args.size()));
    const QString title = args.at(1);
    const QString zip_file = args.at(2);
    const QString exe_file = args.at(3);
    const QString valid = args.at(4);
    print_line(zip_file + QLatin1Char(' ') + exe_file);
    // The given word is never repeated: it is not meant to be read back.
    if (valid != QLatin1String(kLaunchToken))
        return refuse(install_dir, kExitBadArguments, QStringLiteral("wrong launch token: nothing was done"));
    if (!updater::is_bare_file_name(exe_file))
        return refuse(install_dir, kExitBadArguments,
                      QStringLiteral("the program name must be a plain file name: '%1'").arg(exe_file));
    qint64 pid = 0;
    if (args.size() > 5) {
        bool ok = false;
        pid = args.at(5).toLongLong(&ok);
        if (!ok || pid <= 0)
            return refuse(install_dir, kExitBadArguments, QStringLiteral("not a process id: '%1'").arg(args.at(5)));
    }
    // Relative paths belong to the installation, wherever we were started from.
    QDir::setCurrent(install_dir);
    const QString package = QDir(install_dir).absoluteFilePath(zip_file);

    updater::UpdateLock lock(install_dir + QLatin1Char('/') + QLatin1String(updater::kLockName));
    updater::Failure lock_error;
    switch (lock.take(5000, &lock_error)) {
    case updater::UpdateLock::Result::Taken:
        break;
    case updater::UpdateLock::Result::Held:
        return refuse(install_dir, kExitFailed, another_updater_at_work(install_dir));
    case updater::UpdateLock::Result::Failed:
        return refuse(install_dir, kExitFailed, lock_error);
    }
    updater::pause_point("locked");
    // Closing the window must not cut the apply short: the worker ends the
    // program when it is done.
    app.setQuitOnLastWindowClosed(false);
    MainWindow window(title, package, exe_file, [&](UpdateThread* t) {
        t->install_dir = install_dir;
        t->app_pid = pid;
        t->self_name = self_name;
        // The worker holds the bounds; the environment may only change them
        // (tests, a slow machine), so a bound the README promises is the one
        // in effect when nothing is set.
        t->step_pause_ms = env_ms("ORIVENTA_UPDATER_STEP_MS", t->step_pause_ms);
        t->failure_pause_ms = env_ms("ORIVENTA_UPDATER_FAILURE_PAUSE_MS", t->failure_pause_ms);
        t->exit_wait_ms = env_ms("ORIVENTA_UPDATER_EXIT_WAIT_MS", t->exit_wait_ms);
        t->start_watch_ms = env_ms("ORIVENTA_UPDATER_START_WATCH_MS", t->start_watch_ms);
        t->ready_wait_ms = env_ms("ORIVENTA_UPDATER_READY_WAIT_MS", t->ready_wait_ms);
        t->self_check_ms = env_ms("ORIVENTA_UPDATER_SELF_CHECK_MS", t->self_check_ms);
    });
    window.failed_close_ms = env_ms("ORIVENTA_UPDATER_FAILED_CLOSE_MS", window.failed_close_ms);
    return app.exec();
}
