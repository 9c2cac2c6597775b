#include "modules/workers/worker_process.h"

#include "modules/workers/library_threads.h"
#include "modules/workers/worker_temp_folder.h"

#include "modules/workers/frame_io_p.h"
#include "platform/file_primitives.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using frame_io::Deadline;
using frame_io::IoStatus;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORIVENTA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORIVENTA_SANITIZED 1
#endif
#endif
#ifndef ORIVENTA_SANITIZED
#define ORIVENTA_SANITIZED 0
#endif

namespace {

std::mutex g_program_mutex;
QString g_program;
std::map<QString, QString> g_role_programs;

// How long a new worker may take to exec and read its start-up message.
constexpr int kHandOverTimeoutMs = 30000;

// What the new process needs before its exec.
struct ChildStart {
    int control;     // becomes kWorkerControlFd
    int exec_status; // gets the exec's errno when it fails
    pid_t parent;
    char** argv;
    char** envp;
};

// The new process until its exec: moves the control socket to its place,
// closes every other descriptor, dies with the thread that started it, and
// execs the worker program. It runs on the memory of the parent (which waits
// meanwhile), so it makes plain system calls only and changes nothing but
// its own descriptors and signal state.
int child_until_exec(void* arg)
{
    const ChildStart& start = *static_cast<const ChildStart*>(arg);
    // A handler of the parent must not run here, on the parent's memory.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            ::sigaction(sig, &action, nullptr);
        }
    }
    const int report = ::fcntl(start.exec_status, F_DUPFD_CLOEXEC, 100);
    int err = 0;
    if (report < 0)
        ::_exit(127);
    if (start.control == kWorkerControlFd) {
        if (::fcntl(kWorkerControlFd, F_SETFD, 0) != 0)
            err = errno;
    } else if (::dup2(start.control, kWorkerControlFd) < 0) {
        err = errno;
    }
    if (err == 0) {
        // Only 0, 1, 2, the control socket and the status pipe survive.
        ::syscall(SYS_close_range, kWorkerControlFd + 1, report - 1, 0);
        ::syscall(SYS_close_range, report + 1, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != start.parent)
            ::_exit(127);
        ::execve(start.argv[0], start.argv, start.envp);
        err = errno;
    }
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

// Starts the new process the way posix_spawn does: it shares this process's
// memory until its exec, and this thread waits that long. A fork would copy
// the page tables of the whole (large) process for each worker and make
// every page this process writes afterwards fault once more; both cost more
// than the worker's own start on a virtual machine. The pid, or -1 and errno.
pid_t start_child(ChildStart& start)
{
#if ORIVENTA_SANITIZED
    // The sanitizers keep their own signal tables in this process's memory,
    // which the child's resets would change: sanitized builds fork.
    const pid_t pid = ::fork();
    if (pid == 0)
        child_until_exec(&start);
    return pid;
#else
    constexpr size_t kStackSize = 256 * 1024;
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return -1;
    // No signal reaches the child before it has reset the handlers.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = ::clone(child_until_exec, static_cast<char*>(stack) + kStackSize,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::munmap(stack, kStackSize);
    errno = err;
    return pid;
#endif
}

} // namespace

void set_worker_program(const QString& path)
{
    std::lock_guard lock(g_program_mutex);
    g_program = path;
}

QString worker_program()
{
    {
        std::lock_guard lock(g_program_mutex);
        if (!g_program.isEmpty())
            return g_program;
    }
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

void set_role_program(const QString& role, const QString& path)
{
    std::lock_guard lock(g_program_mutex);
    if (path.isEmpty())
        g_role_programs.erase(role);
    else
        g_role_programs[role] = path;
}

QString worker_program_for(const QString& role)
{
    {
        std::lock_guard lock(g_program_mutex);
        if (const auto it = g_role_programs.find(role); it != g_role_programs.end())
            return it->second;
    }
    return worker_program();
}

WorkerLaunch::WorkerLaunch(QString role) : role_(std::move(role)) {}

void WorkerLaunch::add(const QCborValue& plain)
{
    args_.append(plain);
}

void WorkerLaunch::add(const std::shared_ptr<QueueSender>& end)
{
    if (!end || end->fd() < 0) {
        error_ = QStringLiteral("a closed queue end cannot be handed to a worker");
        args_.append(QCborValue());
        return;
    }
    args_.append(QCborValue(QCborKnownTags(kHandleTag),
                            QCborArray{QStringLiteral("queue_sender"), qint64(handles_.size()), end->capacity()}));
    handles_.push_back({QStringLiteral("queue_sender"), end->fd(), end->capacity(), end});
}

void WorkerLaunch::add(const std::shared_ptr<QueueReceiver>& end)
{
    if (!end || end->fd() < 0) {
        error_ = QStringLiteral("a closed queue end cannot be handed to a worker");
        args_.append(QCborValue());
        return;
    }
    args_.append(QCborValue(QCborKnownTags(kHandleTag),
                            QCborArray{QStringLiteral("queue_receiver"), qint64(handles_.size()), end->capacity()}));
    handles_.push_back({QStringLiteral("queue_receiver"), end->fd(), end->capacity(), end});
}

void WorkerLaunch::add(const StopEvent& event)
{
    if (event.fd() < 0) {
        error_ = QStringLiteral("this stop event cannot be shared with a worker (no shared memory)");
        args_.append(QCborValue());
        return;
    }
    args_.append(QCborValue(QCborKnownTags(kHandleTag),
                            QCborArray{QStringLiteral("stop_event"), qint64(handles_.size()), 0}));
    handles_.push_back({QStringLiteral("stop_event"), event.fd(), 0, std::make_shared<StopEvent>(event)});
}

void WorkerLaunch::add(const std::optional<StopEvent>& event)
{
    if (event)
        add(*event);
    else
        args_.append(QCborValue(QCborValue::Null));
}

void WorkerLaunch::add_shared_memory(int fd, std::shared_ptr<void> keep)
{
    if (fd < 0) {
        args_.append(QCborValue(QCborValue::Null));
        return;
    }
    args_.append(QCborValue(QCborKnownTags(kHandleTag),
                            QCborArray{QStringLiteral("shared_memory"), qint64(handles_.size()), 0}));
    handles_.push_back({QStringLiteral("shared_memory"), fd, 0, std::move(keep)});
}

WorkerProcess::WorkerProcess(qint64 pid, int control_fd, QString role)
    : pid_(pid), control_fd_(control_fd), role_(std::move(role))
{
}

std::vector<std::string> worker_environment(const char* const* environment, const std::string& temp_dir)
{
    std::vector<std::string> out;
    std::string tunables;
    for (const char* const* e = environment; e && *e; ++e) {
        if (std::strncmp(*e, "TMPDIR=", 7) == 0)
            continue;
        if (std::strncmp(*e, "GLIBC_TUNABLES=", 15) == 0) {
            tunables = *e + 15;
            continue;
        }
        out.emplace_back(*e);
    }
    // No worker multiplies matrices (the vector scan has its own kernel), yet
    // OpenBLAS starts a thread per core as it is loaded, and each one spins
    // for about a tenth of a second before it sleeps: most of a core-second
    // at every worker's start. One thread means none are started.
    if (!blas_threads_chosen(environment))
        out.emplace_back("OPENBLAS_NUM_THREADS=1");
    // Workers fill hundreds of megabytes of fresh memory (a model's weights,
    // as read, parsed and handed to the runtime; decoded pictures), and on a
    // virtual machine a page fault per 4 KB page costs more than the copy:
    // transparent huge pages for what the allocator maps (where the system
    // offers them on request) made a model's load a third shorter.
    if (tunables.find("glibc.malloc.hugetlb=") == std::string::npos)
        tunables += std::string(tunables.empty() ? "" : ":") + "glibc.malloc.hugetlb=1";
    out.push_back("GLIBC_TUNABLES=" + tunables);
    if (!temp_dir.empty())
        out.push_back("TMPDIR=" + temp_dir);
    return out;
}

std::shared_ptr<WorkerProcess> WorkerProcess::start(WorkerLaunch launch, QString* error)
{
    auto fail = [error](const QString& why) -> std::shared_ptr<WorkerProcess> {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!launch.error_.isEmpty())
        return fail(launch.error_);
    if (launch.handles_.size() > kMaxWorkerHandles)
        return fail(QStringLiteral("too many channels for one worker"));

    const QByteArray program = QFile::encodeName(worker_program_for(launch.role_));
    const QByteArray role = launch.role_.toUtf8();
    if (program.isEmpty())
        return fail(QStringLiteral("the worker program is unknown"));

    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
        return fail(QStringLiteral("cannot create the worker's control channel: ") + QString::fromStdString(files::errno_text(errno)));
    int exec_status[2];
    if (::pipe2(exec_status, O_CLOEXEC) != 0) {
        ::close(control[0]);
        ::close(control[1]);
        return fail(QStringLiteral("cannot create a pipe: ") + QString::fromStdString(files::errno_text(errno)));
    }

    // Each worker gets a temporary folder of its own, removed once the worker
    // has been reaped: a worker that is killed mid-way (stop, crash) cannot
    // leave converted pictures and the like behind.
    auto temp_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/oriventa-worker-XXXXXX"));
    std::vector<std::string> env_strings =
        worker_environment(environ, temp_dir->isValid() ? QFile::encodeName(temp_dir->path()).toStdString() : "");
    if (!temp_dir->isValid())
        temp_dir.reset();
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Everything the child needs is prepared before it starts: it shares this
    // process's memory until its exec and makes system calls only.
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(kWorkerModeSwitch),
                    const_cast<char*>(role.constData()), nullptr};
    ChildStart child{control[1], exec_status[1], ::getpid(), argv, envp.data()};
    const pid_t pid = start_child(child);
    if (pid < 0) {
        const int err = errno;
        for (int fd : {control[0], control[1], exec_status[0], exec_status[1]})
            ::close(fd);
        return fail(QStringLiteral("cannot start a worker process: ") + QString::fromStdString(files::errno_text(err)));
    }

    ::close(control[1]);
    ::close(exec_status[1]);
    int exec_errno = 0;
    ssize_t got;
    do {
        got = ::read(exec_status[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    ::close(exec_status[0]);

    auto process = std::shared_ptr<WorkerProcess>(new WorkerProcess(pid, control[0], launch.role_));
    if (temp_dir) {
        // Who the folder belongs to, for the sweep of folders left by workers
        // that were killed together with their parent.
        QFile owner(QDir(temp_dir->path()).filePath(QString::fromLatin1(kWorkerTempOwnerFile)));
        if (owner.open(QIODevice::WriteOnly))
            owner.write(QByteArray::number(qint64(pid)));
    }
    process->temp_dir_ = std::move(temp_dir);
    if (got == sizeof exec_errno) {
        process->close();
        return fail(QStringLiteral("cannot start the worker program %1: %2")
                        .arg(QString::fromLocal8Bit(program), QString::fromStdString(files::errno_text(exec_errno))));
    }

    // Hand-over: channel descriptors first, then the arguments.
    std::vector<int> fds;
    for (const auto& h : launch.handles_)
        fds.push_back(h.fd);
    QString why;
    if (!frame_io::send_fds(control[0], fds, &why)) {
        process->close();
        return fail(why);
    }
    QCborMap start;
    start.insert(QStringLiteral("role"), launch.role_);
    start.insert(QStringLiteral("handles"), qint64(fds.size()));
    start.insert(QStringLiteral("args"), launch.args_);
    const IoStatus s = frame_io::write_frame(control[0], WorkerMessage(start), Deadline(kHandOverTimeoutMs), &why);
    if (s != IoStatus::Done) {
        process->close();
        return fail(QStringLiteral("the worker did not take its start-up message: ") + why);
    }
    return process;
}

WorkerProcess::~WorkerProcess()
{
    close();
    if (control_fd_ >= 0)
        ::close(control_fd_);
}

bool WorkerProcess::reap(bool block)
{
    // Called with mutex_ held.
    if (ended_)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_t(pid_), &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_t(pid_)) {
        ended_ = true;
        status_ = status;
        if (temp_dir_) {
            temp_dir_->setAutoRemove(false);
            remove_reaped_worker_folder(temp_dir_->path());
            temp_dir_.reset();
        }
        return true;
    }
    if (r < 0 && errno == ECHILD) {
        // Reaped by someone else (should not happen); count it as ended.
        ended_ = true;
        status_ = 0;
        return true;
    }
    return false;
}

bool WorkerProcess::is_running()
{
    std::lock_guard lock(mutex_);
    return !reap(false);
}

bool WorkerProcess::wait(int timeout_ms)
{
    const Deadline deadline(timeout_ms);
    int pause_ms = 1;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (reap(false))
                return true;
        }
        const int left = deadline.remaining_ms();
        if (left == 0)
            return false;
        const int step = left < 0 ? pause_ms : std::min(pause_ms, left);
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        pause_ms = std::min(pause_ms * 2, 20);
    }
}

void WorkerProcess::terminate()
{
    std::lock_guard lock(mutex_);
    if (!reap(false))
        ::kill(pid_t(pid_), SIGTERM);
}

void WorkerProcess::kill()
{
    std::lock_guard lock(mutex_);
    if (!reap(false))
        ::kill(pid_t(pid_), SIGKILL);
}

void WorkerProcess::close()
{
    std::lock_guard lock(mutex_);
    if (reap(false))
        return;
    ::kill(pid_t(pid_), SIGKILL);
    reap(true);
}

bool WorkerProcess::exited_normally()
{
    std::lock_guard lock(mutex_);
    return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

QString WorkerProcess::exit_description()
{
    std::lock_guard lock(mutex_);
    if (!ended_)
        return {};
    if (WIFEXITED(status_))
        return QStringLiteral("exit code %1").arg(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_))
        return QStringLiteral("signal %1").arg(WTERMSIG(status_));
    return QStringLiteral("status %1").arg(status_);
}
