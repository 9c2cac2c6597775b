#include "updater/process_control.h"

#include "platform/file_primitives.h"
#include "updater/file_ops.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace updater {

namespace {

QByteArray exe_of(qint64 pid)
{
    char buf[4096];
    const QByteArray link = QByteArrayLiteral("/proc/") + QByteArray::number(pid) + QByteArrayLiteral("/exe");
    const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
    return n <= 0 ? QByteArray() : QByteArray(buf, n);
}

// Milliseconds as the seconds a message names: "60", "2.5".
QString seconds_text(int ms) { return QString::number(ms / 1000.0, 'f', ms % 1000 ? 1 : 0); }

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

bool end_application(const QString& exe_path, qint64 handed_pid, int exit_wait_ms, int timeout_ms, Failure* error)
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
            if (clock.elapsed() > timeout_ms)
                return failed(error,
                              QStringLiteral("程序被强制结束后 %1 秒仍没有退出：%2").arg(seconds_text(timeout_ms), shown_path(exe_path)),
                              errno_text(ETIMEDOUT, exe_path));
            QThread::msleep(10);
        }
    }
    return true;
}

namespace {

// The environment of a started program: ours, with the ready channel's
// variable set to `ready_fd` (or taken out when it is < 0: a value that
// came from elsewhere names no descriptor of the child).
std::vector<QByteArray> child_environment(int ready_fd)
{
    std::vector<QByteArray> env;
    const QByteArray prefix = QByteArray(kReadyFdVariable) + '=';
    for (char** e = environ; e && *e; ++e) {
        if (!QByteArray(*e).startsWith(prefix))
            env.emplace_back(*e);
    }
    if (ready_fd >= 0)
        env.push_back(prefix + QByteArray::number(ready_fd));
    return env;
}

std::vector<char*> pointers(std::vector<QByteArray>& texts)
{
    std::vector<char*> out;
    for (QByteArray& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Waits up to `ms` for `pid` (our child) to end and reaps it; true once it has.
bool reaped_within(pid_t pid, int ms, int* status)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (clock.elapsed() >= ms)
            return false;
        QThread::msleep(10);
    }
}

// Ends a started program that did not start, with its whole session (its
// worker processes): asked first, as a user's close asks, then forced.
void end_session(pid_t pid)
{
    int status = 0;
    ::kill(-pid, SIGTERM);
    if (reaped_within(pid, 5000, &status))
        return;
    ::kill(-pid, SIGKILL);
    reaped_within(pid, 5000, &status);
}

// Makes `fd` the descriptor `target` of a child about to exec, open across
// the exec (dup2 onto itself would leave close-on-exec set). Safe between
// fork and exec.
bool as_descriptor(int fd, int target)
{
    if (fd == target)
        return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) >= 0;
}

// How a process ended before it should have. Logged "<who> ended <how>,
// with status 1: '<path>'" or "by signal 9 (Killed)"; shown "<shown_when>
// 就退出了（退出状态 1）：<path>" or "（被信号 9 结束）".
Failure ended_failure(const char* who, const char* how, const QString& shown_when, int status, const QString& exe_path)
{
    Failure f;
    if (WIFSIGNALED(status)) {
        f.logged = QStringLiteral("%1 ended %2, by signal %3 (%4): '%5'")
                       .arg(QLatin1String(who), QLatin1String(how))
                       .arg(WTERMSIG(status))
                       .arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status))), exe_path);
        f.shown = QStringLiteral("%1就退出了（被信号 %2 结束）：%3").arg(shown_when).arg(WTERMSIG(status)).arg(shown_path(exe_path));
        return f;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // What the loader and the shells report for a program that cannot run.
    const bool cannot_run = code == 126 || code == 127;
    f.logged = QStringLiteral("%1 ended %2, with status %3%4: '%5'")
                   .arg(QLatin1String(who), QLatin1String(how))
                   .arg(code)
                   .arg(cannot_run ? QStringLiteral(" (it cannot run)") : QString())
                   .arg(exe_path);
    f.shown = QStringLiteral("%1就退出了（退出状态 %2%3）：%4")
                  .arg(shown_when)
                  .arg(code)
                  .arg(cannot_run ? QStringLiteral("，无法运行") : QString())
                  .arg(shown_path(exe_path));
    return f;
}

} // namespace

bool file_mentions(const QString& path, const QByteArray& text)
{
    const files::Opened file = files::open_regular(AT_FDCWD, QFile::encodeName(path).constData(), O_RDONLY);
    if (!file || text.isEmpty())
        return false;
    // Blocks that overlap by the text's length less one: no match is cut.
    QByteArray window;
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(file.fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        window.append(buf.data(), n);
        if (window.contains(text))
            return true;
        window = window.right(text.size() - 1);
    }
}

bool start_application(const QString& exe_path, const QString& working_dir, const StartWatch& watch, Failure* error)
{
    const QByteArray exe = QFile::encodeName(exe_path);
    const QByteArray dir = QFile::encodeName(working_dir);
    const bool ask_ready = watch.ready_ms >= 0 && file_mentions(exe_path, kReadyFdVariable);
    // [0] stays here, [1] goes to the program (only there without close-on-exec).
    int channel[2] = {-1, -1};
    if (ask_ready && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return failed(error, errno_failure(errno, exe_path, QStringLiteral("无法启动程序")));
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    if (ask_ready)
        posix_spawn_file_actions_adddup2(&actions, channel[1], channel[1]);  // same number: close-on-exec cleared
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
    std::vector<QByteArray> env = child_environment(channel[1]);
    std::vector<char*> envp = pointers(env);
    pid_t pid = 0;
    // The exec's own error comes back from posix_spawn: "Exec format error"
    // for bytes that are no program, "No such file" for a missing one or a
    // missing interpreter, "Permission denied" for a file without the bits.
    const int rc = ::posix_spawn(&pid, exe.constData(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (channel[1] >= 0)
        ::close(channel[1]);
    const auto done = [&](bool ok) {
        if (channel[0] >= 0)
            ::close(channel[0]);
        return ok;
    };
    if (rc != 0) {
        failed(error, errno_failure(rc, exe_path, QStringLiteral("无法启动程序")));
        return done(false);
    }
    const int bound = ask_ready ? watch.ready_ms : watch.alive_ms;
    QByteArray said;
    bool listening = ask_ready;
    // False once waiting for it fails (reaped elsewhere, or by the kernel
    // when SIGCHLD was ignored by whoever started us): only the mark can
    // then show that it started.
    bool can_wait = true;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The mark first: a program that sends it and ends at once has started.
        if (listening) {
            pollfd p{channel[0], POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buf[256];
                const ssize_t n = ::read(channel[0], buf, sizeof buf);
                if (n > 0) {
                    said.append(buf, n);
                    if (said.contains(kReadyMark))
                        return done(true);
                    said = said.right(qsizetype(sizeof kReadyMark) - 2);
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // Closed without the mark: only its end or the bound can follow.
                    listening = false;
                }
            }
        } else {
            QThread::msleep(20);
        }
        if (can_wait) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                // Any end before the start is seen is a failed start, whatever the status.
                failed(error, ask_ready ? ended_failure("the program", "before its window opened",
                                                        QStringLiteral("程序在它的窗口打开之前"), status, exe_path)
                                        : ended_failure("the program", "right after it started",
                                                        QStringLiteral("程序刚启动"), status, exe_path));
                return done(false);
            }
            if (r < 0 && errno != EINTR) {
                if (!ask_ready)
                    return done(true);  // not ours to watch any more
                can_wait = false;
            }
        }
        // Its channel closed and its end unknowable: no mark can come any more.
        if (ask_ready && !listening && !can_wait)
            break;
        if (clock.elapsed() >= bound)
            break;
    }
    if (!ask_ready)
        return done(true);
    end_session(pid);
    if (!listening && !can_wait)
        failed(error, QStringLiteral("程序在它的窗口打开之前就断开了与更新程序的联系：%1").arg(shown_path(exe_path)),
               QStringLiteral("the program closed its ready channel before its window opened: '%1'").arg(exe_path));
    else
        failed(error, QStringLiteral("程序在 %1 秒内没有打开它的窗口：%2").arg(seconds_text(bound), shown_path(exe_path)),
               QStringLiteral("the program did not open its window within %1 s: '%2'").arg(seconds_text(bound), exe_path));
    return done(false);
}

bool updater_runs(const QString& exe_path, const QString& working_dir, int timeout_ms, Failure* error)
{
    const QByteArray exe = QFile::encodeName(exe_path);
    const QByteArray dir = QFile::encodeName(working_dir);
    QByteArray version_arg("--version");
    char* const argv[] = {const_cast<char*>(exe.constData()), version_arg.data(), nullptr};
    std::vector<QByteArray> env = child_environment(-1);
    std::vector<char*> envp = pointers(env);
    int out[2] = {-1, -1};
    int exec_status[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(exec_status, O_CLOEXEC) != 0) {
        const int err = errno;
        for (const int fd : {out[0], out[1], exec_status[0], exec_status[1]})
            if (fd >= 0)
                ::close(fd);
        return failed(error, errno_failure(err, exe_path, QStringLiteral("无法试运行新版本的更新程序")));
    }
    const pid_t parent = ::getpid();
    // Forked, not spawned: it dies with the updater (a new updater that
    // hangs must not outlive the one that tries it). Between the fork and the
    // exec only calls that are safe there.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int err = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(127);
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd < 0 || !as_descriptor(null_fd, 0) || !as_descriptor(out[1], 1) || ::chdir(dir.constData()) != 0)
            err = errno;
        if (err == 0) {
            // Nothing else of ours reaches it, whatever our own parent left
            // open without close-on-exec; the status pipe closes with the exec.
            const unsigned keep = unsigned(exec_status[1]);
            if (keep > 3)
                ::close_range(3, keep - 1, 0);
            ::close_range(std::max(keep + 1, 3u), ~0u, 0);
            ::execve(exe.constData(), argv, envp.data());
            err = errno;
        }
        (void)!::write(exec_status[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(exec_status[1]);
    if (pid < 0) {
        const int err = errno;
        ::close(out[0]);
        ::close(exec_status[0]);
        return failed(error, errno_failure(err, exe_path, QStringLiteral("无法试运行新版本的更新程序")));
    }
    // The exec's outcome: its error, or the end of the pipe once the new
    // program runs. A child stuck before that (its file held by a lease, on
    // a file system that does not answer) gets the same bound as the answer.
    QElapsedTimer clock;
    clock.start();
    int exec_err = 0;
    bool exec_done = false;
    bool exec_failed = false;
    for (;;) {
        const qint64 left = timeout_ms - clock.elapsed();
        pollfd p{exec_status[0], POLLIN, 0};
        const int r = left > 0 ? ::poll(&p, 1, int(left)) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        const ssize_t n = ::read(exec_status[0], &exec_err, sizeof exec_err);
        if (n < 0 && errno == EINTR)
            continue;
        exec_done = true;
        exec_failed = n == ssize_t(sizeof exec_err);
        break;
    }
    ::close(exec_status[0]);
    QByteArray said;
    int status = 0;
    bool ended = exec_failed;
    if (exec_failed) {
        reaped_within(pid, 5000, &status);
    } else {
        // Its answer, at most a few lines of it; whatever it says beyond
        // that is read and dropped, so nothing it writes can stop it or fill
        // our memory.
        bool open = true;
        while (exec_done && !ended && clock.elapsed() < timeout_ms) {
            if (open) {
                pollfd p{out[0], POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) {
                    char buf[4096];
                    const ssize_t n = ::read(out[0], buf, sizeof buf);
                    if (n > 0 && said.size() < 4096)
                        said.append(buf, std::min<qsizetype>(n, 4096 - said.size()));
                    else if (n == 0 || (n < 0 && errno != EINTR))
                        open = false;
                }
            } else {
                QThread::msleep(10);
            }
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            reaped_within(pid, 5000, &status);
        }
    }
    ::close(out[0]);
    // Said of the new updater.
    const auto cannot_run = [&](const Failure& why) {
        return failed(error, within(QStringLiteral("新版本的更新程序无法运行："), QStringLiteral("the new updater cannot run: "), why));
    };
    if (exec_failed)
        return cannot_run(errno_failure(exec_err, exe_path));
    if (!ended)
        return cannot_run({QStringLiteral("它在 %1 秒内没有回答版本查询：%2").arg(seconds_text(timeout_ms), shown_path(exe_path)),
                           QStringLiteral("it did not answer --version within %1 s: '%2'").arg(seconds_text(timeout_ms), exe_path)});
    const bool answered = WIFEXITED(status) && WEXITSTATUS(status) == 0 && said.startsWith("updater ");
    const bool refused_as_before = WIFEXITED(status) && WEXITSTATUS(status) == 2 && !said.trimmed().isEmpty();
    if (answered || refused_as_before)
        return true;
    if (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return cannot_run(ended_failure("it", "when asked for its version", QStringLiteral("它在回答版本查询之前"), status, exe_path));
    // What it said is its own (English, or anything): only the log keeps it.
    const QString first = QString::fromLocal8Bit(said.left(said.indexOf('\n'))).left(80);
    return cannot_run({QStringLiteral("它对版本查询的回答不是更新程序的回答：%1").arg(shown_path(exe_path)),
                       QStringLiteral("it answered --version with \"%1\": '%2'").arg(first, exe_path)});
}

} // namespace updater
