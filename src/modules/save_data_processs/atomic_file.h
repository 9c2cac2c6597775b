#pragma once
// Files that must survive a crash whole or not at all: the bytes go to a
// temporary file in the same folder, which is flushed, synced to disk and
// then renamed over the target; the folder is synced afterwards so the rename
// itself is durable.

#include <QByteArray>
#include <QString>

bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error);
// Syncs the folder entry of `path` (after a rename or a removal).
void sync_parent_folder(const QString& path);
