// The steps of a data-folder move over the whole tree: listing it, telling
// how two roots lie by device and inode, moving one listed entry, going back
// and cleaning up. The safe-path steps they take are in relocation_place.cpp,
// the checks a start makes before it acts on a journal in
// relocation_checks.cpp, the journal's form in relocation_journal.cpp and
// the order of the steps in data_relocation.cpp.
#include "relocation_files.h"
#include "relocation_checks.h"

#include "modules/libs/log/logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relocation::files {

using ::files::Kind;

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

namespace {

std::string kind_text(const struct stat& st)
{
    switch (::files::kind_of(st.st_mode)) {
    case Kind::Regular:
        return "another file";
    case Kind::Folder:
        return "a folder";
    case Kind::SymbolicLink:
        return "a symbolic link";
    case Kind::Pipe:
        return "a FIFO";
    case Kind::Socket:
        return "a socket";
    default:
        return "a device";
    }
}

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
                *error = root.string() + ": " + ::files::errno_text(errno);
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
        const Kind kind = ::files::kind_of(st.st_mode);
        if (kind == Kind::Folder) {
            e.kind = Entry::Dir;
            add_folder(folders, st);
        } else if (kind == Kind::SymbolicLink) {
            e.kind = Entry::Link;
            std::string why;
            e.target = read_link(AT_FDCWD, it->path().c_str(), static_cast<std::size_t>(st.st_size), &why);
            if (!why.empty()) {
                if (error)
                    *error = it->path().string() + ": " + why;
                return false;
            }
        } else if (kind == Kind::Regular) {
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
            *why = p.string() + ": " + ::files::errno_text(err);
            return false;
        }
        p = p.parent_path();
        *exact = false;
    }
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) {
        *why = p.string() + ": " + ::files::errno_text(errno);
        return false;
    }
    const fs::path real(resolved);
    std::free(resolved);
    for (fs::path up = real;; up = up.parent_path()) {
        if (::stat(up.c_str(), &st) != 0) {
            *why = up.string() + ": " + ::files::errno_text(errno);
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
        *error = root.string() + ": " + ::files::errno_text(errno);
        return false;
    }
    if (::files::kind_of(st.st_mode) != Kind::Folder)
        return true;
    add_folder(folders, st);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) != 0) {
            ec = std::error_code(errno, std::generic_category());
            break;
        }
        if (::files::kind_of(st.st_mode) == Kind::Folder)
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

std::string make_folder(const fs::path& root, const fs::path& rel)
{
    const Place p = place(root, rel, true);
    if (!p.reached())
        return path_error_text(p.error);
    if (::mkdirat(p.fd(), p.c_name(), 0777) != 0 && errno != EEXIST)
        return ::files::errno_text(errno);
    struct stat st {};
    if (!stat_at(p, &st) || ::files::kind_of(st.st_mode) != Kind::Folder)
        return "not a folder";
    return {};
}

std::string move_one(const fs::path& from_root, const fs::path& to_root, const Entry& e, std::string* sha256,
                     OpenFolders* folders)
{
    const Place from = place(from_root, e.rel, false, folders);
    if (!from.reached())
        return path_error_text(from.error);
    const Place to = place(to_root, e.rel, false, folders);
    if (!to.reached())
        return path_error_text(to.error);
    // Only what was listed moves: a FIFO, a socket or another file that
    // took the name since stays where it is, and the move fails on it.
    const auto listed = [&e](const struct stat& st) {
        switch (e.kind) {
        case Entry::Dir:
            return false;
        case Entry::Link:
            return ::files::kind_of(st.st_mode) == Kind::SymbolicLink;
        case Entry::File:
            break;
        }
        return ::files::kind_of(st.st_mode) == Kind::Regular && static_cast<std::uintmax_t>(st.st_size) == e.size &&
               (!e.identified || static_cast<std::uint64_t>(st.st_ino) == e.ino);
    };
    struct stat before {};
    if (!stat_at(from, &before))
        return path_error_text(errno);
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
        return path_error_text(err);
    if (e.kind == Entry::File) {
        // The copy reads from the descriptor it opens, which must be the listed file.
        struct stat st {};
        const ::files::UniqueFd fd = open_to_read(from, &st);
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
                      const std::function<void(int)>& undone, QStringList* left)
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
        failed << QStringLiteral("%1: %2").arg(to_qstring(new_root), QString::fromStdString(ec.message()));
    int count = 0;
    OpenFolders folders;
    for (const fs::path& file : files) {
        const fs::path rel = file.lexically_relative(new_root);
        if (!recorded.token.empty() && rel == fs::path(mark_name(recorded.token)))
            continue;  // removed by the caller once everything is back
        const Place n = place(new_root, rel, false, &folders);
        struct stat sn {};
        if (!stat_at(n, &sn)) {
            failed << QStringLiteral("%1: %2").arg(to_qstring(file), QString::fromStdString(path_error_text(n.reached() ? errno : n.error)));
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
            logger().warning(QStringLiteral("relocation: %1 is not part of the move; left where it is").arg(to_qstring(file)));
            continue;
        }
        if (e->kind == Entry::Dir) {
            logger().warning(QStringLiteral("relocation: %1 is not the folder the move made; left where it is").arg(to_qstring(file)));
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
                why = ::files::errno_text(err);
            } else {
                logger().warning(QStringLiteral("relocation: %1 was written while the data moved; kept as %2")
                                     .arg(to_qstring(o.path), to_qstring(aside.path)));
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
                                     .arg(to_qstring(o.path), to_qstring(aside.path)));
            break;
        }
        case Back::Leave:
            logger().warning(QStringLiteral("relocation: %1: %2; left where it is")
                                 .arg(to_qstring(file), QString::fromStdString(why)));
            if (left)
                *left << QStringLiteral("%1: %2").arg(to_qstring(file), QString::fromStdString(why));
            else
                failed << QStringLiteral("%1: %2").arg(to_qstring(file), QString::fromStdString(why));
            continue;
        case Back::Refuse:
            break;
        }
        if (!why.empty()) {
            failed << QStringLiteral("%1: %2").arg(to_qstring(file), QString::fromStdString(why));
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
    fsync_folder(old_root);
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
    fsync_folder(root.parent_path());
}

void remove_empty_listed(const fs::path& old_root, const Manifest& recorded)
{
    std::vector<fs::path> dirs;
    for (const Entry& e : recorded.entries())
        if (e.kind == Entry::Dir)
            dirs.push_back(e.rel);
    // The deepest first: a folder is empty only once what it held is gone.
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    OpenFolders folders;
    for (const fs::path& rel : dirs) {
        const Place p = place(old_root, rel, false, &folders);
        if (p.reached())
            ::unlinkat(p.fd(), p.c_name(), AT_REMOVEDIR);  // fails, harmlessly, on a folder that holds something
    }
    ::rmdir(old_root.c_str());
    fsync_folder(old_root.parent_path());
}

QStringList clean_old(const fs::path& old_root, const fs::path& new_root, const Manifest& recorded,
                      OpenFolders* folders, int threads, QStringList* kept)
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
                failed << QStringLiteral("%1: %2").arg(to_qstring(o.path), QString::fromStdString(why));
                continue;
            }
            }
            const Place n = place(new_root, e.rel, false, folders);
            struct stat sn {};
            if (stat_at(n, &sn) && twice_named(e, n, sn, o, so, old, recorded) && drop_name(o, so))
                continue;
            if (!remove_twin(o, n)) {
                logger().warning(QStringLiteral("relocation: %1 is not the same as its copy at the new folder; kept")
                                     .arg(to_qstring(o.path)));
                if (kept) {
                    std::lock_guard lock(failed_mutex);
                    *kept << to_qstring(o.path);
                }
            }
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

} // namespace relocation::files
