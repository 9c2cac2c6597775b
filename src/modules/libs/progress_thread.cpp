/*
 * Two separate bridge threads that read a worker process's queue and emit each item as a signal.
 * Both follow the same course: a timed read, then a check of the process when nothing came, then a
 * last drain once it has ended. ProgressThread closes with `finished` and the last progress map,
 * SearchProgressThread with an error, and both stay silent at that point if the stop event is set.
 * Failures pass through each class's fail(), which ends the loop and sets the stop event.
 */
#include "modules/libs/progress_thread.h"

#include "modules/libs/logger.h"

namespace {
// No process at all is treated like one that has ended, so the loop does not wait for a worker
// that was never given.
bool process_ended(const std::shared_ptr<WorkerProcess>& process)
{
    return !process || !process->is_running();
}
} // namespace

ProgressThread::ProgressThread(std::shared_ptr<QueueReceiver> output_queue, std::shared_ptr<WorkerProcess> main_process,
                               std::optional<StopEvent> stop_signal)
    : QThread(nullptr),
      output_queue(std::move(output_queue)),
      main_process(std::move(main_process)),
      stop_signal(std::move(stop_signal))
{
    Logger();
}

ProgressThread::~ProgressThread()
{
    // The thread must be over before the members it reads are destroyed, and before QThread's
    // destructor, which does not allow a running thread.
    stop();
}

void ProgressThread::stop()
{
    // run() has no event loop, so quit() alone would not end it; the cleared flag does, at the
    // next turn of the loop. An idle thread notices after at most one kPollMs.
    is_running = false;
    quit();
    wait();
}

// Emits the error before setting the stop event. The loop's callers return after it, since the
// flag is only tested at the top of the outer loop.
void ProgressThread::fail(const QString& message)
{
    logger().error(QStringLiteral("ProgressThread ") + message);
    emit error_msg(message);
    is_running = false;
    if (stop_signal)
        stop_signal->set();
}

// Emits one item; Stop when the bridge has to end (a text item or a failure).
ProgressThread::Step ProgressThread::forward(const QueueGet& got, QVariantMap* last)
{
    const QCborValue& item = got.message.body;
    if (item.isString()) {
        // The worker reports its failure as plain text. The stop event is set first, then the text
        // goes out unchanged, and Stop makes run() return before it can emit `finished`.
        if (stop_signal)
            stop_signal->set();
        logger().error(QStringLiteral("ProgressThread") + item.toString());
        emit error_msg(item.toString());
        is_running = false;
        return Step::Stop;
    }
    if (!item.isMap()) {
        fail(QStringLiteral("progress item is neither a map nor a text"));
        return Step::Stop;
    }
    *last = item.toMap().toVariantMap();
    // `last` already holds this map, so a `finished` that follows repeats the newest progress.
    emit progress_updated(*last);
    return Step::Continue;
}

void ProgressThread::run()
{
    QVariantMap last;
    try {
        if (!output_queue) {
            fail(QStringLiteral("no progress queue"));
            return;
        }
        // Example: the worker sends two maps and exits. Two reads emit them, the third brings no
        // item, the process is found ended, the drain is empty, and `finished` carries the second
        // map.
        while (is_running) {
            const QueueGet got = output_queue->get(kPollMs);
            if (got.status == QueueStatus::Item) {
                if (forward(got, &last) == Step::Stop)
                    return;
                continue;
            }
            if (got.status == QueueStatus::Error) {
                fail(got.error);
                return;
            }
            // Timeout, or every sender gone: is the scan process still there?
            if (!process_ended(main_process)) {
                // With every sender gone the queue no longer paces the loop, so it waits on the
                // process instead.
                if (got.status == QueueStatus::Closed && main_process)
                    main_process->wait(kPollMs);
                continue;
            }
            // Ended: take what it sent in its last moment, then finish.
            for (;;) {
                // Reads without waiting: the process is known to have ended, so whatever it sent
                // is there already.
                const QueueGet rest = output_queue->get(0);
                if (rest.status == QueueStatus::Item) {
                    if (forward(rest, &last) == Step::Stop)
                        return;
                    continue;
                }
                if (rest.status == QueueStatus::Error) {
                    fail(rest.error);
                    return;
                }
                break;
            }
            logger().info(QStringLiteral("ProgressThread Done ..."));
            // A job that was asked to stop ends with the log line alone; its receivers get no
            // `finished`.
            if (!(stop_signal && stop_signal->is_set())) {
                logger().info(QStringLiteral("ProgressThread Done set..."));
                emit finished(last);
            }
            // Ends the outer loop, so the closing steps run once.
            is_running = false;
        }
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
}

SearchProgressThread::SearchProgressThread(std::shared_ptr<QueueReceiver> output_queue,
                                           std::shared_ptr<WorkerProcess> main_process,
                                           std::optional<StopEvent> stop_signal)
    : QThread(nullptr),
      output_queue(std::move(output_queue)),
      main_process(std::move(main_process)),
      stop_signal(std::move(stop_signal))
{
    Logger();
}

SearchProgressThread::~SearchProgressThread()
{
    // Ends the loop while the queue and process pointers it uses are still alive.
    stop();
}

void SearchProgressThread::stop()
{
    is_running = false;
    quit();
    wait();
}

// Used for queue failures and exceptions, and also for the search process's end, which counts as
// an error here.
void SearchProgressThread::fail(const QString& message)
{
    logger().error(QStringLiteral("ProgressThread ") + message);
    emit error_msg(message);
    is_running = false;
    if (stop_signal)
        stop_signal->set();
}

// Gives true on both paths, so no reply ends the loop, whatever its shape.
bool SearchProgressThread::emit_item(const QueueGet& got)
{
    const QCborValue& item = got.message.body;
    if (item.isArray()) {
        emit output_updated(item.toArray().toVariantList());
        return true;
    }
    // Replies are forwarded, not judged; a stray value still reaches the
    // handler, as a one-element list.
    logger().warning(QStringLiteral("SearchProgressThread: a reply that is not a pair"));
    // A bare text "x" reaches the handler as the list ["x"], so receivers deal with one type only.
    emit output_updated(QVariantList{item.toVariant()});
    return true;
}

void SearchProgressThread::run()
{
    try {
        if (!output_queue) {
            fail(QStringLiteral("no search output queue"));
            return;
        }
        while (is_running) {
            // Waits at most kPollMs, so that a stop or a dead process is noticed although no reply
            // comes.
            const QueueGet got = output_queue->get(kPollMs);
            if (got.status == QueueStatus::Item) {
                if (!emit_item(got))
                    return;
                continue;
            }
            if (got.status == QueueStatus::Error) {
                fail(got.error);
                return;
            }
            if (!process_ended(main_process)) {
                if (got.status == QueueStatus::Closed && main_process)
                    main_process->wait(kPollMs);
                continue;
            }
            // The search process has gone: deliver its last replies, then
            // say so once (unless it was asked to stop).
            for (;;) {
                const QueueGet rest = output_queue->get(0);
                if (rest.status != QueueStatus::Item)
                    break;
                if (!emit_item(rest))
                    return;
            }
            // Tested after the drain, so replies sent before a requested stop are still delivered,
            // and the expected end raises no error.
            if (stop_signal && stop_signal->is_set()) {
                is_running = false;
                return;
            }
            const QString how = main_process ? main_process->exit_description() : QStringLiteral("not started");
            fail(QStringLiteral("the search process has ended (%1)").arg(how));
            return;
        }
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
}
