#pragma once
// The safe-path steps of a data-folder move, under the move's steps over the
// tree (relocation_files.h) and the checks a start makes before it acts on a
// journal (relocation_checks.h).
//
// Every path below a root is opened folder by folder from the root, never
// through a symbolic link, and the last step is taken on that folder (the
// *at calls): a link inside a root is never followed, whatever the journal
// says and whatever changes between a check and the step. A link is an
// entry of its own, moved as a link, and a path that needs a folder where
// the tree has a link is refused.

#include "platform/file_primitives.h"

#include <QString>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace relocation::files {

namespace fs = std::filesystem;

// Tests only: called when a file about to be removed as the twin of another
// has been compared, before the last look at both.
extern std::function<void(const fs::path& doomed)> compared_hook;

// Suffix of a copy under way; such a file is never the original.
inline constexpr const char* kTmpSuffix = ".oriventa-relocating";

// A path as the settings and messages hold it, and back (the bytes as they
// are).
QString to_qstring(const fs::path& p);
fs::path to_path(const QString& s);
// Absolute, links resolved as far as the path exists, no trailing separator.
fs::path canonical_of(const QString& path);
// `inner` is `outer` or lies below it.
bool inside(const fs::path& inner, const fs::path& outer);
// A relative path a journal may name: not empty, not absolute, lexically
// normal, without "." or "..".
bool plain_relative(const fs::path& rel);
// Syncs the folder `folder` itself (its entries); false when it cannot be
// opened or synced.
bool fsync_folder(const fs::path& folder);

// Folders below the roots, each opened once (folder by folder from its
// root, never through a link) and kept open while a step runs over many
// paths; shared by the threads of one step.
class OpenFolders {
public:
    OpenFolders();
    ~OpenFolders();
    OpenFolders(const OpenFolders&) = delete;
    OpenFolders& operator=(const OpenFolders&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

using SharedFolder = std::shared_ptr<const ::files::UniqueFd>;

// A path below a root, reached without following a symbolic link: the open
// folder that holds it and its last component. `error` is the errno when
// that folder could not be reached (ELOOP or ENOTDIR: a link or a file
// where the path needs a folder; ENOENT: a folder on the way is missing).
struct Place {
    fs::path path;  // for messages
    SharedFolder dir;
    std::string name;
    int error = 0;
    bool reached() const { return error == 0; }
    int fd() const { return dir ? dir->get() : -1; }
    const char* c_name() const { return name.c_str(); }
};

// `rel` below `root` (a path `plain_relative` allows, else EINVAL), the
// folders on its way made when `make_folders`, through `folders` when given.
Place place(const fs::path& root, const fs::path& rel, bool make_folders = false, OpenFolders* folders = nullptr);
// Another name in the folder of `p`.
Place sibling(const Place& p, const std::string& name);

// The text for an errno of a step on a place: a link or a file where the
// path needs a folder is said so.
std::string path_error_text(int err);

enum class Found { Yes, No, Error };
// lstat of the entry; No when it or a folder on its way is missing, Error
// (with `why`) when it cannot be told.
Found look(const Place& p, struct stat* st, std::string* why);
// look() as a yes or no; errno tells why not when the place was reached.
bool stat_at(const Place& p, struct stat* st);
// Opens a regular file to read: never through a link, and never waiting on
// a FIFO or a device that stands in its place. Empty when it is no regular
// file; `st` is then left as it was.
::files::UniqueFd open_to_read(const Place& p, struct stat* st);
// The target of the link `name` in `dir`; "" with `error` set when it
// cannot be read.
std::string read_link(int dir, const char* name, std::size_t size_hint, std::string* error);
// Reads until `size` bytes or the end: the count, or -1.
ssize_t read_full(int fd, char* buffer, std::size_t size);
// SHA-256 (hex) of what is left to read from `fd`; "" on a read error.
std::string sha256_of(int fd);

// The same entry: device and inode.
bool same_entry(const struct stat& a, const struct stat& b);
// The entry is as it was when seen: the same file, of the same size, not
// written or changed since.
bool unchanged(const struct stat& seen, const struct stat& now);
// `b` is another entry with the content of `a`: a regular file with the
// same bytes (not the same file under a second name), or a link with the
// same target. `a_seen` and `b_seen` receive what was compared.
bool twin(const Place& a, const Place& b, struct stat* a_seen = nullptr, struct stat* b_seen = nullptr);
// Removes `doomed` when `kept` is another entry with its content and both
// names still name the entries compared, neither written since. True when
// removed.
bool remove_twin(const Place& doomed, const Place& kept);

// Renames without replacing anything at the target: 0 or the errno.
int rename_free(const Place& from, const Place& to);
// Copies `from` to the free place `to` through a temporary name beside it,
// synced and checked by size; the original stays. "" or the reason.
std::string copy_one(const Place& from, const Place& to, std::string* sha256);
// Moves `from` to the free place `to`; after a copy the source goes once
// the copy is its twin.
std::string move_away(const Place& from, const Place& to);
// A free name beside `p` for a file that must not be lost; "" when none is found.
std::string aside_name(const Place& p);

} // namespace relocation::files
