/*
 * Performs one HTTP/1.1 request on a socket of its own and waits for the outcome in a local event
 * loop. The request bytes are complete before the connection starts; after that, signals from the
 * socket and two timers drive small lambdas that pass received bytes to a `ResponseParser`. Each
 * of these endings goes through `finish`, which keeps the first outcome and quits the loop. The
 * lambdas share the function's locals by reference, so they must not run after it returns.
 */
#include "modules/libs/core/http_exchange.h"
#include "modules/libs/core/http_response_parser.h"

#include <QEventLoop>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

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

// The socket's failure in this module's own words where a caller tells them
// apart; the socket's text otherwise.
QString socket_failure_text(QAbstractSocket::SocketError error, const QUrl& url, const QString& socket_text)
{
    const QString where = url.host() + QLatin1Char(':') + QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
        return QLatin1String(http_failure_text::kHostNotFound) + QStringLiteral(": ") + url.host();
    case QAbstractSocket::ConnectionRefusedError:
        return QLatin1String(http_failure_text::kRefused) + QStringLiteral(": ") + where;
    case QAbstractSocket::NetworkError:
        return QLatin1String(http_failure_text::kNoNetwork) + QStringLiteral(": ") + where + QStringLiteral(" (")
               + socket_text + QLatin1Char(')');
    default:
        return socket_text;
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
                           std::chrono::milliseconds timeout, const std::atomic<bool>* stop)
{
    HttpExchange result;
    // A stop that is already set ends the call before any socket exists.
    if (stop && stop->load()) {
        result.failure = HttpExchange::Failure::Other;
        result.error_text = QLatin1String(http_failure_text::kStopped);
        return result;
    }
    const bool tls = url.scheme() == QStringLiteral("https");
    if (tls && !QSslSocket::supportsSsl()) {
        result.failure = HttpExchange::Failure::Tls;
        result.error_text = QStringLiteral("TLS is not available");
        return result;
    }

    // `QSslSocket` derives from `QTcpSocket`, so one pointer serves both schemes and only the
    // connecting step further down differs.
    std::unique_ptr<QTcpSocket> socket = tls ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);

    QByteArray request = method + ' ' + request_target(url) + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    // A POST without a body still announces a length of 0, so the server does not have to guess
    // whether one follows. The comparison is case-sensitive.
    if (!body.isEmpty() || method == "POST") {
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    // Asking the server to close lets a reply with neither a length nor chunks be recognised as
    // complete when the connection ends.
    request += "Accept: */*\r\nConnection: close\r\n\r\n" + body;

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    const int limit_ms = static_cast<int>(timeout.count());
    ResponseParser parser;
    bool connected = false;
    bool done = false;

    // The first call decides the result. Later ones, such as an error signal that arrives after a
    // complete reply, change nothing.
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
    // For https this runs on `encrypted`, not on the bare TCP connection, so `connected` also
    // means that the handshake is over. Restarting the timer gives the wait for the reply a full
    // limit of its own.
    auto on_connected = [&] {
        connected = true;
        socket->write(request);
        limit.start(limit_ms);
    };
    auto on_data = [&] {
        // Restarted at each arrival, so the limit bounds silence and not the whole transfer: with
        // 5000 ms, a reply that trickles in every 4 seconds does not time out.
        limit.start(limit_ms);
        // `feed` returns false both for an unfinished reply and for a malformed one, which is why
        // `bad` is asked next.
        if (parser.feed(socket->readAll())) {
            finish(HttpExchange::Failure::None, {});
        } else if (parser.bad()) {
            finish(HttpExchange::Failure::Other, parser.error());
        }
    };

    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        if (connected) {
            finish(HttpExchange::Failure::Other, QLatin1String(http_failure_text::kReadTimeout)
                                                     + QStringLiteral(" after ") + QString::number(timeout.count())
                                                     + QStringLiteral(" ms: ") + url.toString());
        } else {
            finish(HttpExchange::Failure::ConnectTimeout, QStringLiteral("Connection to ") + url.host()
                                                              + QStringLiteral(" timed out"));
        }
    });
    // A stop is looked for while the exchange waits, whatever it waits for
    // (the name, the connection, the reply).
    QTimer stop_check;
    if (stop) {
        QObject::connect(&stop_check, &QTimer::timeout, &loop, [&] {
            if (stop->load())
                finish(HttpExchange::Failure::Other, QLatin1String(http_failure_text::kStopped));
        });
        stop_check.start(kStopCheckMs);
    }
    QObject::connect(socket.get(), &QTcpSocket::readyRead, &loop, on_data);
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        // A close is a regular ending for a reply without a length, so the parser decides whether
        // the reply is whole. If `on_data` has already finished the exchange, the `finish` in the
        // else branch has no effect.
        if (error == QAbstractSocket::RemoteHostClosedError && connected) {
            on_data(); // bytes may still be waiting
            if (!done && parser.finish_at_close()) {
                finish(HttpExchange::Failure::None, {});
            } else {
                finish(HttpExchange::Failure::Other, QLatin1String(http_failure_text::kClosedEarly));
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
            finish(HttpExchange::Failure::Other, socket_failure_text(error, url, socket->errorString()));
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
    // Quitting a loop that is not yet running does nothing, so an outcome reported during the
    // connect call itself must keep `exec` from being entered.
    if (!done) {
        // The version check runs on the GUI thread: keep painting, refuse input.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // Disconnected first, so that signals caused by `abort` no longer reach the lambdas.
    QObject::disconnect(socket.get(), nullptr, &loop, nullptr);
    socket->abort();

    // Any complete reply counts as success here, a 404 included. After a failure the status stays
    // 0 and the body empty, even if part of a reply had arrived.
    if (result.failure == HttpExchange::Failure::None) {
        result.status = parser.status();
        result.reason = parser.reason();
        result.body = parser.body();
    }
    return result;
}
