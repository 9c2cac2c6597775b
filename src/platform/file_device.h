#pragma once
// The Qt face of a descriptor the file module opened: what reads a picture,
// a thumbnail's record or a log through Qt reads the very file that was
// checked, never a file found again by its name.

#include <QByteArray>
#include <QString>

#include <memory>

class QFile;
class QTemporaryDir;

namespace files {

// A QFile that reads the open descriptor `fd` from its start. It reads
// through a duplicate, which shares the file position with `fd`: one reader
// at a time. Null when no descriptor is left to duplicate.
std::unique_ptr<QFile> read_device(int fd);

// A name by which a child process reads the very file open at `fd` in this
// process (/proc/<pid>/fd/<fd>), while `fd` stays open; empty where the
// system has no such names.
QByteArray name_of_open_file(int fd);

// A name, ending in `suffix` (".mp4"; kept only when plain letters and
// digits), in a private temporary folder, that leads to the file open at
// `fd` while this and `fd` live: for a library that opens what it reads by
// name and takes a hint from the name's ending. Empty path when no such
// name can be made.
class OpenFileName {
public:
    OpenFileName(int fd, const QString& suffix);
    ~OpenFileName();
    OpenFileName(const OpenFileName&) = delete;
    OpenFileName& operator=(const OpenFileName&) = delete;
    const QString& path() const { return path_; }

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
};

} // namespace files
