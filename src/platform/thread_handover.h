#pragma once
// Qt hands work between threads (thread pool start() to run(), a semaphore's
// release() to its acquire()) with synchronisation inside Qt's own library,
// which a ThreadSanitizer build does not instrument, so that build would see
// every handover as a data race. These two marks state the ordering Qt
// guarantees at the point where we rely on it; elsewhere they compile to
// nothing. Use them in pairs on one token, and only where Qt gives the order.

#if defined(__SANITIZE_THREAD__)
#define ORIVENTA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORIVENTA_THREAD_SANITIZER 1
#endif
#endif

#ifdef ORIVENTA_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>

#include <QtCore/qcoreevent.h>
#include <QtCore/qnamespace.h>
#endif

namespace oriventa {

// Everything this thread did so far happens before whatever follows the
// matching handoverReceived(token) in another thread.
inline void handoverSent(const void* token)
{
#ifdef ORIVENTA_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(token));
#else
    (void)token;
#endif
}

inline void handoverReceived(const void* token)
{
#ifdef ORIVENTA_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(token));
#else
    (void)token;
#endif
}

#ifdef ORIVENTA_THREAD_SANITIZER
namespace detail {
// Every queued call is delivered through the receiving thread's event queue,
// which Qt guards with one lock per thread: all that was done before a post
// happens before every delivery that follows it. The queue's side of that is
// marked here, for every queued call of the program; emitQueued() marks the
// sender's.
inline char queued_calls;

inline bool acquire_queued_call(void** data)
{
    const auto* event = data ? static_cast<const QEvent*>(data[1]) : nullptr;
    if (event && event->type() == QEvent::MetaCall)
        __tsan_acquire(&queued_calls);
    return false;  // the event goes on as usual
}

inline const bool queued_calls_marked = QInternal::registerCallback(QInternal::EventNotifyCallback, &acquire_queued_call);
} // namespace detail
#endif

// Call right before emitting, from a thread of our own, a signal whose
// receivers live in another thread, when its arguments are Qt values (shared
// data, copied inside Qt) built by this thread: what this thread wrote before
// is then ordered before the receivers' slots.
inline void beforeQueuedEmit()
{
#ifdef ORIVENTA_THREAD_SANITIZER
    (void)detail::queued_calls_marked;
    __tsan_release(&detail::queued_calls);
#endif
}

} // namespace oriventa
