/*
 * Accepts connections on a port picked by the system and answers each complete HTTP request with a
 * canned reply chosen by its path. Data flows from readyRead into serve(), which gathers bytes per
 * socket until head and body are whole, then records the request and hands it to answer(). The
 * listening socket, the last request and the counter are shared by all connections. Everything
 * runs in slots, so the creating thread must turn its event loop for a request to be seen.
 */
#include "local_http_server.h"

#include <QJsonDocument>
#include <QJsonObject>

LocalHttpServer::LocalHttpServer(const QHostAddress& address)
{
    // Port 0 asks the system for a free port, so parallel test runs do not clash. port() and url()
    // give the number actually bound.
    server_.listen(address, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal may stand for several waiting clients, hence the loop until
        // null.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            // The socket would otherwise be a child of server_. From here it lives until this
            // object's children are deleted.
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        }
    });
}

QString LocalHttpServer::url(const QString& path, const QString& host) const
{
    // The path is appended as it stands, so it brings its own leading slash and any query already
    // encoded.
    return QStringLiteral("http://") + host + QLatin1Char(':') + QString::number(port()) + path;
}

void LocalHttpServer::serve(QTcpSocket* socket)
{
    // A request may arrive in pieces. The unread part rides along as a property of its socket,
    // which is empty on the first call.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    // HTTP methods start with a capital letter, while a TLS hello starts with byte 22, below 'A'
    // (65). The cast keeps bytes above 127 from comparing as negative numbers.
    if (!buffer.isEmpty() && (static_cast<unsigned char>(buffer[0]) < 'A' || static_cast<unsigned char>(buffer[0]) > 'Z')) {
        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    const qsizetype head_end = buffer.indexOf("\r\n\r\n");
    if (head_end < 0) {
        return;
    }
    ReceivedRequest request;
    const QList<QByteArray> lines = buffer.left(head_end).split('\n');
    // Splitting at '\n' leaves a '\r' that trimmed() removes. value() yields an empty array when a
    // part is absent.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) {
            request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // With the head ending at 100 and a body of 20, 124 bytes are needed: the blank line takes 4.
    if (buffer.size() < head_end + 4 + length) {
        return;
    }
    request.body = buffer.mid(head_end + 4, length);
    socket->setProperty("buffer", buffer.mid(head_end + 4 + length));
    // Recorded before the route is chosen, so a request to /silent counts too.
    last_ = request;
    ++count_;
    answer(socket, request);
}

void LocalHttpServer::answer(QTcpSocket* socket, const ReceivedRequest& request)
{
    auto reply = [socket](int status, const QByteArray& reason, const QByteArray& type, const QByteArray& body) {
        socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: " + type
                      + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    };
    // Routes match without the query: "/echo?a=1" becomes "/echo", while the echoed target keeps
    // it.
    const QByteArray path = request.target.split('?').value(0);
    if (path == "/echo") {
        QJsonObject headers;
        for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
            headers.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
        }
        QJsonObject echo{{QStringLiteral("code"), 0},
                         {QStringLiteral("method"), QString::fromLatin1(request.method)},
                         {QStringLiteral("target"), QString::fromLatin1(request.target)},
                         {QStringLiteral("headers"), headers},
                         {QStringLiteral("body"), QString::fromUtf8(request.body)}};
        reply(200, "OK", "application/json", QJsonDocument(echo).toJson(QJsonDocument::Compact));
    } else if (path.startsWith("/status/")) {
        // "/status/" is 8 characters long, so "/status/404" gives 404.
        reply(path.mid(8).toInt(), "Some Reason", "application/json", R"({"code": 1, "msg": "server says no"})");
    } else if (path == "/text") {
        reply(200, "OK", "text/html", "<html>not json</html>");
    } else if (path == "/chunked") {
        const QByteArray part1 = R"({"code": 0, )";
        const QByteArray part2 = "\"data\": \"\u5206\u5757\"}";
        // Chunk sizes are hexadecimal byte counts: 12 bytes go out as "c" and 17 as "11". The
        // ";ext=1" is a chunk extension the client has to skip.
        socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(part1.size(), 16)
                      + ";ext=1\r\n" + part1 + "\r\n" + QByteArray::number(part2.size(), 16) + "\r\n" + part2
                      + "\r\n0\r\n\r\n");
    } else if (path == "/chunked-huge") {
        // A chunk that claims nearly 2^63 bytes, then the end of the connection.
        socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n{\"code\": 0}\r\n0\r\n\r\n");
        socket->disconnectFromHost();
    } else if (path == "/until-close") {
        // With neither a length nor chunks, closing the connection is what ends the body.
        // disconnectFromHost() sends the pending bytes first.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"code\": 0, \"data\": \"\u5206\u5757\"}");
        socket->disconnectFromHost();
    } else if (path == "/silent") {
        // Keep the connection open and say nothing.
    } else {
        reply(404, "Not Found", "text/plain", "no such route");
    }
}
