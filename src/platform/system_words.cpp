/*
 * Turns an errno or a files::Kind into a short Chinese phrase through two stateless switches. Both
 * end in a default, so no input comes back without words, and codes that read the same to a person
 * share one phrase.
 */
#include "platform/system_words.h"

#include <cerrno>

namespace system_words {

QString errno_reason(int err)
{
    switch (err) {
    case EACCES:
    case EPERM: return QStringLiteral("没有访问权限");
    case ENOENT: return QStringLiteral("文件或文件夹不存在");
    case ENOTDIR: return QStringLiteral("路径中有一段不是文件夹");
    case EISDIR: return QStringLiteral("这是一个文件夹，不是文件");
    case EEXIST: return QStringLiteral("已有同名的文件");
    case ENOTEMPTY: return QStringLiteral("文件夹不是空的");
    case ELOOP: return QStringLiteral("符号链接过多或指向自身");
    case ENAMETOOLONG: return QStringLiteral("名称或路径太长");
    case ENOSPC: return QStringLiteral("磁盘空间不足");
    case EDQUOT: return QStringLiteral("超出了磁盘配额");
    case EROFS: return QStringLiteral("只读的文件系统");
    case EIO: return QStringLiteral("磁盘读写错误");
    case EFBIG: return QStringLiteral("文件太大");
    case EXDEV: return QStringLiteral("不在同一个文件系统上");
    case EBUSY: return QStringLiteral("正在被使用");
    case ETXTBSY: return QStringLiteral("这个程序文件正在运行");
    case ENOEXEC: return QStringLiteral("不是可以运行的程序");
    case ETIMEDOUT: return QStringLiteral("等待超时");
    case ENOTCONN:
    case EHOSTDOWN: return QStringLiteral("网络磁盘无法连接");
    case ESTALE: return QStringLiteral("网络文件已失效");
    case ENOMEM: return QStringLiteral("内存不足");
    case EMFILE:
    case ENFILE: return QStringLiteral("打开的文件过多");
    case ENXIO:
    case ENODEV: return QStringLiteral("设备不存在");
    // EWOULDBLOCK has the same value on Linux, so a case of its own would not compile beside this
    // one.
    case EAGAIN: return QStringLiteral("暂时无法访问");
    case EINTR: return QStringLiteral("被打断了");
    case EINVAL: return QStringLiteral("无效的操作");
    // The number stays in the text so that an unlisted errno can still be looked up; 0 lands here
    // too.
    default: return QStringLiteral("系统错误（代码 %1）").arg(err);
    }
}

QString kind_noun(files::Kind kind)
{
    switch (kind) {
    case files::Kind::Pipe: return QStringLiteral("命名管道");
    case files::Kind::Folder: return QStringLiteral("文件夹");
    case files::Kind::SymbolicLink: return QStringLiteral("符号链接");
    case files::Kind::Socket: return QStringLiteral("套接字");
    case files::Kind::CharacterDevice:
    case files::Kind::BlockDevice: return QStringLiteral("设备");
    // Regular, Missing and Other end here, so the answer makes sense only once something other
    // than a regular file was found.
    default: return QStringLiteral("特殊文件");
    }
}

} // namespace system_words
