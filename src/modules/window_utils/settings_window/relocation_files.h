#pragma once
// File-level steps of a data-folder move, shared by the move itself and the
// recovery at start-up. Every step that can fail returns "" or the reason.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <string>

namespace relocation::files {

namespace fs = std::filesystem;

// Suffix of a copy under way; such a file is never the original.
inline constexpr const char* kTmpSuffix = ".oriventa-relocating";

QString q(const fs::path& p);
fs::path native(const QString& s);
// Absolute, links resolved as far as the path exists, no trailing separator.
fs::path canonical_of(const QString& path);
// `inner` is `outer` or lies below it.
bool inside(const fs::path& inner, const fs::path& outer);
std::string errno_text(int err);
bool lexists(const fs::path& p);
bool fsync_path(const fs::path& p, bool directory);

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
// Puts everything found under the new root back under the old root and
// removes the folders made there; `undone` hears the count of files back.
// Returns the files that could not go back.
QStringList roll_back(const fs::path& old_root, const fs::path& new_root,
                      const std::function<void(int)>& undone = {});
// Removes the folders of the tree at `root`, `root` included, that hold
// nothing; anything else stays.
void remove_empty_tree(const fs::path& root);
// Deletes the originals that were copied; each only when its copy is in
// place with the same size.
void clean_old(const fs::path& old_root, const fs::path& new_root);

} // namespace relocation::files
