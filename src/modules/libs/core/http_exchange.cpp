#include "modules/libs/core/http_exchange.h"

#include <QEventLoop>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

// Incremental reader of one HTTP/1.1 response.
class ResponseParser {
public:
    // Returns true once the whole response is in.
    bool feed(const QByteArray& data)
    {
        buffer_ += data;
        if (!head_done_ && !parse_head()) {
            return false;
        }
        if (chunked_) {
            return parse_chunks();
        }
        if (length_ >= 0) {
            if (buffer_.size() >= length_) {
                body_ = buffer_.left(length_);
                return true;
            }
            return false;
        }
        body_ = buffer_; // delimited by the end of the connection
        return false;
    }

    // The server closed the connection: complete only when the body runs to
    // the close.
    bool finish_at_close()
    {
        if (head_done_ && !chunked_ && length_ < 0) {
            body_ = buffer_;
            return true;
        }
        return false;
    }

    bool bad() const { return !error_.isEmpty(); }
    const QString& error() const { return error_; }
    int status() const { return status_; }
    const QByteArray& reason() const { return reason_; }
    const QByteArray& body() const { return body_; }

private:
    bool parse_head()
    {
        while (true) {
            const qsizetype end = buffer_.indexOf("\r\n\r\n");
            if (end < 0) {
                return false;
            }
            const QList<QByteArray> lines = buffer_.left(end).split('\n');
            buffer_.remove(0, end + 4);
            const QByteArray status_line = lines.value(0).trimmed();
            const qsizetype first_space = status_line.indexOf(' ');
            bool ok = false;
            status_ = first_space > 0 ? status_line.mid(first_space + 1, 3).toInt(&ok) : 0;
            if (!status_line.startsWith("HTTP/") || !ok) {
                error_ = QStringLiteral("Bad status line: ") + QString::fromLatin1(status_line.left(80));
                return false;
            }
            reason_ = status_line.mid(first_space + 5).trimmed();
            if (status_ >= 100 && status_ < 200) {
                continue; // an interim reply; the real one follows
            }
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon <= 0) {
                    continue;
                }
                const QByteArray name = lines[i].left(colon).trimmed().toLower();
                const QByteArray value = lines[i].mid(colon + 1).trimmed();
                if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
                    chunked_ = true;
                } else if (name == "content-length") {
                    length_ = value.toLongLong(&ok);
                    if (!ok || length_ < 0) {
                        error_ = QStringLiteral("Bad Content-Length: ") + QString::fromLatin1(value);
                        return false;
                    }
                }
            }
            head_done_ = true;
            return true;
        }
    }

    bool parse_chunks()
    {
        while (true) {
            const qsizetype line_end = buffer_.indexOf("\r\n", chunk_pos_);
            if (line_end < 0) {
                return false;
            }
            QByteArray size_text = buffer_.mid(chunk_pos_, line_end - chunk_pos_);
            size_text = size_text.left(size_text.indexOf(';') < 0 ? size_text.size() : size_text.indexOf(';'));
            bool ok = false;
            const qint64 size = size_text.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                error_ = QStringLiteral("Bad chunk size");
                return false;
            }
            if (size == 0) {
                return true; // trailers, if any, are of no interest
            }
            // Compared against what has arrived so that a size near 2^63
            // from the peer cannot overflow the sum.
            if (size > buffer_.size() - (line_end + 2) - 2) {
                return false;
            }
            body_ += buffer_.mid(line_end + 2, size);
            chunk_pos_ = line_end + 2 + size + 2;
        }
    }

    QByteArray buffer_;
    QByteArray body_;
    QByteArray reason_;
    QString error_;
    int status_ = 0;
    qint64 length_ = -1;
    qsizetype chunk_pos_ = 0;
    bool head_done_ = false;
    bool chunked_ = false;
};

bool is_proxy_error(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
        return true;
    default:
        return false;
    }
}

QByteArray request_target(const QUrl& url)
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty() || !target.startsWith('/')) {
        target.prepend('/');
    }
    return target;
}

} // namespace

HttpExchange http_exchange(const QByteArray& method, const QUrl& url,
                           const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body,
                           std::chrono::milliseconds timeout)
{
    HttpExchange result;
    const bool tls = url.scheme() == QStringLiteral("https");
    if (tls && !QSslSocket::supportsSsl()) {
        result.failure = HttpExchange::Failure::Tls;
        result.error_text = QStringLiteral("TLS is not available");
        return result;
    }

    std::unique_ptr<QTcpSocket> socket = tls ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);

    QByteArray request = method + ' ' + request_target(url) + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    if (!body.isEmpty() || method == "POST") {
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    request += "Accept: */*\r\nConnection: close\r\n\r\n" + body;

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    const int limit_ms = static_cast<int>(timeout.count());
    ResponseParser parser;
    bool connected = false;
    bool done = false;

    auto finish = [&](HttpExchange::Failure failure, const QString& text) {
        if (done) {
            return;
        }
        done = true;
        result.failure = failure;
        result.error_text = text;
        limit.stop();
        loop.quit();
    };
    auto on_connected = [&] {
        connected = true;
        socket->write(request);
        limit.start(limit_ms);
    };
    auto on_data = [&] {
        limit.start(limit_ms);
        if (parser.feed(socket->readAll())) {
            finish(HttpExchange::Failure::None, {});
        } else if (parser.bad()) {
            finish(HttpExchange::Failure::Other, parser.error());
        }
    };

    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        if (connected) {
            finish(HttpExchange::Failure::Other, QStringLiteral("Read timed out after ")
                                                     + QString::number(timeout.count()) + QStringLiteral(" ms: ")
                                                     + url.toString());
        } else {
            finish(HttpExchange::Failure::ConnectTimeout, QStringLiteral("Connection to ") + url.host()
                                                              + QStringLiteral(" timed out"));
        }
    });
    QObject::connect(socket.get(), &QTcpSocket::readyRead, &loop, on_data);
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError && connected) {
            on_data(); // bytes may still be waiting
            if (!done && parser.finish_at_close()) {
                finish(HttpExchange::Failure::None, {});
            } else {
                finish(HttpExchange::Failure::Other, QStringLiteral("Connection closed before the reply was complete"));
            }
            return;
        }
        if (tls && !connected && error == QAbstractSocket::RemoteHostClosedError) {
            finish(HttpExchange::Failure::Tls, socket->errorString()); // hung up mid-handshake
        } else if (is_proxy_error(error)) {
            finish(HttpExchange::Failure::Proxy, socket->errorString());
        } else if (error == QAbstractSocket::SslHandshakeFailedError
                   || error == QAbstractSocket::SslInternalError
                   || error == QAbstractSocket::SslInvalidUserDataError) {
            finish(HttpExchange::Failure::Tls, socket->errorString());
        } else {
            finish(HttpExchange::Failure::Other, socket->errorString());
        }
    });

    if (tls) {
        auto* ssl = static_cast<QSslSocket*>(socket.get());
        QObject::connect(ssl, &QSslSocket::encrypted, &loop, on_connected);
        // Certificates are checked against the system's trust store, for the URL's host.
        ssl->connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)));
    } else {
        QObject::connect(socket.get(), &QAbstractSocket::connected, &loop, on_connected);
        socket->connectToHost(url.host(), static_cast<quint16>(url.port(80)));
    }
    limit.start(limit_ms);
    if (!done) {
        // The version check runs on the GUI thread: keep painting, refuse input.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    QObject::disconnect(socket.get(), nullptr, &loop, nullptr);
    socket->abort();

    if (result.failure == HttpExchange::Failure::None) {
        result.status = parser.status();
        result.reason = parser.reason();
        result.body = parser.body();
    }
    return result;
}
