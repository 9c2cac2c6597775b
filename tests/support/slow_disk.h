#pragma once
// A slow disk for the files a test names, without privileges: while a
// SlowDisk lives, every write() of this process to a regular file whose
// name ends in `suffix` first waits as long as its bytes take at
// `bytes_per_second`, then goes to the real disk. It stands in for a USB
// stick or a busy network share, where one write of a few hundred KiB takes
// a large part of a second. (The test program's own write() comes before the
// C library's for every caller in the process, Qt's file writes included.)

#include <QtGlobal>

class SlowDisk {
public:
    explicit SlowDisk(qint64 bytes_per_second, const char* suffix = ".part");
    ~SlowDisk();
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;

    // Bytes written to the slowed files since this SlowDisk began.
    static qint64 bytes_written();
};
