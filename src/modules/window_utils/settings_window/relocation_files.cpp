// The file-level steps of a data-folder move: copying with a sync and a size
// check, moving back, setting aside what must not be lost, removing what a
// move left empty. The journal and the order of the steps live in
// data_relocation.cpp.
#include "relocation_files.h"

#include "modules/libs/log/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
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
    for (std::size_t i = 0; i < entries_.size(); ++i)
        by_path_.emplace(entries_[i].rel.string(), i);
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

bool lexists(const fs::path& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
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

std::string link_target(const fs::path& p, std::size_t size_hint, std::string* error)
{
    std::vector<char> buffer(std::max<std::size_t>(size_hint, 255) + 1);
    for (;;) {
        const ssize_t n = ::readlink(p.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            *error = errno_text(errno);
            return {};
        }
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);  // the link grew meanwhile
    }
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

// Why the entry at `path` (lstat `st`) is not `e` as recorded; "" when it is.
std::string differs(const Entry& e, const fs::path& path, const struct stat& st)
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
        const std::string target = link_target(path, static_cast<std::size_t>(st.st_size), &error);
        if (!error.empty())
            return error;
        if (target != e.target)
            return "a link to another target";
    }
    return {};
}

} // namespace

bool list_tree(const fs::path& root, std::vector<Entry>* entries, std::string* error, fs::path* special)
{
    std::error_code ec;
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
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = Entry::Link;
            std::string why;
            e.target = link_target(it->path(), static_cast<std::size_t>(st.st_size), &why);
            if (!why.empty()) {
                if (error)
                    *error = it->path().string() + ": " + why;
                return false;
            }
        } else if (S_ISREG(st.st_mode)) {
            e.size = static_cast<std::uintmax_t>(st.st_size);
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

std::string foreign_entry(const Manifest& recorded, const fs::path& old_root, const fs::path& new_root,
                          bool same_bytes)
{
    struct stat st {};
    if (::lstat(new_root.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : new_root.string() + ": " + errno_text(errno);
    if (!S_ISDIR(st.st_mode))
        return new_root.string() + ": not a folder";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(new_root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& path = it->path();
        const fs::path rel = path.lexically_relative(new_root);
        if (::lstat(path.c_str(), &st) != 0)
            return path.string() + ": " + errno_text(errno);
        const Entry* e = recorded.find(rel);
        if (!e) {
            if (!S_ISDIR(st.st_mode) && copy_cut_short_of(recorded, rel))
                continue;
            return path.string() + ": not part of the move";
        }
        if (const std::string why = differs(*e, path, st); !why.empty())
            return path.string() + ": " + why;
        if (same_bytes && e->kind != Entry::Dir && !same_content(path, old_root / rel))
            return path.string() + ": not a copy of " + (old_root / rel).string();
    }
    if (ec)
        return new_root.string() + ": " + ec.message();
    return {};
}

std::string missing_entry(const Manifest& recorded, const fs::path& new_root)
{
    struct stat st {};
    if (::lstat(new_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return new_root.string() + ": not a folder";
    for (const Entry& e : recorded.entries()) {
        const fs::path path = new_root / e.rel;
        if (::lstat(path.c_str(), &st) != 0)
            return path.string() + ": " + errno_text(errno);
        if (const std::string why = differs(e, path, st); !why.empty())
            return path.string() + ": " + why;
    }
    return {};
}

// Copies `from` to `to` (through a temporary name beside it), synced and
// checked by size; the original stays. "" or the reason.
std::string copy_one(const fs::path& from, const fs::path& to)
{
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        return errno_text(errno);
    const fs::path tmp = to.string() + kTmpSuffix;
    ::unlink(tmp.c_str());
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> buffer(static_cast<std::size_t>(st.st_size) + 1);
        const ssize_t n = ::readlink(from.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return errno_text(errno);
        const std::string target(buffer.data(), static_cast<std::size_t>(n));
        if (::symlink(target.c_str(), tmp.c_str()) != 0)
            return errno_text(errno);
    } else if (S_ISREG(st.st_mode)) {
        const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            return errno_text(errno);
        const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            const int err = errno;
            ::close(in);
            return errno_text(err);
        }
        std::string error;
        std::vector<char> buffer(1 << 20);
        std::uintmax_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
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
                const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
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
            copied += static_cast<std::uintmax_t>(n);
        }
        if (error.empty() && ::fsync(out) != 0)
            error = errno_text(errno);
        if (error.empty()) {
            ::fchmod(out, st.st_mode & 07777);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(out, times);
        }
        if (::close(out) != 0 && error.empty())
            error = errno_text(errno);
        ::close(in);
        if (error.empty() && copied != static_cast<std::uintmax_t>(st.st_size))
            error = "size differs after the copy";
        if (!error.empty()) {
            ::unlink(tmp.c_str());
            return error;
        }
    } else {
        return "not a regular file or link";
    }
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return errno_text(err);
    }
    return {};
}

// Rename when the file system allows it, else copy (the original stays).
std::string move_one(const fs::path& from, const fs::path& to)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return {};
    if (errno != EXDEV)
        return errno_text(errno);
    return copy_one(from, to);
}

// True when `a` and `b` are the same kind of entry with the same content
// (a link: the same target; a file: the same bytes).
bool same_content(const fs::path& a, const fs::path& b)
{
    struct stat sa {}, sb {};
    if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0)
        return false;
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT))
        return false;
    if (S_ISLNK(sa.st_mode)) {
        std::error_code ea, eb;
        const fs::path ta = fs::read_symlink(a, ea);
        const fs::path tb = fs::read_symlink(b, eb);
        return !ea && !eb && ta == tb;
    }
    if (!S_ISREG(sa.st_mode) || sa.st_size != sb.st_size)
        return false;
    const int fa = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fa < 0)
        return false;
    const int fb = ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fb < 0) {
        ::close(fa);
        return false;
    }
    const auto read_full = [](int fd, char* buffer, std::size_t size) -> ssize_t {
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
    };
    std::vector<char> ba(1 << 20), bb(1 << 20);
    bool same = true;
    for (;;) {
        const ssize_t na = read_full(fa, ba.data(), ba.size());
        const ssize_t nb = read_full(fb, bb.data(), bb.size());
        if (na < 0 || na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
            same = false;
            break;
        }
        if (na == 0)
            break;
    }
    ::close(fa);
    ::close(fb);
    return same;
}

// A free name beside `path` for a file that must not be lost.
fs::path set_aside_name(const fs::path& path)
{
    for (int n = 0;; ++n) {
        const fs::path p = path.string() + ".oriventa-set-aside" + (n ? "-" + std::to_string(n) : std::string());
        if (!lexists(p))
            return p;
    }
}

bool same_device(const fs::path& a, const fs::path& b)
{
    struct stat sa {}, sb {};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Moves `from` to `to`; a copy's source is removed once the copy is in place.
std::string move_away(const fs::path& from, const fs::path& to)
{
    std::string why = move_one(from, to);
    if (why.empty() && lexists(from))
        ::unlink(from.c_str());  // after a copy; nothing after a rename
    return why;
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
    for (const fs::path& file : files) {
        const fs::path rel = file.lexically_relative(new_root);
        const Entry* e = recorded.find(rel);
        if (!e && copy_cut_short_of(recorded, rel)) {
            ::unlink(file.c_str());  // a copy cut short; its original never moved
            continue;
        }
        if (!e || e->kind == Entry::Dir) {
            logger().warning(QStringLiteral("relocation: %1 is not part of the move; left where it is").arg(q(file)));
            continue;
        }
        const fs::path back = old_root / rel;
        std::string why;
        if (!lexists(back)) {
            fs::create_directories(back.parent_path(), ec);
            why = move_away(file, back);
        } else if (same_content(file, back)) {
            ::unlink(file.c_str());  // a verified copy of the file in place
        } else if (same_device(file, back.parent_path())) {
            // Within one file system the move was a rename: this is the
            // original, and what took its place came later.
            const fs::path aside = set_aside_name(back);
            if (::rename(back.c_str(), aside.c_str()) != 0) {
                why = errno_text(errno);
            } else {
                logger().warning(QStringLiteral("relocation: %1 was written while the data moved; kept as %2")
                                     .arg(q(back), q(aside)));
                why = move_away(file, back);
            }
        } else {
            // Across file systems the original stayed in place and changed
            // after it was copied: the copy goes beside it.
            const fs::path aside = set_aside_name(back);
            why = move_away(file, aside);
            if (why.empty())
                logger().warning(QStringLiteral("relocation: %1 changed while the data moved; the copy made before is kept as %2")
                                     .arg(q(back), q(aside)));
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
        const Entry* e = recorded.find(dir.lexically_relative(new_root));
        if (e && e->kind == Entry::Dir)
            ::rmdir(dir.c_str());  // fails, harmlessly, on a folder something else stayed in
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

// Deletes the recorded originals that were copied; each only when its copy
// is in place with the same size.
void clean_old(const fs::path& old_root, const fs::path& new_root, const Manifest& recorded)
{
    for (const Entry& e : recorded.entries()) {
        if (e.kind == Entry::Dir)
            continue;
        const fs::path file = old_root / e.rel;
        const fs::path copy = new_root / e.rel;
        struct stat a {}, b {};
        if (::lstat(file.c_str(), &a) != 0 || ::lstat(copy.c_str(), &b) != 0)
            continue;
        if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT) || (S_ISREG(a.st_mode) && a.st_size != b.st_size))
            continue;
        ::unlink(file.c_str());
    }
}

} // namespace relocation::files
