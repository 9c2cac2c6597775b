#pragma once
// Whether a file named like a picture or a video may be opened for reading.
// Only regular files are (links followed): opening a named pipe waits for a
// writer for ever, a device can give endless data or wait for input, and a
// socket cannot be opened at all. check_regular_file looks at the file's
// type only and never opens it; check_readable_file also opens a regular file
// for reading, so a file the system refuses to this process is told as such.

#include "platform/file_primitives.h"

#include <QString>

struct FileKindCheck {
    // The reason a person reads beside the file (empty: a regular file).
    QString reason;
    // The technical detail for the log (empty: a regular file).
    QString detail;
    // A named pipe, a socket or a device: reading it may never end.
    bool special = false;
    // The system refuses this process to read it (its permissions).
    bool denied = false;
    bool ok() const { return reason.isEmpty(); }
};

FileKindCheck check_regular_file(const QString& path);
// The same for a path given as the system's bytes.
FileKindCheck check_regular_file(const QByteArray& native_path);
// A regular file that this process may open for reading.
FileKindCheck check_readable_file(const QString& path);

// The same check, keeping what it opened: `file` is open exactly when
// `check` is ok. Every read of the picture or video then goes through
// `file`, so a name swapped for a pipe or another file after the check
// changes nothing (links followed, as the check follows them).
struct OpenedMediaFile {
    FileKindCheck check;
    files::Opened file;
    bool ok() const { return check.ok() && bool(file); }
};
OpenedMediaFile open_readable_file(const QString& path);
