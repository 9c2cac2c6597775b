#pragma once
// Framing of WorkerMessage on a stream socket (internal to the workers area).
//
// Frame: "ORVQ", body length (u32), attachment count (u32), one u64 length per
// attachment, the CBOR body, the attachments; integers big-endian. Limits are
// checked before anything is allocated, and the body must be exactly one CBOR
// value.

#include "modules/workers/stop_event.h"
#include "modules/workers/worker_message.h"

#include <QString>

#include <chrono>
#include <vector>

namespace frame_io {

constexpr quint32 kMaxBodyBytes = 256u << 20;
constexpr quint32 kMaxAttachments = 4096;
constexpr quint64 kMaxAttachmentBytes = quint64(2) << 30;
constexpr quint64 kMaxTotalAttachmentBytes = quint64(8) << 30;
// Largest block allocated before its bytes have arrived.
constexpr qsizetype kFirstBlockBytes = qsizetype(64) << 20;

// Milliseconds left until `deadline`, or -1 when there is none.
class Deadline {
public:
    explicit Deadline(int timeout_ms);
    int remaining_ms() const;
    bool expired() const { return remaining_ms() == 0; }

private:
    bool infinite_;
    std::chrono::steady_clock::time_point end_;
};

// Stopped: the stop event given to the call was set while it waited.
enum class IoStatus { Done, Timeout, Closed, Error, Stopped };

// The stop event is shared memory, not a descriptor: a wait that watches one
// polls in slices of this length and looks at the event between them.
constexpr int kStopSliceMs = 50;

// Waits until `fd` is readable (or hung up). Done, Timeout, Stopped or Error.
IoStatus wait_readable(int fd, const Deadline& deadline, QString* error, const StopEvent* stop = nullptr);

// Writes the whole frame. Timeout and Stopped leave the stream unusable (half
// a frame may have gone); Closed means the peer has gone.
IoStatus write_frame(int fd, const WorkerMessage& message, const Deadline& deadline, QString* error,
                     const StopEvent* stop = nullptr);

// Incremental reader: keeps a partial frame across calls, so a read that
// times out in the middle of a large message loses nothing.
class FrameReader {
public:
    // Done with `out` filled, Timeout, Stopped (a partial frame is kept, as
    // for Timeout), Closed (peer gone, no partial frame), or Error (malformed
    // frame, peer gone mid-frame, out of memory).
    IoStatus read(int fd, const Deadline& deadline, WorkerMessage* out, QString* error, bool* out_of_memory,
                  const StopEvent* stop = nullptr);

private:
    enum class Stage { Header, Lengths, Body, Attachments };
    // Reads `declared` bytes into `dst`, which starts with at most
    // kFirstBlockBytes and doubles as the bytes arrive: a frame that declares
    // large parts and never sends them costs only what was received.
    IoStatus fill_growing(int fd, QByteArray& dst, qsizetype declared, const Deadline& deadline, QString* error,
                          const StopEvent* stop);
    IoStatus fill(int fd, char* dst, qsizetype want, qsizetype* have, const Deadline& deadline, QString* error,
                  const StopEvent* stop);
    void reset();

    Stage stage_ = Stage::Header;
    char header_[12] = {};
    qsizetype have_ = 0;
    quint32 body_len_ = 0;
    quint32 count_ = 0;
    QByteArray lengths_;
    QByteArray body_;
    std::vector<quint64> att_lengths_;
    QList<QByteArray> attachments_;
    qsizetype att_index_ = 0;
};

// Descriptor passing over a local socket (SCM_RIGHTS). One byte of data goes
// with the descriptors.
bool send_fds(int sock, const std::vector<int>& fds, QString* error);
// Receives the byte and up to `max_fds` descriptors (close-on-exec set).
IoStatus recv_fds(int sock, std::vector<int>* fds, size_t max_fds, const Deadline& deadline, QString* error);

} // namespace frame_io
