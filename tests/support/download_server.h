#pragma once
// A small HTTP/1.1 file server on 127.0.0.1 for the downloader's tests and
// for every window that downloads (model files, update packages). It runs on
// the thread that creates it; tests wait with QSignalSpy::wait or
// QTRY_* so its replies flow. Made with Scheme::Https it speaks TLS with a
// certificate of its own for 127.0.0.1 (certificate()), which nothing trusts
// until a test says so.
//
// Routes (N: body size in bytes; the body is body_bytes(N)):
//   /file/<name>?size=N           200 with Content-Length, honours "Range: bytes=a-"
//   /norange/<name>?size=N        200 with Content-Length, ignores Range
//   /status/<code>/<name>         that status with a short text body; with
//                                 &retry_after=T also "Retry-After: T"
//   /cut/<name>?size=N            announces N, sends half, closes
//   /nolength/<name>?size=N       no Content-Length, the body ended by closing (the
//                                 bytes set by set_content(name) when there are)
//   /empty/<name>                 200 with Content-Length: 0
//   /redirect/<k>/<rest>          302 to /redirect/<k-1>/<rest>, at 0 to /<rest>
//   /moved/<name>?to=U            302 to the address U (percent-encoded)
//   /stall/<name>?size=N&after=M  announces N, sends M bytes, then stays silent
//   /slow/<name>?size=N&ms=T      sends N bytes in 8 pieces, T ms apart
//   /trickle/<name>?size=N&ms=T   announces N, then sends one byte every T ms
//   /endless/<name>?limit=L       a chunked body without end, sent as fast as the
//                                 client takes it; after L bytes (default 1 GiB,
//                                 a guard for a client that never stops) it
//                                 falls silent with the connection open; with
//                                 &fast=1 sent from a thread of its own
//   /chunked/<name>?head=H&fill=F framing gone wrong: 200 with "Transfer-Encoding:
//                                 chunked", then the text H (percent-encoded; a chunk
//                                 size line such as "7fffffffffffffff\r\n", or "5;"
//                                 that never ends) and after it without end bytes of
//                                 F: zeros, garbage (bytes of every value, CR and LF
//                                 among them), letters ("a") or header lines (trailers
//                                 after a last chunk); as fast as the client
//                                 takes them, or with &ms=T one byte every T ms, or
//                                 with &fast=1 from a thread of its own as fast as
//                                 the system takes them (a server not held back by
//                                 the test's own event loop); after &limit=L
//                                 (default 1 GiB) it falls silent
//   /headers/<name>?fill=F        a status line, then headers that never end: F=line,
//                                 one header line without a line end; F=lines, header
//                                 lines without the empty line after them; full
//                                 speed, or with &ms=T one piece every T ms; &limit
//                                 as above
//   /raw/<name>?text=T            the text T (percent-encoded) as the whole reply,
//                                 then the connection closes
//   /content/<name>               200 with the bytes set by set_content(name)
//   /models/.../<name>            the model host's layout: set_content(name), else 4096 bytes;
//                                 after set_model_pace(T) sent like /slow, in 8 pieces T ms apart

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QTcpServer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class QTcpSocket;

class DownloadServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray target;  // path and query as sent
        QByteArray range;   // the Range header, empty when none
        QByteArray accept_encoding;  // the Accept-Encoding header, empty when none
        qint64 at_ms = 0;   // when it came, from the server's start
    };

    enum class Scheme { Http, Https };
    // The certificate an Https server shows: self-signed for 127.0.0.1, or
    // the same already expired, or one made out for another host's name.
    enum class Certificate { Valid, Expired, OtherName };

    explicit DownloadServer(Scheme scheme = Scheme::Http, Certificate kind = Certificate::Valid);
    ~DownloadServer() override;

    quint16 port() const { return server_->serverPort(); }
    // The server's own certificate (Https), null otherwise.
    QSslCertificate certificate() const { return certificate_; }
    // "http://127.0.0.1:<port>" (https for Scheme::Https)
    QString base() const;
    // base() + path
    QString url(const QString& path) const;
    // The deterministic body of N bytes every route sends.
    static QByteArray body_bytes(qint64 size, qint64 from = 0);
    void set_content(const QString& name, const QByteArray& bytes) { contents_[name] = bytes; }
    // The model host's files then come slowly (0: at once).
    void set_model_pace(int ms) { model_pace_ms_ = ms; }

    QList<Request> requests() const { return requests_; }
    int open_connections() const;
    // Bytes the /endless, /chunked and /headers routes have handed to their
    // sockets so far (after the status line and the first text).
    qint64 endless_bytes_sent() const { return endless_sent_.load(); }

private:
    void on_connection();
    void on_data(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const QByteArray& target, const QByteArray& range);
    // Announces the length of `body`, then sends it in 8 pieces `ms` apart.
    void send_slowly(QTcpSocket* socket, const QByteArray& body, int ms);
    // Sends `head`, then pieces of `piece` without end: as fast as the
    // client takes them (ms 0), or the first `unit` bytes of it every `ms`;
    // silent after `limit` bytes.
    void send_without_end(QTcpSocket* socket, const QByteArray& head, const QByteArray& piece, qsizetype unit, int ms,
                          qint64 limit);
    // The same from a thread of its own, on a duplicate of the socket's
    // descriptor; the socket itself only sees the client's end.
    void send_fast(QTcpSocket* socket, const QByteArray& head, const QByteArray& piece, qint64 limit);

    const Scheme scheme_;
    std::unique_ptr<QTcpServer> server_;
    QSslCertificate certificate_;
    QList<Request> requests_;
    QElapsedTimer clock_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QList<QPointer<QTcpSocket>> sockets_;
    QMap<QString, QByteArray> contents_;
    int model_pace_ms_ = 0;
    std::atomic<qint64> endless_sent_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> senders_;
};
