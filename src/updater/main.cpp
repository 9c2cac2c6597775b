// The updater program: started by the application with
//   updater <title> <package> <program file name> <launch token> [<pid>]
// it ends the application, applies the package to its own installation
// folder (the folder of this executable) and starts the application again.
//   updater --recover <launch token>
// finishes or undoes an apply that was cut short, without a window.

#include "updater/installer.h"
#include "updater/launch_token.h"
#include "updater/main_window.h"
#include "updater/package_check.h"
#include "updater/process_control.h"
#include "updater/update_thread.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLockFile>

#include <cstdio>
#include <cstring>

namespace {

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

int recover(int argc, char** argv)
{
    // Repairs need no window: this mode runs wherever the program starts,
    // with or without a display.
    QCoreApplication app(argc, argv);
    if (argc < 3 || QString::fromLocal8Bit(argv[2]) != QLatin1String(kLaunchToken))
        return 0;
    const QString install_dir = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    QLockFile lock(install_dir + QLatin1Char('/') + QLatin1String(updater::kLockName));
    if (!lock.tryLock(5000)) {
        print_line(QStringLiteral("another updater is working in '%1'").arg(install_dir));
        return 0;
    }
    QString error;
    updater::Installer installer(install_dir, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    if (!installer.recover(&error)) {
        print_line(error);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--recover") == 0)
        return recover(argc, argv);

    QApplication app(argc, argv);
    const QString install_dir = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    QApplication::setWindowIcon(QIcon(install_dir + QStringLiteral("/icon.ico")));
    const QStringList args = QCoreApplication::arguments();
    if (args.size() <= 1)
        return 0;
    const QString self_name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();

    if (args.size() < 5) {
        print_line(QStringLiteral("missing argument %1 of 4").arg(args.size()));
        return 0;
    }
    const QString title = args.at(1);
    const QString zip_file = args.at(2);
    const QString exe_file = args.at(3);
    const QString valid = args.at(4);
    print_line(zip_file + QLatin1Char(' ') + exe_file);
    if (valid != QLatin1String(kLaunchToken))
        return 0;
    if (!updater::is_bare_file_name(exe_file)) {
        print_line(QStringLiteral("the program name must be a plain file name: '%1'").arg(exe_file));
        return 0;
    }
    qint64 pid = 0;
    if (args.size() > 5) {
        bool ok = false;
        pid = args.at(5).toLongLong(&ok);
        if (!ok || pid <= 0) {
            print_line(QStringLiteral("not a process id: '%1'").arg(args.at(5)));
            return 0;
        }
    }
    // Relative paths belong to the installation, wherever we were started from.
    QDir::setCurrent(install_dir);
    const QString package = QDir(install_dir).absoluteFilePath(zip_file);

    QLockFile lock(install_dir + QLatin1Char('/') + QLatin1String(updater::kLockName));
    if (!lock.tryLock(5000)) {
        print_line(QStringLiteral("another updater is working in '%1'").arg(install_dir));
        return 0;
    }
    // Closing the window must not cut the apply short: the worker ends the
    // program when it is done.
    app.setQuitOnLastWindowClosed(false);
    MainWindow window(title, package, exe_file, [&](UpdateThread* t) {
        t->install_dir = install_dir;
        t->app_pid = pid;
        t->self_name = self_name;
        t->step_pause_ms = env_ms("ORIVENTA_UPDATER_STEP_MS", 100);
        t->failure_pause_ms = env_ms("ORIVENTA_UPDATER_FAILURE_PAUSE_MS", 3000);
        t->exit_wait_ms = env_ms("ORIVENTA_UPDATER_EXIT_WAIT_MS", 60000);
    });
    window.failed_close_ms = env_ms("ORIVENTA_UPDATER_FAILED_CLOSE_MS", -1);
    return app.exec();
}
