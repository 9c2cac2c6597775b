#pragma once
// A slow disk for reading, without privileges: while a SlowReads lives,
// every read() of this process from a regular file whose name ends in
// `suffix` first waits as long as its bytes take at `bytes_per_second`, then
// reads from the real disk. It stands in for a package of gigabytes whose
// digest takes seconds, with a file of a few megabytes. (The test program's
// own read() comes before the C library's for every caller in the process,
// Qt's file operations included.)

#include <QtGlobal>

class SlowReads {
public:
    explicit SlowReads(qint64 bytes_per_second, const char* suffix = ".zip");
    ~SlowReads();
    SlowReads(const SlowReads&) = delete;
    SlowReads& operator=(const SlowReads&) = delete;

    // Bytes read from the slowed files since this SlowReads began.
    static qint64 bytes_read();
};
