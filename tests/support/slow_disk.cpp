#include "slow_disk.h"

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

std::atomic<qint64> rate{0};
std::atomic<qint64> written{0};
char suffix_text[64] = {};
std::atomic<size_t> suffix_size{0};

bool slowed(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char link[64];
    char name[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, name, sizeof name);
    const size_t size = suffix_size.load();
    return n > 0 && size_t(n) >= size && std::memcmp(name + n - size, suffix_text, size) == 0;
}

} // namespace

SlowDisk::SlowDisk(qint64 bytes_per_second, const char* suffix)
{
    const size_t size = std::min(std::strlen(suffix), sizeof suffix_text - 1);
    std::memcpy(suffix_text, suffix, size);
    suffix_size = size;
    written = 0;
    rate = bytes_per_second;
}

SlowDisk::~SlowDisk()
{
    rate = 0;
}

qint64 SlowDisk::bytes_written()
{
    return written.load();
}

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    using Real = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "write"));
    const qint64 per_second = rate.load(std::memory_order_relaxed);
    if (per_second <= 0 || size == 0 || !slowed(fd))
        return real(fd, data, size);
    std::this_thread::sleep_for(std::chrono::microseconds(qint64(size) * 1000000 / per_second));
    const ssize_t n = real(fd, data, size);
    if (n > 0)
        written += n;
    return n;
}
