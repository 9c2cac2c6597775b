/*
 * Gives Qt code and name-based libraries access to a file that is already open, either through a
 * duplicated descriptor or through a /proc name wrapped in a symbolic link.
 */
#include "platform/file_device.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

std::unique_ptr<QFile> read_device(int fd)
{
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;
    // Also turns away what cannot seek, such as a pipe.
    if (::lseek(own, 0, SEEK_SET) < 0) {
        ::close(own);
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    // QFile owns the descriptor only once open succeeds; until then it is closed by hand.
    if (!file->open(own, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(own);
        return nullptr;
    }
    return file;
}

QByteArray name_of_open_file(int fd)
{
    // The number of this process, not "self", which in a child would mean the child.
    const QByteArray name = "/proc/" + QByteArray::number(qint64(::getpid())) + "/fd/" + QByteArray::number(fd);
    // The name must lead to that very file, not to another of that number.
    struct stat by_name {}, open {};
    if (::stat(name.constData(), &by_name) != 0 || ::fstat(fd, &open) != 0 || by_name.st_dev != open.st_dev
        || by_name.st_ino != open.st_ino)
        return {};
    return name;
}

OpenFileName::OpenFileName(int fd, const QString& suffix)
{
    const QByteArray target = name_of_open_file(fd);
    if (target.isEmpty())
        return;
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/oriventa-open-XXXXXX"));
    if (!dir->isValid())
        return;
    // ".mp4" gives "file.mp4"; ".tar.gz" has a second dot and gives plain "file".
    static const QRegularExpression plain(QStringLiteral("^\\.[A-Za-z0-9]{1,10}$"));
    const QString link = dir->filePath(QStringLiteral("file") + (plain.match(suffix).hasMatch() ? suffix : QString()));
    if (!QFile::link(QFile::decodeName(target), link))
        return;
    // Set only once the link exists. On the earlier returns the local `dir` removes its folder
    // again.
    path_ = link;
    dir_ = std::move(dir);
}

OpenFileName::~OpenFileName() = default;

} // namespace files
