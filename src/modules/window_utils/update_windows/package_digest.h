#pragma once
// The MD5 digest of an update package, taken the way a person can wait for
// it: a package of gigabytes takes seconds to read, so the digest tells how
// far it is and stops at a cancel after any block, and it reads the file
// through the descriptor its own check opened (a regular file only, never a
// pipe it would wait on, never through a link). A package that failed the
// digest is removed only while its name still holds the file that was read.
//
// Texts are what a person reads (Chinese, with the reason); the system's
// own words go to the log.

#include "platform/file_primitives.h"

#include <QString>
#include <QtGlobal>

#include <functional>

namespace package_digest {

struct Result {
    // 32 lower-case hexadecimal characters; empty when the digest did not end.
    QString md5;
    // Why the file could not be read (empty: it was, or a cancel stopped it).
    QString error;
    // A cancel ended the digest before the end of the file.
    bool stopped = false;
    // The file read, still open: its removal frees the blocks elsewhere.
    files::UniqueFd fd;
    struct stat st {};
};

// Reads `path` to its end in blocks (files::ReadPace). `stop` is asked before
// every block; `progress(done, total)` is told at the start, whenever the
// whole percent grows, and at the end.
Result md5_of(const QString& path, const std::function<bool()>& stop,
              const std::function<void(qint64 done, qint64 total)>& progress);

// The same for a file already open (the .part a download holds): read
// from its start with pread, the descriptor neither taken nor closed, so
// the result's `fd` stays empty.
Result md5_of_open(int fd, const QString& path, const std::function<bool()>& stop,
                   const std::function<void(qint64 done, qint64 total)>& progress);

// Removes the file that `read` read from `path`: "" when it is gone (or was
// already), else the reason it stays. A name that now holds another file is
// left alone, and so said. The descriptor is closed on another thread, so
// the blocks of a large file are freed without a wait here.
QString remove(const QString& path, Result& read);

// What the system's errno means, for a sentence a person reads.
QString reason_text(int err);

} // namespace package_digest
