#pragma once
// A thread-pool job: runs one function on a QThreadPool and reports through
// WorkerSignals (result or error, then finished). The function returns data;
// whatever builds widgets from it does so in a slot on the main thread, where
// `signals` lives (`worker_signals` is created in the thread that makes the job; the name
// `signals` is a Qt keyword). The signals are emitted in that thread: the job
// posts them there in order, so connections made there run directly.
//
//     auto* job = new Worker(&load_items, slice);   // or a lambda
//     connect(job->worker_signals.get(), &WorkerSignals::result, view, &View::add_items);
//     oriventa::start_in_pool(pool, job);   // the pool deletes the job after run()
//
// Start it through start_in_pool (platform/thread_post.h) rather than
// pool->start(): the job's destructor, on the pool's thread, lets go of
// `worker_signals`, which its maker read after construction, and a
// ThreadSanitizer build sees that order only through the helper.

#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include <functional>
#include <utility>
#include <memory>
#include <type_traits>

struct WorkerError {
    QString type;  // the failure's type name
    QString value; // its message
    QString trace; // the text written to standard error
};
Q_DECLARE_METATYPE(WorkerError)

class WorkerSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void finished();
    void error(const WorkerError& failure);
    void result(const QVariant& value);
    void progress(int percent); // declared for callers; a job never emits it
};

class Worker : public QRunnable {
public:
    // `fn` with its arguments already bound (a lambda or std::bind_front). A
    // function returning nothing gives `result` an empty QVariant; any other
    // return value is wrapped with QVariant::fromValue.
    template <class F, class... Args>
        requires std::is_invocable_v<F, Args...>
    explicit Worker(F f, Args... args)
        : Worker(wrap([f = std::move(f), ... args = std::move(args)]() mutable { return std::invoke(f, args...); }), 0)
    {
    }
    ~Worker() override;

    void run() override;

    std::function<QVariant()> fn;
    // run() hands it over to its own thread, where it is deleted after its
    // last signal; a job that never ran deletes it with deleteLater().
    std::unique_ptr<WorkerSignals, void (*)(WorkerSignals*)> worker_signals;

private:
    Worker(std::function<QVariant()> fn, int);

    // Set by run() once `worker_signals` belongs to its own thread; read by
    // the destructor, which runs after run() in the same thread (or, for a
    // job that never ran, wherever it is deleted, with this still false).
    // It lives in the job and not in the signal object: that object may be
    // gone by then, deleted in its own thread after `finished`.
    bool signals_handed_over_ = false;

    template <class F>
    static std::function<QVariant()> wrap(F f)
    {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            return [f = std::move(f)]() mutable {
                f();
                return QVariant();
            };
        } else if constexpr (std::is_same_v<R, QVariant>) {
            return std::function<QVariant()>(std::move(f));
        } else {
            return [f = std::move(f)]() mutable { return QVariant::fromValue(f()); };
        }
    }
};
