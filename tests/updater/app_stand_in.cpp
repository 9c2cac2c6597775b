// Stands in for the application in the updater's tests: notes its process id
// and working folder in started.log beside itself, then idles until killed
// (at most 60 s, so that nothing outlives a broken test for long). With
// ORIVENTA_STAND_IN_EXIT_MS set it ends by itself, with status 0, after that
// many milliseconds, as the program does once it has started the updater.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main()
{
    char exe[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 1;
    std::string log(exe, size_t(n));
    log = log.substr(0, log.rfind('/')) + "/started.log";
    char cwd[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd))
        return 1;
    const std::string line = std::to_string(::getpid()) + " " + cwd + "\n";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != ssize_t(line.size()))
        return 1;
    ::close(fd);
    if (const char* exit_ms = std::getenv("ORIVENTA_STAND_IN_EXIT_MS")) {
        ::usleep(useconds_t(std::atoi(exit_ms)) * 1000);
        return 0;
    }
    for (int i = 0; i < 600; ++i)
        ::usleep(100 * 1000);
    return 0;
}
