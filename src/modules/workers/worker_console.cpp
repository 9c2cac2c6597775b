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
    int from = -1; // read end of the process's own pipe
    int to = -1;   // the inherited descriptor, duplicated
};

struct Console {
    Channel channel;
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

// Reads what the channel holds; false once its pipe has no writer left.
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
    Channel& ch = c.channel;
    WriteTimer timer;
    for (;;) {
        pollfd fds[2] = {{ch.from, POLLIN, 0}, {c.stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !pass_on(c, timer, ch)) {
            ::close(ch.from);
            ch.from = -1; // poll ignores it from now on
        }
        if (fds[1].revents & POLLIN) {
            // The process ends: pass on what is already there, wait for
            // nothing more (its own children may still hold the pipe).
            if (ch.from >= 0) {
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

// Guards the standard output. With `stream_only` descriptor 1 stays as it
// is and only this process's own standard output stream (C's `stdout`, and
// `std::cout` on it) writes into the pipe: programs it starts inherit the
// real output.
void guard_output(bool stream_only)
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
    int p[2] = {-1, -1};
    Channel made;
    bool ok = ::pipe2(p, O_CLOEXEC) == 0;
    if (ok) {
        made.from = p[0];
        made.to = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        ok = made.to >= 0;
    }
    if (ok) {
        c.channel = made;
        c.stop = stop;
        try {
            std::thread(run_forwarder).detach();
            c.running = true;
        } catch (...) {
            ok = false;
        }
    }
    // Only with the forwarder running does 1 become the pipe (dup2 clears
    // close-on-exec: programs the worker starts share it).
    if (ok && !stream_only)
        ::dup2(p[1], 1);
    if (ok && stream_only) {
        // The pipe's end stays close-on-exec and belongs to the stream.
        if (FILE* stream = ::fdopen(p[1], "w")) {
            std::fflush(stdout);
            stdout = stream;
            static auto* buffer = new __gnu_cxx::stdio_sync_filebuf<char>(stream);
            std::cout.rdbuf(buffer);
            p[1] = -1;
        }
    }
    if (p[1] >= 0)
        ::close(p[1]);
    if (!ok) {
        if (made.from >= 0)
            ::close(made.from);
        if (made.to >= 0)
            ::close(made.to);
        c.channel = Channel{};
        ::close(stop);
    }
}

} // namespace

void guard_worker_console() { guard_output(false); }

void guard_program_output()
{
    if (!::isatty(1))
        guard_output(true);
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
