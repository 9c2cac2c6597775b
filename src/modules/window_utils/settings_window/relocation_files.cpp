// The file-level steps of a data-folder move: copying with a sync, a size
// check and a checksum, moving back, setting aside what must not be lost,
// removing what a move left empty, and the checks that a start makes before
// it acts on a journal. The journal and the order of the steps live in
// data_relocation.cpp.
//
// Every path below a root is opened folder by folder from the root with
// O_NOFOLLOW, and the last step is taken on that folder (the *at calls): a
// symbolic link inside a root is never followed, whatever the journal says
// and whatever changes between a check and the step.
#include "relocation_files.h"

#include "modules/libs/log/logger.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relocation::files {

QString q(const fs::path& p)
{
    return QString::fromStdString(p.string());
}

fs::path native(const QString& s)
{
    return fs::path(s.toStdString());
}

fs::path canonical_of(const QString& path)
{
    std::error_code ec;
    fs::path p = fs::absolute(native(path), ec);
    if (ec)
        return native(path).lexically_normal();
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec)
        return p.lexically_normal();
    // "/a/b/" and "/a/b" are one folder.
    std::string text = c.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text);
}

// `inner` is `outer` or lies below it.
bool inside(const fs::path& inner, const fs::path& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty())
            continue;
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

Manifest::Manifest(std::vector<Entry> entries) : entries_(std::move(entries))
{
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        by_path_.emplace(entries_[i].rel.string(), i);
        if (entries_[i].kind == Entry::File && !entries_[i].identified)
            identified_ = false;
    }
}

const Entry* Manifest::find(const fs::path& rel) const
{
    const auto it = by_path_.find(rel.string());
    return it == by_path_.end() ? nullptr : &entries_[it->second];
}

bool plain_relative(const fs::path& rel)
{
    if (rel.empty() || rel.has_root_path() || rel != rel.lexically_normal())
        return false;
    for (const fs::path& part : rel)
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

std::string errno_text(int err)
{
    return std::error_code(err, std::generic_category()).message();
}

bool fsync_path(const fs::path& p, bool directory)
{
    const int fd = ::open(p.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// A path below a root, reached without following a symbolic link: the open
// folder that holds it and its last component. `error` is the errno when
// that folder could not be reached (ELOOP or ENOTDIR: a link or a file
// where the path needs a folder; ENOENT: a folder on the way is missing).
struct Place {
    fs::path path;  // for messages
    std::shared_ptr<const Fd> dir;
    std::string name;
    int error = 0;
    bool reached() const { return error == 0; }
    int fd() const { return dir ? dir->get() : -1; }
    const char* c_name() const { return name.c_str(); }
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The next folder `name` below the open folder `dir`, made when missing and
// `make`; null with `error`.
std::shared_ptr<const Fd> open_below(int dir, const char* name, bool make, int* error)
{
    int fd = ::openat(dir, name, kFolderFlags);
    if (fd < 0 && errno == ENOENT && make) {
        if (::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) {
            *error = errno;
            return {};
        }
        fd = ::openat(dir, name, kFolderFlags);
    }
    if (fd < 0) {
        *error = errno;
        return {};
    }
    return std::make_shared<const Fd>(Fd(fd));
}

} // namespace

struct OpenFolders::Impl {
    // A library has thousands of folders and a desktop allows a process
    // about a thousand descriptors: only the folders used last stay open,
    // and one dropped is opened again, folder by folder, when needed. A
    // place in use keeps its folder open until it is done with it.
    static constexpr std::size_t kKept = 256;
    using Key = std::pair<std::string, std::string>;
    struct Kept {
        std::shared_ptr<const Fd> dir;
        std::list<Key>::iterator used;
    };

    std::mutex mutex;
    // By root and relative folder ("" for the root itself).
    std::map<Key, Kept> open;
    std::list<Key> order;  // most recently used first

    std::shared_ptr<const Fd> folder(const fs::path& root, const fs::path& rel, bool make, int* error)
    {
        Key key{root.string(), rel.string()};
        if (const auto it = open.find(key); it != open.end()) {
            order.splice(order.begin(), order, it->second.used);
            return it->second.dir;
        }
        std::shared_ptr<const Fd> dir;
        if (rel.empty()) {
            const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                *error = errno;
                return {};
            }
            dir = std::make_shared<const Fd>(Fd(fd));
        } else {
            const std::shared_ptr<const Fd> parent = folder(root, rel.parent_path(), make, error);
            if (!parent)
                return {};
            dir = open_below(parent->get(), rel.filename().c_str(), make, error);
            if (!dir)
                return {};
        }
        order.push_front(key);
        open.emplace(std::move(key), Kept{dir, order.begin()});
        while (open.size() > kKept) {
            open.erase(order.back());
            order.pop_back();
        }
        return dir;
    }
};

OpenFolders::OpenFolders() : impl(std::make_unique<Impl>()) {}
OpenFolders::~OpenFolders() = default;

namespace {

Place place(const fs::path& root, const fs::path& rel, bool make_folders = false, OpenFolders* folders = nullptr)
{
    Place p;
    p.path = root / rel;
    if (!plain_relative(rel)) {
        p.error = EINVAL;
        return p;
    }
    if (folders) {
        std::lock_guard lock(folders->impl->mutex);
        p.dir = folders->impl->folder(root, rel.parent_path(), make_folders, &p.error);
        if (!p.dir)
            return p;
        p.name = rel.filename().string();
        return p;
    }
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        p.error = errno;
        return p;
    }
    std::vector<std::string> parts;
    for (const fs::path& part : rel)
        parts.push_back(part.string());
    std::shared_ptr<const Fd> at = std::make_shared<const Fd>(std::move(dir));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        at = open_below(at->get(), parts[i].c_str(), make_folders, &p.error);
        if (!at)
            return p;
    }
    p.dir = std::move(at);
    p.name = parts.back();
    return p;
}

// Another name in the folder of `p`.
Place sibling(const Place& p, const std::string& name)
{
    Place s;
    s.path = p.path.parent_path() / name;
    s.dir = p.dir;
    s.name = name;
    s.error = p.error;
    return s;
}

std::string kind_text(const struct stat& st)
{
    if (S_ISREG(st.st_mode))
        return "another file";
    if (S_ISDIR(st.st_mode))
        return "a folder";
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    return "a device";
}

std::string reason(int err)
{
    if (err == ELOOP || err == ENOTDIR)
        return "a symbolic link or a file stands where the path needs a folder";
    return errno_text(err);
}

enum class Found { Yes, No, Error };

// lstat of the entry; No when it or a folder on its way is missing, Error
// (with `why`) when it cannot be told.
Found look(const Place& p, struct stat* st, std::string* why)
{
    if (!p.reached()) {
        if (p.error == ENOENT)
            return Found::No;
        *why = reason(p.error);
        return Found::Error;
    }
    if (::fstatat(p.fd(), p.c_name(), st, AT_SYMLINK_NOFOLLOW) == 0)
        return Found::Yes;
    const int err = errno;
    if (err == ENOENT)
        return Found::No;
    *why = errno_text(err);
    errno = err;  // for stat_at's callers
    return Found::Error;
}

// look() as a yes or no; errno tells why not when the place was reached.
bool stat_at(const Place& p, struct stat* st)
{
    std::string why;
    return look(p, st, &why) == Found::Yes;
}

// Opens a regular file to read: never through a link, and never waiting on
// a FIFO or a device that stands in its place. Null when it is no regular
// file.
Fd open_regular(const Place& p, struct stat* st)
{
    if (!p.reached())
        return {};
    Fd fd(::openat(p.fd(), p.c_name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode))
        return {};
    return fd;
}

std::string read_link(int dir, const char* name, std::size_t size_hint, std::string* error)
{
    std::vector<char> buffer(std::max<std::size_t>(size_hint, 255) + 1);
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
        if (n < 0) {
            *error = errno_text(errno);
            return {};
        }
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);  // the link grew meanwhile
    }
}

ssize_t read_full(int fd, char* buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Buffers of a thread, made once and reused for every file it reads: a
// fresh zeroed megabyte for each of thousands of small files cost more than
// the files.
constexpr std::size_t kBuffer = 1 << 20;
char* buffer_of_thread(int which)
{
    thread_local std::unique_ptr<char[]> buffers[2];
    if (!buffers[which])
        buffers[which].reset(new char[kBuffer]);
    return buffers[which].get();
}

bool same_bytes(int fa, int fb)
{
    char* ba = buffer_of_thread(0);
    char* bb = buffer_of_thread(1);
    for (;;) {
        const ssize_t na = read_full(fa, ba, kBuffer);
        const ssize_t nb = read_full(fb, bb, kBuffer);
        if (na < 0 || na != nb || std::memcmp(ba, bb, static_cast<std::size_t>(na)) != 0)
            return false;
        if (na == 0)
            return true;
    }
}

std::string sha256_of(int fd)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char* buffer = buffer_of_thread(0);
    for (;;) {
        const ssize_t n = read_full(fd, buffer, kBuffer);
        if (n < 0)
            return {};
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer, n));
    }
    return hash.result().toHex().toStdString();
}

bool same_entry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The entry is as it was when seen: the same file, of the same size, not
// written or changed since.
bool unchanged(const struct stat& seen, const struct stat& now)
{
    const auto same_time = [](const struct timespec& x, const struct timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return same_entry(seen, now) && seen.st_size == now.st_size && same_time(seen.st_mtim, now.st_mtim) &&
           same_time(seen.st_ctim, now.st_ctim);
}

// `b` is another entry with the content of `a`: a regular file with the
// same bytes (not the same file under a second name), or a link with the
// same target. `a_seen` and `b_seen` receive what was compared.
bool twin(const Place& a, const Place& b, struct stat* a_seen = nullptr, struct stat* b_seen = nullptr)
{
    struct stat sa {}, sb {};
    if (!stat_at(a, &sa) || !stat_at(b, &sb) || same_entry(sa, sb))
        return false;
    if (S_ISLNK(sa.st_mode) && S_ISLNK(sb.st_mode)) {
        std::string ea, eb;
        const std::string ta = read_link(a.fd(), a.c_name(), static_cast<std::size_t>(sa.st_size), &ea);
        const std::string tb = read_link(b.fd(), b.c_name(), static_cast<std::size_t>(sb.st_size), &eb);
        if (!ea.empty() || !eb.empty() || ta != tb)
            return false;
    } else {
        if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
            return false;
        const Fd fa = open_regular(a, &sa);
        const Fd fb = open_regular(b, &sb);
        if (!fa || !fb || same_entry(sa, sb) || sa.st_size != sb.st_size || !same_bytes(fa.get(), fb.get()))
            return false;
    }
    if (a_seen)
        *a_seen = sa;
    if (b_seen)
        *b_seen = sb;
    return true;
}

} // namespace

std::function<void(const fs::path& doomed)> compared_hook;

namespace {

// Removes `doomed` when `kept` is another entry with its content and both
// names still name the entries compared, neither written since. True when
// removed.
bool remove_twin(const Place& doomed, const Place& kept)
{
    struct stat doomed_seen {}, kept_seen {}, now {};
    if (!twin(doomed, kept, &doomed_seen, &kept_seen))
        return false;
    if (compared_hook)
        compared_hook(doomed.path);
    if (!stat_at(doomed, &now) || !unchanged(doomed_seen, now) || !stat_at(kept, &now) || !unchanged(kept_seen, now))
        return false;
    return ::unlinkat(doomed.fd(), doomed.c_name(), 0) == 0;
}

// Renames without replacing anything at the target: 0 or the errno.
int rename_free(const Place& from, const Place& to)
{
    if (!from.reached())
        return from.error;
    if (!to.reached())
        return to.error;
    if (::renameat2(from.fd(), from.c_name(), to.fd(), to.c_name(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    // A file system without RENAME_NOREPLACE: a hard link refuses a taken
    // name as well.
    if (::linkat(from.fd(), from.c_name(), to.fd(), to.c_name(), 0) == 0) {
        ::unlinkat(from.fd(), from.c_name(), 0);
        return 0;
    }
    const int err = errno;
    if (err == EEXIST || err == EXDEV)
        return err;
    // Nor hard links: look, then rename.
    struct stat st {};
    if (::fstatat(to.fd(), to.c_name(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(from.fd(), from.c_name(), to.fd(), to.c_name()) == 0 ? 0 : errno;
}

// Copies `from` to the free place `to` through a temporary name beside it,
// synced and checked by size; the original stays. "" or the reason.
std::string copy_one(const Place& from, const Place& to, std::string* sha256)
{
    struct stat st {};
    if (!stat_at(from, &st))
        return reason(from.reached() ? errno : from.error);
    if (!to.reached())
        return reason(to.error);
    const Place tmp = sibling(to, to.name + kTmpSuffix);
    ::unlinkat(tmp.fd(), tmp.c_name(), 0);
    if (S_ISLNK(st.st_mode)) {
        std::string error;
        const std::string target = read_link(from.fd(), from.c_name(), static_cast<std::size_t>(st.st_size), &error);
        if (!error.empty())
            return error;
        if (::symlinkat(target.c_str(), tmp.fd(), tmp.c_name()) != 0)
            return errno_text(errno);
    } else if (S_ISREG(st.st_mode)) {
        const Fd in = open_regular(from, &st);
        if (!in)
            return "not a regular file or link";
        Fd out(::openat(tmp.fd(), tmp.c_name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out)
            return errno_text(errno);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        std::string error;
        char* buffer = buffer_of_thread(0);
        std::uintmax_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, kBuffer);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno_text(errno);
                break;
            }
            if (n == 0)
                break;
            ssize_t written = 0;
            while (written < n) {
                const ssize_t w = ::write(out.get(), buffer + written, static_cast<std::size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    error = errno_text(errno);
                    break;
                }
                written += w;
            }
            if (!error.empty())
                break;
            hash.addData(QByteArrayView(buffer, n));
            copied += static_cast<std::uintmax_t>(n);
        }
        if (error.empty() && ::fsync(out.get()) != 0)
            error = errno_text(errno);
        if (error.empty()) {
            ::fchmod(out.get(), st.st_mode & 07777);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(out.get(), times);
        }
        if (::close(out.release()) != 0 && error.empty())
            error = errno_text(errno);
        if (error.empty() && copied != static_cast<std::uintmax_t>(st.st_size))
            error = "size differs after the copy";
        if (!error.empty()) {
            ::unlinkat(tmp.fd(), tmp.c_name(), 0);
            return error;
        }
        if (sha256)
            *sha256 = hash.result().toHex().toStdString();
    } else {
        return "not a regular file or link";
    }
    if (const int err = rename_free(tmp, to); err != 0) {
        ::unlinkat(tmp.fd(), tmp.c_name(), 0);
        return errno_text(err);
    }
    return {};
}

// Renamed when the file system allows it, else copied (the original stays).
std::string move_between(const Place& from, const Place& to, std::string* sha256)
{
    const int err = rename_free(from, to);
    if (err == 0) {
        if (sha256)
            sha256->clear();
        return {};
    }
    if (err != EXDEV)
        return reason(err);
    return copy_one(from, to, sha256);
}

// Moves `from` to the free place `to`; after a copy the source goes once
// the copy is its twin.
std::string move_away(const Place& from, const Place& to)
{
    struct stat before {};
    if (!stat_at(from, &before))
        return reason(from.reached() ? errno : from.error);
    if (std::string why = move_between(from, to, nullptr); !why.empty())
        return why;
    struct stat after {};
    if (stat_at(from, &after) && same_entry(before, after) && !remove_twin(from, to))
        return "copied, but the copy is not the same; both are kept";
    return {};
}

// A free name beside `p` for a file that must not be lost; "" when none is found.
std::string aside_name(const Place& p)
{
    for (int n = 0; n < 10000; ++n) {
        const std::string name = p.name + ".oriventa-set-aside" + (n ? "-" + std::to_string(n) : std::string());
        struct stat st {};
        if (::fstatat(p.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return name;
    }
    return {};
}

// The device of the old root: a file renamed from it is on that device.
struct OldRoot {
    bool present = false;
    dev_t dev = 0;
};

OldRoot old_root_of(const fs::path& old_root)
{
    OldRoot r;
    struct stat st {};
    if (::stat(old_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        r.present = true;
        r.dev = st.st_dev;
    }
    return r;
}

std::int64_t ns_of(const struct timespec& t)
{
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// `st` is the very file the move listed as `e`, renamed within the old
// root's file system: its device, inode, size and modification time, which
// a rename keeps. Not one of them alone: an inode number is soon handed to
// another file.
bool is_listed_file(const Entry& e, const struct stat& st, const OldRoot& old, const Manifest& recorded)
{
    return e.kind == Entry::File && recorded.identified() && e.identified && old.present && S_ISREG(st.st_mode) &&
           st.st_dev == old.dev && static_cast<std::uint64_t>(st.st_ino) == e.ino &&
           static_cast<std::uintmax_t>(st.st_size) == e.size && (!e.timed || ns_of(st.st_mtim) == e.mtime_ns);
}

// The very file the move listed, renamed within the old root's file system,
// under both names `n` (lstat `sn`) and `o` (lstat `so`) in two distinct
// folders: a crash between the hard link and the unlink of a rename
// without RENAME_NOREPLACE leaves it so, and one name is extra.
bool twice_named(const Entry& e, const Place& n, const struct stat& sn, const Place& o, const struct stat& so,
                 const OldRoot& old, const Manifest& recorded)
{
    if (!e.sha256.empty() || !is_listed_file(e, sn, old, recorded) || !same_entry(sn, so) || sn.st_nlink < 2)
        return false;
    struct stat dn {}, d_o {};
    return ::fstat(n.fd(), &dn) == 0 && ::fstat(o.fd(), &d_o) == 0 && !same_entry(dn, d_o);
}

// Removes the name `p` of a file seen as `seen` under two names, while it
// still is. True when removed.
bool drop_name(const Place& p, const struct stat& seen)
{
    struct stat now {};
    return stat_at(p, &now) && unchanged(seen, now) && now.st_nlink >= 2 &&
           ::unlinkat(p.fd(), p.c_name(), 0) == 0;
}

// The recorded file or link whose copy cut short `rel` is, or null.
const Entry* copy_cut_short_of(const Manifest& recorded, const fs::path& rel)
{
    const std::string name = rel.filename().string();
    const std::size_t suffix = std::strlen(kTmpSuffix);
    if (name.size() <= suffix || !name.ends_with(kTmpSuffix))
        return nullptr;
    const Entry* e = recorded.find(rel.parent_path() / name.substr(0, name.size() - suffix));
    return e && e->kind != Entry::Dir ? e : nullptr;
}

// Why the entry `p` (lstat `st`) is not `e` as recorded; "" when it is.
std::string differs(const Entry& e, const Place& p, const struct stat& st)
{
    const bool same_kind = e.kind == Entry::Dir    ? S_ISDIR(st.st_mode)
                           : e.kind == Entry::Link ? S_ISLNK(st.st_mode)
                                                   : S_ISREG(st.st_mode);
    if (!same_kind)
        return "not of the recorded kind";
    if (e.kind == Entry::File && static_cast<std::uintmax_t>(st.st_size) != e.size)
        return "not of the recorded size";
    if (e.kind == Entry::Link) {
        std::string error;
        const std::string target = read_link(p.fd(), p.c_name(), static_cast<std::size_t>(st.st_size), &error);
        if (!error.empty())
            return error;
        if (target != e.target)
            return "a link to another target";
    }
    return {};
}

// What going back does with the entry `n` (lstat `sn`) at the new root,
// recorded as `e`, whose old place is `o`.
enum class Back {
    Return,            // the old place is free: it goes back
    DropCopy,          // the old place holds its twin: it goes
    DropName,          // the old place holds the very file under a second name: this name goes
    SetAsideNewcomer,  // it is the renamed original, and something took its place later
    SetAsideCopy,      // the old place holds the original, changed after its copy
    Refuse,
};

Back decide_back(const Entry& e, const Place& n, const struct stat& sn, const Place& o, const OldRoot& old,
                 const Manifest& recorded, std::string* why)
{
    const bool identified = recorded.identified();
    struct stat so {};
    std::string err;
    const Found at_old = look(o, &so, &err);
    if (at_old == Found::Error) {
        *why = "its old place " + o.path.string() + " cannot be reached: " + err;
        return Back::Refuse;
    }
    const bool is_file = e.kind == Entry::File;
    const bool original = is_listed_file(e, sn, old, recorded);
    if (at_old == Found::No) {
        if (is_file && identified && !original) {
            *why = "not the file the move listed (another inode), and its old place is free";
            return Back::Refuse;
        }
        return Back::Return;
    }
    if (twice_named(e, n, sn, o, so, old, recorded))
        return Back::DropName;
    if (same_entry(sn, so)) {
        *why = "the very file at its old place " + o.path.string();
        return Back::Refuse;
    }
    if (twin(n, o))
        return Back::DropCopy;
    if (original) {
        // What took the old place came after the file had moved, so after
        // the mark; a file older than the move is one it never listed.
        if (recorded.marked_ns >= 0 && ns_of(so.st_ctim) < recorded.marked_ns) {
            *why = "its old place " + o.path.string() + " holds a file older than the move";
            return Back::Refuse;
        }
        return Back::SetAsideNewcomer;
    }
    if (is_file && identified && S_ISREG(so.st_mode) && so.st_dev == old.dev && so.st_ino == e.ino)
        return Back::SetAsideCopy;
    *why = "neither the file the move put there nor a copy of " + o.path.string();
    return Back::Refuse;
}

} // namespace

namespace {

void add_folder(FolderKeys* folders, const struct stat& st)
{
    if (folders)
        folders->emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

} // namespace

bool list_tree(const fs::path& root, std::vector<Entry>* entries, std::string* error, fs::path* special,
               FolderKeys* folders)
{
    std::error_code ec;
    if (folders) {
        struct stat st {};
        if (::lstat(root.c_str(), &st) != 0) {
            if (error)
                *error = root.string() + ": " + errno_text(errno);
            return false;
        }
        add_folder(folders, st);
    }
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) {
            ec = std::error_code(errno, std::generic_category());
            break;
        }
        Entry e;
        e.rel = it->path().lexically_relative(root);
        if (S_ISDIR(st.st_mode)) {
            e.kind = Entry::Dir;
            add_folder(folders, st);
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = Entry::Link;
            std::string why;
            e.target = read_link(AT_FDCWD, it->path().c_str(), static_cast<std::size_t>(st.st_size), &why);
            if (!why.empty()) {
                if (error)
                    *error = it->path().string() + ": " + why;
                return false;
            }
        } else if (S_ISREG(st.st_mode)) {
            e.size = static_cast<std::uintmax_t>(st.st_size);
            e.identified = true;
            e.ino = static_cast<std::uint64_t>(st.st_ino);
            e.timed = true;
            e.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        } else {
            if (special)
                *special = it->path();
            return false;
        }
        entries->push_back(std::move(e));
    }
    if (ec) {
        if (error)
            *error = ec.message();
        return false;
    }
    return true;
}

namespace {

struct Node {
    dev_t dev;
    ino_t ino;
    bool operator==(const Node&) const = default;
};

// The folder `path` names, or the nearest one above it that exists
// (`exact` false), followed by its real parents up to the top: the folders
// of its path with every link resolved, each by device and inode (a bind
// mount shows its source's). Asks no more of a folder than to be looked up.
bool chain_of(const fs::path& path, std::vector<Node>* chain, bool* exact, std::string* why)
{
    fs::path p = path.lexically_normal();
    *exact = true;
    struct stat st {};
    while (::stat(p.c_str(), &st) != 0) {
        const int err = errno;
        if ((err != ENOENT && err != ENOTDIR) || !p.has_relative_path()) {
            *why = p.string() + ": " + errno_text(err);
            return false;
        }
        p = p.parent_path();
        *exact = false;
    }
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) {
        *why = p.string() + ": " + errno_text(errno);
        return false;
    }
    const fs::path real(resolved);
    std::free(resolved);
    for (fs::path up = real;; up = up.parent_path()) {
        if (::stat(up.c_str(), &st) != 0) {
            *why = up.string() + ": " + errno_text(errno);
            return false;
        }
        chain->push_back({st.st_dev, st.st_ino});
        if (!up.has_relative_path())
            return true;
    }
}

} // namespace

Overlap overlap(const fs::path& first, const fs::path& second, std::string* why)
{
    std::vector<Node> f, s;
    bool f_exact = false, s_exact = false;
    std::string error;
    if (!chain_of(first, &f, &f_exact, &error) || !chain_of(second, &s, &s_exact, &error)) {
        if (why)
            *why = error;
        return Overlap::Unknown;
    }
    const auto holds = [](const std::vector<Node>& chain, const Node& n) {
        return std::find(chain.begin(), chain.end(), n) != chain.end();
    };
    if (f_exact && s_exact && f.front() == s.front())
        return Overlap::Same;
    if (s_exact && holds(f, s.front()))
        return Overlap::FirstInsideSecond;
    if (f_exact && holds(s, f.front()))
        return Overlap::SecondInsideFirst;
    if (!f_exact && !s_exact) {
        // Neither exists: only their names can tell.
        std::error_code ec;
        const fs::path a = fs::weakly_canonical(first, ec);
        const fs::path b = ec ? second : fs::weakly_canonical(second, ec);
        if (!ec && a == b)
            return Overlap::Same;
        if (!ec && inside(a, b))
            return Overlap::FirstInsideSecond;
        if (!ec && inside(b, a))
            return Overlap::SecondInsideFirst;
    }
    return Overlap::Apart;
}

bool folders_of(const fs::path& root, FolderKeys* folders, std::string* error)
{
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        *error = root.string() + ": " + errno_text(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode))
        return true;
    add_folder(folders, st);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) != 0) {
            ec = std::error_code(errno, std::generic_category());
            break;
        }
        if (S_ISDIR(st.st_mode))
            add_folder(folders, st);
    }
    if (ec) {
        *error = root.string() + ": " + ec.message();
        return false;
    }
    return true;
}

std::string outside_folders(const fs::path& path, const FolderKeys& folders)
{
    std::vector<Node> chain;
    bool exact = false;
    std::string why;
    if (!chain_of(path, &chain, &exact, &why))
        return "cannot tell where " + path.string() + " lies: " + why;
    for (const Node& n : chain)
        if (folders.count({static_cast<std::uint64_t>(n.dev), static_cast<std::uint64_t>(n.ino)}))
            return path.string() + " lies inside the old folder (one of its folders under another name)";
    return {};
}

std::string roots_apart(const fs::path& old_root, const fs::path& new_root)
{
    std::string why;
    switch (overlap(old_root, new_root, &why)) {
    case Overlap::Apart:
        return {};
    case Overlap::Same:
        return old_root.string() + " and " + new_root.string() + " are one folder";
    case Overlap::FirstInsideSecond:
        return old_root.string() + " lies inside " + new_root.string();
    case Overlap::SecondInsideFirst:
        return new_root.string() + " lies inside " + old_root.string();
    case Overlap::Unknown:
        break;
    }
    return "cannot tell where the two folders lie: " + why;
}

std::string check_back(const Manifest& recorded, const fs::path& old_root, const fs::path& new_root,
                       bool copies_only)
{
    struct stat st {};
    if (::lstat(new_root.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : new_root.string() + ": " + errno_text(errno);
    if (!S_ISDIR(st.st_mode))
        return new_root.string() + ": not a folder";
    const OldRoot old = old_root_of(old_root);
    if (!old.present)
        return old_root.string() + ": not a folder";
    OpenFolders folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(new_root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(new_root);
        if (!recorded.token.empty() && rel == fs::path(mark_name(recorded.token)))
            continue;
        const Place n = place(new_root, rel, false, &folders);
        struct stat sn {};
        std::string err;
        if (look(n, &sn, &err) != Found::Yes)
            return n.path.string() + ": " + (err.empty() ? "vanished" : err);
        const Entry* e = recorded.find(rel);
        if (!e) {
            // In the move's own new root, what it did not list stays where
            // it is (going back leaves it); elsewhere nothing proves the
            // folder is the move's. A copy cut short goes only while its
            // original is in place.
            if (!recorded.token.empty())
                continue;
            const Entry* original = S_ISDIR(sn.st_mode) ? nullptr : copy_cut_short_of(recorded, rel);
            struct stat so {};
            if (!original || look(place(old_root, original->rel, false, &folders), &so, &err) != Found::Yes)
                return n.path.string() + ": not part of the move";
            continue;
        }
        if (const std::string why = differs(*e, n, sn); !why.empty())
            return n.path.string() + ": " + why;
        const Place o = place(old_root, rel, false, &folders);
        if (e->kind == Entry::Dir) {
            struct stat so {};
            const Found at_old = look(o, &so, &err);
            if (at_old == Found::Error)
                return o.path.string() + ": " + err;
            if (at_old == Found::Yes && !S_ISDIR(so.st_mode))
                return o.path.string() + ": not a folder";
            continue;
        }
        std::string why;
        const Back back = decide_back(*e, n, sn, o, old, recorded, &why);
        if (back == Back::SetAsideCopy)
            why = "not a copy of " + o.path.string();
        else if (copies_only && back != Back::DropCopy && back != Back::Refuse)
            why = "not a copy of " + o.path.string();
        if (!why.empty())
            return n.path.string() + ": " + why;
    }
    if (ec)
        return new_root.string() + ": " + ec.message();
    return {};
}

std::string check_forward(const Manifest& recorded, const fs::path& old_root, const fs::path& new_root)
{
    struct stat st {};
    if (::lstat(new_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return new_root.string() + ": not a folder";
    const OldRoot old = old_root_of(old_root);
    OpenFolders folders;
    for (const Entry& e : recorded.entries()) {
        const Place n = place(new_root, e.rel, false, &folders);
        struct stat sn {}, so {};
        std::string err;
        if (look(n, &sn, &err) != Found::Yes)
            return n.path.string() + ": " + (err.empty() ? "missing" : err);
        if (const std::string why = differs(e, n, sn); !why.empty())
            return n.path.string() + ": " + why;
        const Place o = place(old_root, e.rel, false, &folders);
        const Found at_old = look(o, &so, &err);
        if (at_old == Found::Error)
            return o.path.string() + ": " + err;
        if (e.kind == Entry::Dir) {
            if (at_old == Found::Yes && !S_ISDIR(so.st_mode))
                return o.path.string() + ": not a folder";
            continue;
        }
        if (at_old == Found::Yes) {
            // The original is still there: going on removes it, so its
            // copy must hold its bytes (or it is the very file, renamed,
            // under both names).
            if (twice_named(e, n, sn, o, so, old, recorded))
                continue;
            if (!twin(o, n))
                return o.path.string() + ": not the same as " + n.path.string();
            continue;
        }
        if (e.kind != Entry::File || !recorded.identified())
            continue;
        if (!e.sha256.empty()) {
            struct stat s {};
            const Fd fd = open_regular(n, &s);
            if (!fd || sha256_of(fd.get()) != e.sha256)
                return n.path.string() + ": not the copy the move made (another checksum)";
        } else if (!is_listed_file(e, sn, old, recorded)) {
            return n.path.string() + ": not the file the move listed (another inode or time)";
        }
    }
    return {};
}

std::string missing_entry(const Manifest& recorded, const fs::path& new_root, OpenFolders* folders)
{
    struct stat st {};
    if (::lstat(new_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return new_root.string() + ": not a folder";
    OpenFolders own;
    for (const Entry& e : recorded.entries()) {
        const Place n = place(new_root, e.rel, false, folders ? folders : &own);
        std::string err;
        if (look(n, &st, &err) != Found::Yes)
            return n.path.string() + ": " + (err.empty() ? "missing" : err);
        if (const std::string why = differs(e, n, st); !why.empty())
            return n.path.string() + ": " + why;
    }
    return {};
}

std::string make_folder(const fs::path& root, const fs::path& rel)
{
    const Place p = place(root, rel, true);
    if (!p.reached())
        return reason(p.error);
    if (::mkdirat(p.fd(), p.c_name(), 0777) != 0 && errno != EEXIST)
        return errno_text(errno);
    struct stat st {};
    if (!stat_at(p, &st) || !S_ISDIR(st.st_mode))
        return "not a folder";
    return {};
}

std::string move_one(const fs::path& from_root, const fs::path& to_root, const Entry& e, std::string* sha256,
                     OpenFolders* folders)
{
    const Place from = place(from_root, e.rel, false, folders);
    if (!from.reached())
        return reason(from.error);
    const Place to = place(to_root, e.rel, false, folders);
    if (!to.reached())
        return reason(to.error);
    // Only what was listed moves: a FIFO, a socket or another file that
    // took the name since stays where it is, and the move fails on it.
    const auto listed = [&e](const struct stat& st) {
        switch (e.kind) {
        case Entry::Dir:
            return false;
        case Entry::Link:
            return S_ISLNK(st.st_mode);
        case Entry::File:
            break;
        }
        return S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) == e.size &&
               (!e.identified || static_cast<std::uint64_t>(st.st_ino) == e.ino);
    };
    struct stat before {};
    if (!stat_at(from, &before))
        return reason(errno);
    if (!listed(before))
        return "not the entry listed when the move began (" + kind_text(before) + ")";
    const int err = rename_free(from, to);
    if (err == 0) {
        if (sha256)
            sha256->clear();
        // Swapped between the look and the rename: it goes back.
        struct stat after {};
        if (stat_at(to, &after) && same_entry(before, after))
            return {};
        if (rename_free(to, from) == 0)
            return "not the entry listed when the move began (it changed while it moved)";
        return "not the entry listed when the move began, and it could not be put back";
    }
    if (err != EXDEV)
        return reason(err);
    if (e.kind == Entry::File) {
        // The copy reads from the descriptor it opens, which must be the listed file.
        struct stat st {};
        const Fd fd = open_regular(from, &st);
        if (!fd || !listed(st))
            return "not the entry listed when the move began";
    }
    return copy_one(from, to, sha256);
}

// Puts what the move recorded and finds under the new root back under the
// old root and removes the folders made there. A file whose old place is
// taken goes away only as a verified copy of what is there; otherwise
// neither is lost (see the header). Anything the move did not record stays
// where it is. Returns the files that could not go back.
QStringList roll_back(const fs::path& old_root, const fs::path& new_root, const Manifest& recorded,
                      const std::function<void(int)>& undone)
{
    QStringList failed;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(new_root, ec)))
        return failed;
    const OldRoot old = old_root_of(old_root);
    std::vector<fs::path> dirs;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(new_root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_directory(st))
            dirs.push_back(it->path());
        else
            files.push_back(it->path());
    }
    if (ec)
        failed << QStringLiteral("%1: %2").arg(q(new_root), QString::fromStdString(ec.message()));
    int count = 0;
    OpenFolders folders;
    for (const fs::path& file : files) {
        const fs::path rel = file.lexically_relative(new_root);
        if (!recorded.token.empty() && rel == fs::path(mark_name(recorded.token)))
            continue;  // removed by the caller once everything is back
        const Place n = place(new_root, rel, false, &folders);
        struct stat sn {};
        if (!stat_at(n, &sn)) {
            failed << QStringLiteral("%1: %2").arg(q(file), QString::fromStdString(reason(n.reached() ? errno : n.error)));
            continue;
        }
        const Entry* e = recorded.find(rel);
        if (!e) {
            struct stat so {};
            std::string err;
            if (const Entry* original = copy_cut_short_of(recorded, rel);
                original && look(place(old_root, original->rel), &so, &err) == Found::Yes) {
                ::unlinkat(n.fd(), n.c_name(), 0);  // a copy cut short; its original never moved
                continue;
            }
            logger().warning(QStringLiteral("relocation: %1 is not part of the move; left where it is").arg(q(file)));
            continue;
        }
        if (e->kind == Entry::Dir) {
            logger().warning(QStringLiteral("relocation: %1 is not the folder the move made; left where it is").arg(q(file)));
            continue;
        }
        const Place o = place(old_root, rel, true, &folders);
        std::string why;
        switch (decide_back(*e, n, sn, o, old, recorded, &why)) {
        case Back::Return:
            why = move_away(n, o);
            break;
        case Back::DropCopy:
            if (!remove_twin(n, o))
                why = "changed while it was compared; left where it is";
            break;
        case Back::DropName:
            if (!drop_name(n, sn))
                why = "changed while it was looked at; left where it is";
            break;
        case Back::SetAsideNewcomer: {
            // Within one file system the move was a rename: this is the
            // original, and what took its place came later.
            const std::string name = aside_name(o);
            const Place aside = sibling(o, name);
            if (name.empty()) {
                why = "no free name to set " + o.path.string() + " aside";
            } else if (const int err = rename_free(o, aside); err != 0) {
                why = errno_text(err);
            } else {
                logger().warning(QStringLiteral("relocation: %1 was written while the data moved; kept as %2")
                                     .arg(q(o.path), q(aside.path)));
                why = move_away(n, o);
            }
            break;
        }
        case Back::SetAsideCopy: {
            // Across file systems the original stayed in place and changed
            // after it was copied: the copy goes beside it.
            const std::string name = aside_name(o);
            const Place aside = sibling(o, name);
            why = name.empty() ? "no free name beside " + o.path.string() : move_away(n, aside);
            if (why.empty())
                logger().warning(QStringLiteral("relocation: %1 changed while the data moved; the copy made before is kept as %2")
                                     .arg(q(o.path), q(aside.path)));
            break;
        }
        case Back::Refuse:
            break;
        }
        if (!why.empty()) {
            failed << QStringLiteral("%1: %2").arg(q(file), QString::fromStdString(why));
            continue;
        }
        if (undone)
            undone(++count);
    }
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    for (const fs::path& dir : dirs) {
        const fs::path rel = dir.lexically_relative(new_root);
        const Entry* e = recorded.find(rel);
        const Place p = place(new_root, rel);
        if (e && e->kind == Entry::Dir && p.reached())
            ::unlinkat(p.fd(), p.c_name(), AT_REMOVEDIR);  // fails, harmlessly, on a folder something else stayed in
    }
    fsync_path(old_root, true);
    return failed;
}

// Removes the folders of the tree at `root`, `root` included, that hold
// nothing (after the files moved away); anything else stays.
void remove_empty_tree(const fs::path& root)
{
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (fs::is_directory(it->symlink_status(ec)))
            dirs.push_back(it->path());
    }
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    for (const fs::path& dir : dirs)
        ::rmdir(dir.c_str());  // fails, harmlessly, on a folder that is not empty
    ::rmdir(root.c_str());
    fsync_path(root.parent_path(), true);
}

QStringList clean_old(const fs::path& old_root, const fs::path& new_root, const Manifest& recorded,
                      OpenFolders* folders, int threads)
{
    QStringList failed;
    std::mutex failed_mutex;
    const OldRoot old = old_root_of(old_root);
    OpenFolders own;
    if (!folders)
        folders = &own;
    const std::vector<Entry>& entries = recorded.entries();
    // Each original is compared and removed on its own; on a busy disk a
    // removal waits on the file system's journal, so several run at once.
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= entries.size())
                return;
            const Entry& e = entries[i];
            if (e.kind == Entry::Dir)
                continue;
            const Place o = place(old_root, e.rel, false, folders);
            struct stat so {};
            std::string why;
            switch (look(o, &so, &why)) {
            case Found::Yes:
                break;
            case Found::No:
                continue;  // renamed away
            case Found::Error: {
                std::lock_guard lock(failed_mutex);
                failed << QStringLiteral("%1: %2").arg(q(o.path), QString::fromStdString(why));
                continue;
            }
            }
            const Place n = place(new_root, e.rel, false, folders);
            struct stat sn {};
            if (stat_at(n, &sn) && twice_named(e, n, sn, o, so, old, recorded) && drop_name(o, so))
                continue;
            if (!remove_twin(o, n))
                logger().warning(QStringLiteral("relocation: %1 is not the same as its copy at the new folder; kept")
                                     .arg(q(o.path)));
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < std::clamp(threads, 1, 64) && std::size_t(t) < entries.size(); ++t)
        pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool)
        t.join();
    return failed;
}

std::string mark_name(const std::string& token)
{
    return ".oriventa-move-" + token;
}

std::string new_token()
{
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        const quint32 word = QRandomGenerator::system()->generate();
        for (int k = 0; k < 8; ++k)
            token += digits[(word >> (4 * k)) & 0xf];
    }
    return token;
}

std::string mark_root(const fs::path& new_root, const std::string& token, std::int64_t* marked_ns)
{
    // Written whole under a name of its own first: a kill while it is
    // written leaves no mark that is only part of one.
    const Place p = place(new_root, mark_name(token));
    if (!p.reached())
        return reason(p.error);
    const Place tmp = sibling(p, p.name + kTmpSuffix);
    Fd out(::openat(tmp.fd(), tmp.c_name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return errno_text(errno);
    const std::string text = token + "\n";
    if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(out.get()) != 0) {
        const std::string why = errno_text(errno);
        ::unlinkat(tmp.fd(), tmp.c_name(), 0);
        return why;
    }
    if (const int err = rename_free(tmp, p); err != 0) {
        ::unlinkat(tmp.fd(), tmp.c_name(), 0);
        return errno_text(err);
    }
    // Its change time once in place, as a start reads it.
    struct stat st {};
    if (::fstat(out.get(), &st) != 0 || ::fsync(p.fd()) != 0)
        return errno_text(errno);
    *marked_ns = ns_of(st.st_ctim);
    return {};
}

bool drop_unfinished_mark(const fs::path& new_root, const std::string& token)
{
    struct stat root_st {};
    if (::lstat(new_root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
        return false;
    const std::string text = token + "\n";
    const Place p = place(new_root, mark_name(token));
    if (!p.reached())
        return false;
    const Place tmp = sibling(p, p.name + kTmpSuffix);
    std::error_code ec;
    std::size_t seen = 0;
    for (fs::directory_iterator it(new_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool at_mark = name == p.name;
        if (!at_mark && name != tmp.name)
            return false;
        // Only the move's own file: regular, its name and what it holds
        // both the token's, the mark itself cut short (in place, the
        // whole text would be the mark).
        const Place at = at_mark ? p : tmp;
        struct stat st {};
        const Fd fd = open_regular(at, &st);
        if (!fd || st.st_size > static_cast<off_t>(text.size()) ||
            (at_mark && st.st_size == static_cast<off_t>(text.size())))
            return false;
        char buffer[64] = {};
        const ssize_t n = read_full(fd.get(), buffer, sizeof buffer);
        if (n != st.st_size || text.compare(0, static_cast<std::size_t>(n), buffer, static_cast<std::size_t>(n)) != 0)
            return false;
        ++seen;
    }
    if (ec || seen == 0)
        return false;
    ::unlinkat(tmp.fd(), tmp.c_name(), 0);
    ::unlinkat(p.fd(), p.c_name(), 0);
    ::fsync(p.fd());
    return true;
}

Mark read_mark(const fs::path& new_root, const std::string& token, std::int64_t* marked_ns)
{
    const Place p = place(new_root, mark_name(token));
    struct stat st {};
    std::string why;
    switch (look(p, &st, &why)) {
    case Found::No:
        return Mark::Missing;
    case Found::Error:
        return Mark::Other;
    case Found::Yes:
        break;
    }
    const Fd fd = open_regular(p, &st);
    if (!fd || st.st_size != static_cast<off_t>(token.size() + 1))
        return Mark::Other;
    char text[64] = {};
    if (read_full(fd.get(), text, token.size() + 1) != static_cast<ssize_t>(token.size() + 1) ||
        std::string(text, token.size()) != token || text[token.size()] != '\n')
        return Mark::Other;
    *marked_ns = ns_of(st.st_ctim);
    return Mark::Present;
}

void unmark(const fs::path& new_root, const std::string& token)
{
    const Place p = place(new_root, mark_name(token));
    if (p.reached() && ::unlinkat(p.fd(), p.c_name(), 0) == 0)
        ::fsync(p.fd());
}

bool missing_or_empty(const fs::path& folder)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    return !ec && it == fs::directory_iterator();
}

std::string unlisted_at_old(const Manifest& recorded, const fs::path& old_root)
{
    std::error_code ec;
    for (fs::recursive_directory_iterator it(old_root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(old_root);
        if (recorded.find(rel))
            continue;
        // Beside a listed file: its copy cut short, or a file going back
        // set aside.
        const std::string name = rel.filename().string();
        const std::size_t aside = name.find(".oriventa-set-aside");
        const Entry* beside = copy_cut_short_of(recorded, rel);
        if (!beside && aside != std::string::npos && aside > 0)
            beside = recorded.find(rel.parent_path() / name.substr(0, aside));
        if (beside && beside->kind != Entry::Dir)
            continue;
        return it->path().string() + ": not listed by the move";
    }
    if (ec)
        return old_root.string() + ": " + ec.message();
    return {};
}

} // namespace relocation::files
