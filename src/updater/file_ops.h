#pragma once
// File operations of the updater. Every failure is logged the way the
// system reports it, "[Errno N] <message>: '<path>'", and shown in the
// person's words (failure.h). Nothing here follows a symbolic link: links
// are copied, compared and removed as links.

#include "platform/file_primitives.h"
#include "updater/failure.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace updater {

// "[Errno N] <strerror>: '<path>'", a long path cut (shown_path()).
QString errno_text(int err, const QString& path);

// A path as a message shows it: whole up to 120 characters, else its start
// and its end around "…". Paths from a package can be thousands of
// characters long; a message must stay readable.
QString shown_path(const QString& path);

// Writes `data` to `path` through a temporary file in the same folder:
// written, flushed, fsynced, renamed over `path`, folder fsynced.
// `before_rename` runs once the temporary file is on disk.
bool write_file_atomic(const QString& path, const QByteArray& data, Failure* error,
                       const std::function<void()>& before_rename = {});

// Copies a regular file to `dst` through the temporary `dst` + kTempSuffix:
// content, permission bits, access and modification times, then renamed
// over whatever stands at `dst` (a file or a link, never a folder). Not
// synced one by one: a caller copies many files, then makes them durable
// with one sync_filesystem() before it records that they are in place.
bool copy_file_atomic(const QString& src, const QString& dst, Failure* error);
// Recreates the symbolic link `src` at `dst` (through a temporary name).
bool copy_link_atomic(const QString& src, const QString& dst, Failure* error);
// Writes every pending change of the file system that holds `path` to disk.
bool sync_filesystem(const QString& path, Failure* error);
inline constexpr char kTempSuffix[] = ".update-tmp";

// Creates `path` and its missing parents (0755); an existing folder is fine.
bool make_dirs(const QString& path, Failure* error);
// Removes a file, a link or a whole folder tree; a missing path is fine.
bool remove_tree(const QString& path, Failure* error);
bool fsync_dir(const QString& path, Failure* error);

enum class EntryKind { Missing, File, Dir, Link, Other };
EntryKind entry_kind(const QString& path);

// Reads the regular file at `path` whole, at most `max_bytes`. Anything else
// standing there is refused by what the opened descriptor is, before a byte
// is read: a pipe or a device (whose open or read could wait for ever), a
// folder, a socket, a symbolic link (not followed). `error` then names it:
// "not a regular file but a folder: '<path>'" (shown: "不是普通文件，而是一个文件夹：<path>").
bool read_regular_file(const QString& path, qint64 max_bytes, QByteArray* data, Failure* error);

// Same kind and, for files, same bytes and permission bits; for links, the
// same target. Folders compare equal when both exist.
bool same_entry(const QString& a, const QString& b);

// Copies the tree under `src` into `dst` (created as needed); `skip_top`
// names top-level entries of `src` to leave out. With `link_files`, regular
// files are hard-linked where the file system allows it (a backup of files
// that are only ever replaced by rename, never written in place).
bool copy_tree(const QString& src, const QString& dst, const QStringList& skip_top, Failure* error,
               bool link_files = false);

// Whether the file system of the folder `dir` can hard-link files (tried on a
// file made there and removed again).
bool hard_links_work(const QString& dir);

// Total size of the regular files below `path` (links not followed).
qint64 tree_bytes(const QString& path, const QStringList& skip_top);

} // namespace updater
