/*
 * Moves WorkerMessage frames and file descriptors over sockets. write_frame and FrameReader::fill
 * try the socket first without blocking and go to wait_for only when it is full or empty, so data
 * that is ready moves even with an expired deadline. The reader passes through the stages header,
 * lengths, body and attachments; have_ counts the bytes of the part in progress and must return to
 * 0 at each change of part. As this state outlives a call, one reader must stay with one stream.
 */
#include "modules/workers/frame_io_p.h"

#include "platform/file_primitives.h"

#include <QCborStreamReader>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace frame_io {

Deadline::Deadline(int timeout_ms) : infinite_(timeout_ms < 0)
{
    // The steady clock keeps the limit right when the system time is changed.
    end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite_ ? 0 : timeout_ms);
}

int Deadline::remaining_ms() const
{
    if (infinite_)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return int(std::min<qint64>(left.count(), 1 << 30));
}

static IoStatus wait_for(int fd, short events, const Deadline& deadline, QString* error, const StopEvent* stop)
{
    for (;;) {
        // Looked at before each poll, so a set event wins over a descriptor that is ready.
        if (stop && stop->is_set()) {
            if (error)
                *error = QStringLiteral("stopped: the stop event is set");
            return IoStatus::Stopped;
        }
        // With a stop event, 120 ms left is waited in slices of 50, 50 and 20. An expired deadline
        // gives 0, so poll still looks once and a ready descriptor returns Done.
        int slice = deadline.remaining_ms();
        if (stop && (slice < 0 || slice > kStopSliceMs))
            slice = kStopSliceMs;
        // A hang-up or error on the descriptor (the peer closed its end) ends
        // the wait as well; the caller's next read or write reports it.
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, slice);
        if (rc > 0)
            return IoStatus::Done;
        if (rc == 0) {
            if (deadline.expired())
                return IoStatus::Timeout;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (error)
            *error = QStringLiteral("poll: ") + QString::fromStdString(files::errno_text(errno));
        return IoStatus::Error;
    }
}

IoStatus wait_readable(int fd, const Deadline& deadline, QString* error, const StopEvent* stop)
{
    return wait_for(fd, POLLIN, deadline, error, stop);
}

IoStatus write_frame(int fd, const WorkerMessage& message, const Deadline& deadline, QString* error,
                     const StopEvent* stop)
{
    const QByteArray body = message.body_cbor.isEmpty() ? message.body.toCbor() : message.body_cbor;
    if (quint64(body.size()) > kMaxBodyBytes || quint64(message.attachments.size()) > kMaxAttachments) {
        if (error)
            *error = QStringLiteral("message too large to send");
        return IoStatus::Error;
    }
    QByteArray head(12 + 8 * message.attachments.size(), Qt::Uninitialized);
    std::memcpy(head.data(), "ORVQ", 4);
    qToBigEndian<quint32>(quint32(body.size()), head.data() + 4);
    qToBigEndian<quint32>(quint32(message.attachments.size()), head.data() + 8);
    // The limits are tested for the whole message before the first byte goes out, so a refused
    // message leaves the stream usable for the next one.
    quint64 total = 0;
    for (qsizetype i = 0; i < message.attachments.size(); ++i) {
        const quint64 n = quint64(message.attachments.at(i).size());
        total += n;
        if (n > kMaxAttachmentBytes || total > kMaxTotalAttachmentBytes) {
            if (error)
                *error = QStringLiteral("message attachment too large to send");
            return IoStatus::Error;
        }
        qToBigEndian<quint64>(n, head.data() + 12 + 8 * i);
    }

    // The entries point into head, body and the message, which must stay alive and unchanged until
    // the loop ends. The const_cast is only for the type of iovec; sendmsg just reads.
    std::vector<iovec> parts;
    parts.reserve(2 + message.attachments.size());
    auto add = [&parts](const QByteArray& b) {
        if (!b.isEmpty())
            parts.push_back(iovec{const_cast<char*>(b.constData()), size_t(b.size())});
    };
    add(head);
    add(body);
    for (const QByteArray& a : message.attachments)
        add(a);

    size_t first = 0;
    while (first < parts.size()) {
        msghdr mh{};
        mh.msg_iov = parts.data() + first;
        // One call takes a limited number of entries (1024 on Linux), which a message of 4096
        // attachments would exceed.
        mh.msg_iovlen = std::min<size_t>(parts.size() - first, 64);
        // MSG_NOSIGNAL turns the SIGPIPE of a vanished peer into EPIPE, handled below.
        const ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const IoStatus w = wait_for(fd, POLLOUT, deadline, error, stop);
                if (w != IoStatus::Done)
                    return w;
                continue;
            }
            if (errno == EPIPE || errno == ECONNRESET) {
                if (error)
                    *error = QStringLiteral("the receiving process has gone");
                return IoStatus::Closed;
            }
            if (error)
                *error = QStringLiteral("send: ") + QString::fromStdString(files::errno_text(errno));
            return IoStatus::Error;
        }
        // The kernel may take only part of the bytes. With entries of 28 and 100 and 50 sent, the
        // first is passed over and the second moves on by 22, leaving 78.
        size_t left = size_t(n);
        while (left > 0 && first < parts.size()) {
            iovec& v = parts[first];
            if (left >= v.iov_len) {
                left -= v.iov_len;
                ++first;
            } else {
                v.iov_base = static_cast<char*>(v.iov_base) + left;
                v.iov_len -= left;
                left = 0;
            }
        }
    }
    return IoStatus::Done;
}

void FrameReader::reset()
{
    stage_ = Stage::Header;
    have_ = 0;
    body_len_ = count_ = 0;
    lengths_.clear();
    body_.clear();
    att_lengths_.clear();
    attachments_.clear();
    att_index_ = 0;
}

IoStatus FrameReader::fill(int fd, char* dst, qsizetype want, qsizetype* have, const Deadline& deadline, QString* error,
                           const StopEvent* stop)
{
    // The count is kept through the pointer, so after Timeout or Stopped the next call goes on at
    // the same byte. A part of length 0 must not reach recv, whose 0 would look like a closed
    // peer.
    while (*have < want) {
        const ssize_t n = ::recv(fd, dst + *have, size_t(want - *have), MSG_DONTWAIT);
        if (n > 0) {
            *have += n;
            continue;
        }
        if (n == 0)
            return IoStatus::Closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const IoStatus w = wait_for(fd, POLLIN, deadline, error, stop);
            if (w != IoStatus::Done)
                return w;
            continue;
        }
        if (errno == ECONNRESET)
            return IoStatus::Closed;
        if (error)
            *error = QStringLiteral("recv: ") + QString::fromStdString(files::errno_text(errno));
        return IoStatus::Error;
    }
    return IoStatus::Done;
}

IoStatus FrameReader::fill_growing(int fd, QByteArray& dst, qsizetype declared, const Deadline& deadline,
                                   QString* error, const StopEvent* stop)
{
    for (;;) {
        const IoStatus s = fill(fd, dst.data(), dst.size(), &have_, deadline, error, stop);
        if (s != IoStatus::Done || dst.size() == declared)
            return s;
        // A declared 200 MiB goes through blocks of 64, 128 and 200 MiB, each made only when the
        // one before is full. resize keeps the bytes received, and have_ goes on from there.
        dst.resize(std::min(declared, dst.size() * 2));
    }
}

IoStatus FrameReader::read(int fd, const Deadline& deadline, WorkerMessage* out, QString* error, bool* out_of_memory,
                           const StopEvent* stop)
{
    auto broken = [&](const QString& why) {
        if (error)
            *error = why;
        reset();
        return IoStatus::Error;
    };
    // A close is a normal end only between frames; once a byte of the header has come or a later
    // stage is reached, it is an error.
    auto closed_or = [&](IoStatus s) {
        if (s == IoStatus::Closed && (stage_ != Stage::Header || have_ > 0))
            return broken(QStringLiteral("the sending process ended in the middle of a message"));
        return s;
    };
    try {
        // The stages are tested one after another without else, so one call runs on through them,
        // while a call after Timeout enters at the stage where the last one stopped.
        if (stage_ == Stage::Header) {
            const IoStatus s = fill(fd, header_, 12, &have_, deadline, error, stop);
            if (s != IoStatus::Done)
                return closed_or(s);
            if (std::memcmp(header_, "ORVQ", 4) != 0)
                return broken(QStringLiteral("malformed message frame"));
            body_len_ = qFromBigEndian<quint32>(header_ + 4);
            count_ = qFromBigEndian<quint32>(header_ + 8);
            if (body_len_ > kMaxBodyBytes || count_ > kMaxAttachments)
                return broken(QStringLiteral("message frame exceeds the size limits"));
            lengths_ = QByteArray(qsizetype(count_) * 8, Qt::Uninitialized);
            have_ = 0;
            stage_ = Stage::Lengths;
        }
        if (stage_ == Stage::Lengths) {
            const IoStatus s = fill(fd, lengths_.data(), lengths_.size(), &have_, deadline, error, stop);
            if (s != IoStatus::Done)
                return closed_or(s);
            quint64 total = 0;
            att_lengths_.clear();
            for (quint32 i = 0; i < count_; ++i) {
                const quint64 n = qFromBigEndian<quint64>(lengths_.constData() + 8 * i);
                // A huge n can wrap the sum, but the test of n itself then refuses the frame;
                // lengths that pass keep the sum far from overflow.
                total += n;
                if (n > kMaxAttachmentBytes || total > kMaxTotalAttachmentBytes)
                    return broken(QStringLiteral("message attachment exceeds the size limits"));
                att_lengths_.push_back(n);
            }
            body_ = QByteArray(std::min<qsizetype>(qsizetype(body_len_), kFirstBlockBytes), Qt::Uninitialized);
            have_ = 0;
            stage_ = Stage::Body;
        }
        if (stage_ == Stage::Body) {
            const IoStatus s = fill_growing(fd, body_, qsizetype(body_len_), deadline, error, stop);
            if (s != IoStatus::Done)
                return closed_or(s);
            have_ = 0;
            att_index_ = 0;
            attachments_.clear();
            stage_ = Stage::Attachments;
        }
        while (att_index_ < qsizetype(att_lengths_.size())) {
            const qsizetype declared = qsizetype(att_lengths_[size_t(att_index_)]);
            // The block exists already when an earlier call stopped inside this attachment;
            // appending again would lose track of the bytes have_ counts.
            if (attachments_.size() == att_index_)
                attachments_.append(QByteArray(std::min(declared, kFirstBlockBytes), Qt::Uninitialized));
            const IoStatus s = fill_growing(fd, attachments_[att_index_], declared, deadline, error, stop);
            if (s != IoStatus::Done)
                return closed_or(s);
            have_ = 0;
            ++att_index_;
        }
    } catch (const std::bad_alloc&) {
        if (out_of_memory)
            *out_of_memory = true;
        return broken(QStringLiteral("MemoryError"));
    }

    QCborStreamReader reader(body_);
    QCborValue body = QCborValue::fromCbor(reader);
    const bool clean = reader.lastError() == QCborError::NoError && reader.currentOffset() == body_.size();
    if (!clean)
        return broken(QStringLiteral("malformed message body: ") + reader.lastError().toString());
    // out is written only from here on, so it keeps its old content on every other result.
    out->body = std::move(body);
    out->attachments = std::move(attachments_);
    reset();
    return IoStatus::Done;
}

bool send_fds(int sock, const std::vector<int>& fds, QString* error)
{
    // On a stream socket descriptors travel only along with real data, so at least one byte must
    // be sent.
    char byte = 'F';
    iovec iov{&byte, 1};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
    if (!fds.empty()) {
        mh.msg_control = control.data();
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN counts header and data, CMSG_SPACE also the padding: three descriptors on
        // 64-bit Linux give 28 and 32.
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // The receiver gets duplicates, so the caller still owns its descriptors and must close
        // them itself. There is no deadline here: a blocking socket with no room makes the call
        // wait.
        const ssize_t n = ::sendmsg(sock, &mh, MSG_NOSIGNAL);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (error)
            *error = QStringLiteral("cannot hand channels to the worker: ") + QString::fromStdString(files::errno_text(errno));
        return false;
    }
}

IoStatus recv_fds(int sock, std::vector<int>* fds, size_t max_fds, const Deadline& deadline, QString* error)
{
    const IoStatus w = wait_for(sock, POLLIN, deadline, error, nullptr);
    if (w != IoStatus::Done)
        return w;
    char byte = 0;
    iovec iov{&byte, 1};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * max_fds));
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    ssize_t n;
    do {
        // The kernel sets close-on-exec while installing the descriptors, so a fork and exec in
        // another thread cannot inherit them in between.
        n = ::recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return IoStatus::Closed;
    if (n < 0) {
        if (error)
            *error = QStringLiteral("recvmsg: ") + QString::fromStdString(files::errno_text(errno));
        return IoStatus::Error;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The count comes from the length: on 64-bit Linux 28 - 16 leaves 12 bytes, three
            // descriptors. They are open in this process by now and pass to the caller with Done.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* data = reinterpret_cast<const int*>(CMSG_DATA(c));
            fds->insert(fds->end(), data, data + count);
        }
    }
    // Set when the control buffer was too small. The descriptors that did fit are already open and
    // would leak unless closed. fds must be empty on entry, since everything in it is closed here.
    if (mh.msg_flags & MSG_CTRUNC) {
        for (int fd : *fds)
            ::close(fd);
        fds->clear();
        if (error)
            *error = QStringLiteral("too many channels handed to the worker");
        return IoStatus::Error;
    }
    return IoStatus::Done;
}

} // namespace frame_io
