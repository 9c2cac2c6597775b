#include "modules/save_data_processs/folder_save_lock.h"

#include "modules/settings/setting_change_value.h"
#include "platform/file_primitives.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the descriptor's file is the one at the path now: a holder removes
// the file before it lets go, so a lock won on a file that is no longer
// there is worthless (a new holder may have made a new one).
bool still_at_path(int fd, const QByteArray& file)
{
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(file.constData(), &named) == 0 && held.st_dev == named.st_dev
           && held.st_ino == named.st_ino;
}

} // namespace

QString FolderSaveLock::path(qint64 folder_id)
{
    const QString dir = SettingChangeValueFactory::create_setting_change_value().get_text("data_index_folder");
    return dir + QLatin1Char('/') + QString::number(folder_id) + QStringLiteral(".save.lock");
}

FolderSaveLock::~FolderSaveLock()
{
    if (fd_ < 0)
        return;
    // The file goes while it is still locked: nobody can win it in between,
    // and whoever waits on it finds it gone and makes a new one.
    ::unlink(file_.constData());
    ::close(fd_);
}

std::unique_ptr<FolderSaveLock> FolderSaveLock::acquire(qint64 folder_id, int timeout_ms,
                                                        const std::function<bool()>& give_up, QString* error,
                                                        bool create)
{
    const QByteArray file = QFile::encodeName(path(folder_id));
    QElapsedTimer waited;
    waited.start();
    int fd = -1;
    bool found = false; // the file was there when it was opened
    for (;;) {
        if (fd < 0) {
            // Only a regular file is a lock: a pipe at its name would hold
            // the open for ever.
            files::Opened opened = files::open_regular(AT_FDCWD, file.constData(), O_RDWR, files::Links::Follow);
            found = bool(opened);
            if (!opened && opened.kind == files::Kind::Missing && create)
                opened = files::open_regular(AT_FDCWD, file.constData(), O_RDWR | O_CREAT, files::Links::Follow, 0644);
            if (!opened) {
                if (error)
                    *error = QStringLiteral("cannot open %1: %2").arg(QString::fromLocal8Bit(file), QString::fromStdString(files::failure_text(opened)));
                return nullptr;
            }
            fd = opened.fd.release();
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (still_at_path(fd, file))
                return std::unique_ptr<FolderSaveLock>(new FolderSaveLock(fd, file, found));
            // Won on a file its last holder removed: try the path anew.
            ::close(fd);
            fd = -1;
            if (!create) {
                if (error)
                    *error = QStringLiteral("%1 is gone").arg(QString::fromLocal8Bit(file));
                return nullptr;
            }
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            if (error)
                *error = QStringLiteral("cannot lock %1: %2").arg(QString::fromLocal8Bit(file), QString::fromStdString(files::errno_text(errno)));
            ::close(fd);
            return nullptr;
        }
        if ((timeout_ms >= 0 && waited.elapsed() >= timeout_ms) || (give_up && give_up())) {
            if (error)
                *error = QStringLiteral("another save process of folder %1 is still running").arg(folder_id);
            ::close(fd);
            return nullptr;
        }
        QThread::msleep(100);
    }
}

bool FolderSaveLock::held(qint64 folder_id)
{
    const QByteArray file = QFile::encodeName(path(folder_id));
    const files::Opened probe = files::open_regular(AT_FDCWD, file.constData(), O_RDONLY, files::Links::Follow);
    // Dropped at once: the probe holds nothing.
    return probe && ::flock(probe.fd.get(), LOCK_EX | LOCK_NB) != 0;
}

bool FolderSaveLock::remove_if_free(qint64 folder_id)
{
    // Won, then dropped: the destructor removes the file as a holder does.
    return acquire(folder_id, 0, {}, nullptr, false) != nullptr;
}
