#include "slow_disk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<qint64> write_rate{0};
std::atomic<qint64> free_rate{0};
std::atomic<qint64> written{0};
char suffix_text[64] = {};
std::atomic<size_t> suffix_size{0};

bool ends_with_suffix(const char* name, size_t n)
{
    const size_t size = suffix_size.load();
    return n >= size && std::memcmp(name + n - size, suffix_text, size) == 0;
}

// The name of an open file ("" when none), " (deleted)" after it when it
// has been unlinked.
size_t name_of(int fd, char* name, size_t capacity)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, name, capacity);
    return n > 0 ? size_t(n) : 0;
}

// The checks here look at raw stat results with the system's macros: this
// code stands in for close(), unlink() and write() themselves, below the
// program's own file module, which it must not call back into.
bool slowed(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char name[4096];
    const size_t n = name_of(fd, name, sizeof name);
    return n > 0 && ends_with_suffix(name, n);
}

#if !defined(__SANITIZE_THREAD__)
// How many descriptors of this process other than `except` hold the file.
int other_holders(const struct stat& file, int except)
{
    int holders = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == except || fd == own)
            continue;
        struct stat st{};
        holders += ::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino ? 1 : 0;
    }
    ::closedir(dir);
    return holders;
}
#endif

void take_time(qint64 bytes, qint64 per_second)
{
    if (per_second > 0 && bytes > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(bytes * 1000000 / per_second));
}

template <class F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Looked up as the program loads: a child that a parent with threads forked
// (QProcess) calls close() before its exec, where neither a lookup nor the
// guard of a first use is safe.
using WriteCall = ssize_t (*)(int, const void*, size_t);
using UnlinkCall = int (*)(const char*);
using CloseCall = int (*)(int);
const WriteCall next_write = real<WriteCall>("write");
#if !defined(__SANITIZE_THREAD__)
const UnlinkCall next_unlink = real<UnlinkCall>("unlink");
const CloseCall next_close = real<CloseCall>("close");
#endif

} // namespace

SlowDisk::SlowDisk(qint64 write_bytes_per_second, qint64 free_bytes_per_second, const char* suffix)
{
    const size_t size = std::min(std::strlen(suffix), sizeof suffix_text - 1);
    std::memcpy(suffix_text, suffix, size);
    suffix_size = size;
    written = 0;
    free_rate = free_bytes_per_second;
    write_rate = write_bytes_per_second;
}

SlowDisk::~SlowDisk()
{
    write_rate = 0;
    free_rate = 0;
}

qint64 SlowDisk::bytes_written()
{
    return written.load();
}

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    const WriteCall next = next_write ? next_write : real<WriteCall>("write");
    const qint64 per_second = write_rate.load(std::memory_order_relaxed);
    if (per_second <= 0 || size == 0 || !slowed(fd))
        return next(fd, data, size);
    take_time(qint64(size), per_second);
    const ssize_t n = next(fd, data, size);
    if (n > 0)
        written += n;
    return n;
}

// ThreadSanitizer's runtime does not bear a close() of the program's own in
// the child a QProcess forks: there removal is as fast as the disk makes it.
#if !defined(__SANITIZE_THREAD__)
extern "C" int unlink(const char* path)
{
    const UnlinkCall next = next_unlink ? next_unlink : real<UnlinkCall>("unlink");
    const qint64 per_second = free_rate.load(std::memory_order_relaxed);
    struct stat st{};
    if (per_second > 0 && ends_with_suffix(path, std::strlen(path)) && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink == 1 && other_holders(st, -1) == 0)
        take_time(st.st_size, per_second);
    return next(path);
}

extern "C" int close(int fd)
{
    const CloseCall next = next_close ? next_close : real<CloseCall>("close");
    const qint64 per_second = free_rate.load(std::memory_order_relaxed);
    struct stat st{};
    if (per_second > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) {
        static const char deleted[] = " (deleted)";
        char name[4096];
        size_t n = name_of(fd, name, sizeof name);
        if (n >= sizeof deleted - 1 && std::memcmp(name + n - (sizeof deleted - 1), deleted, sizeof deleted - 1) == 0)
            n -= sizeof deleted - 1;
        if (n > 0 && ends_with_suffix(name, n) && other_holders(st, fd) == 0)
            take_time(st.st_size, per_second);
    }
    return next(fd);
}
#endif
