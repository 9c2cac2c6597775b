#pragma once
// A slow disk for the files a test names, without privileges: while a
// SlowDisk lives, every write() of this process to a regular file whose
// name ends in `suffix` first waits as long as its bytes take at
// `write_bytes_per_second`, then goes to the real disk. With
// `free_bytes_per_second`, giving such a file's blocks back takes its time
// too, paid where a real file system pays it: in the unlink() of a file no
// descriptor holds, or in the close() of the last descriptor of one already
// unlinked. It stands in for a USB stick or a busy network share, where one
// write of a few hundred KiB takes a large part of a second, and for a large
// file whose removal takes a second. (The test program's own write(),
// unlink() and close() come before the C library's for every caller in the
// process, Qt's file operations included. A ThreadSanitizer build slows the
// writes only.)

#include <QtGlobal>

class SlowDisk {
public:
    explicit SlowDisk(qint64 write_bytes_per_second, qint64 free_bytes_per_second = 0, const char* suffix = ".part");
    ~SlowDisk();
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;

    // Bytes written to the slowed files since this SlowDisk began.
    static qint64 bytes_written();
};
