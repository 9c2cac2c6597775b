/*
 * Answers HTTP or HTTPS requests on the loopback address with well-formed, broken, slow or
 * unending responses, so that a download client can be tried against each of them. A new
 * connection gets a buffer, complete request heads are cut from it and recorded, and the first
 * part of the path then picks the behaviour while the query sets sizes, pace and limits. Most
 * answers are written from the event loop of the thread the server lives in, which has to keep
 * running. The fast unending ones run on threads of their own, which the destructor stops and
 * joins before it touches the sockets.
 */
#include "download_server.h"

#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

QByteArray status_line(int code)
{
    switch (code) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 206: return "HTTP/1.1 206 Partial Content\r\n";
    case 302: return "HTTP/1.1 302 Found\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 416: return "HTTP/1.1 416 Range Not Satisfiable\r\n";
    case 500: return "HTTP/1.1 500 Internal Server Error\r\n";
    // Lets the status route use codes that have no case here: 429 becomes "HTTP/1.1 429 Status".
    default: return "HTTP/1.1 " + QByteArray::number(code) + " Status\r\n";
    }
}

// A new key and a self-signed certificate for 127.0.0.1, valid for a day,
// as PEM; or one that expired an hour ago, or one for another name.
bool make_certificate(DownloadServer::Certificate kind, QByteArray* certificate_pem, QByteArray* key_pem)
{
    // At most one of the two is true, so an expired certificate still carries the right name and
    // one for another name is still within its dates. A client's refusal then has a single cause.
    const bool expired = kind == DownloadServer::Certificate::Expired;
    const bool other = kind == DownloadServer::Certificate::OtherName;
    const char* const common_name = other ? "other.example" : "127.0.0.1";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        // The field counts from zero, so 2 means version 3, the one that allows the extensions
        // added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Both times are offsets in seconds from now. A good certificate starts an hour back,
        // which leaves room for clocks that differ a little; an expired one ran from 48 hours ago
        // to one hour ago.
        X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -48 * 3600 : -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -3600 : 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0);
        // Issuer and subject are the same name, and the key that signs below is the certificate's
        // own, which makes it self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // Clients match the host against the alternative name, and an address needs the IP form,
        // not DNS. CA:TRUE lets a test install this certificate as its own trusted root.
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, other ? "DNS:other.example" : "IP:127.0.0.1"},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            // X509_add_ext stores a copy, so the extension is freed here whether or not it was
            // added. A failure sticks in ok and the signing is then skipped.
            ok = ok && ext && X509_add_ext(cert, ext, -1) == 1;
            X509_EXTENSION_free(ext);
        }
        ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    // Runs a PEM writer against a memory buffer. The data pointer belongs to the BIO, so the bytes
    // are copied into the QByteArray before the BIO is freed.
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        QByteArray out(data, qsizetype(size));
        BIO_free(bio);
        return out;
    };
    // On failure both outputs stay as the caller passed them.
    if (ok) {
        *certificate_pem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
        *key_pem = pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    }
    // Both free functions accept null, so this also serves the case where one of the two could not
    // be made.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace

DownloadServer::DownloadServer(Scheme scheme, Certificate kind) : scheme_(scheme)
{
    clock_.start();
    if (scheme_ == Scheme::Https) {
        auto* tls = new QSslServer;
        QByteArray certificate_pem;
        QByteArray key_pem;
        // Without a certificate the server still listens, but with no key set its handshakes can't
        // complete and certificate_ stays null.
        if (make_certificate(kind, &certificate_pem, &key_pem)) {
            certificate_ = QSslCertificate(certificate_pem);
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(certificate_);
            configuration.setPrivateKey(QSslKey(key_pem, QSsl::Ec));
            // No certificate is asked of the client; the checking under test is the client's check
            // of this server.
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            tls->setSslConfiguration(configuration);
        }
        server_.reset(tls);
    } else {
        server_ = std::make_unique<QTcpServer>();
    }
    // Encrypted connections come once their handshake is done.
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, &DownloadServer::on_connection);
    // Port 0 lets the system pick a free one, so servers can run side by side. Callers get the
    // chosen port through base() or url().
    server_->listen(QHostAddress::LocalHost, 0);
}

DownloadServer::~DownloadServer()
{
    // Must come before the joins: the sender threads leave their loop on this flag or when the
    // client goes, and a join without it could wait for good. They look at it at least about every
    // 50 ms.
    stopping_ = true;
    for (std::thread& sender : senders_)
        sender.join();
    // The sockets are the server's children: end them while this object's
    // members still stand.
    for (const QPointer<QTcpSocket>& s : std::as_const(sockets_)) {
        // A connection that ended earlier has already been deleted, and its QPointer has turned
        // null.
        if (!s)
            continue;
        // Cuts the readyRead and destroyed links into this object first, so neither abort nor
        // delete calls back into it. The deleteLater that abort may post is dropped together with
        // the socket.
        disconnect(s, nullptr, this, nullptr);
        s->abort();
        delete s.data();
    }
    server_->close();
}

QString DownloadServer::base() const
{
    // The address matches the one in the good certificate, so a verifying client accepts it; a
    // name such as localhost would not match.
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(scheme_ == Scheme::Https ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port());
}

QString DownloadServer::url(const QString& path) const
{
    // The path has to bring its own leading slash, as in "/file?size=10".
    return base() + path;
}

// Each byte depends only on its offset in the whole body, so a resumed part can be checked without
// the rest. Offsets 0, 1 and 2 hold 7, 38 and 69, and a call with from = 2 starts with 69. The
// pattern repeats after 251 bytes, so a shift by a power of two shows up.
QByteArray DownloadServer::body_bytes(qint64 size, qint64 from)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char(((from + i) * 31 + 7) % 251);
    return out;
}

int DownloadServer::open_connections() const
{
    int n = 0;
    for (const QPointer<QTcpSocket>& s : sockets_)
        n += s && s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return n;
}

void DownloadServer::on_connection()
{
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        sockets_.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_data(socket); });
        // Deleted later and not at once, because the connection can end while on_data is still
        // working with the socket and its buffer.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The buffers are keyed by the socket's address, which a later socket may be given again.
        // It must not inherit half a request.
        connect(socket, &QObject::destroyed, this, [this, socket] { buffers_.remove(socket); });
    }
}

void DownloadServer::on_data(QTcpSocket* socket)
{
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    // A head may arrive in several reads, and one read may bring several heads. What is incomplete
    // stays in the buffer for the next call.
    for (;;) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buffer.left(end);
        // Only the head is taken off. Requests are expected without a body, as whatever follows
        // the blank line is read as the next request.
        buffer.remove(0, end + 4);
        const QList<QByteArray> lines = head.split('\n');
        // For "GET /file?size=10 HTTP/1.1" the second word is the target. value() gives an empty
        // array where a word is missing, which ends in the 404 answer.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        QByteArray range;
        QByteArray accept_encoding;
        for (const QByteArray& line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            // Header names don't depend on case, so they are compared in lower case. A line
            // without a colon gives an empty name and matches nothing.
            const QByteArray field = colon > 0 ? line.left(colon).trimmed().toLower() : QByteArray();
            if (field == "range")
                range = line.mid(colon + 1).trimmed();
            else if (field == "accept-encoding")
                accept_encoding = line.mid(colon + 1).trimmed();
        }
        const QByteArray target = first.value(1);
        // Recorded before the answer, so a test also sees requests whose answer stalls or never
        // ends. The time is in milliseconds since the server was made.
        requests_.append({target, range, accept_encoding, clock_.elapsed()});
        answer(socket, target, range);
    }
}

void DownloadServer::answer(QTcpSocket* socket, const QByteArray& target, const QByteArray& range)
{
    // The host is a filler: the target is only a path and query, and QUrl needs something in front
    // to take it apart as a full address.
    const QUrl url(QString::fromUtf8("http://x" + target));
    const QUrlQuery query(url);
    const QStringList parts = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString route = parts.value(0);
    const qint64 size = query.queryItemValue(QStringLiteral("size")).toLongLong();
    auto send = [socket](int code, const QByteArray& headers, const QByteArray& body) {
        socket->write(status_line(code) + headers + "\r\n" + body);
        socket->flush();
    };
    auto length = [](qint64 n) { return "Content-Length: " + QByteArray::number(n) + "\r\n"; };
    const int ms = query.queryItemValue(QStringLiteral("ms")).toInt();
    // The routes that don't end by themselves go quiet after this many bytes, 1 GiB unless the
    // query says otherwise, so a client that never gives up can't make them run on for good.
    const qint64 limit = query.hasQueryItem(QStringLiteral("limit"))
                             ? query.queryItemValue(QStringLiteral("limit")).toLongLong()
                             : qint64(1) << 30;

    if (route == QLatin1String("file") || route == QLatin1String("norange")) {
        qint64 from = 0;
        // Only the start of the range counts, and the answer runs to the end of the body. With
        // size=1000, "bytes=400-" gives 600 bytes and "400-999/1000". The norange route skips this
        // and sends the whole body with a 200.
        if (route == QLatin1String("file") && range.startsWith("bytes=")) {
            from = range.mid(6, range.indexOf('-') - 6).toLongLong();
            // A start equal to the size is refused too, as there is no byte left to send: a client
            // that already has all 1000 bytes and asks from 1000 gets a 416.
            if (from >= size) {
                send(416, length(0) + "Content-Range: bytes */" + QByteArray::number(size) + "\r\n", {});
                return;
            }
            send(206,
                 length(size - from) + "Content-Range: bytes " + QByteArray::number(from) + "-" +
                     QByteArray::number(size - 1) + "/" + QByteArray::number(size) + "\r\n",
                 body_bytes(size - from, from));
            return;
        }
        send(200, length(size), body_bytes(size));
    } else if (route == QLatin1String("status")) {
        const QString retry_after = query.queryItemValue(QStringLiteral("retry_after"), QUrl::FullyDecoded);
        send(parts.value(1).toInt(),
             length(5) + "Content-Type: text/plain\r\n" +
                 (retry_after.isEmpty() ? QByteArray() : "Retry-After: " + retry_after.toLatin1() + "\r\n"),
             "error");
    } else if (route == QLatin1String("cut")) {
        // Promises the full size and closes after half of it. disconnectFromHost waits until the
        // queued bytes are written, so the client does get that half.
        send(200, length(size), body_bytes(size / 2));
        socket->disconnectFromHost();
    } else if (route == QLatin1String("nolength")) {
        const QString name = parts.value(1);
        // With no length given, closing the connection is the only sign of the end. Content
        // registered under the name goes before the generated body.
        send(200, "Connection: close\r\n", contents_.contains(name) ? contents_.value(name) : body_bytes(size));
        socket->disconnectFromHost();
    } else if (route == QLatin1String("empty")) {
        send(200, length(0), {});
    } else if (route == QLatin1String("redirect")) {
        // The count falls by one per hop, and 0 leads to the real path. /redirect/2/file passes
        // /redirect/1/file and /redirect/0/file before /file, three redirects in all.
        const int k = parts.value(1).toInt();
        const QString rest = parts.mid(2).join(QLatin1Char('/'));
        const QString next = k > 0 ? QStringLiteral("/redirect/%1/%2").arg(k - 1).arg(rest) : QLatin1Char('/') + rest;
        // The query is carried along on each hop, so the size and other settings reach the final
        // route.
        const QByteArray q = url.hasQuery() ? "?" + url.query(QUrl::FullyEncoded).toUtf8() : QByteArray();
        send(302, length(0) + "Location: " + next.toUtf8() + q + "\r\n", {});
    } else if (route == QLatin1String("moved")) {
        send(302,
             length(0) + "Location: " +
                 QUrl::fromPercentEncoding(query.queryItemValue(QStringLiteral("to"), QUrl::FullyEncoded).toLatin1())
                     .toLatin1() +
                 "\r\n",
             {});
    } else if (route == QLatin1String("stall")) {
        // Sends the first "after" bytes of a longer promised body and then nothing, with the
        // connection left open. The client has to end it by its own timeout.
        const qint64 after = query.queryItemValue(QStringLiteral("after")).toLongLong();
        send(200, length(size), body_bytes(after));
    } else if (route == QLatin1String("slow")) {
        send_slowly(socket, body_bytes(size), ms);
    } else if (route == QLatin1String("trickle")) {
        socket->write(status_line(200) + length(size) + "\r\n");
        // Lives with the connection: a client that gives up ends it.
        auto* timer = new QTimer(socket);
        // Shared and not a plain local, because the count has to outlive this call and change from
        // one tick to the next.
        auto sent = std::make_shared<qint64>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, size] {
            if (*sent >= size) {
                timer->stop();
                return;
            }
            // One byte per tick, so size=10 with ms=100 takes about a second. Data keeps coming,
            // and a limit on idle time alone won't stop it.
            socket->write(body_bytes(1, *sent));
            ++*sent;
        });
        timer->start(ms);
    } else if (route == QLatin1String("endless")) {
        static const QByteArray piece = body_bytes(64 * 1024);
        // A correctly framed chunk: the length in hex, here 10000 for 65536 bytes, then the data
        // and a line end. The closing chunk of length zero is never sent.
        static const QByteArray chunk = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        const QByteArray head = status_line(200) + "Transfer-Encoding: chunked\r\n\r\n";
        if (query.queryItemValue(QStringLiteral("fast")) == QLatin1String("1"))
            send_fast(socket, head, chunk, limit);
        else
            send_without_end(socket, head, chunk, chunk.size(), 0, limit);
    } else if (route == QLatin1String("chunked")) {
        const QString fill = query.queryItemValue(QStringLiteral("fill"));
        static const QByteArray zeros(64 * 1024, '\0');
        static const QByteArray garbage = body_bytes(64 * 1024, 12345);
        static const QByteArray letters(64 * 1024, 'a');
        static const QByteArray lines = QByteArray("X-Filler: b\r\n").repeated(4096);
        // Held by reference so that the comparison with &lines further down can tell which filler
        // was picked; a copy would have an address of its own.
        const QByteArray& piece = fill == QLatin1String("garbage")   ? garbage
                                  : fill == QLatin1String("letters") ? letters
                                  : fill == QLatin1String("lines")   ? lines
                                                                     : zeros;
        // The decoded "head" value directly follows the blank line, where a client expects a
        // chunk's length. The filler after it is not framed as chunks, so the query decides what
        // state the client's chunk reader is in when it arrives.
        const QByteArray head =
            status_line(200) + "Transfer-Encoding: chunked\r\n\r\n" +
            QUrl::fromPercentEncoding(query.queryItemValue(QStringLiteral("head"), QUrl::FullyEncoded).toLatin1())
                .toLatin1();
        if (query.queryItemValue(QStringLiteral("fast")) == QLatin1String("1"))
            send_fast(socket, head, piece, limit);
        else
            send_without_end(socket, head, piece, &piece == &lines ? 13 : 1, ms, limit);
    } else if (route == QLatin1String("headers")) {
        static const QByteArray line(64 * 1024, 'a');
        static const QByteArray lines = QByteArray("X-Filler: b\r\n").repeated(4096);
        // No blank line is ever sent, so the header block doesn't end. It grows either by whole
        // 13-byte lines or within the value of a single header.
        if (query.queryItemValue(QStringLiteral("fill")) == QLatin1String("lines"))
            send_without_end(socket, status_line(200), lines, 13, ms, limit);
        else
            send_without_end(socket, status_line(200) + "X-Long: ", line, 1, ms, limit);
    } else if (route == QLatin1String("raw")) {
        // The whole response, status line included, comes from the query. The text has to be
        // percent-encoded there, since a bare & would end the value.
        socket->write(QUrl::fromPercentEncoding(query.queryItemValue(QStringLiteral("text"), QUrl::FullyEncoded).toLatin1())
                          .toLatin1());
        socket->disconnectFromHost();
    } else if (route == QLatin1String("models")) {
        // The model host's layout: /models/oriventa/c_model/resolve/master/<name>.
        const QByteArray bytes = contents_.value(parts.value(parts.size() - 1), body_bytes(4096));
        if (model_pace_ms_ > 0)
            send_slowly(socket, bytes, model_pace_ms_);
        else
            send(200, length(bytes.size()), bytes);
    } else if (route == QLatin1String("content")) {
        // An unregistered name is answered with a 200 and an empty body.
        const QByteArray bytes = contents_.value(parts.value(1));
        send(200, length(bytes.size()), bytes);
    } else {
        send(404, length(9), "not found");
    }
}

void DownloadServer::send_slowly(QTcpSocket* socket, const QByteArray& body, int ms)
{
    const qint64 size = body.size();
    socket->write(status_line(200) + "Content-Length: " + QByteArray::number(size) + "\r\n\r\n");
    // Rounded up, so eight pieces cover any size. With 20 bytes a piece is 3: the seventh starts
    // at 18 and has 2 bytes, and the eighth would start at 21 and is skipped.
    const qint64 piece = (size + 7) / 8;
    // The timers belong to the server and not to the connection, so they still fire after a client
    // has left; the guard is null by then.
    QPointer<QTcpSocket> guard(socket);
    for (int i = 0; i < 8; ++i) {
        QTimer::singleShot(ms * (i + 1), this, [guard, i, piece, size, body] {
            if (!guard)
                return;
            const qint64 from = i * piece;
            if (from < size)
                guard->write(body.mid(from, qMin(piece, size - from)));
        });
    }
}

void DownloadServer::send_without_end(QTcpSocket* socket, const QByteArray& head, const QByteArray& piece,
                                      qsizetype unit, int ms, qint64 limit)
{
    socket->write(head);
    auto sent = std::make_shared<qint64>(0);
    if (ms > 0) {
        // Lives with the connection: a client that gives up ends it.
        auto* timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, sent, piece, unit, limit] {
            if (*sent >= limit) {
                timer->stop();
                return;
            }
            // In the paced mode one unit goes out per tick: a single byte, a whole 13-byte header
            // line or a whole chunk, depending on the caller.
            socket->write(piece.left(unit));
            *sent += unit;
            endless_sent_ += unit;
        });
        timer->start(ms);
        return;
    }
    // Never more than a few pieces wait in the socket: what goes out is what
    // the client has taken.
    const auto feed = [this, socket, sent, piece, limit] {
        // The limit is checked before each write, so the last piece may run past it: limit=100000
        // with pieces of 65536 queues two, 131072 bytes. The counter is raised when a piece is
        // queued and can be up to about four pieces ahead of what has left.
        while (socket->bytesToWrite() < 4 * piece.size() && *sent < limit) {
            socket->write(piece);
            *sent += piece.size();
            endless_sent_ += piece.size();
        }
    };
    // Each time the socket has passed bytes on, the queue is topped up again, so a client that
    // stops reading also stops the feed.
    connect(socket, &QTcpSocket::bytesWritten, socket, feed);
    feed();
}

void DownloadServer::send_fast(QTcpSocket* socket, const QByteArray& head, const QByteArray& piece, qint64 limit)
{
    // Pushes out what Qt still has queued, because the thread writes to the descriptor directly
    // and its bytes could otherwise overtake them.
    socket->flush();
    // The thread gets a descriptor of its own. If the QTcpSocket closes, its number may be given
    // to another connection, and the thread must not write there.
    const int fd = ::dup(int(socket->socketDescriptor()));
    if (fd < 0)
        return;
    // Head and piece are captured by value, as the caller's are gone once the thread runs. The
    // captured this stays valid because the destructor joins the thread.
    senders_.emplace_back([this, fd, head, piece, limit] {
        QByteArray pending = head;
        // Starts below zero by the length of the head, so it reaches 0 when the head is out and
        // the limit covers the filler alone.
        qint64 sent = -head.size();
        while (!stopping_) {
            // Past the limit: silent, the connection open until the client ends it.
            pollfd p{fd, short(POLLRDHUP | (sent < limit ? POLLOUT : 0)), 0};
            // The 50 ms timeout brings the loop back to stopping_ while the client reads nothing.
            // Writability is asked for only below the limit; beyond it poll would return at once
            // each time and the loop would spin.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (p.revents & (POLLERR | POLLHUP | POLLRDHUP))
                break;
            if (pending.isEmpty())
                pending = piece;
            // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would
            // end the whole test process. MSG_DONTWAIT keeps a full send buffer from blocking the
            // thread past a stop.
            const ssize_t n = ::send(fd, pending.constData(), size_t(pending.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (n > 0) {
                // A send may take only part of what is pending; the rest goes first on the next
                // round.
                pending.remove(0, qsizetype(n));
                sent += n;
                // Head and filler never share one send, so this holds back just the bytes of the
                // head from the counter.
                if (sent > 0)
                    endless_sent_ += n;
            }
        }
        ::close(fd);
    });
}
