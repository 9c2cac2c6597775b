#pragma once
// File-level steps of a data-folder move, shared by the move itself and the
// recovery at start-up. Every step that can fail returns "" or the reason.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace relocation::files {

namespace fs = std::filesystem;

// Suffix of a copy under way; such a file is never the original.
inline constexpr const char* kTmpSuffix = ".oriventa-relocating";

// One entry of the data root as a move found it before its first step.
struct Entry {
    fs::path rel;  // relative to the root, lexically normal, never leaving it
    enum Kind { Dir, File, Link } kind = File;
    std::uintmax_t size = 0;  // a file's
    std::string target;       // a link's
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

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> by_path_;
};

QString q(const fs::path& p);
fs::path native(const QString& s);
// Absolute, links resolved as far as the path exists, no trailing separator.
fs::path canonical_of(const QString& path);
// `inner` is `outer` or lies below it.
bool inside(const fs::path& inner, const fs::path& outer);
std::string errno_text(int err);
bool lexists(const fs::path& p);
bool fsync_path(const fs::path& p, bool directory);

// Lists the tree at `root`, links not followed, each folder before what it
// holds. False with `error` when a folder cannot be listed, or with
// `special` naming an entry that is neither folder, file nor link.
bool list_tree(const fs::path& root, std::vector<Entry>* entries, std::string* error, fs::path* special);

// A relative path a journal may name: not empty, not absolute, lexically
// normal, without "." or "..".
bool plain_relative(const fs::path& rel);

// The first entry under `new_root` that the move did not put there, as a
// text for the log ("" when there is none, or no new root): a folder it
// made, a file or link as recorded (same kind; a file of the recorded size,
// a link with the recorded target) or a copy of one cut short. With
// `same_bytes` (a list taken from the old root itself, not from the move),
// a file or link must also be a copy of the one at its old place.
std::string foreign_entry(const Manifest& recorded, const fs::path& old_root, const fs::path& new_root,
                          bool same_bytes);
// The first recorded entry that the new root does not hold as recorded ("" when it holds all).
std::string missing_entry(const Manifest& recorded, const fs::path& new_root);

// Copies `from` to `to` (through a temporary name beside it), synced and
// checked by size; the original stays.
std::string copy_one(const fs::path& from, const fs::path& to);
// Rename when the file system allows it, else copy (the original stays).
std::string move_one(const fs::path& from, const fs::path& to);
// True when `a` and `b` are the same kind of entry with the same content
// (a link: the same target; a file: the same bytes).
bool same_content(const fs::path& a, const fs::path& b);
// A free name beside `path` for a file that must not be lost.
fs::path set_aside_name(const fs::path& path);
bool same_device(const fs::path& a, const fs::path& b);
// Moves `from` to `to`; a copy's source is removed once the copy is in place.
std::string move_away(const fs::path& from, const fs::path& to);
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
// is in place with the same size.
void clean_old(const fs::path& old_root, const fs::path& new_root, const Manifest& recorded);

} // namespace relocation::files
