#pragma once
// One folder's save lock: the save process of a folder job holds it for its
// whole life, so two save processes never write one folder's rows, index file
// and thumbnails at the same time (a save process that outlives its job by
// up to a minute would otherwise race the next job's pruning and index
// rewrite). The lock is an flock on "<data_index_folder>/<id>.save.lock"; the
// kernel drops it when the holder dies, however it dies.

#include <QString>

#include <functional>
#include <memory>

class FolderSaveLock {
public:
    ~FolderSaveLock();
    FolderSaveLock(const FolderSaveLock&) = delete;
    FolderSaveLock& operator=(const FolderSaveLock&) = delete;

    // Waits until the lock is had, `timeout_ms` has passed (negative: no
    // limit) or `give_up` answers true (checked every 100 ms). Null when not
    // had; `error` then tells why.
    static std::unique_ptr<FolderSaveLock> acquire(qint64 folder_id, int timeout_ms,
                                                   const std::function<bool()>& give_up = {},
                                                   QString* error = nullptr);
    // Whether a process holds the lock now (a missing file: nobody).
    static bool held(qint64 folder_id);
    static QString path(qint64 folder_id);

private:
    explicit FolderSaveLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};
