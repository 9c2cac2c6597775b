#pragma once
// The lock that keeps two updaters (an update, a recovery) from working on
// one installation at once: "updater.lock" there, held through flock(), so
// the system itself releases it when its holder ends, however it ends. A
// file left by a holder that was killed is therefore no lock: the next one
// takes it over, and whoever releases the lock removes the file.
//
// The file names its holder the way QLockFile does (process id, program
// name, host name, one a line), which updaters before this lock read: they
// too see a lock whose holder is gone as stale, and respect one that lives.

#include "updater/failure.h"

#include <QString>

namespace updater {

class UpdateLock {
public:
    explicit UpdateLock(const QString& path);
    ~UpdateLock();
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    enum class Result { Taken, Held, Failed };
    // Tries for up to `timeout_ms` (0: once). Held: a living process holds
    // it. Failed: the lock's place cannot be used (a folder, a pipe, a link
    // or an unwritable folder stands there), with the reason in `error`.
    Result take(int timeout_ms, Failure* error);
    // Whether the lock taken had been left by a holder that ended without
    // releasing it.
    bool was_left_behind() const { return left_behind_; }
    // Removes the file and releases the lock (the destructor does too).
    void release();

private:
    QString path_;
    int fd_ = -1;
    bool left_behind_ = false;
};

} // namespace updater
