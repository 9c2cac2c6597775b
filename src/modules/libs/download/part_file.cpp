#include "modules/libs/download/part_file.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Lock { Held, ByAnother, Unsupported, Failed };

std::atomic<int> forced_lock_error{0};

// A lock on the whole file, held by the open descriptor (F_WRLCK: this one
// alone; F_RDLCK: no one writes). A file system that keeps no locks (some
// network and user-space ones) says so, and the file is used as it was
// before there were locks; `error` holds the errno of a failure.
Lock lock_whole(int fd, int* error, short type = F_WRLCK)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int done = -1;
    if (const int forced = forced_lock_error.load()) {
        errno = forced;
    } else {
        do
            done = ::fcntl(fd, F_OFD_SETLK, &lock);
        while (done != 0 && errno == EINTR);
    }
    if (done == 0)
        return Lock::Held;
    *error = errno;
    switch (errno) {
    case EAGAIN:
    case EACCES: return Lock::ByAnother;
    case ENOLCK:
    case EOPNOTSUPP:
    case ENOSYS:
    case EINVAL: return Lock::Unsupported;
    default: return Lock::Failed;
    }
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool named(const QByteArray& name, const struct stat& st)
{
    struct stat at {};
    return ::fstatat(AT_FDCWD, name.constData(), &at, AT_SYMLINK_NOFOLLOW) == 0 && same_file(at, st);
}

// The last descriptor of a file taken from its folder frees its blocks,
// which for a file of gigabytes takes a second: not on the caller's thread.
void close_elsewhere(files::UniqueFd fd)
{
    if (fd)
        std::thread([raw = fd.release()] { ::close(raw); }).detach();
}

} // namespace

PartFile::Taken PartFile::take(const QString& path, bool keep, int* error)
{
    close();
    *error = 0;
    const QByteArray name = QFile::encodeName(path);
    // Two rounds are enough for a writer that renamed or removed the file
    // between this open and this lock; a third change in that moment is
    // told as the file being taken.
    for (int round = 0; round < 3; ++round) {
        files::Opened opened =
            files::open_regular(AT_FDCWD, name.constData(), O_RDWR | O_CREAT | O_NOCTTY, files::Links::Refuse, 0666);
        if (!opened) {
            *error = opened.error != 0 ? opened.error : EINVAL;
            return Taken::Failed;
        }
        int lock_error = 0;
        switch (lock_whole(opened.fd.get(), &lock_error)) {
        case Lock::Held: locked_ = true; break;
        case Lock::ByAnother: return Taken::ByAnother;
        case Lock::Unsupported:
            locked_ = false;
            unlocked_error_ = lock_error;
            break;
        case Lock::Failed: *error = lock_error; return Taken::Failed;
        }
        if (!named(name, opened.st))
            continue;
        fd_ = std::move(opened.fd);
        st_ = opened.st;
        path_ = path;
        if (!keep && st_.st_size > 0 && !empty(error)) {
            close();
            return Taken::Failed;
        }
        if (::lseek(fd_.get(), 0, SEEK_END) < 0) {
            *error = errno;
            close();
            return Taken::Failed;
        }
        return Taken::Yes;
    }
    return Taken::ByAnother;
}

qint64 PartFile::size() const
{
    struct stat st {};
    return fd_ && ::fstat(fd_.get(), &st) == 0 ? qint64(st.st_size) : -1;
}

bool PartFile::write(const char* data, qint64 size, int* error)
{
    while (size > 0) {
        const ssize_t done = ::write(fd_.get(), data, std::size_t(size));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        if (done == 0) {
            *error = ENOSPC;
            return false;
        }
        data += done;
        size -= done;
    }
    return true;
}

bool PartFile::empty(int* error)
{
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) < 0) {
        *error = errno;
        return false;
    }
    return true;
}

int PartFile::sync()
{
    int done = -1;
    do
        done = ::fsync(fd_.get());
    while (done != 0 && errno == EINTR);
    return done == 0 ? 0 : errno;
}

bool PartFile::still_named() const
{
    return fd_ && named(QFile::encodeName(path_), st_);
}

int PartFile::commit_to(const QString& target)
{
    if (!still_named())
        return ESTALE;
    const QByteArray from = QFile::encodeName(path_);
    const QByteArray to = QFile::encodeName(target);
    if (::rename(from.constData(), to.constData()) != 0)
        return errno;
    files::sync_folder(QFile::encodeName(QFileInfo(target).absolutePath()).constData());
    fd_.reset();
    path_.clear();
    return 0;
}

void PartFile::discard()
{
    if (!fd_)
        return;
    // Only while it is ours: a name that leads elsewhere now is not.
    if (still_named())
        ::unlink(QFile::encodeName(path_).constData());
    close_elsewhere(std::move(fd_));
    path_.clear();
}

void PartFile::close()
{
    fd_.reset();
    path_.clear();
    locked_ = false;
    unlocked_error_ = 0;
}

void PartFile::remove_unless_taken(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    // A read lock is refused while any download holds the file; the file
    // need not be writable for it.
    files::Opened opened = files::open_regular(AT_FDCWD, name.constData(), O_RDONLY | O_NOCTTY);
    int error = 0;
    if (!opened || !named(name, opened.st))
        return;  // nothing there, or the name moved on
    const Lock lock = lock_whole(opened.fd.get(), &error, F_RDLCK);
    if (lock != Lock::Held && lock != Lock::Unsupported)
        return;  // another download writes it
    ::unlink(name.constData());
    close_elsewhere(std::move(opened.fd));
}

void PartFile::test_seam::set_lock_error(int err)
{
    forced_lock_error = err;
}
