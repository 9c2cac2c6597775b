#include "modules/search_module/search/mapped_read.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <mutex>
#include <csignal>

namespace {

struct Guard {
    sigjmp_buf jump;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    Guard* outer = nullptr;
};

// The innermost guarded read of this thread. The system delivers a fault's
// SIGBUS to the thread that faulted, so the handler reads its own thread's
// guard. Initial-exec: reading it in the handler never allocates.
thread_local Guard* current_guard __attribute__((tls_model("initial-exec"))) = nullptr;

struct sigaction previous_action;
std::once_flag installed;

// As if on_sigbus were not installed.
void pass_on(int sig, siginfo_t* info, void* context)
{
    // sa_handler and sa_sigaction share their storage.
    const auto handler = previous_action.sa_handler;
    if (handler != SIG_DFL && handler != SIG_IGN) {
        if (previous_action.sa_flags & SA_SIGINFO)
            previous_action.sa_sigaction(sig, info, context);
        else
            handler(sig);
        return;
    }
    const bool sent = info->si_code <= 0; // by kill, tgkill, sigqueue, raise
    if (sent && handler == SIG_IGN)
        return;
    // The default: the process ends by this signal. A fault cannot be
    // ignored; it happens again when the handler returns, now to the default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    if (sent)
        raise(sig); // delivered as soon as the handler returns
}

void on_sigbus(int sig, siginfo_t* info, void* context)
{
    const int saved_errno = errno;
    if (info->si_code > 0) { // raised by the system for a fault
        const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (Guard* g = current_guard; g; g = g->outer)
            if (at >= g->begin && at < g->end)
                siglongjmp(g->jump, 1);
    }
    pass_on(sig, info, context);
    errno = saved_errno;
}

void install()
{
    // What was there first, then the handler, so a SIGBUS between the two
    // still finds what to pass on to.
    sigaction(SIGBUS, nullptr, &previous_action);
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

} // namespace

namespace mapped_read_detail {

bool run_guarded(const void* begin, std::size_t bytes, void (*read)(void*), void* context)
{
    std::call_once(installed, install);
    Guard guard;
    guard.begin = reinterpret_cast<std::uintptr_t>(begin);
    guard.end = guard.begin + bytes;
    guard.outer = current_guard;
    // However this frame is left (a return, the jump, an exception out of
    // read()), the guard goes with it: a fault later must not jump into a
    // frame that no longer exists.
    struct Restore {
        Guard* outer;
        ~Restore()
        {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            current_guard = outer;
        }
    } restore{guard.outer};
    // The signal mask is not saved (that would cost a system call per read):
    // the handler runs with SIGBUS blocked and nothing else added, and a
    // fault reaches it only while SIGBUS is not blocked, so unblocking SIGBUS
    // after the jump restores the mask as it was.
    if (sigsetjmp(guard.jump, 0) != 0) {
        current_guard = guard.outer;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        return false;
    }
    current_guard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    read(context);
    return true;
}

} // namespace mapped_read_detail
