/*
 * Messages travel one way over a Unix stream socket pair as frames, and single credit bytes travel
 * back the other way. put counts each frame it sends and collects credits only once that count
 * reaches the capacity; get returns one credit per frame it reads from a bounded queue. Each end
 * holds its mutex for a whole call, waits included, so close and watch_stop on that end wait
 * behind a blocked put or get.
 */
#include "modules/workers/process_queue.h"

#include "modules/workers/frame_io_p.h"
#include "platform/file_primitives.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using frame_io::Deadline;
using frame_io::IoStatus;

namespace {
void set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
} // namespace

// Defined here so that the header needs no frame_io_p.h. One reader serves every get on the end,
// as successive frames come from one byte stream.
struct QueueReceiver::ReaderState {
    frame_io::FrameReader reader;
};

QueueSender::~QueueSender()
{
    close();
}

void QueueSender::close()
{
    std::lock_guard lock(mutex_);
    if (fd_ >= 0)
        ::close(fd_);
    // The -1 makes a second close, or the destructor after it, do nothing, and lets put report a
    // closed end.
    fd_ = -1;
}

void QueueSender::watch_stop(const StopEvent& stop)
{
    std::lock_guard lock(mutex_);
    stop_ = stop;
}

bool QueueSender::put(const WorkerMessage& message, QString* error, int timeout_ms)
{
    std::lock_guard lock(mutex_);
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (fd_ < 0)
        return fail(QStringLiteral("queue end is closed"));
    if (broken_)
        return fail(QStringLiteral("queue is broken by an earlier failed send"));
    const Deadline deadline(timeout_ms);
    if (capacity_ > 0) {
        // With capacity 2, two puts bring in_flight_ to 2; the third waits here until one credit
        // byte lowers it to 1, then sends and brings it back to 2. Credits are read nowhere else,
        // so the count may lag behind what the receiver has taken.
        while (in_flight_ >= capacity_) {
            char credits[64];
            const ssize_t n = ::recv(fd_, credits, sizeof credits, MSG_DONTWAIT);
            if (n > 0) {
                in_flight_ = std::max(0, in_flight_ - int(n));
                continue;
            }
            if (n == 0)
                return fail(QStringLiteral("the receiving process has gone"));
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return fail(QStringLiteral("queue: ") + QString::fromStdString(files::errno_text(errno)));
            // No credit has arrived yet: wait until the socket is readable, then let the loop
            // collect the bytes. Failures here leave broken_ unset, because nothing of this
            // message has been written and a later put may try again.
            QString why;
            const IoStatus w = frame_io::wait_readable(fd_, deadline, &why, stop_ ? &*stop_ : nullptr);
            if (w == IoStatus::Timeout)
                return fail(QStringLiteral("queue is full"));
            if (w != IoStatus::Done)
                return fail(why);
        }
    }
    QString why;
    // Only the bounded wait above honours timeout_ms; a full socket buffer is
    // waited out, but never past the stop event or the reader's end.
    const IoStatus s = frame_io::write_frame(fd_, message, Deadline(-1), &why, stop_ ? &*stop_ : nullptr);
    if (s != IoStatus::Done) {
        // Part of the frame may already be in the stream, and the receiver would take the next
        // frame for its remainder. So this end refuses every later put, even when the cause was
        // only the stop event.
        broken_ = true;
        return fail(why);
    }
    ++in_flight_;
    return true;
}

QueueReceiver::QueueReceiver(int fd, int capacity)
    : fd_(fd), capacity_(capacity), reader_(std::make_unique<ReaderState>())
{
}

QueueReceiver::~QueueReceiver()
{
    close();
}

void QueueReceiver::close()
{
    std::lock_guard lock(mutex_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void QueueReceiver::watch_stop(const StopEvent& stop)
{
    std::lock_guard lock(mutex_);
    stop_ = stop;
}

QueueGet QueueReceiver::get(int timeout_ms)
{
    std::lock_guard lock(mutex_);
    QueueGet result;
    if (fd_ < 0) {
        result.status = QueueStatus::Error;
        result.error = QStringLiteral("queue end is closed");
        return result;
    }
    if (closed_seen_) {
        result.status = QueueStatus::Closed;
        result.error = QStringLiteral("the sending process has gone");
        return result;
    }
    const IoStatus s = reader_->reader.read(fd_, Deadline(timeout_ms), &result.message, &result.error,
                                            &result.out_of_memory, stop_ ? &*stop_ : nullptr);
    switch (s) {
    case IoStatus::Done:
        result.status = QueueStatus::Item;
        // An unbounded sender never reads credits, so none are sent to it. Both ends must
        // therefore be given the same capacity: a bounded sender would stall without them.
        if (capacity_ > 0) {
            const char credit = 'c';
            // The sender may be gone already; then nobody needs the credit.
            (void)::send(fd_, &credit, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        break;
    case IoStatus::Timeout:
        result.status = QueueStatus::Timeout;
        break;
    case IoStatus::Closed:
        // Remembered so that later calls answer Closed at once without reading the socket again.
        closed_seen_ = true;
        result.status = QueueStatus::Closed;
        result.error = QStringLiteral("the sending process has gone");
        break;
    case IoStatus::Error:
        result.status = QueueStatus::Error;
        break;
    case IoStatus::Stopped:
        result.status = QueueStatus::Stopped;
        break;
    }
    return result;
}

ProcessQueue make_process_queue(int capacity, QString* error)
{
    int fds[2];
    // Close-on-exec keeps an end from leaking into programs started later, where a stray copy
    // would hide the sender's death.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        if (error)
            *error = QStringLiteral("cannot create a process queue: ") + QString::fromStdString(files::errno_text(errno));
        return {};
    }
    // Both directions stay open: the receiver returns credits on the same socket.
    return {QueueAccess::adopt_sender(fds[0], std::max(0, capacity)),
            QueueAccess::adopt_receiver(fds[1], std::max(0, capacity))};
}

// Takes ownership of the descriptor, which the end closes when destroyed. Plain new is used
// because the constructor is private and open only to this friend.
std::shared_ptr<QueueSender> QueueAccess::adopt_sender(int fd, int capacity)
{
    set_nonblocking(fd);
    return std::shared_ptr<QueueSender>(new QueueSender(fd, capacity));
}

std::shared_ptr<QueueReceiver> QueueAccess::adopt_receiver(int fd, int capacity)
{
    set_nonblocking(fd);
    return std::shared_ptr<QueueReceiver>(new QueueReceiver(fd, capacity));
}
