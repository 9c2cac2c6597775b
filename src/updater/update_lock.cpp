#include "updater/update_lock.h"

#include "platform/file_primitives.h"
#include "updater/file_ops.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updater {

UpdateLock::UpdateLock(const QString& path) : path_(path) {}

UpdateLock::~UpdateLock() { release(); }

UpdateLock::Result UpdateLock::take(int timeout_ms, Failure* error)
{
    if (fd_ >= 0)
        return Result::Taken;
    const QByteArray native = QFile::encodeName(path_);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // Nothing that could block is opened: a pipe standing in the lock's
        // place is found by its kind, never waited on.
        files::Opened lock = files::open_regular(AT_FDCWD, native.constData(), O_RDWR | O_CREAT, files::Links::Refuse, 0644);
        if (!lock) {
            if (lock.of_another_kind())
                failed(error, QStringLiteral("更新程序的锁文件不是普通文件，而是%1：%2").arg(kind_words(files::kind_of(lock.st.st_mode)), shown_path(path_)),
                       QStringLiteral("the updater's lock is not a regular file: '%1'").arg(path_));
            else if (lock.error == ELOOP)
                failed(error, QStringLiteral("更新程序的锁文件是一个符号链接，不是普通文件：%1").arg(shown_path(path_)),
                       QStringLiteral("the updater's lock is a symbolic link, not a regular file: '%1'").arg(path_));
            else
                failed(error, errno_failure(lock.error, path_, QStringLiteral("无法使用更新程序的锁文件")));
            return Result::Failed;
        }
        const struct stat& opened = lock.st;
        const int fd = lock.fd.get();
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err != EWOULDBLOCK && err != EINTR) {
                failed(error, errno_failure(err, path_, QStringLiteral("无法使用更新程序的锁文件")));
                return Result::Failed;
            }
            if (waited.elapsed() >= timeout_ms)
                return Result::Held;
            QThread::msleep(50);
            continue;
        }
        // Its holder may have released it (and removed the file) between our
        // open and our flock: a lock on a file no longer at the path is none.
        struct stat now {};
        if (::lstat(native.constData(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino)
            continue;
        left_behind_ = opened.st_size > 0;
        const QByteArray holder = QByteArray::number(QCoreApplication::applicationPid()) + '\n'
                                  + QFile::encodeName(QFileInfo(QCoreApplication::applicationFilePath()).fileName()) + '\n'
                                  + QSysInfo::machineHostName().toUtf8() + '\n';
        // What it says is only for updaters that read it; the flock decides,
        // so a lock whose note cannot be written is still ours to hold.
        if (::ftruncate(fd, 0) == 0)
            (void)!::pwrite(fd, holder.constData(), size_t(holder.size()), 0);
        fd_ = lock.fd.release();
        return Result::Taken;
    }
}

void UpdateLock::release()
{
    if (fd_ < 0)
        return;
    // Removed while still held, so nobody takes a lock on a file about to go.
    struct stat held {};
    struct stat now {};
    const QByteArray native = QFile::encodeName(path_);
    if (::fstat(fd_, &held) == 0 && ::lstat(native.constData(), &now) == 0 && held.st_dev == now.st_dev
        && held.st_ino == now.st_ino)
        ::unlink(native.constData());
    ::close(fd_);
    fd_ = -1;
}

} // namespace updater
