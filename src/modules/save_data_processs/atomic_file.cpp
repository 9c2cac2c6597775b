#include "modules/save_data_processs/atomic_file.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString errno_text(const char* what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}
} // namespace

void sync_parent_folder(const QString& path)
{
    sync_directory(QFileInfo(path).absolutePath());
}

void sync_directory(const QString& folder)
{
    const QByteArray dir = QFile::encodeName(folder);
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error, bool sync_folder)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = errno_text("cannot create a temporary file") + QStringLiteral(" (") + path + QLatin1Char(')');
        return false;
    }
    auto fail = [&](const char* what) {
        if (error)
            *error = errno_text(what) + QStringLiteral(" (") + path + QLatin1Char(')');
        ::close(fd);
        ::unlink(temp.constData());
        return false;
    };
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("cannot write");
        p += n;
        left -= n;
    }
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)
        return fail("cannot sync");
    if (::close(fd) != 0) {
        ::unlink(temp.constData());
        if (error)
            *error = errno_text("cannot close") + QStringLiteral(" (") + path + QLatin1Char(')');
        return false;
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        if (error)
            *error = errno_text("cannot rename") + QStringLiteral(" (") + path + QLatin1Char(')');
        ::unlink(temp.constData());
        return false;
    }
    if (sync_folder)
        sync_parent_folder(path);
    return true;
}
