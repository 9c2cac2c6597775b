#pragma once
// The steps of a data-folder move over the whole tree, shared by the move
// itself and the recovery at start-up: listing the tree, telling how two
// roots lie, moving one listed entry, going back and cleaning up. Built on
// the safe-path steps (relocation_place.h); the checks a start makes before
// it acts on a journal are in relocation_checks.h. Every step that can fail
// returns "" or the reason.

#include "relocation_place.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace relocation::files {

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
    // The move's mark of its new root (see mark_root in relocation_checks.h), and the time the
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

// How two folders lie, judged by device and inode along their real parents
// (so a symbolic link in a path or a bind mount does not hide that they are
// one); a missing folder by the nearest one above it that exists.
enum class Overlap { Apart, Same, FirstInsideSecond, SecondInsideFirst, Unknown };
Overlap overlap(const fs::path& first, const fs::path& second, std::string* why = nullptr);
// "" when the two roots are apart, else why not, for the log.
std::string roots_apart(const fs::path& old_root, const fs::path& new_root);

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
// Puts what the move recorded and finds under the new root back under the
// old root and removes the folders made there; anything else stays where it
// is. `undone` hears the count of files back. Returns the files that could
// not go back ("path: why"); `left` receives those left where they stand
// because nothing proves they are the ones the move listed (a moved file
// touched since, on a file system that keeps no birth time).
QStringList roll_back(const fs::path& old_root, const fs::path& new_root, const Manifest& recorded,
                      const std::function<void(int)>& undone = {}, QStringList* left = nullptr);
// Removes the folders of the tree at `root`, `root` included, that hold
// nothing; anything else stays.
void remove_empty_tree(const fs::path& root);
// Deletes the recorded originals that were copied; each only when its copy
// is another file with the same bytes (a link: another link to the same
// target), `threads` of them at once. Returns the originals that could not
// be looked at (each with why); an original kept as not the same as its
// copy is logged, and named in `kept` when given.
QStringList clean_old(const fs::path& old_root, const fs::path& new_root, const Manifest& recorded,
                      OpenFolders* folders = nullptr, int threads = 1, QStringList* kept = nullptr);
// Removes the listed folders of the old root that hold nothing now, the
// root itself last; a folder the move did not list stays.
void remove_empty_listed(const fs::path& old_root, const Manifest& recorded);

} // namespace relocation::files
