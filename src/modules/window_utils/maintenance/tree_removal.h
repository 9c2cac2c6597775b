#pragma once
// Removal of a folder tree that the program made (a thumbnail folder), with
// the retry of the recursive removal's error handler: an entry that cannot be
// listed or removed gets u+rwx on the folder that refuses it (the entry's own
// folder for a listing, its parent for a removal) and is tried once more.
// Links are removed as links; nothing they point to is touched.

#include <QString>

// True when nothing is left at `path` (also when nothing was there); else
// false with the reason in `error`.
bool remove_tree(const QString& path, QString* error = nullptr);
