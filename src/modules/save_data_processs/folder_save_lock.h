#pragma once
// One folder's save lock: the save process of a folder job holds it for its
// whole life, so two save processes never write one folder's rows, index file
// and thumbnails at the same time (a save process that outlives its job by
// up to a minute would otherwise race the next job's pruning and index
// rewrite). The lock is an flock on "<data_index_folder>/<id>.save.lock"; the
// kernel drops it when the holder dies, however it dies. The holder removes
// the file when it lets go (a lock is only had on the file that is at the
// path), so a folder leaves no lock file behind; one left by a killed holder
// goes with `remove_if_free`, or with the next holder, who is told it found
// one (`found_left`) and so knows that a writer of the folder died.

#include <QByteArray>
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
    // Without `create` a missing file is not made (nothing to lock).
    static std::unique_ptr<FolderSaveLock> acquire(qint64 folder_id, int timeout_ms,
                                                   const std::function<bool()>& give_up = {},
                                                   QString* error = nullptr, bool create = true);
    // Whether a process holds the lock now (a missing file: nobody).
    static bool held(qint64 folder_id);
    // Removes a lock file that nobody holds (left by a killed holder); true
    // when it was there and is gone.
    static bool remove_if_free(qint64 folder_id);
    static QString path(qint64 folder_id);

    // Whether the lock file was there already when the lock was had: its
    // last holder died without letting go, and may have left half-written
    // files of the folder. (Rarely also a waiter's new file, won first.)
    bool found_left() const { return found_left_; }

private:
    FolderSaveLock(int fd, QByteArray file, bool found_left)
        : fd_(fd), file_(std::move(file)), found_left_(found_left)
    {
    }
    int fd_ = -1;
    QByteArray file_;
    bool found_left_ = false;
};
