#include "modules/workers/worker_console.h"

#include "modules/libs/log/logger.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include <ext/stdio_sync_filebuf.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace {

// Interrupts a write that blocks after all: POLLOUT said there was room, but
// another writer of the same pipe (the program, another worker) took it
// first.
constexpr int kWriteLimitMs = 200;

struct Channel {
    int from = -1; // read end of the worker's own pipe
    int to = -1;   // the inherited descriptor, duplicated
};

struct Console {
    Channel channels[2];
    int stop = -1;
    std::atomic<std::uint64_t> dropped{0};
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    bool running = false;
};

Console& console()
{
    static Console* c = new Console; // outlives exit: the thread may still use it
    return *c;
}

void wake_up(int) {}

int wake_signal() { return SIGRTMIN + 3; }

class WriteTimer {
public:
    WriteTimer()
    {
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = wake_signal();
        ev.sigev_notify_thread_id = ::gettid();
        armed_ = ::timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
    }
    ~WriteTimer()
    {
        if (armed_)
            ::timer_delete(timer_);
    }
    // Writes `size` bytes (at most PIPE_BUF) to `fd`; a write that blocks
    // ends with EINTR after the limit. The bytes written, or -1.
    ssize_t write(int fd, const char* data, size_t size)
    {
        itimerspec limit{};
        limit.it_value.tv_nsec = long(kWriteLimitMs) * 1000000L;
        if (armed_)
            ::timer_settime(timer_, 0, &limit, nullptr);
        const ssize_t n = ::write(fd, data, size);
        if (armed_) {
            const itimerspec off{};
            ::timer_settime(timer_, 0, &off, nullptr);
        }
        return n;
    }

private:
    timer_t timer_{};
    bool armed_ = false;
};

// Passes `data` on in pieces of at most PIPE_BUF bytes, each ending at a line
// end where there is one, so that a dropped piece takes whole lines.
void forward(Console& c, WriteTimer& timer, int to, const char* data, size_t size)
{
    while (size > 0) {
        size_t n = size < PIPE_BUF ? size : PIPE_BUF;
        if (n < size) {
            const void* last = ::memrchr(data, '\n', n);
            if (last)
                n = size_t(static_cast<const char*>(last) - data) + 1;
        }
        pollfd out{to, POLLOUT, 0};
        ssize_t written = 0;
        if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) && !(out.revents & (POLLERR | POLLNVAL)))
            written = timer.write(to, data, n);
        if (written < ssize_t(n))
            c.dropped += n - size_t(written > 0 ? written : 0);
        data += n;
        size -= n;
    }
}

// Reads what one channel holds; false once its pipe has no writer left.
bool pass_on(Console& c, WriteTimer& timer, Channel& ch)
{
    char buffer[65536];
    const ssize_t n = ::read(ch.from, buffer, sizeof buffer);
    if (n > 0) {
        forward(c, timer, ch.to, buffer, size_t(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

void run_forwarder()
{
    Console& c = console();
    WriteTimer timer;
    for (;;) {
        pollfd fds[3];
        for (int i = 0; i < 2; ++i)
            fds[i] = pollfd{c.channels[i].from, POLLIN, 0};
        fds[2] = pollfd{c.stop, POLLIN, 0};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!pass_on(c, timer, c.channels[i])) {
                    ::close(c.channels[i].from);
                    c.channels[i].from = -1; // poll ignores it from now on
                }
            }
        }
        if (fds[2].revents & POLLIN) {
            // The worker ends: pass on what is already there, wait for
            // nothing more (its own children may still hold the pipes).
            for (Channel& ch : c.channels) {
                if (ch.from < 0)
                    continue;
                ::fcntl(ch.from, F_SETFL, ::fcntl(ch.from, F_GETFL) | O_NONBLOCK);
                char buffer[65536];
                ssize_t n;
                while ((n = ::read(ch.from, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
                    if (n > 0)
                        forward(c, timer, ch.to, buffer, size_t(n));
            }
            break;
        }
    }
    std::lock_guard lock(c.mutex);
    c.finished = true;
    c.finished_cv.notify_all();
}

} // namespace

namespace {

// Guards descriptors 1 .. `count` (1: standard output, 2: and error). With
// `streams_only` the descriptors stay as they are and only this process's
// own standard output stream (C's `stdout`, and `std::cout` on it) writes
// into the pipe: programs it starts inherit the real output.
void guard_console(int count, bool streams_only)
{
    Console& c = console();
    if (c.running)
        return;
    struct sigaction action {};
    action.sa_handler = wake_up; // no SA_RESTART: the blocked write returns
    sigemptyset(&action.sa_mask);
    if (::sigaction(wake_signal(), &action, nullptr) != 0)
        return;
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0)
        return;
    Channel made[2];
    int pipe_write[2] = {-1, -1};
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        int p[2];
        ok = ::pipe2(p, O_CLOEXEC) == 0;
        if (!ok)
            break;
        made[i].from = p[0];
        pipe_write[i] = p[1];
        made[i].to = ::fcntl(1 + i, F_DUPFD_CLOEXEC, 3);
        ok = made[i].to >= 0;
    }
    if (ok) {
        c.channels[0] = made[0];
        c.channels[1] = made[1];
        c.stop = stop;
        try {
            std::thread(run_forwarder).detach();
            c.running = true;
        } catch (...) {
            ok = false;
        }
    }
    // Only with the forwarder running do 1 and 2 become the pipes (dup2
    // clears close-on-exec: programs the worker starts share them).
    if (ok && !streams_only)
        for (int i = 0; i < count; ++i)
            ::dup2(pipe_write[i], 1 + i);
    if (ok && streams_only) {
        // The pipe's end stays close-on-exec and belongs to the stream.
        if (FILE* stream = ::fdopen(pipe_write[0], "w")) {
            std::fflush(stdout);
            stdout = stream;
            static auto* buffer = new __gnu_cxx::stdio_sync_filebuf<char>(stream);
            std::cout.rdbuf(buffer);
            pipe_write[0] = -1;
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (pipe_write[i] >= 0)
            ::close(pipe_write[i]);
        if (!ok) {
            if (made[i].from >= 0)
                ::close(made[i].from);
            if (made[i].to >= 0)
                ::close(made[i].to);
        }
    }
    if (!ok) {
        c.channels[0] = c.channels[1] = Channel{};
        ::close(stop);
    }
}

} // namespace

void guard_worker_console() { guard_console(2, false); }

void guard_program_output()
{
    if (!::isatty(1))
        guard_console(1, true);
}

void end_console_output(int limit_ms)
{
    Console& c = console();
    if (const std::uint64_t dropped = c.dropped.load())
        logger().warning(
            QStringLiteral("%1 bytes of console output dropped: the program's output was not read").arg(dropped));
    logger().flush();
    std::fflush(stdout);
    std::fflush(stderr);
    if (!c.running)
        return;
    const std::uint64_t one = 1;
    (void)!::write(c.stop, &one, sizeof one);
    std::unique_lock lock(c.mutex);
    c.finished_cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return c.finished; });
}
