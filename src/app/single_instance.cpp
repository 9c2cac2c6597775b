#include "app/single_instance.h"

#include "platform/file_primitives.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Opens the ending lock's file without following a link and without
// blocking on whatever stands there; only when it is a regular file.
files::Opened open_ending_file(const QString& path, bool create)
{
    return files::open_regular(AT_FDCWD, QFile::encodeName(path).constData(), create ? O_RDWR | O_CREAT : O_RDONLY,
                               files::Links::Refuse, 0600);
}

} // namespace

bool SingleInstance::held_as_ending(const QString& path)
{
    const files::Opened ending = open_ending_file(path, false);
    if (!ending)
        return false;
    // A shared lock, given back at once, is refused only while an ending
    // instance holds the file.
    return ::flock(ending.fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

SingleInstance::SingleInstance(const QString& name, int ending_wait_ms, Waiting waiting)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    path_ = QDir(folder).filePath(name + QStringLiteral(".lock"));
    ending_path_ = QDir(folder).filePath(name + QStringLiteral(".ending"));
    lock_ = std::make_unique<QLockFile>(path_);
    // Only a lock whose process is gone counts as stale, however old it is.
    lock_->setStaleLockTime(0);
    QElapsedTimer waited;
    waited.start();
    const QDeadlineTimer deadline(ending_wait_ms);
    for (bool first_try = true;; first_try = false) {
        if (lock_->tryLock(0)) {
            waited_ms_ = first_try ? 0 : std::max<qint64>(1, waited.elapsed());
            return;
        }
        if (lock_->error() != QLockFile::LockFailedError)
            break;
        // Held by a living instance. One that stands turns this start away;
        // one that is ending is waited for.
        if (waiting.before_ending_look)
            waiting.before_ending_look();
        if (!held_as_ending(ending_path_)) {
            // An ending instance that went between the two looks leaves
            // both locks free: the start is the instance then.
            if (lock_->tryLock(0)) {
                waited_ms_ = first_try ? 0 : std::max<qint64>(1, waited.elapsed());
                return;
            }
            code_ = kAlreadyRunning;
            waited_ms_ = first_try ? 0 : std::max<qint64>(1, waited.elapsed());
            return;
        }
        if (deadline.hasExpired()) {
            code_ = kAlreadyRunning;
            still_ending_ = true;
            waited_ms_ = std::max<qint64>(1, waited.elapsed());
            return;
        }
        if (waiting.tick && !waiting.tick(waited.elapsed())) {
            given_up_ = true;
            waited_ms_ = std::max<qint64>(1, waited.elapsed());
            lock_.reset();
            return;
        }
        QThread::msleep(25);
    }
    problem_ = lock_->error() == QLockFile::PermissionError
                   ? QStringLiteral("no permission to create %1").arg(path_)
                   : QStringLiteral("cannot create %1").arg(path_);
    lock_.reset();
}

SingleInstance::~SingleInstance()
{
    release();
}

bool SingleInstance::mark_ending()
{
    // Without the lock no start waits on this process anyway.
    if (ending_fd_ >= 0 || !lock_)
        return true;
    files::Opened ending = open_ending_file(ending_path_, true);
    if (!ending) {
        problem_ = QStringLiteral("cannot use %1: %2").arg(ending_path_, QString::fromLocal8Bit(files::errno_text(ending.error).c_str()));
        return false;
    }
    // A start looking whether this instance ends holds a shared lock for a
    // moment; another instance never holds this one while ours is held.
    const QDeadlineTimer deadline(1000);
    while (::flock(ending.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if ((err != EWOULDBLOCK && err != EINTR) || deadline.hasExpired()) {
            problem_ = QStringLiteral("cannot lock %1: %2").arg(ending_path_, QString::fromLocal8Bit(files::errno_text(err).c_str()));
            return false;
        }
        QThread::msleep(1);
    }
    ending_fd_ = ending.fd.release();
    return true;
}

void SingleInstance::release()
{
    // The instance lock goes first: while it is held, the ending mark says
    // that no window stands.
    if (lock_)
        lock_->unlock();
    lock_.reset();
    if (ending_fd_ >= 0) {
        ::close(ending_fd_);
        ending_fd_ = -1;
    }
}
