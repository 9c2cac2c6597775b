#pragma once
// Files that must survive a crash whole or not at all: the bytes go to a
// temporary file in the same folder, which is flushed, synced to disk and
// then renamed over the target; the folder is synced afterwards so the rename
// itself is durable.

#include <QByteArray>
#include <QString>

// `sync_folder` false leaves the folder's sync to the caller, who syncs each
// folder once after a group of files (sync_parent_folder): until then a crash
// may lose the rename, never leave half a file.
bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error, bool sync_folder = true);
// Syncs the folder entry of `path` (after a rename or a removal).
void sync_parent_folder(const QString& path);
// Syncs the entries of `folder` itself.
void sync_directory(const QString& folder);
