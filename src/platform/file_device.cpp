#include "platform/file_device.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

std::unique_ptr<QFile> read_device(int fd)
{
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;
    if (::lseek(own, 0, SEEK_SET) < 0) {
        ::close(own);
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(own, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(own);
        return nullptr;
    }
    return file;
}

QByteArray name_of_open_file(int fd)
{
    const QByteArray name = "/proc/" + QByteArray::number(qint64(::getpid())) + "/fd/" + QByteArray::number(fd);
    // The name must lead to that very file, not to another of that number.
    struct stat by_name {}, open {};
    if (::stat(name.constData(), &by_name) != 0 || ::fstat(fd, &open) != 0 || by_name.st_dev != open.st_dev
        || by_name.st_ino != open.st_ino)
        return {};
    return name;
}

} // namespace files
