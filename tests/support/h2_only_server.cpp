/*
 * Plays the server side of HTTP/2 with hand-built frames on plain sockets. Each connection has an
 * entry in peers_ that gathers its bytes; on_data() first holds them against the preface, then
 * cuts whole frames from the front of the buffer. Settings and pings are acknowledged, and a
 * complete header block goes to answer(), which sends the fixed body. The request's headers are
 * never decoded, so path and method have no influence on the reply.
 */
#include "h2_only_server.h"

#include <QTcpSocket>

namespace {

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The literal's closing zero is not part of the preface, which leaves 24 bytes.
constexpr qsizetype kPrefaceSize = sizeof kPreface - 1;
constexpr quint8 kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kPing = 0x6, kGoAway = 0x7;
constexpr quint8 kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr qsizetype kMaxFrame = 16384;

// Puts the 9-byte frame header before the payload, big-endian: 24 bits of length, type, flags, 31
// bits of stream id. A payload of 16384 bytes gives the length bytes 00 40 00.
QByteArray frame(quint8 type, quint8 flags, quint32 stream, const QByteArray& payload)
{
    QByteArray out;
    const quint32 length = quint32(payload.size());
    out.append(char((length >> 16) & 0xff)).append(char((length >> 8) & 0xff)).append(char(length & 0xff));
    out.append(char(type)).append(char(flags));
    out.append(char((stream >> 24) & 0x7f)).append(char((stream >> 16) & 0xff)).append(char((stream >> 8) & 0xff));
    out.append(char(stream & 0xff));
    return out + payload;
}

// An HPACK integer with an n-bit prefix under `first`.
QByteArray hpack_integer(quint8 first, int bits, quint64 value)
{
    // A value below the prefix's maximum fits in the first byte. Otherwise the prefix is filled
    // with ones and the rest follows in groups of 7 bits, lowest first: 28 in 4 bits becomes 0x0f,
    // then 28 - 15 = 0x0d. A value equal to the maximum needs the long form too, with a zero byte
    // after it.
    QByteArray out;
    const quint64 max = (quint64(1) << bits) - 1;
    if (value < max) {
        out.append(char(first | quint8(value)));
        return out;
    }
    out.append(char(first | quint8(max)));
    value -= max;
    while (value >= 128) {
        out.append(char((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
    return out;
}

} // namespace

H2OnlyServer::H2OnlyServer(QByteArray body) : server_(std::make_unique<QTcpServer>()), body_(std::move(body))
{
    connect(server_.get(), &QTcpServer::newConnection, this, &H2OnlyServer::on_connection);
    server_->listen(QHostAddress::LocalHost, 0);
}

H2OnlyServer::~H2OnlyServer()
{
    server_->close();
    // The handlers are cut off before abort(), which emits disconnected: its handler would remove
    // the entry from peers_ during this loop.
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
}

QString H2OnlyServer::url(const QString& path) const
{
    // The path goes in last, so a percent sequence in it, such as %20, is not taken for a place
    // marker.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_->serverPort()).arg(path);
}

void H2OnlyServer::on_connection()
{
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        peers_.insert(socket, Peer{});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_data(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            peers_.remove(socket);
            socket->deleteLater();
        });
    }
}

void H2OnlyServer::on_data(QTcpSocket* socket)
{
    auto it = peers_.find(socket);
    if (it == peers_.end())
        return;
    Peer& peer = *it;
    peer.buffer += socket->readAll();
    if (peer.refused) {
        peer.buffer.clear();
        return;
    }
    if (!peer.preface_seen) {
        // The preface may come in several reads, so only the bytes present are compared: "PRI"
        // waits for more, "GET" is refused at once.
        const qsizetype have = std::min(peer.buffer.size(), kPrefaceSize);
        if (peer.buffer.left(have) != QByteArray(kPreface, have)) {
            // Not HTTP/2: closed without a word (and without a reset: what
            // was sent has been read).
            ++refused_;
            peer.refused = true;
            peer.buffer.clear();
            socket->disconnectFromHost();
            return;
        }
        if (peer.buffer.size() < kPrefaceSize)
            return;
        peer.buffer.remove(0, kPrefaceSize);
        peer.preface_seen = true;
        // The server's side must open with a SETTINGS frame too; an empty one leaves the
        // protocol's defaults in force.
        socket->write(frame(kSettings, 0, 0, {}));
    }
    while (peer.buffer.size() >= 9) {
        const auto byte = [&](int i) { return quint32(quint8(peer.buffer[i])); };
        const quint32 length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        // A frame still incomplete stays in the buffer until the next readyRead.
        if (peer.buffer.size() < 9 + qsizetype(length))
            return;
        const quint8 type = quint8(byte(3));
        const quint8 flags = quint8(byte(4));
        const quint32 stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
        const QByteArray payload = peer.buffer.mid(9, length);
        peer.buffer.remove(0, 9 + length);
        // Acknowledgements get no reply, or both sides would acknowledge each other forever. Types
        // not named here, such as window updates, are consumed and ignored.
        if (type == kSettings && !(flags & kAck))
            socket->write(frame(kSettings, kAck, 0, {}));
        else if (type == kPing && !(flags & kAck))
            socket->write(frame(kPing, kAck, 0, payload));
        else if (type == kHeaders && (flags & kEndHeaders))
            answer(socket, stream);
        else if (type == kGoAway)
            socket->disconnectFromHost();
    }
}

void H2OnlyServer::answer(QTcpSocket* socket, quint32 stream)
{
    ++answered_;
    // ":status: 200" from the static table (8); "content-length" (28) as a
    // literal without indexing, its value not Huffman-coded.
    QByteArray block = hpack_integer(0x80, 7, 8);
    const QByteArray length = QByteArray::number(body_.size());
    block += hpack_integer(0x00, 4, 28);
    block += hpack_integer(0x00, 7, quint64(length.size()));
    block += length;
    socket->write(frame(kHeaders, kEndHeaders, stream, block));
    qsizetype at = 0;
    // The body runs at least once, so an empty body_ still sends a DATA frame whose end flag
    // closes the stream. 40000 bytes go out as 16384, 16384 and 7232, the flag on the last.
    do {
        const QByteArray piece = body_.mid(at, kMaxFrame);
        at += piece.size();
        socket->write(frame(kData, at >= body_.size() ? kEndStream : 0, stream, piece));
    } while (at < body_.size());
}
