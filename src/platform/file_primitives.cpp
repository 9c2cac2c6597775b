#include "platform/file_primitives.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace files {

namespace {

std::atomic<int> g_no_replace_error{0};
std::atomic<int> g_unlink_error{0};

int rename_noreplace_call(int from_dir, const char* from, int to_dir, const char* to)
{
    if (const int err = g_no_replace_error.load()) {
        errno = err;
        return -1;
    }
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

int unlink_call(int dir, const char* name)
{
    if (const int err = g_unlink_error.load()) {
        errno = err;
        return -1;
    }
    return ::unlinkat(dir, name, 0);
}

// Keeps the just-opened `fd` in `out` when it is of the kind wanted; closes
// it otherwise, with the kind it is.
bool hold(int fd, Kind wanted, Opened* out)
{
    out->fd.reset(fd);
    if (::fstat(fd, &out->st) != 0) {
        out->error = errno;
        out->kind = Kind::Other;
    } else {
        out->kind = kind_of(out->st.st_mode);
        if (out->kind == wanted)
            return true;
        // What reading it would have said of a folder; any other kind has
        // no errno of its own.
        out->error = out->kind == Kind::Folder ? EISDIR : EINVAL;
    }
    out->fd.reset();
    return false;
}

} // namespace

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

Kind kind_of(mode_t mode)
{
    static constexpr std::pair<mode_t, Kind> kinds[] = {
        {S_IFREG, Kind::Regular}, {S_IFDIR, Kind::Folder},          {S_IFLNK, Kind::SymbolicLink},
        {S_IFIFO, Kind::Pipe},    {S_IFSOCK, Kind::Socket},         {S_IFCHR, Kind::CharacterDevice},
        {S_IFBLK, Kind::BlockDevice},
    };
    for (const auto& [type, kind] : kinds)
        if ((mode & S_IFMT) == type)
            return kind;
    return Kind::Other;
}

Kind kind_at(int dir, const char* name, int* error)
{
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return kind_of(st.st_mode);
    const int err = errno;
    if (err == ENOENT)
        return Kind::Missing;
    if (error)
        *error = err;
    return Kind::Other;
}

const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Missing: return "missing";
    case Kind::Regular: return "a regular file";
    case Kind::Folder: return "a folder";
    case Kind::SymbolicLink: return "a symbolic link";
    case Kind::Pipe: return "a pipe";
    case Kind::Socket: return "a socket";
    case Kind::CharacterDevice: return "a character device";
    case Kind::BlockDevice: return "a block device";
    case Kind::Other: break;
    }
    return "not a regular file";
}

std::string errno_text(int err)
{
    char buf[256];
    // The GNU strerror_r: the text may or may not be in `buf`.
    return ::strerror_r(err, buf, sizeof buf);
}

Opened open_regular(int dir, const char* name, int flags, Links links, mode_t mode)
{
    Opened out;
    const int all = flags | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    int fd = ::openat(dir, name, all, mode);
    if (fd < 0 && errno == EWOULDBLOCK && !(flags & O_NONBLOCK)) {
        // A lease held by another (a file served over NFS or Samba): only a
        // regular file has one, and the open waits for it as it would have.
        struct stat named {};
        if (::fstatat(dir, name, &named, links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0) == 0
            && kind_of(named.st_mode) == Kind::Regular)
            fd = ::openat(dir, name, all & ~O_NONBLOCK, mode);
        else
            errno = EWOULDBLOCK;
    }
    if (fd < 0) {
        out.error = errno;
        if (out.error == ENOENT) {
            out.kind = Kind::Missing;
        } else if (out.error == ELOOP && links == Links::Refuse) {
            out.kind = Kind::SymbolicLink;
        } else {
            // What the open cannot name (a socket gives "No such device or
            // address", a folder opened for writing "Is a directory"): the
            // kind of the name itself, when it is no regular file.
            struct stat named {};
            const int at = links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0;
            out.kind = ::fstatat(dir, name, &named, at) == 0 ? kind_of(named.st_mode) : Kind::Other;
            if (out.kind == Kind::Regular)
                out.kind = Kind::Other;  // a regular file the open refused: `error` says why
        }
        return out;
    }
    if (!hold(fd, Kind::Regular, &out))
        return out;
    if (!(flags & O_NONBLOCK)) {
        const int now = ::fcntl(fd, F_GETFL);
        if (now >= 0)
            ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    }
    return out;
}

std::string failure_text(const Opened& opened)
{
    // The kind where it is the reason: what opened as another kind, a link
    // refused, a socket (which no open reaches). Anything else, a missing
    // right for one, is told by the system's words.
    const bool kind_is_why = opened.of_another_kind() || (opened.kind == Kind::SymbolicLink && opened.error == ELOOP)
                          || (opened.kind == Kind::Socket && opened.error == ENXIO);
    return kind_is_why ? kind_name(opened.kind) : errno_text(opened.error);
}

Opened open_folder(int dir, const char* name, Links links)
{
    Opened out;
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0));
    if (fd < 0) {
        out.error = errno;
        struct stat named {};
        const int at = links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0;
        out.kind = out.error == ENOENT                          ? Kind::Missing
                 : ::fstatat(dir, name, &named, at) == 0 ? kind_of(named.st_mode)
                                                              : Kind::Other;
        if (out.kind == Kind::Folder)
            out.kind = Kind::Other;  // a folder the open refused: `error` says why
        return out;
    }
    hold(fd, Kind::Folder, &out);
    return out;
}

int sync_folder(const char* folder)
{
    const Opened opened = open_folder(AT_FDCWD, *folder ? folder : ".", Links::Follow);
    if (!opened)
        return opened.error;
    return ::fsync(opened.fd.get()) == 0 ? 0 : errno;
}

bool read_bounded(int fd, std::size_t max_bytes, std::string* out, bool* over_bound, int* error)
{
    out->clear();
    *over_bound = false;
    char buf[1 << 16];
    for (;;) {
        // One byte past the bound tells "more" from "exactly the bound".
        const std::size_t left = max_bytes - out->size();
        const std::size_t room = left < sizeof buf ? left + 1 : sizeof buf;
        const ssize_t n = ::read(fd, buf, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno;
            return false;
        }
        if (n == 0)
            return true;
        const std::size_t fits = max_bytes - out->size();
        if (std::size_t(n) > fits) {
            out->append(buf, fits);
            *over_bound = true;
            return true;
        }
        out->append(buf, std::size_t(n));
    }
}

Read read_regular(int dir, const char* name, std::size_t max_bytes, Links links)
{
    Read out;
    Opened opened = open_regular(dir, name, O_RDONLY, links);
    out.kind = opened.kind;
    out.error = opened.error;
    out.st = opened.st;
    if (!opened)
        return out;
    if (!read_bounded(opened.fd.get(), max_bytes, &out.bytes, &out.over_bound, &out.error))
        out.bytes.clear();
    return out;
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to)
{
    if (rename_noreplace_call(from_dir, from, to_dir, to) == 0)
        return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        return err;
    // No no-replace rename here: a hard link refuses a taken name as well.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0)
        return errno;
    if (unlink_call(from_dir, from) == 0)
        return 0;
    const int unlink_err = errno;
    if (unlink_err == ENOENT)
        return 0;  // the old name went meanwhile: the file stands at `to` alone
    // The file stands under both names; the new one is ours (the link just
    // made, the same inode as the old) and goes again.
    struct stat old_st {}, new_st {};
    if (::fstatat(from_dir, from, &old_st, AT_SYMLINK_NOFOLLOW) == 0
        && ::fstatat(to_dir, to, &new_st, AT_SYMLINK_NOFOLLOW) == 0 && old_st.st_dev == new_st.st_dev
        && old_st.st_ino == new_st.st_ino)
        ::unlinkat(to_dir, to, 0);
    return unlink_err;
}

namespace test_seam {
void set_no_replace_error(int err) { g_no_replace_error = err; }
void set_unlink_error(int err) { g_unlink_error = err; }
} // namespace test_seam

} // namespace files
