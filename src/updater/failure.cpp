#include "updater/failure.h"

#include "updater/file_ops.h"

#include <cerrno>

namespace updater {

void Failure::add(const Failure& next)
{
    const auto joined = [](const QString& first, const QString& second, const QString& between) {
        return first.isEmpty() ? second : second.isEmpty() ? first : first + between + second;
    };
    shown = joined(shown, next.shown, QStringLiteral("\n"));
    // One failure is one line of the log.
    logged = joined(logged, next.logged, QStringLiteral("; "));
}

bool failed(Failure* error, const QString& shown, const QString& logged)
{
    if (error) {
        error->shown = shown;
        error->logged = logged;
    }
    return false;
}

bool failed(Failure* error, const Failure& why)
{
    if (error)
        *error = why;
    return false;
}

Failure within(const QString& shown_prefix, const QString& logged_prefix, Failure why)
{
    why.shown.prepend(shown_prefix);
    why.logged.prepend(logged_prefix);
    return why;
}

QString errno_reason(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return QStringLiteral("没有访问权限");
    case ENOENT:
        return QStringLiteral("文件或文件夹不存在");
    case ENOTDIR:
        return QStringLiteral("路径中有一段不是文件夹");
    case EISDIR:
        return QStringLiteral("这是一个文件夹，不是文件");
    case EEXIST:
        return QStringLiteral("那里已有一个同名的文件");
    case ENOTEMPTY:
        return QStringLiteral("文件夹不是空的");
    case ELOOP:
        return QStringLiteral("路径中有符号链接");
    case ENAMETOOLONG:
        return QStringLiteral("名称或路径太长");
    case ENOSPC:
        return QStringLiteral("磁盘空间不足");
    case EDQUOT:
        return QStringLiteral("超出了磁盘配额");
    case EROFS:
        return QStringLiteral("磁盘是只读的");
    case EIO:
        return QStringLiteral("磁盘读写错误");
    case EFBIG:
        return QStringLiteral("文件太大");
    case EXDEV:
        return QStringLiteral("不在同一个磁盘上");
    case EBUSY:
        return QStringLiteral("正在被使用");
    case ETXTBSY:
        return QStringLiteral("这个程序文件正在运行");
    case ENOEXEC:
        return QStringLiteral("不是可以运行的程序");
    case ETIMEDOUT:
        return QStringLiteral("等待超时");
    case ENOMEM:
        return QStringLiteral("内存不足");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("打开的文件太多");
    case ENXIO:
    case ENODEV:
        return QStringLiteral("设备不存在");
    case EAGAIN:
        return QStringLiteral("暂时无法进行");
    case EINTR:
        return QStringLiteral("被打断了");
    default:
        return QStringLiteral("系统错误（代码 %1）").arg(err);
    }
}

Failure errno_failure(int err, const QString& path, const QString& doing)
{
    Failure f;
    f.logged = errno_text(err, path);
    f.shown = doing.isEmpty() ? QStringLiteral("%1：%2").arg(errno_reason(err), shown_path(path))
                              : QStringLiteral("%1：%2（%3）").arg(doing, shown_path(path), errno_reason(err));
    return f;
}

QString kind_words(files::Kind kind)
{
    switch (kind) {
    case files::Kind::Folder:
        return QStringLiteral("一个文件夹");
    case files::Kind::SymbolicLink:
        return QStringLiteral("一个符号链接");
    case files::Kind::Pipe:
        return QStringLiteral("一个命名管道");
    case files::Kind::Socket:
        return QStringLiteral("一个套接字");
    case files::Kind::CharacterDevice:
    case files::Kind::BlockDevice:
        return QStringLiteral("一个设备");
    default:
        return QStringLiteral("别的东西");
    }
}

} // namespace updater
