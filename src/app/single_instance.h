#pragma once
// Keeps a second copy of the program from starting: a lock file named after
// the program's instance name in the user's runtime folder
// (QStandardPaths::RuntimeLocation), held for the life of the object. A lock
// left by a program that died is taken over.
//
// An instance whose window has closed still holds the lock while it ends its
// workers. It says so by holding a second lock, "<name>.ending" (flock, so
// the system lets go of it whatever way the process ends). A start that
// finds the instance lock held by such an instance waits for it to end and
// then runs; only a living instance that is not ending turns it away. Who
// holds the instance lock lets go of it before the ending lock, so a start
// never sees an ending instance as one that stands.

#include <QString>

#include <functional>
#include <memory>

class QLockFile;

class SingleInstance {
public:
    static constexpr int kAlreadyRunning = 183;  // the code the start-up prints for a second instance
    // How long a start waits for an ending instance: longer than that
    // instance's own bounded waits for its workers.
    static constexpr int kEndingWaitMs = 60000;

    struct Waiting {
        // Called as soon as the start finds the instance ending, then about
        // every 25 ms while it waits, with how long it has waited so far
        // (the start shows what it waits for and keeps it drawn). False
        // gives the wait up: the program was asked to end meanwhile.
        std::function<bool(qint64 waited_ms)> tick;
        // Runs just before each look at the ending lock: lets a test end the
        // other instance between the start's look at the instance lock and
        // its look at the ending lock.
        std::function<void()> before_ending_look;
    };

    explicit SingleInstance(const QString& name = QStringLiteral("MyUniqueAppMutexQuenRa"),
                            int ending_wait_ms = kEndingWaitMs, Waiting waiting = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // 0 when this process holds the lock (or no lock could be made at all: a
    // broken runtime folder never keeps the program from starting),
    // kAlreadyRunning when another instance holds it.
    int last_error() const { return code_; }
    bool already_running() const { return code_ == kAlreadyRunning; }
    // The instance holding the lock was still ending when the wait ran out:
    // it has no window any more (already_running() is true as well).
    bool other_still_ending() const { return still_ending_; }
    // How long the start waited for an ending instance (0 when it did not).
    qint64 waited_ms() const { return waited_ms_; }
    // The wait for an ending instance was given up (Waiting::tick said so):
    // this process holds no lock and is not another instance either.
    bool given_up() const { return given_up_; }
    QString lock_path() const { return path_; }
    QString ending_path() const { return ending_path_; }
    // Why no lock could be made (empty when there is one or another instance).
    QString problem() const { return problem_; }

    // Says, until this process ends, that the instance is ending: its windows
    // are gone and what follows only ends its workers (a process without
    // the lock has nothing to mark). False, with `problem()`, when the mark
    // cannot be made: a start meanwhile is then turned away as before.
    bool mark_ending();
    bool ending() const { return ending_fd_ >= 0; }

    // Gives the lock up before this process becomes another program (exec):
    // the lock names this process, which would then count as another
    // instance.
    void release();

    // Whether an instance holds "<path>" as its ending lock now.
    static bool held_as_ending(const QString& path);

private:
    std::unique_ptr<QLockFile> lock_;
    QString path_;
    QString ending_path_;
    QString problem_;
    int code_ = 0;
    bool still_ending_ = false;
    bool given_up_ = false;
    qint64 waited_ms_ = 0;
    int ending_fd_ = -1;
};
