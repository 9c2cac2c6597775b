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
#include <memory>
#include <optional>

class ProgressThread : public QThread {
    Q_OBJECT
public:
    ProgressThread(std::shared_ptr<QueueReceiver> output_queue, std::shared_ptr<WorkerProcess> main_process,
                   std::optional<StopEvent> stop_signal);
    ~ProgressThread() override;

    // Clears the running flag and waits until run() has returned.
    void stop();

    std::shared_ptr<QueueReceiver> output_queue;
    std::shared_ptr<WorkerProcess> main_process;
    std::optional<StopEvent> stop_signal;
    std::atomic<bool> is_running{true};

    // Longest single wait on the queue.
    static constexpr int kPollMs = 100;

signals:
    void progress_updated(const QVariantMap& progress);
    void finished(const QVariantMap& last_progress);
    void error_msg(const QString& message);

protected:
    void run() override;

private:
    enum class Step { Continue, Stop };
    Step forward(const QueueGet& got, QVariantMap* last);
    void fail(const QString& message);
};

class SearchProgressThread : public QThread {
    Q_OBJECT
public:
    SearchProgressThread(std::shared_ptr<QueueReceiver> output_queue, std::shared_ptr<WorkerProcess> main_process,
                         std::optional<StopEvent> stop_signal);
    ~SearchProgressThread() override;

    void stop();

    std::shared_ptr<QueueReceiver> output_queue;
    std::shared_ptr<WorkerProcess> main_process;
    std::optional<StopEvent> stop_signal;
    std::atomic<bool> is_running{true};

    static constexpr int kPollMs = 200;

signals:
    void output_updated(const QVariantList& reply);
    void error_msg(const QString& message);

protected:
    void run() override;

private:
    void fail(const QString& message);
    bool emit_item(const QueueGet& got);
};
