// Stands in for the application in the updater's tests: notes its process id
// and working folder in started.log beside itself, then idles until killed
// (at most 60 s, so that nothing outlives a broken test for long). With
// ORIVENTA_STAND_IN_WATCH naming a file it looks at that file every
// millisecond meanwhile and appends each content it sees to watch.log beside
// itself: what happened to the installation while the program still ran.
// With ORIVENTA_STAND_IN_EXIT_MS set it ends by itself, with status 0, after
// that many milliseconds, as the program does once it has started the updater.
// ORIVENTA_STAND_IN_NOTE_PAUSE_MS: it waits that long before it notes its
// start, and as long again with started.log created and still empty; a
// reader must wait for the whole line, not for the file.
// Started by the updater with a ready channel (ORIVENTA_UPDATER_READY_FD),
// it sends the program's ready mark there once it has noted its start, as
// the program does once its main window is up; ORIVENTA_STAND_IN_READY_MS
// delays the mark (-1: it never comes, a window that never opens).

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool append(const std::string& path, const std::string& line, int pause_ms = 0)
{
    if (pause_ms > 0)
        ::usleep(useconds_t(pause_ms) * 1000);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return false;
    if (pause_ms > 0)
        ::usleep(useconds_t(pause_ms) * 1000);
    const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    ::close(fd);
    return ok;
}

std::string content_of(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

int main()
{
    char exe[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 1;
    std::string folder(exe, size_t(n));
    folder = folder.substr(0, folder.rfind('/'));
    char cwd[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd))
        return 1;
    const char* note_pause = std::getenv("ORIVENTA_STAND_IN_NOTE_PAUSE_MS");
    if (!append(folder + "/started.log", std::to_string(::getpid()) + " " + cwd + "\n", note_pause ? std::atoi(note_pause) : 0))
        return 1;
    if (const char* ready_fd = std::getenv("ORIVENTA_UPDATER_READY_FD")) {
        const char* ready_ms = std::getenv("ORIVENTA_STAND_IN_READY_MS");
        const int delay = ready_ms ? std::atoi(ready_ms) : 0;
        if (delay >= 0) {
            ::usleep(useconds_t(delay) * 1000);
            const int fd = std::atoi(ready_fd);
            static const char mark[] = "main window ready\n";
            (void)!::send(fd, mark, sizeof mark - 1, MSG_NOSIGNAL);
            ::close(fd);
        }
    }
    if (const char* exit_ms = std::getenv("ORIVENTA_STAND_IN_EXIT_MS")) {
        ::usleep(useconds_t(std::atoi(exit_ms)) * 1000);
        return 0;
    }
    const char* watch = std::getenv("ORIVENTA_STAND_IN_WATCH");
    if (watch && *watch) {
        std::string last;
        for (int i = 0; i < 60000; ++i) {
            const std::string now = content_of(watch);
            if (now != last) {
                append(folder + "/watch.log", now + "\n");
                last = now;
            }
            ::usleep(1000);
        }
        return 0;
    }
    for (int i = 0; i < 600; ++i)
        ::usleep(100 * 1000);
    return 0;
}
