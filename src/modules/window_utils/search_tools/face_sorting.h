#pragma once
// The file work of the face sorting tool, kept apart from its window and
// worker: collecting the pictures of a folder tree, and copying or moving one
// picture into the output folder without ever replacing a file there.

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

struct PictureWalk {
    QStringList pictures;
    QString error;  // empty when the walk reached every folder
    bool stopped = false;
};

// The pictures (allowed picture extensions, any case) under `folder`: a
// folder's own files before those of its sub-folders, sub-folders taken from
// a stack. Links are not followed (neither to folders nor to files) and
// `exclude` (the output folder, when it lies inside) is not entered. An error
// ends the walk with what was found so far. `found` hears the running count;
// `stop` is checked between entries.
PictureWalk search_images_in_directory(const QString& folder, const QString& exclude = {},
                                       const std::function<void(int)>& found = {},
                                       const std::atomic<bool>* stop = nullptr);

// True when the last extension of `name` is an allowed picture extension.
bool is_picture_name(const QString& name);

// "name (n).ext" for n = 1, 2, …: the n-th free name beside `file_name`.
QString numbered_name(const QString& file_name, int n);

// Copies (times and permission bits kept) or moves `source` into `folder`
// under its own name, or the first free "name (n).ext" when that is taken.
// Never replaces an existing file. Returns the path written, or an empty
// text with the reason in `error`.
QString place_picture(const QString& source, const QString& folder, bool move, QString* error);
