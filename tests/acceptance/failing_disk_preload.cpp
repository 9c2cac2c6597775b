// A failing disk for one folder of the program under test, loaded into it
// with LD_PRELOAD. While the file ORIVENTA_TEST_FAILING_WHILE holds the text
// ORIVENTA_TEST_FAILING_TEXT, every look (fstatat) at an entry of the folder
// ORIVENTA_TEST_FAILING_FOLDER fails with EIO, as a disk's read errors make
// it; everything else goes to the C library as it is. The journeys use it to
// have a moment in which one folder of the old data disk cannot be looked
// at, tied to the step of the program that meets it (the move's clean-up,
// which its journal names), not to a time.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

template <class Stat>
using fstatat_fn = int (*)(int, const char*, Stat*, int);

// Whether the open folder `dir` is the failing one.
bool is_failing_folder(int dir)
{
    const char* folder = std::getenv("ORIVENTA_TEST_FAILING_FOLDER");
    if (!folder || !*folder || dir < 0)
        return false;
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    return std::strcmp(path, folder) == 0;
}

// Whether the named file holds the text now.
bool failing_now()
{
    const char* file = std::getenv("ORIVENTA_TEST_FAILING_WHILE");
    const char* text = std::getenv("ORIVENTA_TEST_FAILING_TEXT");
    if (!file || !text || !*text)
        return false;
    const int fd = int(::syscall(SYS_openat, AT_FDCWD, file, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd < 0)
        return false;
    static thread_local char buffer[1 << 16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    return std::strstr(buffer, text) != nullptr;
}

template <class Stat>
int look(const char* symbol, int dir, const char* name, Stat* st, int flags)
{
    if (name && name[0] != '/' && is_failing_folder(dir) && failing_now()) {
        errno = EIO;
        return -1;
    }
    static const auto real = reinterpret_cast<fstatat_fn<Stat>>(::dlsym(RTLD_NEXT, symbol));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(dir, name, st, flags);
}

} // namespace

extern "C" int fstatat(int dir, const char* name, struct stat* st, int flags)
{
    return look("fstatat", dir, name, st, flags);
}

extern "C" int fstatat64(int dir, const char* name, struct stat64* st, int flags)
{
    return look("fstatat64", dir, name, st, flags);
}
