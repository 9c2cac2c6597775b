#pragma once
// The "<target>.part" of one download, with one writer at a time.
//
// A download takes its .part with an exclusive lock on the open descriptor
// (an open-file-description lock: it holds between processes and between
// two downloads of one process alike) before it changes a byte of it, and
// keeps the lock until the file has its final name or has gone from its
// folder. A second download of the same file is told that the file is
// taken; it never truncates, writes, renames or removes what another one
// writes. The name is trusted only while it leads to the locked file: a
// .part renamed or removed by the writer before, between this one's open
// and its lock, is opened again. On a file system that keeps no locks the
// .part is used as before locks were taken (the caller is told, to log it).

#include <QString>

#include "platform/file_primitives.h"

class PartFile {
public:
    enum class Taken { Yes, ByAnother, Failed };

    PartFile() = default;
    ~PartFile() { close(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Opens `path` (made when missing; a regular file only, never through a
    // link) and locks it for this download. `keep`: its bytes stay and new
    // ones follow them; otherwise it is emptied once it is ours. `error`
    // holds the errno of a failure.
    Taken take(const QString& path, bool keep, int* error);

    bool is_open() const { return bool(fd_); }
    // Taken without a lock: the file system keeps none (the errno it gave
    // is unlocked_error()); nothing then keeps a second writer out.
    bool locked() const { return locked_; }
    int unlocked_error() const { return unlocked_error_; }
    int fd() const { return fd_.get(); }
    QString path() const { return path_; }
    // Its size as the descriptor sees it (-1: unknown).
    qint64 size() const;
    // Appends; false with `error` when not every byte was written.
    bool write(const char* data, qint64 size, int* error);
    // Back to no bytes, for a whole file that replaces what was kept.
    bool empty(int* error);
    // Everything written is on the disk: 0 or the errno.
    int sync();
    // The name still leads to this very file.
    bool still_named() const;

    // Gives it the name `target` (what stands there is replaced in one step)
    // while it is still locked, makes that durable and lets it go: 0 or the
    // errno (ESTALE when its name no longer leads to it).
    int commit_to(const QString& target);
    // Takes it from its folder while it is still locked, then lets it go;
    // the disk frees its blocks on another thread.
    void discard();
    // Lets it go as it is (its bytes kept for a later download).
    void close();

    // Removes the .part at `path` unless another download holds it; the
    // blocks of a large file are freed on another thread.
    static void remove_unless_taken(const QString& path);

    struct test_seam {
        // Non-zero: every lock fails with this errno, as on a file system
        // that keeps none (ENOLCK) or one that is held (EAGAIN).
        static void set_lock_error(int err);
    };

private:
    files::UniqueFd fd_;
    QString path_;
    struct stat st_ {};  // of the locked file, as taken
    bool locked_ = false;
    int unlocked_error_ = 0;
};
