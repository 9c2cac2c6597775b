/*
 * Computes the MD5 of an update package through an open descriptor and can later delete that same
 * file. md5_of() opens the path itself and md5_of_open() borrows a descriptor; both record the
 * file's stat and pass on to digest_descriptor(), which does the reading. A Result ends with a
 * digest, an error or the stopped flag. remove() needs the Result of the earlier read, since it
 * compares the recorded device and inode with what the name holds now.
 */
#include "modules/window_utils/update_windows/package_digest.h"
#include "platform/read_pace.h"
#include "platform/system_words.h"

#include "modules/libs/log/logger.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace package_digest {

namespace {

QString kind_text(files::Kind kind)
{
    switch (kind) {
    case files::Kind::Missing: return QStringLiteral("文件不存在");
    case files::Kind::SymbolicLink: return QStringLiteral("这是一个符号链接，不会跟随读取");
    case files::Kind::Other: return QStringLiteral("不是普通文件");
    default: return QStringLiteral("这是一个%1，不是文件").arg(system_words::kind_noun(kind));
    }
}

QString unreadable(const QString& path, const QString& reason)
{
    return QStringLiteral("无法读取更新包 %1：%2").arg(path, reason);
}

} // namespace

QString reason_text(int err)
{
    // A package is never read through a link: that is why one refuses.
    return err == ELOOP ? QStringLiteral("这是一个符号链接，不会跟随读取") : system_words::errno_reason(err);
}

namespace {

// Reads the descriptor from its start to its end, whatever its offset.
void digest_descriptor(int fd, const QString& path, qint64 total, const std::function<bool()>& stop,
                       const std::function<void(qint64, qint64)>& progress, Result& result)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    // Allocated once at the largest block size, because pace.size() may differ from read to read
    // and must fit in it.
    std::vector<char> block(files::ReadPace::kLargest);
    files::ReadPace pace;
    qint64 done = 0;
    int percent_told = 0;
    progress(0, total);
    for (;;) {
        if (stop()) {
            result.stopped = true;
            return;
        }
        const auto read_from = std::chrono::steady_clock::now();
        // pread takes its offset from `done` and leaves the descriptor's own position alone, so a
        // caller still using that descriptor is not disturbed.
        const ssize_t n = ::pread(fd, block.data(), pace.size(), off_t(done));
        pace.took(n, std::chrono::steady_clock::now() - read_from);
        if (n < 0) {
            // An interrupted read delivered nothing, so the same offset is tried again, after
            // another look at stop().
            if (errno == EINTR)
                continue;
            // Saved first, because the logging calls may overwrite errno.
            const int err = errno;
            logger().error(QStringLiteral("package digest: read error in %1 after %2 bytes: %3")
                               .arg(path)
                               .arg(done)
                               .arg(QString::fromStdString(files::errno_text(err))));
            result.error = unreadable(path, reason_text(err));
            return;
        }
        // The end is where the file ends, not where `total` says, so a file that grew after its
        // stat is still read whole.
        if (n == 0)
            break;
        hash.addData(QByteArrayView(block.data(), n));
        done += n;
        // The min keeps a file that has grown at 100 percent. With a total of 2000000, 1048576
        // bytes done give 52; the next report comes at 53 or above, so there are at most 100
        // reports from this loop.
        const int percent = total > 0 ? int(std::min<qint64>(done, total) * 100 / total) : 100;
        if (percent > percent_told) {
            percent_told = percent;
            progress(done, total);
        }
    }
    // Reached by an empty file, which never enters the percent step, and by one that ended short
    // of its recorded size. If 100 was already told, it is not told again.
    if (percent_told < 100)
        progress(done, std::max(total, done));
    result.md5 = QString::fromLatin1(hash.result().toHex());
}

} // namespace

Result md5_of(const QString& path, const std::function<bool()>& stop,
              const std::function<void(qint64, qint64)>& progress)
{
    Result result;
    const QByteArray name = QFile::encodeName(path);
    // O_NOCTTY keeps a terminal device under this name from becoming the process's controlling
    // terminal.
    files::Opened opened = files::open_regular(AT_FDCWD, name.constData(), O_RDONLY | O_NOCTTY);
    if (!opened) {
        logger().error(QStringLiteral("package digest: cannot open %1: %2")
                           .arg(path, QString::fromStdString(files::failure_text(opened))));
        // The reason comes from the kind the open found. For ELOOP and ENOENT the name is looked
        // at again, which tells a link from a missing file; other failures use the errno text.
        if (opened.of_another_kind())
            result.error = unreadable(path, kind_text(opened.kind));
        else if (opened.error == ELOOP || opened.error == ENOENT)
            result.error = unreadable(path, kind_text(files::kind_at(AT_FDCWD, name.constData())));
        else
            result.error = unreadable(path, reason_text(opened.error));
        return result;
    }
    // Stored before the reading starts, so a cancelled or failed read also leaves a Result that
    // remove() can match against the name.
    result.st = opened.st;
    result.fd = std::move(opened.fd);
    digest_descriptor(result.fd.get(), path, qint64(result.st.st_size), stop, progress, result);
    return result;
}

Result md5_of_open(int fd, const QString& path, const std::function<bool()>& stop,
                   const std::function<void(qint64, qint64)>& progress)
{
    Result result;
    // The size and identity come from the descriptor, not from `path`, which serves only for
    // messages here and may by now name another file.
    if (::fstat(fd, &result.st) != 0) {
        const int err = errno;
        logger().error(QStringLiteral("package digest: cannot look at %1: %2")
                           .arg(path, QString::fromStdString(files::errno_text(err))));
        result.error = unreadable(path, reason_text(err));
        return result;
    }
    digest_descriptor(fd, path, qint64(result.st.st_size), stop, progress, result);
    return result;
}

// On success the descriptor is released from `read`, so its destructor does not close it again.
// When the file stays, `read` keeps the descriptor.
QString remove(const QString& path, Result& read)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat now {};
    // lstat does not follow links, so a link put in the package's place shows its own inode and
    // counts as a replacement.
    if (::lstat(name.constData(), &now) != 0) {
        if (errno == ENOENT)
            return {};
        const int err = errno;
        return QStringLiteral("无法删除校验失败的更新包 %1：%2").arg(path, reason_text(err));
    }
    // Both numbers are needed, as inode numbers are unique only within one file system. While the
    // file is held open its inode cannot be reused, so a new file cannot pass for the old one.
    if (now.st_dev != read.st.st_dev || now.st_ino != read.st.st_ino) {
        logger().error(QStringLiteral("package digest: %1 was replaced while it was checked; left as it is").arg(path));
        return QStringLiteral("更新包 %1 在校验期间被其他程序替换，未删除").arg(path);
    }
    // ENOENT means someone else removed the name since the lstat, which is the wanted outcome.
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        const int err = errno;
        logger().error(QStringLiteral("package digest: cannot remove %1: %2")
                           .arg(path, QString::fromStdString(files::errno_text(err))));
        return QStringLiteral("无法删除校验失败的更新包 %1：%2").arg(path, reason_text(err));
    }
    // Held open, the file has left its folder at once; its blocks go with
    // the last descriptor, which for gigabytes takes a moment of its own.
    if (read.fd)
        std::thread([fd = read.fd.release()] { ::close(fd); }).detach();
    return {};
}

} // namespace package_digest
