#pragma once
// A host on 127.0.0.1 that speaks HTTP/2 alone, over plain TCP (the client
// speaks it from its first byte): a connection that opens with anything but
// HTTP/2's preface is closed without a byte of reply, as such a host does
// with an HTTP/1.1 request. Every HTTP/2 request is answered with status
// 200, the length and the body set here (small enough for HTTP/2's first
// flow-control window), whatever it asks for. It runs on the thread that
// creates it; tests wait in an event loop so its replies flow.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <memory>

class QTcpSocket;

class H2OnlyServer : public QObject {
    Q_OBJECT
public:
    explicit H2OnlyServer(QByteArray body);
    ~H2OnlyServer() override;

    // "http://127.0.0.1:<port>" + path
    QString url(const QString& path) const;
    // Connections closed because they did not open in HTTP/2.
    int refused_connections() const { return refused_; }
    // HTTP/2 requests answered.
    int answered_requests() const { return answered_; }

private:
    void on_connection();
    void on_data(QTcpSocket* socket);
    void answer(QTcpSocket* socket, quint32 stream);

    std::unique_ptr<QTcpServer> server_;
    QByteArray body_;
    struct Peer {
        QByteArray buffer;
        bool preface_seen = false;
        bool refused = false;
    };
    QHash<QTcpSocket*, Peer> peers_;
    int refused_ = 0;
    int answered_ = 0;
};
