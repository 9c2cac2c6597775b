#pragma once
// File-level steps of a data-folder move, shared by the move itself and the
// recovery at start-up. Every step that can fail returns "" or the reason.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace relocation::files {

namespace fs = std::filesystem;

// Tests only: called when a file about to be removed as the twin of another
// has been compared, before the last look at both.
extern std::function<void(const fs::path& doomed)> compared_hook;

// Suffix of a copy under way; such a file is never the original.
inline constexpr const char* kTmpSuffix = ".oriventa-relocating";

// One entry of the data root as a move found it before its first step.
struct Entry {
    fs::path rel;  // relative to the root, lexically normal, never leaving it
    enum Kind { Dir, File, Link } kind = File;
    std::uintmax_t size = 0;  // a file's
    std::string target;       // a link's
    // A file's inode number when the move listed it (`identified`): a
    // rename keeps it, so the file that bears it at the new root is the
    // original itself. Journals of earlier versions record none.
    bool identified = false;
    std::uint64_t ino = 0;
    // Its modification time (nanoseconds since the epoch) when listed: a
    // rename keeps it too, and a stranger's file given the same inode
    // number in a journal does not have it. Journals of earlier versions
    // record none.
    bool timed = false;
    std::int64_t mtime_ns = 0;
    // SHA-256 (hex) of the bytes a copy across file systems wrote; "" for a
    // file that was renamed, and before the copies are done.
    std::string sha256;
};

// What a move recorded, by relative path: the only entries it may bring
// back from the new root, and those the new root must hold before the move
// may go on to it.
class Manifest {
public:
    Manifest() = default;
    explicit Manifest(std::vector<Entry> entries);
    const std::vector<Entry>& entries() const { return entries_; }
    const Entry* find(const fs::path& rel) const;
    // Every file carries its inode number (a journal of this version).
    bool identified() const { return identified_; }
    // The move's mark of its new root (see mark_root), and the time the
    // mark was made (its change time, nanoseconds; -1 when not known):
    // whatever took a listed file's old place during the move was written
    // after it.
    std::string token;
    std::int64_t marked_ns = -1;

private:
    std::vector<Entry> entries_;
    bool identified_ = true;
    std::unordered_map<std::string, std::size_t> by_path_;
};

// The name of the mark a move leaves at the top of its new root, before it
// writes anything there: a file that holds the token the journal records.
// Only a folder that bears it is the move's own.
std::string mark_name(const std::string& token);
// A fresh token: 32 hexadecimal digits from the system's random source.
std::string new_token();
// Makes the mark in `new_root` (synced, with the folder's entry); "" or the
// reason. `marked_ns` receives its change time.
std::string mark_root(const fs::path& new_root, const std::string& token, std::int64_t* marked_ns);
enum class Mark { Present, Missing, Other };
// Whether `new_root` bears the mark of `token` (a regular file, not a link,
// holding the token); `marked_ns` receives its change time.
Mark read_mark(const fs::path& new_root, const std::string& token, std::int64_t* marked_ns);
// True when `new_root` holds nothing but the mark of `token` cut short
// while it was written (under its own name or the one it is written under
// first: a regular file holding the start of its text), which is then
// removed; the root stays.
bool drop_unfinished_mark(const fs::path& new_root, const std::string& token);
// Removes the mark; the root stays.
void unmark(const fs::path& new_root, const std::string& token);
// True when `folder` is missing or holds nothing at all.
bool missing_or_empty(const fs::path& folder);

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

QString q(const fs::path& p);
fs::path native(const QString& s);
// Absolute, links resolved as far as the path exists, no trailing separator.
fs::path canonical_of(const QString& path);
// `inner` is `outer` or lies below it.
bool inside(const fs::path& inner, const fs::path& outer);
std::string errno_text(int err);
bool fsync_path(const fs::path& p, bool directory);

// Folders by device and inode.
using FolderKeys = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// Lists the tree at `root`, links not followed, each folder before what it
// holds, each file with its inode number. False with `error` when a folder
// cannot be listed, or with `special` naming an entry that is neither
// folder, file nor link. `folders` receives the key of `root` and of every
// folder below it.
bool list_tree(const fs::path& root, std::vector<Entry>* entries, std::string* error, fs::path* special,
               FolderKeys* folders = nullptr);
// The keys of `root` and of every folder below it, links not followed
// (none when `root` is missing); false with `error` when a folder cannot be
// listed.
bool folders_of(const fs::path& root, FolderKeys* folders, std::string* error);
// "" when neither the folder `path` names (or the nearest one above it that
// exists) nor any of its real parents is one of `folders`; else why, for the
// log. A folder of a tree bind-mounted elsewhere shows its own key there,
// which no path tells.
std::string outside_folders(const fs::path& path, const FolderKeys& folders);

// A relative path a journal may name: not empty, not absolute, lexically
// normal, without "." or "..".
bool plain_relative(const fs::path& rel);

// How two folders lie, judged by device and inode along their real parents
// (so a symbolic link in a path or a bind mount does not hide that they are
// one); a missing folder by the nearest one above it that exists.
enum class Overlap { Apart, Same, FirstInsideSecond, SecondInsideFirst, Unknown };
Overlap overlap(const fs::path& first, const fs::path& second, std::string* why = nullptr);
// "" when the two roots are apart, else why not, for the log.
std::string roots_apart(const fs::path& old_root, const fs::path& new_root);

// Every path below a root is reached without following a symbolic link on
// the way: a link is an entry of its own, moved as a link, and a path that
// needs a folder where the tree has a link is refused.

// Whether the journal's list may be taken back from `new_root` to
// `old_root` (a start that finds "moving"): "" when every listed entry
// there is one the move put there as recorded, each going back to a free
// place as the very file that was renamed (its inode, size and time; any
// file when the list records none) or being removed as another file with
// the same bytes as the one at its old place, or else the first entry that
// is not, for the log. In the move's marked new root (a list with a
// token) what the list does not name is left where it is; without a token
// it is refused. `copies_only` (a list taken from the old root itself, not
// from the move): only such copies.
std::string check_back(const Manifest& recorded, const fs::path& old_root, const fs::path& new_root,
                       bool copies_only);
// Whether the move may go on to `new_root` (a start that finds "moved" or
// "cleaning"): "" when the new root holds every recorded entry as recorded,
// each file the move's own (the renamed original by its inode, or the copy
// by its recorded checksum) or, where the original is still at its old
// place, another file with its bytes; else the first that does not.
std::string check_forward(const Manifest& recorded, const fs::path& old_root, const fs::path& new_root);
// The first recorded entry that the new root does not hold as recorded ("" when it holds all).
std::string missing_entry(const Manifest& recorded, const fs::path& new_root, OpenFolders* folders = nullptr);
// Makes the folder `rel` below `root` (and those above it); "" or the reason.
std::string make_folder(const fs::path& root, const fs::path& rel);

// Moves the listed `e` from below `from_root` to below `to_root`: renamed
// when the file system allows it, else copied through a temporary name
// beside the target, synced and checked by size (the original stays),
// `sha256` then receiving the checksum of the bytes written. Only the entry
// the move listed moves (its kind, and a file's inode and size): anything
// else at its name (a FIFO, a socket, another file) is left where it is.
// Never replaces an entry at the target. "" or the reason.
std::string move_one(const fs::path& from_root, const fs::path& to_root, const Entry& e, std::string* sha256,
                     OpenFolders* folders = nullptr);
// The first entry under `old_root` that the list does not name ("" when
// none): the old root of a move held only what the move listed (and, after
// an undo cut short, what going back leaves beside a listed file).
std::string unlisted_at_old(const Manifest& recorded, const fs::path& old_root);
// Puts what the move recorded and finds under the new root back under the
// old root and removes the folders made there; anything else stays where it
// is. `undone` hears the count of files back. Returns the files that could
// not go back.
QStringList roll_back(const fs::path& old_root, const fs::path& new_root, const Manifest& recorded,
                      const std::function<void(int)>& undone = {});
// Removes the folders of the tree at `root`, `root` included, that hold
// nothing; anything else stays.
void remove_empty_tree(const fs::path& root);
// Deletes the recorded originals that were copied; each only when its copy
// is another file with the same bytes (a link: another link to the same
// target), `threads` of them at once. Returns the originals that could not
// be looked at (each with why); an original kept as not the same as its
// copy is logged, not returned.
QStringList clean_old(const fs::path& old_root, const fs::path& new_root, const Manifest& recorded,
               OpenFolders* folders = nullptr, int threads = 1);

} // namespace relocation::files
