#pragma once
// Keeps a second copy of the program from starting: a lock file named after
// the program's instance name in the user's runtime folder
// (QStandardPaths::RuntimeLocation), taken without waiting and held for the
// life of the object. A lock left by a program that died is taken over.

#include <QString>

#include <memory>

class QLockFile;

class SingleInstance {
public:
    static constexpr int kAlreadyRunning = 183;  // the code the start-up prints for a second instance

    explicit SingleInstance(const QString& name = QStringLiteral("MyUniqueAppMutexQuenRa"));
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // 0 when this process holds the lock (or no lock could be made at all: a
    // broken runtime folder never keeps the program from starting),
    // kAlreadyRunning when another instance holds it.
    int last_error() const { return code_; }
    bool already_running() const { return code_ == kAlreadyRunning; }
    QString lock_path() const { return path_; }
    // Why no lock could be made (empty when there is one or another instance).
    QString problem() const { return problem_; }
    // Gives the lock up before this process becomes another program (exec):
    // the lock names this process, which would then count as another
    // instance.
    void release();

private:
    std::unique_ptr<QLockFile> lock_;
    QString path_;
    QString problem_;
    int code_ = 0;
};
