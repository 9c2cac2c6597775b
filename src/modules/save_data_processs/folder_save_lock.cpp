#include "modules/save_data_processs/folder_save_lock.h"

#include "modules/settings/setting_change_value.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

QString FolderSaveLock::path(qint64 folder_id)
{
    const QString dir = SettingChangeValueFactory::create_setting_change_value().get_text("data_index_folder");
    return dir + QLatin1Char('/') + QString::number(folder_id) + QStringLiteral(".save.lock");
}

FolderSaveLock::~FolderSaveLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::unique_ptr<FolderSaveLock> FolderSaveLock::acquire(qint64 folder_id, int timeout_ms,
                                                        const std::function<bool()>& give_up, QString* error)
{
    const QByteArray file = QFile::encodeName(path(folder_id));
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(QString::fromLocal8Bit(file), QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return std::unique_ptr<FolderSaveLock>(new FolderSaveLock(fd));
        if (errno != EWOULDBLOCK && errno != EINTR) {
            if (error)
                *error = QStringLiteral("cannot lock %1: %2").arg(QString::fromLocal8Bit(file), QString::fromLocal8Bit(std::strerror(errno)));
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
    const int fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd); // drops our probe at once
    return !free;
}
