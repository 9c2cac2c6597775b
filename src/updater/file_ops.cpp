/*
 * Reads, writes, copies, compares and removes files and folder trees, reporting a failure through
 * a Failure record and a false result. Content that replaces a file is first built under the name
 * plus kTempSuffix and then renamed, so the final name holds either the old or the new entry. The
 * tree functions list a folder with list_dir(), classify each entry without following links and
 * recurse into real folders. System errors travel as errno values, so errno is saved before any
 * cleanup call that could change it.
 */
#include "updater/file_ops.h"

#include "platform/file_primitives.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace updater {

namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

bool fail(Failure* error, int err, const QString& path)
{
    return failed(error, errno_failure(err, path));
}

bool write_all(int fd, const char* data, qint64 size)
{
    // write() may take fewer bytes than asked, so the loop moves on by what was accepted: 100
    // bytes of which 60 are taken leave 40 for the next round. On failure errno is left for the
    // caller to read.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

QString parent_of(const QString& path)
{
    // "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be
    // opened as a folder name.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? (slash == 0 ? QStringLiteral("/") : QStringLiteral(".")) : path.left(slash);
}

// The kinds as the updater's messages have always named them.
const char* kind_text(files::Kind kind)
{
    switch (kind) {
    case files::Kind::Pipe:
        return "a pipe (FIFO)";
    case files::Kind::CharacterDevice:
    case files::Kind::BlockDevice:
        return "a device";
    default:
        return files::kind_name(kind);
    }
}

// An open that failed: by the kind of what stands there where that is why
// (a pipe at a temporary file's name says "a pipe", not the system's "No
// such device or address"), else by the system's reason.
bool fail_open(Failure* error, const files::Opened& opened, const QString& path)
{
    if (!files::kind_is_the_reason(opened))
        return fail(error, opened.error, path);
    return failed(error, QStringLiteral("不是普通文件，而是%1：%2").arg(kind_words(opened.kind), shown_path(path)),
                  QStringLiteral("not a regular file but %1: '%2'").arg(QLatin1String(kind_text(opened.kind)), shown_path(path)));
}

QByteArray link_target(const QString& path)
{
    char buf[4096];
    // readlink() adds no terminating zero, so the length must come from its result. A failed call
    // gives an empty array.
    const ssize_t n = ::readlink(native(path).constData(), buf, sizeof buf);
    return n < 0 ? QByteArray() : QByteArray(buf, n);
}

QStringList list_dir(const QString& path, bool* ok)
{
    QStringList names;
    DIR* d = ::opendir(native(path).constData());
    // errno from opendir() stays in place for the callers, which build their message from it once
    // ok is false.
    if (!d) {
        *ok = false;
        return names;
    }
    while (dirent* e = ::readdir(d)) {
        const QString name = QFile::decodeName(e->d_name);
        // These two entries must go: the recursive functions would otherwise enter the same folder
        // again or climb out into its parent.
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names.append(name);
    }
    ::closedir(d);
    names.sort();  // a stable order makes failures repeatable
    *ok = true;
    return names;
}

} // namespace

QString shown_path(const QString& path)
{
    constexpr qsizetype kHead = 60;
    constexpr qsizetype kTail = 59;
    // The limit is 60 + 59 + 1 = 120 characters, the one being the ellipsis. A path of 200 is cut
    // to its first 60 and last 59, which is again 120.
    if (path.size() <= kHead + kTail + 1)
        return path;
    // Never half of a character that takes two.
    const qsizetype head = path.at(kHead - 1).isHighSurrogate() ? kHead - 1 : kHead;
    // A low surrogate at the start of the tail has lost its first half to the cut, so it is
    // dropped and the tail has 58.
    const qsizetype tail = path.at(path.size() - kTail).isLowSurrogate() ? kTail - 1 : kTail;
    return path.left(head) + QChar(0x2026) + path.right(tail);
}

QString errno_text(int err, const QString& path)
{
    // The path is filled in by the last arg() call, so percent signs in it are not replaced by a
    // later one.
    return QStringLiteral("[Errno %1] %2: '%3'").arg(err).arg(QString::fromLocal8Bit(files::errno_text(err).c_str()), shown_path(path));
}

bool fsync_dir(const QString& path, Failure* error)
{
    const int err = files::sync_folder(native(path).constData());
    return err == 0 || fail(error, err, path);
}

bool write_file_atomic(const QString& path, const QByteArray& data, Failure* error, const std::function<void()>& before_rename)
{
    const QString tmp = path + QLatin1String(kTempSuffix);
    // O_TRUNC lets a temporary file left by an interrupted run be reused instead of blocking this
    // one.
    const int fd = ::open(native(tmp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(error, errno, tmp);
    // The data must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete content.
    if (!write_all(fd, data.constData(), data.size()) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(native(tmp).constData());
        return fail(error, err, tmp);
    }
    ::close(fd);
    // At this point `path` still has its old content, and the callback has no way to stop the
    // rename.
    if (before_rename)
        before_rename();
    if (::rename(native(tmp).constData(), native(path).constData()) != 0) {
        const int err = errno;
        ::unlink(native(tmp).constData());
        return fail(error, err, path);
    }
    // The rename itself is an entry in the folder and lasts through a crash only once the folder
    // is synced. A false from here therefore comes with the new content already standing at
    // `path`.
    return fsync_dir(parent_of(path), error);
}

bool copy_file_atomic(const QString& src, const QString& dst, Failure* error)
{
    // Both ends are regular files, neither reached through a link: a pipe in
    // either place is refused, never waited on.
    files::Opened in = files::open_regular(AT_FDCWD, native(src).constData(), O_RDONLY);
    if (!in)
        return fail_open(error, in, src);
    // Mode and times come from the opened descriptor, so they belong to the very file that is
    // read, even if the name is replaced meanwhile.
    const struct stat st = in.st;
    const QString tmp = dst + QLatin1String(kTempSuffix);
    // A newly created temporary file is open to its owner alone until the final mode is set below.
    files::Opened out =
        files::open_regular(AT_FDCWD, native(tmp).constData(), O_WRONLY | O_CREAT | O_TRUNC, files::Links::Refuse, 0600);
    if (!out)
        return fail_open(error, out, tmp);
    char buf[1 << 16];
    int err = 0;
    // Names the path the error belongs to: the temporary file for write and attribute errors,
    // `src` for read errors, `dst` for the rename.
    QString where = tmp;
    for (;;) {
        const ssize_t n = ::read(in.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            where = src;
            break;
        }
        if (n == 0)
            break;
        if (!write_all(out.fd.get(), buf, n)) {
            err = errno;
            break;
        }
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // This must follow the last write, since writing renews the modification time and can clear
    // the set-user-ID bit. Unlike the mode given to open, fchmod() is not narrowed by the umask.
    if (err == 0 && (::fchmod(out.fd.get(), st.st_mode & 07777) != 0 || ::futimens(out.fd.get(), times) != 0))
        err = errno;
    in.fd.reset();
    out.fd.reset();
    if (err == 0 && ::rename(native(tmp).constData(), native(dst).constData()) != 0) {
        err = errno;
        where = dst;
    }
    // Read, write, attribute and rename errors all end here, so the temporary file is removed in
    // one place.
    if (err != 0) {
        ::unlink(native(tmp).constData());
        return fail(error, err, where);
    }
    return true;
}

bool copy_link_atomic(const QString& src, const QString& dst, Failure* error)
{
    char target[4096];
    // One byte is held back for the terminating zero that symlink() needs and readlink() does not
    // write.
    const ssize_t n = ::readlink(native(src).constData(), target, sizeof target - 1);
    if (n < 0)
        return fail(error, errno, src);
    target[n] = '\0';
    const QString tmp = dst + QLatin1String(kTempSuffix);
    ::unlink(native(tmp).constData());
    // symlink() never replaces an existing name, which is why a leftover temporary is unlinked
    // first.
    if (::symlink(target, native(tmp).constData()) != 0)
        return fail(error, errno, tmp);
    if (::rename(native(tmp).constData(), native(dst).constData()) != 0) {
        const int err = errno;
        ::unlink(native(tmp).constData());
        return fail(error, err, dst);
    }
    return true;
}

bool sync_filesystem(const QString& path, Failure* error)
{
    // syncfs() takes any descriptor on the file system, so opening for reading is enough and
    // `path` may be a folder.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, errno, path);
    const int rc = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    return rc == 0 || fail(error, err, path);
}

bool make_dirs(const QString& path, Failure* error)
{
    const EntryKind kind = entry_kind(path);
    if (kind == EntryKind::Dir)
        return true;
    // A link counts as a Link even when it leads to a folder, so it is refused here like a file.
    if (kind != EntryKind::Missing)
        return fail(error, EEXIST, path);
    const QString parent = parent_of(path);
    // Parents come first: for "/a/b/c" with only "/a" present, the calls go down to "/a", then
    // create "/a/b" and "/a/b/c". Comparing parent with path ends the recursion at "/" and ".".
    if (parent != path && !make_dirs(parent, error))
        return false;
    // EEXIST is accepted because another process may have created the name since the check above.
    if (::mkdir(native(path).constData(), 0755) != 0 && errno != EEXIST)
        return fail(error, errno, path);
    return true;
}

bool remove_tree(const QString& path, Failure* error)
{
    const EntryKind kind = entry_kind(path);
    if (kind == EntryKind::Missing)
        return true;
    // A link to a folder is unlinked here, and the folder it leads to keeps its content.
    if (kind != EntryKind::Dir) {
        if (::unlink(native(path).constData()) != 0 && errno != ENOENT)
            return fail(error, errno, path);
        return true;
    }
    bool ok = false;
    const QStringList names = list_dir(path, &ok);
    if (!ok)
        return fail(error, errno, path);
    for (const QString& name : names) {
        // rmdir() takes only empty folders, so the content goes first. The first failure stops the
        // work, and what was removed by then stays removed.
        if (!remove_tree(path + QLatin1Char('/') + name, error))
            return false;
    }
    if (::rmdir(native(path).constData()) != 0 && errno != ENOENT)
        return fail(error, errno, path);
    return true;
}

EntryKind entry_kind(const QString& path)
{
    struct stat st {};
    // lstat() describes the link itself, which keeps the recursive functions from descending
    // through links.
    if (::lstat(native(path).constData(), &st) != 0)
        return EntryKind::Missing;
    switch (files::kind_of(st.st_mode)) {
    case files::Kind::Regular:
        return EntryKind::File;
    case files::Kind::Folder:
        return EntryKind::Dir;
    case files::Kind::SymbolicLink:
        return EntryKind::Link;
    default:
        return EntryKind::Other;
    }
}

bool read_regular_file(const QString& path, qint64 max_bytes, QByteArray* data, Failure* error)
{
    const files::Opened in = files::open_regular(AT_FDCWD, native(path).constData(), O_RDONLY);
    if (!in) {
        // Nothing there, or a name that could not be looked at: the system's words.
        if (in.kind == files::Kind::Missing || in.kind == files::Kind::Other)
            return fail(error, in.error, path);
        return failed(error, QStringLiteral("不是普通文件，而是%1：%2").arg(kind_words(in.kind), shown_path(path)),
                      QStringLiteral("not a regular file but %1: '%2'").arg(QLatin1String(kind_text(in.kind)), shown_path(path)));
    }
    const auto too_large = [&] {
        return failed(error, QStringLiteral("文件超过 %1 字节：%2").arg(max_bytes).arg(shown_path(path)),
                      QStringLiteral("larger than %1 bytes: '%2'").arg(max_bytes).arg(shown_path(path)));
    };
    // The size known at opening refuses a large file without reading it; exactly max_bytes is
    // still allowed.
    if (in.st.st_size > max_bytes)
        return too_large();
    // A file that grows while it is read stays within the bound.
    std::string bytes;
    bool over_bound = false;
    int err = 0;
    if (!files::read_bounded(in.fd.get(), std::size_t(max_bytes), &bytes, &over_bound, &err))
        return fail(error, err, path);
    if (over_bound)
        return too_large();
    *data = QByteArray(bytes.data(), qsizetype(bytes.size()));
    return true;
}

bool same_entry(const QString& a, const QString& b)
{
    struct stat sa {}, sb {};
    // If either entry cannot be examined the two count as different, even when both are missing.
    if (::lstat(native(a).constData(), &sa) != 0 || ::lstat(native(b).constData(), &sb) != 0)
        return false;
    const files::Kind kind = files::kind_of(sa.st_mode);
    if (kind != files::kind_of(sb.st_mode))
        return false;
    if (kind == files::Kind::Folder)
        return true;
    if (kind == files::Kind::SymbolicLink)
        return link_target(a) == link_target(b);
    // Size and mode are compared before any content is read. Pipes, sockets and devices never
    // compare equal.
    if (kind != files::Kind::Regular || sa.st_size != sb.st_size || (sa.st_mode & 07777) != (sb.st_mode & 07777))
        return false;
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 16) != fb.read(1 << 16))
            return false;
    }
    // The loop ends with the first file, so the second must have ended too for the contents to
    // match.
    return fb.atEnd();
}

bool copy_tree(const QString& src, const QString& dst, const QStringList& skip_top, Failure* error, bool link_files)
{
    // An existing `dst` is merged into: entries of the same name are replaced, others stay.
    if (!make_dirs(dst, error))
        return false;
    bool ok = false;
    const QStringList names = list_dir(src, &ok);
    if (!ok)
        return fail(error, errno, src);
    for (const QString& name : names) {
        if (skip_top.contains(name))
            continue;
        const QString from = src + QLatin1Char('/') + name;
        const QString to = dst + QLatin1Char('/') + name;
        switch (entry_kind(from)) {
        case EntryKind::File:
            // Any failure of link(), such as a name already taken or another file system, falls
            // through to a real copy, which replaces the name by rename.
            if (link_files && ::link(native(from).constData(), native(to).constData()) == 0)
                break;
            if (!copy_file_atomic(from, to, error))
                return false;
            break;
        case EntryKind::Link:
            if (!copy_link_atomic(from, to, error))
                return false;
            break;
        case EntryKind::Dir:
            // The empty list limits skip_top to the top level; an entry of the same name deeper
            // down is copied.
            if (!copy_tree(from, to, {}, error, link_files))
                return false;
            break;
        default:
            break;  // sockets and pipes are not part of an installation
        }
    }
    return true;
}

bool hard_links_work(const QString& dir)
{
    QByteArray probe = native(dir + QStringLiteral("/.link-probe-XXXXXX"));
    // mkstemp() writes the chosen name over the X characters in place, so `probe` afterwards holds
    // the real name. If no file can be made in `dir`, the answer is false.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return false;
    ::close(fd);
    const QByteArray link = probe + ".link";
    const bool works = ::link(probe.constData(), link.constData()) == 0;
    ::unlink(link.constData());
    ::unlink(probe.constData());
    return works;
}

qint64 tree_bytes(const QString& path, const QStringList& skip_top)
{
    bool ok = false;
    qint64 total = 0;
    // `ok` is not consulted: a folder that cannot be listed adds nothing to the total.
    const QStringList names = list_dir(path, &ok);
    for (const QString& name : names) {
        if (skip_top.contains(name))
            continue;
        const QString p = path + QLatin1Char('/') + name;
        struct stat st {};
        if (::lstat(native(p).constData(), &st) != 0)
            continue;
        const files::Kind kind = files::kind_of(st.st_mode);
        // Lengths are summed, not disk blocks: files of 10 and 5 bytes give 15. A file hard-linked
        // under two names counts twice.
        if (kind == files::Kind::Regular)
            total += st.st_size;
        else if (kind == files::Kind::Folder)
            total += tree_bytes(p, {});
    }
    return total;
}

} // namespace updater
