#include "modules/libs/media/file_kind_check.h"

#include "platform/file_primitives.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

FileKindCheck refused(const QString& reason, const QString& detail, bool special = false)
{
    return {reason, detail, special};
}

QString errno_text(int error)
{
    return QString::fromStdString(files::errno_text(error));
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

// What a file of this mode is told as: nothing for a regular file.
FileKindCheck kind_check(mode_t mode)
{
    switch (files::kind_of(mode)) {
    case files::Kind::Regular:
        return {};
    case files::Kind::Pipe:
        return refused(QStringLiteral("不是普通文件（命名管道），未读取"), QStringLiteral("a named pipe (FIFO)"), true);
    case files::Kind::Socket:
        return refused(QStringLiteral("不是普通文件（套接字），未读取"), QStringLiteral("a socket"), true);
    case files::Kind::CharacterDevice:
        return refused(QStringLiteral("不是普通文件（设备），未读取"), QStringLiteral("a character device"), true);
    case files::Kind::BlockDevice:
        return refused(QStringLiteral("不是普通文件（设备），未读取"), QStringLiteral("a block device"), true);
    case files::Kind::Folder:
        return refused(QStringLiteral("不是普通文件（文件夹），未读取"), QStringLiteral("a folder"));
    default:
        return refused(QStringLiteral("不是普通文件，未读取"), QStringLiteral("file mode %1").arg(mode, 0, 8), true);
    }
}

} // namespace

FileKindCheck check_regular_file(const QByteArray& native_path)
{
    struct stat st {};
    if (::stat(native_path.constData(), &st) != 0) {
        const int error = errno;
        const bool dangling = (error == ENOENT || error == ENOTDIR)
                              && files::kind_at(AT_FDCWD, native_path.constData()) == files::Kind::SymbolicLink;
        if (dangling)
            return refused(QStringLiteral("链接指向的文件不存在，未读取"), QStringLiteral("dangling link: ") + errno_text(error));
        return refused_by_system(error, "stat");
    }
    return kind_check(st.st_mode);
}

FileKindCheck check_regular_file(const QString& path)
{
    return check_regular_file(QFile::encodeName(path));
}

OpenedMediaFile open_readable_file(const QString& path)
{
    OpenedMediaFile out;
    const QByteArray native = QFile::encodeName(path);
    out.check = check_regular_file(native);
    if (!out.check.ok())
        return out;
    // Never blocks: a regular file (one swapped for a pipe in between does
    // not wait for a writer).
    out.file = files::open_regular(AT_FDCWD, native.constData(), O_RDONLY | O_NOCTTY, files::Links::Follow);
    if (out.file)
        return out;
    // Swapped since it was looked at: told as the kind that was opened, or
    // as what stands at the name now when the open refused it (a socket, a
    // name gone); else as the system refused it.
    if (out.file.of_another_kind()) {
        out.check = kind_check(out.file.st.st_mode);
        return out;
    }
    const FileKindCheck now = check_regular_file(native);
    out.check = now.ok() ? refused_by_system(out.file.error, "open") : now;
    return out;
}

FileKindCheck check_readable_file(const QString& path)
{
    return open_readable_file(path).check;
}
