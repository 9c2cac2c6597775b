#include "modules/app_functions/file_export.h"
#include "platform/system_words.h"

#include "modules/libs/core/file_names.h"
#include "platform/file_primitives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_export {

namespace {

// Why a step failed, in the program's words; the system's go to the log.
QString reason_text(files::Kind kind, int err)
{
    switch (kind) {
    case files::Kind::Pipe:
    case files::Kind::Socket:
    case files::Kind::CharacterDevice:
    case files::Kind::BlockDevice:
    case files::Kind::Folder:
        return QStringLiteral("不是普通文件（%1）").arg(system_words::kind_noun(kind));
    case files::Kind::SymbolicLink: return QStringLiteral("是一个符号链接");
    default: return system_words::errno_reason(err);
    }
}

QString system_text(const files::Opened& opened)
{
    return QString::fromStdString(files::failure_text(opened));
}

QString system_text(int err)
{
    return QString::fromStdString(files::errno_text(err));
}

bool write_all(int fd, const char* data, size_t size, int* err)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

Result copy_to_folder(const QString& source, const QString& folder)
{
    Result result;
    // The source as it is opened: only a regular file (links followed, as
    // the person picked it), never waiting on a pipe; its bytes, mode and
    // times are of what this opened.
    const files::Opened in =
        files::open_regular(AT_FDCWD, QFile::encodeName(source).constData(), O_RDONLY, files::Links::Follow);
    if (!in) {
        result.error = QStringLiteral("无法读取 %1：%2").arg(source, reason_text(in.kind, in.error));
        result.detail = source + QStringLiteral(": ") + system_text(in);
        return result;
    }
    const files::Opened dir =
        files::open_folder(AT_FDCWD, QFile::encodeName(folder).constData(), files::Links::Follow);
    if (!dir) {
        result.error = QStringLiteral("无法写入 %1：%2").arg(folder, reason_text(dir.kind, dir.error));
        result.detail = folder + QStringLiteral(": ") + system_text(dir);
        return result;
    }
    const QString file_name = QFileInfo(source).fileName();
    const int name_max = longest_file_name(folder);
    // A name made new (never an existing file, never through a link): the
    // free-name choice and the creation are one step, so a file that
    // appears meanwhile is never overwritten.
    files::Opened out;
    QByteArray made;
    for (int n = 1; n < 10000 && !out; ++n) {
        made = QFile::encodeName(numbered_name(file_name, n, name_max));
        out = files::open_regular(dir.fd.get(), made.constData(), O_WRONLY | O_CREAT | O_EXCL, files::Links::Refuse,
                                  0600);
        if (!out && out.error != EEXIST) {
            result.error = QStringLiteral("无法写入 %1：%2").arg(folder, reason_text(out.kind, out.error));
            result.detail = QDir(folder).filePath(QFile::decodeName(made)) + QStringLiteral(": ") + system_text(out);
            return result;
        }
    }
    if (!out) {
        result.error = QStringLiteral("%1 中没有可用的文件名").arg(folder);
        result.detail = folder + QStringLiteral(": every numbered name is taken");
        return result;
    }
    const QString target = QDir(folder).filePath(QFile::decodeName(made));
    auto fail = [&](const QString& error, int err) {
        result.error = error;
        result.detail = target + QStringLiteral(": ") + system_text(err);
        // Only the copy made here goes: the name still leads to it.
        struct stat named {};
        if (::fstatat(dir.fd.get(), made.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && named.st_dev == out.st.st_dev && named.st_ino == out.st.st_ino)
            ::unlinkat(dir.fd.get(), made.constData(), 0);
        return result;
    };
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int err = errno;
            return fail(QStringLiteral("读取 %1 失败：%2").arg(source, reason_text(files::Kind::Regular, err)), err);
        }
        if (got == 0)
            break;
        int err = 0;
        if (!write_all(out.fd.get(), buffer.data(), size_t(got), &err))
            return fail(QStringLiteral("写入 %1 失败：%2").arg(target, reason_text(files::Kind::Regular, err)), err);
    }
    // Permissions and times of the source (no set-id bits).
    const struct timespec times[2] = {in.st.st_atim, in.st.st_mtim};
    if (::fchmod(out.fd.get(), in.st.st_mode & 0777) != 0 || ::futimens(out.fd.get(), times) != 0) {
        const int err = errno;
        return fail(QStringLiteral("写入 %1 失败：%2").arg(target, reason_text(files::Kind::Regular, err)), err);
    }
    if (::close(out.fd.release()) != 0) {
        const int err = errno;
        return fail(QStringLiteral("写入 %1 失败：%2").arg(target, reason_text(files::Kind::Regular, err)), err);
    }
    result.ok = true;
    result.target = target;
    return result;
}

} // namespace file_export
