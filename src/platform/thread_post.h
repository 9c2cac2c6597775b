#pragma once
// Work handed to another thread through Qt: a function run on a thread pool,
// a call posted to an object's thread. Qt orders both (the pool's queue, the
// receiving thread's event queue) with locks inside its own library, which a
// ThreadSanitizer build cannot see, and the function object itself is built
// by our code in the sending thread and read by our code in the receiving
// one. In that build these helpers state the order with something the
// sanitizer sees; in every other build they are the plain Qt calls.
//
//     oriventa::start_in_pool(pool, [item] { ... });          // pool->start(fn)
//     oriventa::start_in_pool(pool, job);                      // pool->start(job)
//     oriventa::post_to(view, [view, tile] { ... });           // queued invokeMethod

#include "platform/thread_handover.h"

#include <QMetaObject>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>

#include <mutex>
#include <type_traits>
#include <utility>

namespace oriventa {

namespace detail {

#ifdef ORIVENTA_THREAD_SANITIZER
// Held by a sender while it builds and posts the call, taken briefly by the
// receiver before it touches the call's data (and before destroying it, which
// may also happen in a third thread when the receiver goes first). Recursive:
// Qt may destroy a moved-from copy of the call while the sender still holds it.
inline std::recursive_mutex& post_gate()
{
    static std::recursive_mutex gate;
    return gate;
}
#endif

inline void pass_post_gate()
{
#ifdef ORIVENTA_THREAD_SANITIZER
    std::lock_guard<std::recursive_mutex> hold(post_gate());
#endif
}

template <class F>
class GatedCall {
public:
    explicit GatedCall(F f) : f_(std::move(f)) {}
    GatedCall(GatedCall&&) = default;
    GatedCall& operator=(GatedCall&&) = delete;
    // The body runs before the members are destroyed.
    ~GatedCall() { pass_post_gate(); }

    void operator()()
    {
        pass_post_gate();
        f_();
    }

private:
    F f_;
};

template <class F>
class PoolJob final : public QRunnable {
public:
    explicit PoolJob(F f) : f_(std::move(f)) {}
    void run() override
    {
        handoverReceived(this);
        f_();
    }

private:
    F f_;
};

} // namespace detail

// Runs `f` on a thread of `pool` (the pool owns and deletes the job).
template <class F>
    requires(!std::is_convertible_v<F, QRunnable*>)
void start_in_pool(QThreadPool* pool, F f, int priority = 0)
{
    auto* job = new detail::PoolJob<std::decay_t<F>>(std::move(f));
    handoverSent(job);
    pool->start(job, priority);
}

// Starts a job of our own on `pool` once its maker is done with it (signals
// connected, fields set): all of that is seen by the job's run(), which
// begins with handoverReceived(job) with `job` as a QRunnable*, and by its
// destructor on the pool's thread.
inline void start_in_pool(QThreadPool* pool, QRunnable* job, int priority = 0)
{
    handoverSent(job);
    pool->start(job, priority);
}

// Calls `f` in the thread of `context` through its event queue; dropped if
// `context` is destroyed first. Returns false if it could not be posted.
template <class F>
bool post_to(QObject* context, F f)
{
    detail::GatedCall<std::decay_t<F>> call(std::move(f));
#ifdef ORIVENTA_THREAD_SANITIZER
    std::unique_lock<std::recursive_mutex> hold(detail::post_gate());
#endif
    return QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
}

} // namespace oriventa
