#include "platform/file_primitives.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

std::atomic<int> g_no_replace_error{0};
std::atomic<int> g_unlink_error{0};
std::atomic<int> g_clean_up_error{0};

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

int clean_up_call(int dir, const char* name)
{
    if (const int err = g_clean_up_error.load()) {
        errno = err;
        return -1;
    }
    return ::unlinkat(dir, name, 0);
}

bool same_inode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder that holds `name` in `dir`, for the *at calls: `dir` itself
// when the name has no folder part.
struct Parent {
    UniqueFd own;
    int fd = -1;
};

Parent parent_of(int dir, const char* name)
{
    Parent parent;
    const char* slash = std::strrchr(name, '/');
    if (!slash) {
        parent.fd = dir;
        return parent;
    }
    const std::string folder = slash == name ? std::string("/") : std::string(name, slash);
    parent.own.reset(::openat(dir, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    parent.fd = parent.own.get();
    return parent;
}

// Whether the file system that holds `name` in `dir` lacks the no-replace
// rename. Its EINVAL says so, but so does a rename the kernel refuses for
// its own reasons (a folder into a folder of its own): a rename of a file
// made for the purpose beside `name` tells them apart. False when no such
// file can be made there; the EINVAL is then told as it came.
bool lacks_no_replace(int dir, const char* name)
{
    const Parent parent = parent_of(dir, name);
    if (parent.fd < 0 && parent.fd != AT_FDCWD)
        return false;
    static std::atomic<unsigned> serial{0};
    char probe[64], moved[64];
    const unsigned n = serial.fetch_add(1);
    std::snprintf(probe, sizeof probe, ".rename-probe-%d-%u", int(::getpid()), n);
    std::snprintf(moved, sizeof moved, ".rename-probe-%d-%u-moved", int(::getpid()), n);
    const int fd = ::openat(parent.fd, probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    const bool renamed = rename_noreplace_call(parent.fd, probe, parent.fd, moved) == 0;
    const int err = errno;
    ::unlinkat(parent.fd, renamed ? moved : probe, 0);
    return !renamed && err == EINVAL;
}

// A folder has no hard links: on a file system without the no-replace
// rename it takes the new name by an empty folder made there first (which
// no other can make at the same time), then replaces that placeholder by
// the rename. What stood at the name is never replaced: a taken name fails
// the placeholder, and a placeholder that another filled fails the rename.
int rename_folder_by_placeholder(int from_dir, const char* from, int to_dir, const char* to)
{
    if (::mkdirat(to_dir, to, 0700) != 0)
        return errno;
    struct stat made {};
    if (::fstatat(to_dir, to, &made, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (::renameat(from_dir, from, to_dir, to) == 0)
        return 0;
    const int err = errno;
    // The placeholder goes again, if it is still the one made here (and
    // empty: rmdir takes nothing else).
    struct stat now {};
    if (::fstatat(to_dir, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, made))
        ::unlinkat(to_dir, to, AT_REMOVEDIR);
    return err;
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

namespace {

bool refused_for_its_kind(const Opened& opened)
{
    switch (opened.kind) {
    case Kind::SymbolicLink: return opened.error == ELOOP;
    // What no open reaches (a socket), a pipe opened for writing with no
    // reader, a device without its driver: "No such device or address".
    case Kind::Pipe:
    case Kind::Socket:
    case Kind::CharacterDevice:
    case Kind::BlockDevice: return opened.error == ENXIO;
    // A folder opened for writing: "Is a directory".
    case Kind::Folder: return opened.error == EISDIR;
    default: return false;
    }
}

} // namespace

std::string failure_text(const Opened& opened)
{
    // The kind where it is the reason: what opened as another kind, a link
    // refused, a socket (which no open reaches). Anything else, a missing
    // right for one, is told by the system's words.
    return kind_is_the_reason(opened) ? kind_name(opened.kind) : errno_text(opened.error);
}

bool kind_is_the_reason(const Opened& opened)
{
    return opened.of_another_kind() || refused_for_its_kind(opened);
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
    return rename_no_replace(from_dir, from, to_dir, to, nullptr);
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to, bool* under_both_names)
{
    if (under_both_names)
        *under_both_names = false;
    if (rename_noreplace_call(from_dir, from, to_dir, to) == 0)
        return 0;
    const int err = errno;
    if (err == EINVAL) {
        if (!lacks_no_replace(to_dir, to))
            return err;  // the rename itself is refused, not the flag
    } else if (err != ENOSYS && err != EOPNOTSUPP) {
        return err;
    }
    struct stat old_st {};
    if (::fstatat(from_dir, from, &old_st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISDIR(old_st.st_mode))
        return rename_folder_by_placeholder(from_dir, from, to_dir, to);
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
    struct stat now_old {}, now_new {};
    if (::fstatat(from_dir, from, &now_old, AT_SYMLINK_NOFOLLOW) == 0
        && ::fstatat(to_dir, to, &now_new, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now_old, now_new)
        && clean_up_call(to_dir, to) != 0 && errno != ENOENT && under_both_names)
        *under_both_names = true;
    return unlink_err;
}

namespace test_seam {
void set_no_replace_error(int err) { g_no_replace_error = err; }
void set_unlink_error(int err) { g_unlink_error = err; }
void set_clean_up_error(int err) { g_clean_up_error = err; }
} // namespace test_seam

} // namespace files
