/*
 * Turns the items of a worker process's output queue into Qt signals, on a thread per bridge. Each
 * run() gives the shared pump() two callbacks: one emits an item, the other reports the end once
 * the worker has gone and the queue is drained. The loop is left through the running flag, a Stop
 * from the item callback, or a failure, which also sets the stop event. The thread's end is marked
 * for stop(), which takes over what run() wrote.
 */
#include "modules/libs/media/progress_thread.h"

#include "modules/libs/log/logger.h"
#include "platform/thread_handover.h"

namespace {
// A bridge without a process counts as ended, so it drains its queue and finishes at the first
// timeout or closed queue.
bool process_ended(const std::shared_ptr<WorkerProcess>& process)
{
    return !process || !process->is_running();
}
} // namespace

QueueBridgeThread::QueueBridgeThread(std::shared_ptr<QueueReceiver> output_queue,
                                     std::shared_ptr<WorkerProcess> main_process,
                                     std::optional<StopEvent> stop_signal, int poll_ms)
    : QThread(nullptr),
      output_queue(std::move(output_queue)),
      main_process(std::move(main_process)),
      stop_signal(std::move(stop_signal)),
      poll_ms_(poll_ms)
{
}

void QueueBridgeThread::stop()
{
    // This flag is what ends the loop: run() starts no event loop for quit() to leave. pump()
    // looks at it between reads, so the wait can last one poll plus the handling of the item in
    // hand.
    is_running = false;
    quit();
    wait();
    // wait() returns once run() is over; what run() wrote is ours from here.
    oriventa::handoverReceived(this);
}

// Clearing the flag does not leave pump() by itself, so callers inside its loops return as well.
// After on_ended() the flag is enough.
void QueueBridgeThread::fail(const QString& message)
{
    logger().error(QStringLiteral("ProgressThread ") + message);
    oriventa::beforeQueuedEmit();
    emit error_msg(message);
    is_running = false;
    if (stop_signal)
        stop_signal->set();
}

void QueueBridgeThread::pump(const std::function<Step(const QueueGet&)>& on_item,
                             const std::function<void()>& on_ended)
{
    // pump() is the whole of run() in both bridges: its end is the thread's.
    struct Ended {
        // Declared outside the try block, so the mark is made on every way out, and after the
        // catch handler has emitted its error.
        const QueueBridgeThread* thread;
        ~Ended() { oriventa::handoverSent(thread); }
    } ended{this};
    try {
        if (!output_queue) {
            fail(QStringLiteral("no output queue"));
            return;
        }
        while (is_running) {
            // The time limit lets the loop look at the flag and the process even when nothing
            // arrives.
            const QueueGet got = output_queue->get(poll_ms_);
            if (got.status == QueueStatus::Item) {
                if (on_item(got) == Step::Stop)
                    return;
                // Back to the queue without asking about the process: a backlog is handed on
                // first, even if its sender has already gone.
                continue;
            }
            if (got.status == QueueStatus::Error) {
                fail(got.error);
                return;
            }
            // Timeout, or every sender gone: is the worker still there?
            if (!process_ended(main_process)) {
                // A closed queue can bring nothing more, so the pause moves to the process.
                // Without it the loop could spin until the process ends.
                if (got.status == QueueStatus::Closed && main_process)
                    main_process->wait(poll_ms_);
                continue;
            }
            // Ended: take what it sent in its last moment, then finish.
            for (;;) {
                // An item may have come in between the timed-out read and the process check.
                // Nothing new can follow from an ended worker, hence no waiting here.
                const QueueGet rest = output_queue->get(0);
                if (rest.status == QueueStatus::Item) {
                    if (on_item(rest) == Step::Stop)
                        return;
                    continue;
                }
                if (rest.status == QueueStatus::Error) {
                    fail(rest.error);
                    return;
                }
                break;
            }
            on_ended();
            is_running = false;
        }
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
}

ProgressThread::ProgressThread(std::shared_ptr<QueueReceiver> output_queue, std::shared_ptr<WorkerProcess> main_process,
                               std::optional<StopEvent> stop_signal)
    : QueueBridgeThread(std::move(output_queue), std::move(main_process), std::move(stop_signal), kPollMs)
{
}

ProgressThread::~ProgressThread()
{
    // Stops here, while the members and signals that run() uses still exist; the base destructor
    // would be too late.
    stop();
}

// Emits one item; Stop when the bridge has to end (a text item or a failure).
ProgressThread::Step ProgressThread::forward(const QueueGet& got, QVariantMap* last)
{
    const QCborValue& item = got.message.body;
    if (item.isString()) {
        // A text item is the worker's own error report. It ends the loop without on_ended(), so
        // `finished` does not follow.
        if (stop_signal)
            stop_signal->set();
        logger().error(QStringLiteral("ProgressThread") + item.toString());
        oriventa::beforeQueuedEmit();
        emit error_msg(item.toString());
        is_running = false;
        return Step::Stop;
    }
    if (!item.isMap()) {
        fail(QStringLiteral("progress item is neither a map nor a text"));
        return Step::Stop;
    }
    *last = item.toMap().toVariantMap();
    oriventa::beforeQueuedEmit();
    emit progress_updated(*last);
    return Step::Continue;
}

void ProgressThread::run()
{
    // The newest map, kept for `finished`; it stays empty when the worker ended without sending
    // any.
    QVariantMap last;
    pump([&](const QueueGet& got) { return forward(got, &last); },
         [&] {
             logger().info(QStringLiteral("ProgressThread Done ..."));
             if (!(stop_signal && stop_signal->is_set())) {
                 logger().info(QStringLiteral("ProgressThread Done set..."));
                 oriventa::beforeQueuedEmit();
                 emit finished(last);
             }
         });
}

SearchProgressThread::SearchProgressThread(std::shared_ptr<QueueReceiver> output_queue,
                                           std::shared_ptr<WorkerProcess> main_process,
                                           std::optional<StopEvent> stop_signal)
    : QueueBridgeThread(std::move(output_queue), std::move(main_process), std::move(stop_signal), kPollMs)
{
}

SearchProgressThread::~SearchProgressThread()
{
    stop();
}

SearchProgressThread::Step SearchProgressThread::emit_item(const QueueGet& got)
{
    // An item never ends this bridge. The array [3, "a"] goes out as a list of two, a bare 3 as
    // the list [3].
    const QCborValue& item = got.message.body;
    if (item.isArray()) {
        oriventa::beforeQueuedEmit();
        emit output_updated(item.toArray().toVariantList());
        return Step::Continue;
    }
    // Replies are forwarded, not judged; a stray value still reaches the
    // handler, as a one-element list.
    logger().warning(QStringLiteral("SearchProgressThread: a reply that is not a pair"));
    oriventa::beforeQueuedEmit();
    emit output_updated(QVariantList{item.toVariant()});
    return Step::Continue;
}

void SearchProgressThread::run()
{
    pump([&](const QueueGet& got) { return emit_item(got); },
         [&] {
             // The search process has gone: say so once (unless it was asked to stop).
             if (stop_signal && stop_signal->is_set())
                 return;
             const QString how = main_process ? main_process->exit_description() : QStringLiteral("not started");
             // fail() also sets the stop event, so its other holders learn that no more replies
             // will come.
             fail(QStringLiteral("the search process has ended (%1)").arg(how));
         });
}
