// The safe-path steps of a data-folder move: reaching a path below a root
// folder by folder, looking at what stands there, comparing two entries,
// copying with a sync, a size check and a checksum, and renaming without
// replacing.
#include "relocation_place.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace relocation::files {

QString to_qstring(const fs::path& p)
{
    return QString::fromStdString(p.string());
}

fs::path to_path(const QString& s)
{
    return fs::path(s.toStdString());
}

// Works for paths that do not exist yet: links are resolved in the part that exists and the rest
// is normalized as text. When a step fails, the result is the normalized text alone.
fs::path canonical_of(const QString& path)
{
    std::error_code ec;
    fs::path p = fs::absolute(to_path(path), ec);
    if (ec)
        return to_path(path).lexically_normal();
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec)
        return p.lexically_normal();
    // "/a/b/" and "/a/b" are one folder.
    std::string text = c.lexically_normal().string();
    // The size test keeps "/" itself from being cut down to an empty path.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text);
}

// Compares part by part, not character by character: "/data/ab" is not inside "/data/a", while a
// folder counts as inside itself. It looks at text only, so links must be resolved beforehand
// (canonical_of).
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

bool plain_relative(const fs::path& rel)
{
    if (rel.empty() || rel.has_root_path() || rel != rel.lexically_normal())
        return false;
    // The comparison above lets through what is already normal: ".." stays "..", and "a/" keeps an
    // empty last part. Both are refused here, whereas "a/../b" has failed already because it
    // normalizes to "b".
    for (const fs::path& part : rel)
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

bool fsync_folder(const fs::path& folder)
{
    return ::files::sync_folder(folder.c_str()) == 0;
}

namespace {

SharedFolder shared(::files::UniqueFd fd)
{
    return std::make_shared<const ::files::UniqueFd>(std::move(fd));
}

// The next folder `name` below the open folder `dir`, never through a link,
// made when missing and `make`; null with `error`.
SharedFolder open_below(int dir, const char* name, bool make, int* error)
{
    ::files::Opened opened = ::files::open_folder(dir, name);
    if (!opened && opened.error == ENOENT && make) {
        // EEXIST is no failure: another thread or process may have made the folder since the first
        // try. The second open then decides whether what stands there is a folder.
        if (::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) {
            *error = errno;
            return {};
        }
        opened = ::files::open_folder(dir, name);
    }
    if (!opened) {
        *error = opened.error;
        return {};
    }
    return shared(std::move(opened.fd));
}

// The root itself, through whatever links its own path has.
SharedFolder open_root(const fs::path& root, int* error)
{
    ::files::Opened opened = ::files::open_folder(AT_FDCWD, root.c_str(), ::files::Links::Follow);
    if (!opened) {
        *error = opened.error;
        return {};
    }
    return shared(std::move(opened.fd));
}

} // namespace

// A cache of folder descriptors with the least recently used dropped first. `open` finds a folder
// by key and `order` ranks the keys; both hold the same keys, so each insertion or removal must
// touch both.
struct OpenFolders::Impl {
    // A library has thousands of folders and a desktop allows a process
    // about a thousand descriptors: only the folders used last stay open,
    // and one dropped is opened again, folder by folder, when needed. A
    // place in use keeps its folder open until it is done with it.
    static constexpr std::size_t kKept = 256;
    using Key = std::pair<std::string, std::string>;
    struct Kept {
        SharedFolder dir;
        std::list<Key>::iterator used;
    };

    // Taken by place(), not by folder(), which calls itself and would deadlock on this
    // non-recursive mutex.
    std::mutex mutex;
    // By root and relative folder ("" for the root itself).
    std::map<Key, Kept> open;
    std::list<Key> order;  // most recently used first

    // Reaches a folder through its parent, recursing until `rel` is empty: for "a/b" it opens the
    // root, then "a", then "b", and keeps each one. Failures are not kept, so a later call with
    // `make` can still create the folder.
    SharedFolder folder(const fs::path& root, const fs::path& rel, bool make, int* error)
    {
        Key key{root.string(), rel.string()};
        if (const auto it = open.find(key); it != open.end()) {
            // Splicing moves the list node without copying it, so the iterator stored in `used`
            // stays valid.
            order.splice(order.begin(), order, it->second.used);
            return it->second.dir;
        }
        SharedFolder dir;
        if (rel.empty()) {
            dir = open_root(root, error);
            if (!dir)
                return {};
        } else {
            // Holding the parent here keeps its descriptor open for the next step even if the
            // cache has just dropped it.
            const SharedFolder parent = folder(root, rel.parent_path(), make, error);
            if (!parent)
                return {};
            dir = open_below(parent->get(), rel.filename().c_str(), make, error);
            if (!dir)
                return {};
        }
        order.push_front(key);
        open.emplace(std::move(key), Kept{dir, order.begin()});
        while (open.size() > kKept) {
            // The map entry goes first, since its key is read from the list node that the next
            // line destroys.
            open.erase(order.back());
            order.pop_back();
        }
        return dir;
    }
};

OpenFolders::OpenFolders() : impl(std::make_unique<Impl>()) {}
OpenFolders::~OpenFolders() = default;

// Opens the folders above the entry but not the entry itself: "a/b/c.txt" gives the open folder
// "a/b" and the name "c.txt". Later steps work relative to that descriptor, so a folder swapped
// for a link afterwards does not redirect them. On failure `dir` stays null and `error` says why.
Place place(const fs::path& root, const fs::path& rel, bool make_folders, OpenFolders* folders)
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
    SharedFolder at = open_root(root, &p.error);
    if (!at)
        return p;
    std::vector<std::string> parts;
    for (const fs::path& part : rel)
        parts.push_back(part.string());
    // Stops one short of the end, as the last part is the entry's own name, which may be missing
    // or no folder.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        at = open_below(at->get(), parts[i].c_str(), make_folders, &p.error);
        if (!at)
            return p;
    }
    p.dir = std::move(at);
    p.name = parts.back();
    return p;
}

// Shares the open folder of `p`, so a rename between the two names stays within one directory; an
// error of `p` is carried along.
Place sibling(const Place& p, const std::string& name)
{
    Place s;
    s.path = p.path.parent_path() / name;
    s.dir = p.dir;
    s.name = name;
    s.error = p.error;
    return s;
}

std::string path_error_text(int err)
{
    if (err == ELOOP || err == ENOTDIR)
        return "a symbolic link or a file stands where the path needs a folder";
    return ::files::errno_text(err);
}

Found look(const Place& p, struct stat* st, std::string* why)
{
    if (!p.reached()) {
        // A missing folder on the way means the entry is missing too, which is an answer and not
        // an error.
        if (p.error == ENOENT)
            return Found::No;
        *why = path_error_text(p.error);
        return Found::Error;
    }
    if (::fstatat(p.fd(), p.c_name(), st, AT_SYMLINK_NOFOLLOW) == 0)
        return Found::Yes;
    const int err = errno;
    if (err == ENOENT)
        return Found::No;
    *why = ::files::errno_text(err);
    errno = err;  // for stat_at's callers
    return Found::Error;
}

// False stands for both missing and failed. A caller that needs the reason reads errno when the
// place was reached, and the place's `error` otherwise.
bool stat_at(const Place& p, struct stat* st)
{
    std::string why;
    return look(p, st, &why) == Found::Yes;
}

::files::UniqueFd open_to_read(const Place& p, struct stat* st)
{
    if (!p.reached())
        return {};
    ::files::Opened opened = ::files::open_regular(p.fd(), p.c_name(), O_RDONLY);
    if (!opened)
        return {};
    *st = opened.st;
    return std::move(opened.fd);
}

// readlinkat does not tell when it cuts a target short, so a completely filled buffer counts as
// too small. With a hint of 0 and a target of 300 bytes, the first 256-byte buffer comes back
// full, is doubled to 512, and the second read returns all 300.
std::string read_link(int dir, const char* name, std::size_t size_hint, std::string* error)
{
    std::vector<char> buffer(std::max<std::size_t>(size_hint, 255) + 1);
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
        if (n < 0) {
            *error = ::files::errno_text(errno);
            return {};
        }
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);  // the link grew meanwhile
    }
}

// One read may return less than asked before the end of the file. This goes on until `size` bytes
// are in, so a smaller result means the end was reached; -1 means an error, whatever had been read
// before it.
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

namespace {

// Buffers of a thread, made once and reused for every file it reads: a
// fresh zeroed megabyte for each of thousands of small files cost more than
// the files.
constexpr std::size_t kBuffer = 1 << 20;
// same_bytes uses both buffers at once, the other readers the first. A function that still needs
// the contents of a buffer must not call another that fills the same one.
char* buffer_of_thread(int which)
{
    thread_local std::unique_ptr<char[]> buffers[2];
    if (!buffers[which])
        buffers[which].reset(new char[kBuffer]);
    return buffers[which].get();
}

// Reads both files in full blocks from their current offsets, so unequal counts mean unequal
// lengths or a failed read. The test for a negative count must come before memcmp, where -1 would
// turn into a huge size.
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

} // namespace

// Hashes from the descriptor's current offset. A read error gives "", which no real result can be:
// even an empty file has a checksum of 64 digits.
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

// Inode numbers are unique only within one file system, hence the device as well.
bool same_entry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The change time is compared too because a program can set the modification time back after
// writing, but doing so moves the change time.
bool unchanged(const struct stat& seen, const struct stat& now)
{
    const auto same_time = [](const struct timespec& x, const struct timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return same_entry(seen, now) && seen.st_size == now.st_size && same_time(seen.st_mtim, now.st_mtim) &&
           same_time(seen.st_ctim, now.st_ctim);
}

// True only for two separate entries with equal content; two names of one inode are no copy of
// each other. The stat results are handed out on success only, for remove_twin to check against
// later.
bool twin(const Place& a, const Place& b, struct stat* a_seen, struct stat* b_seen)
{
    using ::files::Kind;
    struct stat sa {}, sb {};
    if (!stat_at(a, &sa) || !stat_at(b, &sb) || same_entry(sa, sb))
        return false;
    const Kind ka = ::files::kind_of(sa.st_mode);
    const Kind kb = ::files::kind_of(sb.st_mode);
    if (ka == Kind::SymbolicLink && kb == Kind::SymbolicLink) {
        std::string ea, eb;
        const std::string ta = read_link(a.fd(), a.c_name(), static_cast<std::size_t>(sa.st_size), &ea);
        const std::string tb = read_link(b.fd(), b.c_name(), static_cast<std::size_t>(sb.st_size), &eb);
        if (!ea.empty() || !eb.empty() || ta != tb)
            return false;
    } else {
        if (ka != Kind::Regular || kb != Kind::Regular || sa.st_size != sb.st_size)
            return false;
        const ::files::UniqueFd fa = open_to_read(a, &sa);
        const ::files::UniqueFd fb = open_to_read(b, &sb);
        // Opening refreshed `sa` and `sb`, so identity and size are tested again: the names may
        // lead to other files than at the first look.
        if (!fa || !fb || same_entry(sa, sb) || sa.st_size != sb.st_size || !same_bytes(fa.get(), fb.get()))
            return false;
    }
    if (a_seen)
        *a_seen = sa;
    if (b_seen)
        *b_seen = sb;
    return true;
}

// When set, runs between the comparison and the second look in remove_twin, so a change it makes
// to either file is noticed there.
std::function<void(const fs::path& doomed)> compared_hook;

bool remove_twin(const Place& doomed, const Place& kept)
{
    struct stat doomed_seen {}, kept_seen {}, now {};
    if (!twin(doomed, kept, &doomed_seen, &kept_seen))
        return false;
    if (compared_hook)
        compared_hook(doomed.path);
    // Comparing large files takes time. If either one was replaced or written to meanwhile, the
    // comparison no longer holds and both stay.
    if (!stat_at(doomed, &now) || !unchanged(doomed_seen, now) || !stat_at(kept, &now) || !unchanged(kept_seen, now))
        return false;
    return ::unlinkat(doomed.fd(), doomed.c_name(), 0) == 0;
}

// Returns 0 or an errno value, which lets move_between tell EXDEV from other failures.
int rename_free(const Place& from, const Place& to)
{
    if (!from.reached())
        return from.error;
    if (!to.reached())
        return to.error;
    return ::files::rename_no_replace(from.fd(), from.c_name(), to.fd(), to.c_name());
}

// Builds the copy under a temporary name and gives it the final name as the last step, so an
// interrupted copy never stands at the target's name. The original is not touched.
std::string copy_one(const Place& from, const Place& to, std::string* sha256)
{
    using ::files::Kind;
    struct stat st {};
    if (!stat_at(from, &st))
        return path_error_text(from.reached() ? errno : from.error);
    if (!to.reached())
        return path_error_text(to.error);
    // An interrupted copy may have left this name behind; it is removed first, as both symlinkat
    // and O_EXCL fail on an existing entry.
    const Place tmp = sibling(to, to.name + kTmpSuffix);
    ::unlinkat(tmp.fd(), tmp.c_name(), 0);
    const Kind kind = ::files::kind_of(st.st_mode);
    if (kind == Kind::SymbolicLink) {
        std::string error;
        const std::string target = read_link(from.fd(), from.c_name(), static_cast<std::size_t>(st.st_size), &error);
        if (!error.empty())
            return error;
        if (::symlinkat(target.c_str(), tmp.fd(), tmp.c_name()) != 0)
            return ::files::errno_text(errno);
    } else if (kind == Kind::Regular) {
        // Also refreshes `st`, so the size, mode and times used below are those of the file opened
        // here.
        const ::files::UniqueFd in = open_to_read(from, &st);
        if (!in)
            return "not a regular file or link";
        ::files::Opened out = ::files::open_regular(tmp.fd(), tmp.c_name(), O_WRONLY | O_CREAT | O_EXCL,
                                                    ::files::Links::Refuse, 0600);
        if (!out)
            return ::files::errno_text(out.error);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        std::string error;
        char* buffer = buffer_of_thread(0);
        std::uintmax_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, kBuffer);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = ::files::errno_text(errno);
                break;
            }
            if (n == 0)
                break;
            ssize_t written = 0;
            // write may take only part of a block: if it takes 600,000 of 1,048,576 bytes, the
            // next round continues from there.
            while (written < n) {
                const ssize_t w = ::write(out.fd.get(), buffer + written, static_cast<std::size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    error = ::files::errno_text(errno);
                    break;
                }
                written += w;
            }
            if (!error.empty())
                break;
            hash.addData(QByteArrayView(buffer, n));
            copied += static_cast<std::uintmax_t>(n);
        }
        if (error.empty() && ::fsync(out.fd.get()) != 0)
            error = ::files::errno_text(errno);
        // Set after the last write, which would otherwise move the modification time again. Until
        // then the copy is readable by its owner only.
        if (error.empty()) {
            ::fchmod(out.fd.get(), st.st_mode & 07777);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(out.fd.get(), times);
        }
        // close can still report a failed write on some file systems, so its result counts.
        // release() keeps the destructor from closing the descriptor a second time.
        if (::close(out.fd.release()) != 0 && error.empty())
            error = ::files::errno_text(errno);
        // Catches a source that grew or shrank during the copy: 5000 bytes when opened but 5200
        // copied is an error.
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
    // Fails when something has taken the target's name meanwhile; that entry stays and the
    // temporary copy is removed.
    if (const int err = rename_free(tmp, to); err != 0) {
        ::unlinkat(tmp.fd(), tmp.c_name(), 0);
        return ::files::errno_text(err);
    }
    return {};
}

namespace {

// Renamed when the file system allows it, else copied (the original stays).
std::string move_between(const Place& from, const Place& to, std::string* sha256)
{
    const int err = rename_free(from, to);
    if (err == 0) {
        if (sha256)
            sha256->clear();
        return {};
    }
    // Only a move across file systems is worth copying for. Any other error, such as an occupied
    // target, would stand in the way of the copy as well.
    if (err != EXDEV)
        return path_error_text(err);
    return copy_one(from, to, sha256);
}

} // namespace

std::string move_away(const Place& from, const Place& to)
{
    struct stat before {};
    if (!stat_at(from, &before))
        return path_error_text(from.reached() ? errno : from.error);
    if (std::string why = move_between(from, to, nullptr); !why.empty())
        return why;
    struct stat after {};
    // Tells a copy from a rename: after a rename the old name is gone, after a copy the same inode
    // is still there and is removed once it proves equal to its copy. A new entry that took the
    // old name has another inode and is left alone.
    if (stat_at(from, &after) && same_entry(before, after) && !remove_twin(from, to))
        return "copied, but the copy is not the same; both are kept";
    return {};
}

// Tries the plain suffix first, then "-1" up to "-9999"; "" when all are taken. The name is free
// only at the moment of the look and is not reserved.
std::string aside_name(const Place& p)
{
    for (int n = 0; n < 10000; ++n) {
        const std::string name = p.name + ".oriventa-set-aside" + (n ? "-" + std::to_string(n) : std::string());
        if (::files::kind_at(p.fd(), name.c_str()) == ::files::Kind::Missing)
            return name;
    }
    return {};
}

} // namespace relocation::files
