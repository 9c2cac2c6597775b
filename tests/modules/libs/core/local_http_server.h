#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the request helper's tests. It runs
// on the thread that creates it; the helper's blocking calls spin that
// thread's event loop, so replies flow while a call waits.
//
// Routes: /echo (200, JSON of what arrived), /status/<n> (status n, JSON
// body), /text (200, plain text), /chunked and /until-close (the same JSON
// in a chunked body or one ended by closing), /chunked-huge (a chunk size
// near 2^63, then a close), /silent (reads the request, never answers).
// Bytes that are not HTTP (a TLS hello) get a plain HTTP error and a close.

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>

struct ReceivedRequest {
    QByteArray method;
    QByteArray target;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

class LocalHttpServer : public QObject {
    Q_OBJECT
public:
    explicit LocalHttpServer(const QHostAddress& address = QHostAddress::LocalHost);
    quint16 port() const { return server_.serverPort(); }
    // http://127.0.0.1:<port><path>, or with `host` in place of the address.
    QString url(const QString& path, const QString& host = QStringLiteral("127.0.0.1")) const;

    ReceivedRequest last() const { return last_; }
    int count() const { return count_.load(); }

private:
    void serve(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const ReceivedRequest& request);

    QTcpServer server_;
    ReceivedRequest last_;
    std::atomic<int> count_{0};
};
