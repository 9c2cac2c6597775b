#pragma once
// Bridge threads: read a worker process's output queue on their own thread
// and re-emit every item as a Qt signal; receivers in the main thread get them
// queued, in order.
//
// Both read with a time limit (no busy loop) and watch their worker process:
// - ProgressThread (one scan job): after the scan process has ended it drains
//   the queue once more, so a record sent just before the end still arrives
//   before `finished`.
// - SearchProgressThread (the search process): if the search process dies, it
//   reports one error through `error_msg` and sets the stop event instead of
//   waiting for ever.

#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"
#include "modules/workers/worker_process.h"

#include <QThread>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// What both bridges share: the queue, the worker process, the stop event and
// the read loop.
class QueueBridgeThread : public QThread {
    Q_OBJECT
public:
    // Clears the running flag and waits until run() has returned.
    void stop();

    std::shared_ptr<QueueReceiver> output_queue;
    std::shared_ptr<WorkerProcess> main_process;
    std::optional<StopEvent> stop_signal;
    std::atomic<bool> is_running{true};

signals:
    void error_msg(const QString& message);

protected:
    QueueBridgeThread(std::shared_ptr<QueueReceiver> output_queue, std::shared_ptr<WorkerProcess> main_process,
                      std::optional<StopEvent> stop_signal, int poll_ms);

    enum class Step { Continue, Stop };
    // Hands every item to `on_item` until it says Stop, the flag is cleared or
    // the queue fails. Once the worker has ended, the queue is drained one
    // last time and `on_ended` runs.
    void pump(const std::function<Step(const QueueGet&)>& on_item, const std::function<void()>& on_ended);
    // Logs and emits `message`, ends the loop and sets the stop event.
    void fail(const QString& message);

private:
    int poll_ms_;
};

class ProgressThread : public QueueBridgeThread {
    Q_OBJECT
public:
    ProgressThread(std::shared_ptr<QueueReceiver> output_queue, std::shared_ptr<WorkerProcess> main_process,
                   std::optional<StopEvent> stop_signal);
    ~ProgressThread() override;

    // Longest single wait on the queue.
    static constexpr int kPollMs = 100;

signals:
    void progress_updated(const QVariantMap& progress);
    void finished(const QVariantMap& last_progress);

protected:
    void run() override;

private:
    Step forward(const QueueGet& got, QVariantMap* last);
};

class SearchProgressThread : public QueueBridgeThread {
    Q_OBJECT
public:
    SearchProgressThread(std::shared_ptr<QueueReceiver> output_queue, std::shared_ptr<WorkerProcess> main_process,
                         std::optional<StopEvent> stop_signal);
    ~SearchProgressThread() override;

    static constexpr int kPollMs = 200;

signals:
    void output_updated(const QVariantList& reply);

protected:
    void run() override;

private:
    Step emit_item(const QueueGet& got);
};
