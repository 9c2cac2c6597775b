/*
 * Puts its own read() and pread() before the C library's and delays those that hit regular files
 * with a chosen name ending. A SlowReads object only sets the rate and suffix these functions look
 * at; that state belongs to the whole process, so one object should live at a time.
 */
#include "slow_reads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Zero means no slowing; calls then go straight to the next read.
std::atomic<qint64> read_rate{0};
std::atomic<qint64> bytes{0};
char suffix_text[64] = {};
std::atomic<size_t> suffix_size{0};

// Raw stat results and the system's macros: this stands in for read()
// itself, below the program's own file module.
bool slowed(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char name[4096];
    // readlink adds no terminating zero, so the comparison below goes by the length n.
    const ssize_t n = ::readlink(link, name, sizeof name);
    const size_t size = suffix_size.load();
    return n > 0 && size_t(n) >= size && std::memcmp(name + n - size, suffix_text, size) == 0;
}

using ReadCall = ssize_t (*)(int, void*, size_t);
using PreadCall = ssize_t (*)(int, void*, size_t, off_t);
// Looked up as the program loads, like the slow disk's calls.
const ReadCall next_read = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
const PreadCall next_pread = reinterpret_cast<PreadCall>(dlsym(RTLD_NEXT, "pread"));

void slow_down(ssize_t n, qint64 per_second)
{
    if (n > 0) {
        // At 1000000 bytes per second, 500000 bytes take 500000 microseconds, half a second.
        std::this_thread::sleep_for(std::chrono::microseconds(qint64(n) * 1000000 / per_second));
        bytes += n;
    }
}

} // namespace

SlowReads::SlowReads(qint64 bytes_per_second, const char* suffix)
{
    const size_t size = std::min(std::strlen(suffix), sizeof suffix_text - 1);
    std::memcpy(suffix_text, suffix, size);
    suffix_size = size;
    bytes = 0;
    // The rate is set last, since a rate above zero is what makes reads look at the suffix.
    read_rate = bytes_per_second;
}

SlowReads::~SlowReads()
{
    read_rate = 0;
}

qint64 SlowReads::bytes_read()
{
    return bytes.load();
}

extern "C" ssize_t read(int fd, void* data, size_t size)
{
    // The pointer is still null for a read made before this file's globals are set up, so such a
    // call looks the function up itself.
    const ReadCall next = next_read ? next_read : reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
    const qint64 per_second = read_rate.load(std::memory_order_relaxed);
    if (per_second <= 0 || size == 0 || !slowed(fd))
        return next(fd, data, size);
    // Reading comes first because the delay follows the bytes really received: a short read costs
    // less, and end of file or an error costs nothing.
    const ssize_t n = next(fd, data, size);
    slow_down(n, per_second);
    return n;
}

// A file read at an offset (the .part a download holds is) is slowed alike.
extern "C" ssize_t pread(int fd, void* data, size_t size, off_t offset)
{
    const PreadCall next = next_pread ? next_pread : reinterpret_cast<PreadCall>(dlsym(RTLD_NEXT, "pread"));
    const qint64 per_second = read_rate.load(std::memory_order_relaxed);
    if (per_second <= 0 || size == 0 || !slowed(fd))
        return next(fd, data, size, offset);
    const ssize_t n = next(fd, data, size, offset);
    slow_down(n, per_second);
    return n;
}
