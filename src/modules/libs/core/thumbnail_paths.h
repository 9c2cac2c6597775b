#pragma once
// Where the thumbnail of an indexed file lies, and the short facts about a
// file that the thumbnail record stores and the user interface shows.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

// The separator this platform's library paths are split on: the backslash on
// Windows, '/' elsewhere (where a backslash is an ordinary name character).
QChar library_path_separator();

// Thumbnail of `image_path` inside the library folder `folder_path`:
// <thumbnail_folder>/<folder_id>/<image_path relative to folder_path>.jpg.
// Only the number of components of folder_path counts; separators at the end
// of folder_path (a drive root) do not add a component. With make_dirs the
// parent folder is created; throws std::runtime_error when that fails.
// Writes one trace line to standard output.
QString get_thumbnail_path(std::int64_t folder_id, const QString& folder_path, const QString& image_path,
                           bool make_dirs = true);

// "1023B", "1.0K", "1.12K", "1024.0K", "1.0G": steps of 1024, two decimals.
QString byte2k(std::int64_t image_file_size);

// Size text of the file at `path` ("0B" for a missing file), "" on error.
QString get_file_size(const QString& path);

// Local modification time "yyyy-MM-dd HH:mm:ss" (links followed); "" plus a
// trace line when the path cannot be examined.
QString get_update_time(const QString& path);

// A look at the modification time of `path` as the file system keeps it
// (links followed), and when the look was taken. The time texts above keep
// whole seconds; two looks tell a change within one second apart.
struct ModificationStamp {
    bool ok = false;                // the path could be examined
    std::int64_t modified_ns = 0;   // since the epoch
    std::int64_t looked_at_ns = 0;  // the system clock at the look
};
ModificationStamp modification_stamp(const QString& path);

// Whether a later look `now` shows `path` as `before` did, so that what was
// read of it after `before` still holds. The times must be equal; a file
// system that keeps whole seconds (or two-second steps) gives a change in
// the same step the same time, so such a time counts only when `before` was
// taken two seconds after it or later.
bool unchanged_since(const ModificationStamp& before, const ModificationStamp& now);

// The stem of the last component, cut to a weight of max_length - 1 with ".."
// appended when longer (letters, numerals and _-()[]@^$# weigh 1, all else 2).
QString get_file_name(const QString& filename, int max_length = 15);

// MD5 of the file's bytes in lowercase hex, read block by block. Throws
// std::runtime_error when the file cannot be opened or read.
QString md5_for_file(const QString& file_path, std::int64_t block_size = 1048576);

// The older flat naming: <thumbnail_folder>/<md5 of image_path>.jpg.
QString get_thumbnail_path_old(const QString& image_path);

// Looks up the folder id of a library folder path (the library database
// client provides it); nullopt when the folder is not in the library.
using FolderIdLookup = std::function<std::optional<std::int64_t>(const QString& folder_path)>;

// Deletes the thumbnails of the pictures in `image_paths` (full paths) of the
// library folder `folder_path`. Nothing to delete when the folder is unknown.
// Errors of the lookup or of a deletion reach the caller.
void del_thumbnail_path(const QString& folder_path, const QStringList& image_paths,
                        const FolderIdLookup& folder_id_of);
