#include "updater/process_control.h"

#include "updater/file_ops.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace updater {

namespace {

QByteArray exe_of(qint64 pid)
{
    char buf[4096];
    const QByteArray link = QByteArrayLiteral("/proc/") + QByteArray::number(pid) + QByteArrayLiteral("/exe");
    const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
    return n <= 0 ? QByteArray() : QByteArray(buf, n);
}

bool gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    const char state = close > 0 && close + 2 < line.size() ? line.at(close + 2) : '?';
    return state == 'Z' || state == 'X';
}

} // namespace

bool is_bare_file_name(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

QList<qint64> processes_running(const QString& exe_path)
{
    QList<qint64> out;
    const QByteArray want = QFile::encodeName(exe_path);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        if (ok && pid != ::getpid() && exe_of(pid) == want)
            out.append(pid);
    }
    return out;
}

bool wait_for_own_end(const QString& exe_path, qint64 handed_pid, int exit_wait_ms)
{
    const QByteArray exe = QFile::encodeName(exe_path);
    if (handed_pid <= 0)
        return true;
    QElapsedTimer waited;
    waited.start();
    while (!gone(handed_pid) && exe_of(handed_pid) == exe) {
        if (waited.elapsed() >= exit_wait_ms)
            return false;
        QThread::msleep(20);
    }
    return true;
}

bool end_application(const QString& exe_path, qint64 handed_pid, int exit_wait_ms, int timeout_ms, QString* error)
{
    // Killing the program in the middle of its shutdown could cut a write
    // short; it is on its way out, so it gets a bounded time for that.
    wait_for_own_end(exe_path, handed_pid, exit_wait_ms);
    QList<qint64> targets = processes_running(exe_path);
    // The handed-over id is trusted only while it still runs the program: an
    // id that was freed and reused by another program is left alone.
    if (handed_pid > 0 && !targets.contains(handed_pid) && exe_of(handed_pid) == QFile::encodeName(exe_path))
        targets.append(handed_pid);
    for (const qint64 pid : std::as_const(targets))
        ::kill(pid_t(pid), SIGKILL);
    QElapsedTimer clock;
    clock.start();
    for (const qint64 pid : std::as_const(targets)) {
        while (!gone(pid) && exe_of(pid) == QFile::encodeName(exe_path)) {
            if (clock.elapsed() > timeout_ms) {
                if (error)
                    *error = errno_text(ETIMEDOUT, exe_path);
                return false;
            }
            QThread::msleep(10);
        }
    }
    return true;
}

bool start_application(const QString& exe_path, const QString& working_dir, int watch_ms, QString* error)
{
    const QByteArray exe = QFile::encodeName(exe_path);
    const QByteArray dir = QFile::encodeName(working_dir);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    // A session of its own: the program outlives the updater, and nothing
    // meant for the updater's terminal or group reaches it.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* const argv[] = {const_cast<char*>(exe.constData()), nullptr};
    pid_t pid = 0;
    // The exec's own error comes back from posix_spawn: "Exec format error"
    // for bytes that are no program, "No such file" for a missing one or a
    // missing interpreter, "Permission denied" for a file without the bits.
    const int rc = ::posix_spawn(&pid, exe.constData(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (error)
            *error = errno_text(rc, exe_path);
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < watch_ms) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != pid) {
            if (r < 0)
                return true;  // not ours to watch any more
            QThread::msleep(20);
            continue;
        }
        if (WIFSIGNALED(status)) {
            if (error)
                *error = QStringLiteral("the program ended right after it started, by signal %1 (%2): '%3'")
                             .arg(WTERMSIG(status))
                             .arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status))), exe_path);
            return false;
        }
        // Any end within the watch is a failed start, whatever the status:
        // a program that was started to stay has not stayed.
        if (error) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // What the loader and the shells report for a program that cannot run.
            const bool cannot_run = code == 126 || code == 127;
            *error = QStringLiteral("the program ended right after it started, with status %1%2: '%3'")
                         .arg(code)
                         .arg(cannot_run ? QStringLiteral(" (it cannot run)") : QString())
                         .arg(exe_path);
        }
        return false;
    }
    return true;
}

} // namespace updater
