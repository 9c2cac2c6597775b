#pragma once

#include <QString>

// Absolute path (against the working folder) with the longest existing head
// resolved (links followed, names as on disk), the rest appended, and "." /
// ".." parts and redundant separators removed: the form in which the folder
// scanner stores library folders.
QString resolve_folder_path(const QString& path);
