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

} // namespace oriventa
