#pragma once
// The file work of the face sorting tool, kept apart from its window and
// worker: collecting the pictures of a folder tree, and copying or moving one
// picture into the output folder without ever replacing a file there.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

struct PictureWalk {
    // Each picture's path as text (for showing) and as the file system has
    // it: a name that is not text in the system's encoding shows with a
    // replacement character, and only its bytes reach the file.
    QStringList pictures;
    QList<QByteArray> native;
    QString error;  // empty when the walk reached every folder
    bool stopped = false;
};

// The pictures (allowed picture extensions, any case) under `folder`: a
// folder's own files before those of its sub-folders, sub-folders taken from
// a stack. Links are not followed (neither to folders nor to files) and
// `exclude` (the output folder, when it lies inside) is not entered. An error
// ends the walk with what was found so far. `found` hears the running count;
// `stop` is asked before every directory entry.
PictureWalk search_images_in_directory(const QString& folder, const QString& exclude = {},
                                       const std::function<void(int)>& found = {},
                                       const std::function<bool()>& stop = {});

// True when the last extension of `name` is an allowed picture extension.
bool is_picture_name(const QString& name);

// "name (n).ext" for n = 1, 2, …: the n-th free name beside `file_name`.
QString numbered_name(const QString& file_name, int n);

// Copies (times and permission bits kept) or moves the file at `source` (its
// path as the file system has it) into `folder` under its own name, or the
// first free "name (n).ext" when that is taken. Never replaces an existing
// file. A move to another file system copies, syncs the copy to the disk and
// only then removes the source. Returns the path written, or an empty text
// with the reason in `error`.
QString place_picture(const QByteArray& source, const QString& folder, bool move, QString* error);

// Hears the steps of a move between file systems as they are done:
// "synced <target>", then "removed <source>". Empty: nobody listens.
void set_cross_device_move_observer(std::function<void(const QString& step)> observer);

// A name by which Qt and the picture readers open the file at `native`:
// the file's own path when its text names it, else a link to it with a
// readable name in a folder of its own, gone with this object.
class ReadablePath {
public:
    explicit ReadablePath(const QByteArray& native);
    ~ReadablePath();
    ReadablePath(const ReadablePath&) = delete;
    ReadablePath& operator=(const ReadablePath&) = delete;
    // Empty (with the reason in `error`) when no link could be made.
    const QString& path() const { return path_; }
    const QString& error() const { return error_; }

private:
    QString path_;
    QString error_;
    QByteArray link_folder_;
};
