#pragma once
// A queue between processes (or threads): FIFO, one sending end and one
// receiving end over a private local socket pair that only the processes
// holding an end can reach (nothing is named in the file system).
//
// - `capacity` > 0 bounds the queue: `put` waits while that many items are
//   sent and not yet taken (the receiver returns one credit byte per item
//   taken). `capacity` 0 means no item limit; `put` then waits only while the
//   kernel's socket buffer is full.
// - `get` waits at most the given time; when every copy of the sending end is
//   closed (the sender ended, was killed or crashed) and all items are taken,
//   it reports Closed, so a receiver can tell that the sender died.
// - One process writes a sending end at a time (frames of two concurrent
//   writers would interleave); within a process both ends are thread-safe.
// - An end handed to a worker (WorkerLaunch::add) is duplicated into it; drop
//   this process's copy afterwards when only the worker should hold it, so
//   that the worker's death is seen as Closed.

#include "modules/workers/stop_event.h"
#include "modules/workers/worker_message.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

// Stopped: the watched stop event was set before an item came.
enum class QueueStatus { Item, Timeout, Closed, Error, Stopped };

struct QueueGet {
    QueueStatus status = QueueStatus::Timeout;
    WorkerMessage message;
    QString error;             // Error (and the reason for Closed)
    bool out_of_memory = false; // Error because a received item did not fit in memory
};

class QueueSender {
public:
    ~QueueSender();
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;

    // Sends one item. `timeout_ms` bounds only the wait for room in a bounded
    // queue (-1: wait as long as it takes). false with `error` when the
    // receiver has gone, the wait timed out or the item cannot be sent.
    bool put(const WorkerMessage& message, QString* error = nullptr, int timeout_ms = -1);
    bool put(const QCborValue& body, QString* error = nullptr, int timeout_ms = -1)
    {
        return put(WorkerMessage(body), error, timeout_ms);
    }

    // From now on every wait of put also ends when `stop` is set: put then
    // fails with an error that names the stop.
    void watch_stop(const StopEvent& stop);

    int capacity() const { return capacity_; }
    int fd() const { return fd_; }
    // Closes this process's copy of the end.
    void close();

private:
    friend struct QueueAccess;
    QueueSender(int fd, int capacity) : fd_(fd), capacity_(capacity) {}

    std::mutex mutex_;
    int fd_;
    int capacity_;
    std::optional<StopEvent> stop_;
    int in_flight_ = 0;
    bool broken_ = false;
};

class QueueReceiver {
public:
    ~QueueReceiver();
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;

    // Takes the next item, waiting at most `timeout_ms` (-1: no limit, 0: no
    // wait).
    QueueGet get(int timeout_ms);
    // From now on get also ends (Stopped) when `stop` is set.
    void watch_stop(const StopEvent& stop);

    int capacity() const { return capacity_; }
    int fd() const { return fd_; }
    void close();

private:
    friend struct QueueAccess;
    QueueReceiver(int fd, int capacity);

    std::mutex mutex_;
    int fd_;
    int capacity_;
    std::optional<StopEvent> stop_;
    bool closed_seen_ = false;
    struct ReaderState;
    std::unique_ptr<ReaderState> reader_;
};

struct ProcessQueue {
    std::shared_ptr<QueueSender> sender;
    std::shared_ptr<QueueReceiver> receiver;
    bool is_valid() const { return sender && receiver; }
};

// A new queue; both ends invalid (null) and `error` set when no socket pair
// could be made.
ProcessQueue make_process_queue(int capacity = 0, QString* error = nullptr);

// Internal: wraps descriptors received from a parent (worker start-up).
struct QueueAccess {
    static std::shared_ptr<QueueSender> adopt_sender(int fd, int capacity);
    static std::shared_ptr<QueueReceiver> adopt_receiver(int fd, int capacity);
};
