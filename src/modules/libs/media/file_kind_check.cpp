#include "modules/libs/media/file_kind_check.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileKindCheck refused(const QString& reason, const QString& detail, bool special = false)
{
    return {reason, detail, special};
}

QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A file the system would not examine or open (`call` failed with `error`).
FileKindCheck refused_by_system(int error, const char* call)
{
    const QString detail = QString::fromLatin1(call) + QStringLiteral(": ") + errno_text(error);
    if (error == ENOENT || error == ENOTDIR)
        return refused(QStringLiteral("文件已不存在，可能在扫描期间被删除或移走"), detail);
    if (error == EACCES || error == EPERM) {
        FileKindCheck check = refused(QStringLiteral("没有读取该文件的权限"), detail);
        check.denied = true;
        return check;
    }
    return refused(QStringLiteral("无法访问该文件"), detail);
}

} // namespace

FileKindCheck check_regular_file(const QByteArray& native_path)
{
    struct stat st {};
    if (::stat(native_path.constData(), &st) != 0) {
        const int error = errno;
        struct stat link {};
        const bool dangling = (error == ENOENT || error == ENOTDIR) && ::lstat(native_path.constData(), &link) == 0
                              && S_ISLNK(link.st_mode);
        if (dangling)
            return refused(QStringLiteral("链接指向的文件不存在，未读取"), QStringLiteral("dangling link: ") + errno_text(error));
        return refused_by_system(error, "stat");
    }
    if (S_ISREG(st.st_mode))
        return {};
    if (S_ISFIFO(st.st_mode))
        return refused(QStringLiteral("不是普通文件（命名管道），未读取"), QStringLiteral("a named pipe (FIFO)"), true);
    if (S_ISSOCK(st.st_mode))
        return refused(QStringLiteral("不是普通文件（套接字），未读取"), QStringLiteral("a socket"), true);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return refused(QStringLiteral("不是普通文件（设备），未读取"),
                       S_ISCHR(st.st_mode) ? QStringLiteral("a character device") : QStringLiteral("a block device"), true);
    if (S_ISDIR(st.st_mode))
        return refused(QStringLiteral("不是普通文件（文件夹），未读取"), QStringLiteral("a folder"));
    return refused(QStringLiteral("不是普通文件，未读取"), QStringLiteral("file mode %1").arg(st.st_mode, 0, 8), true);
}

FileKindCheck check_regular_file(const QString& path)
{
    return check_regular_file(QFile::encodeName(path));
}

FileKindCheck check_readable_file(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    FileKindCheck check = check_regular_file(native);
    if (!check.ok())
        return check;
    // Never blocks: a regular file (one swapped for a pipe in between does
    // not wait for a writer).
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return check;
    }
    return refused_by_system(errno, "open");
}
