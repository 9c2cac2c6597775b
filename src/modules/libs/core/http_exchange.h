#pragma once

// One HTTP/1.1 exchange over a fresh socket, straight to the server. Qt's
// QNetworkAccessManager cannot be kept off a proxy from the environment (its
// connection sockets fall back to the process-wide proxy), so the request
// helper speaks HTTP itself on a socket whose proxy is explicitly "none".

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>

struct HttpExchange {
    enum class Failure {
        None,
        Proxy,          // a proxy failed (never used here, mapped for completeness)
        ConnectTimeout, // connection (TCP and TLS) not set up within the limit
        Tls,            // TLS handshake or certificate failure
        Other,          // refused, reset, unresolved, silent server, bad reply…
    };

    Failure failure = Failure::None;
    QString error_text;
    int status = 0;
    QByteArray reason;
    QByteArray body;
};

// The texts of the failures a caller may want to tell apart (the start of
// `error_text`; the rest names the host). Written here, not taken from the
// socket, so that they stay the same in every language Qt may speak.
namespace http_failure_text {
inline constexpr char kHostNotFound[] = "Host not found";
inline constexpr char kRefused[] = "Connection refused";
inline constexpr char kNoNetwork[] = "Network unreachable";
inline constexpr char kReadTimeout[] = "Read timed out";
inline constexpr char kClosedEarly[] = "Connection closed before the reply was complete";
inline constexpr char kStopped[] = "Request stopped: the program is ending";
} // namespace http_failure_text

// Sends `method` to `url` (http or https) with `headers` in the given order
// and `body` (sent with a Content-Length when non-empty or when the method is
// POST). The limit bounds the connection set-up and each wait for reply data
// separately. Redirects are not followed. Blocks the calling thread, running
// a local event loop that refuses user input. Once `stop` (when given) is
// set, the exchange ends within kStopCheckMs as a failure (kStopped).
HttpExchange http_exchange(const QByteArray& method, const QUrl& url,
                           const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body,
                           std::chrono::milliseconds timeout, const std::atomic<bool>* stop = nullptr);

inline constexpr int kStopCheckMs = 50;
