#pragma once
// Worker processes: this same executable started in worker mode
// (`<program> --oriventa-worker <role>`), running one registered role
// (worker_roles.h) and nothing else.
//
// Start-up: the parent forks and execs the program with a private control
// socket as descriptor 3 and every other descriptor closed; it then passes the
// queue ends and stop events of the launch over that socket (SCM_RIGHTS) and
// the plain arguments as one framed message, so nothing of the job shows on a
// command line and no other process can reach the channels.
//
// Lifetime: the worker gets SIGKILL when the thread that started it ends
// (PR_SET_PDEATHSIG; start workers from a thread that outlives them, such as
// the main thread or the job's own thread), so a worker never outlives its
// parent, and workers of workers follow in a chain. The parent reaps its
// workers: `is_running`/`wait` collect the exit status, and destroying a
// WorkerProcess kills a worker that still runs and reaps it, so neither zombies
// nor orphans are left.

#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"

#include <QCborArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class WorkerLaunch {
public:
    explicit WorkerLaunch(QString role);
    WorkerLaunch(WorkerLaunch&&) = default;
    WorkerLaunch& operator=(WorkerLaunch&&) = default;
    WorkerLaunch(const WorkerLaunch&) = delete;
    WorkerLaunch& operator=(const WorkerLaunch&) = delete;

    // Arguments, in order; the role reads them by index (WorkerArgs).
    void add(const QCborValue& plain);
    void add(qint64 number) { add(QCborValue(number)); }
    void add(const QString& text) { add(QCborValue(text)); }
    void add(const std::shared_ptr<QueueSender>& end);
    void add(const std::shared_ptr<QueueReceiver>& end);
    void add(const StopEvent& event);
    void add(const std::optional<StopEvent>& event); // null when none
    // A descriptor of shared memory (a memfd) that the worker maps itself;
    // `keep` holds the descriptor open until it is handed over. Null when
    // `fd` is negative.
    void add_shared_memory(int fd, std::shared_ptr<void> keep);

    const QString& role() const { return role_; }

private:
    friend class WorkerProcess;
    struct Handle {
        QString kind;
        int fd;
        int capacity;
        std::shared_ptr<void> keep; // keeps the end open until it is handed over
    };
    QString role_;
    QCborArray args_;
    std::vector<Handle> handles_;
    QString error_;
};

class QTemporaryDir;

class WorkerProcess {
public:
    // Starts the worker; null and `error` when the program cannot be started
    // or refuses the hand-over. The launch is used up: it lets go of the
    // channel ends it held, so afterwards they stay open in this process only
    // as long as the caller holds them.
    static std::shared_ptr<WorkerProcess> start(WorkerLaunch launch, QString* error);

    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    qint64 pid() const { return pid_; }
    const QString& role() const { return role_; }

    // Whether the worker still runs; never waits. Safe from any thread.
    bool is_running();
    // Waits up to `timeout_ms` (-1: no limit) for the end; true when ended.
    bool wait(int timeout_ms = -1);
    void terminate(); // SIGTERM
    void kill();      // SIGKILL
    // Kills the worker if it still runs and reaps it. Any number of calls.
    void close();

    // After the end: exit code 0 and no signal.
    bool exited_normally();
    // "exit code 3" or "signal 9"; empty while it runs.
    QString exit_description();

private:
    WorkerProcess(qint64 pid, int control_fd, QString role);
    bool reap(bool block);

    std::mutex mutex_;
    qint64 pid_;
    int control_fd_;
    QString role_;
    bool ended_ = false;
    int status_ = 0;
    std::unique_ptr<QTemporaryDir> temp_dir_;  // the worker's TMPDIR
};

// The program started in worker mode: this executable unless set otherwise
// (test programs point it at a worker-capable helper).
void set_worker_program(const QString& path);
QString worker_program();
// A role may run in a smaller program of its own (one that loads fewer
// libraries starts much sooner): workers of `role` start `path` instead of the
// worker program. An empty path undoes it.
void set_role_program(const QString& role, const QString& path);
// The program a worker of `role` starts.
QString worker_program_for(const QString& role);
// The environment a worker starts with: `environment` (the parent's, null
// ended) with TMPDIR set to `temp_dir` (left out when empty), one OpenBLAS
// thread and huge pages for the allocator's mappings unless the user set
// either.
std::vector<std::string> worker_environment(const char* const* environment, const std::string& temp_dir);

// Command-line switch that selects worker mode; argv[2] is the role.
inline constexpr char kWorkerModeSwitch[] = "--oriventa-worker";
// Descriptor of the control socket in a worker.
inline constexpr int kWorkerControlFd = 3;
// Most channel descriptors one launch may pass.
inline constexpr size_t kMaxWorkerHandles = 64;
// CBOR tag that marks a handed-over channel among the arguments.
inline constexpr quint64 kHandleTag = 0x4f52'4848;
