#pragma once
// The libcurl side of FileDownloader, private to the download library: the
// HTTP client on the downloader's event loop, the trust it is given, and the
// words for what libcurl reports.
//
// libcurl's multi interface runs on this thread's event loop: curl says which
// sockets and which timeout it waits for, Qt's notifiers and a timer tell
// it when they come. The body reaches on_body() in pieces of at most
// kReceiveBufferBytes, each written to the file before curl reads the next,
// so what the server sends beyond that waits in its socket. Transfer
// decoding is off, so a chunked body comes with its framing and is taken
// apart by ChunkedBody. libcurl reads that framing too, to know where the
// body ends (a transfer it reports complete has reached the last chunk and
// the empty line after the trailers), but it bounds neither a size line's
// extensions nor a chunk's size: an endless extension would end only at the
// stall check, and a chunk announced larger than the file can be would be
// taken until its bytes passed that size. The downloader refuses the first
// at once as malformed, the second before its first byte as oversized.

#include "modules/libs/download/chunked_body.h"
#include "modules/libs/download/file_downloader.h"

#include <QByteArray>
#include <QHash>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <curl/curl.h>

struct FileDownloader::Http {
    explicit Http(FileDownloader* owner);
    ~Http();

    // Sets the handle up for one request of `address` from the owner's
    // thread: only http and https, no proxy, no redirect followed by curl,
    // the file's own bytes (no content or transfer decoding), the bytes from
    // `range_from` on when it is not negative, `trusted` as the certificates
    // when not empty; HTTP/1.1, or with `http2` HTTP/2 spoken from the first
    // byte (a plain-http host that speaks nothing else). Nothing is sent
    // before attach().
    void prepare(const QByteArray& address, qint64 range_from, bool http2 = false);
    // Hands the prepared request to the multi handle; false when curl
    // refuses it.
    bool attach();
    void detach();

    static size_t header_cb(char* data, size_t size, size_t count, void* user);
    static size_t write_cb(char* data, size_t size, size_t count, void* user);
    static int socket_cb(CURL*, curl_socket_t socket, int what, void* user, void*);
    static int timer_cb(CURLM*, long ms, void* user);

    void watch(curl_socket_t socket, int what);
    void act(curl_socket_t socket, int flags);

    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };

    FileDownloader* const owner;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool attached = false;
    QTimer timer;
    QHash<curl_socket_t, Watch> watches;
    curl_slist* headers = nullptr;
    ChunkedBody chunks;
    QByteArray url;
    QByteArray range;
    QByteArray trusted;  // trusted_pem() as this transfer began
    char error[CURL_ERROR_SIZE] = {};
};

namespace download_session {

// The PEM of the certificates Qt's default configuration lists ("" for
// none). Any thread.
QByteArray trusted_pem();

// A certificate or a TLS setting refused: the same server answers the same
// way next time.
bool is_tls_refusal(CURLcode code);
// Any failure of the secure connection, also one that may heal.
bool is_tls_failure(CURLcode code);
// Why a secure connection was refused, in words a person can act on.
QString tls_reason(CURLcode code, long verdict, const QString& detail, const QString& host);
// The words for a transfer that broke off or never began, from libcurl's
// code and the system's errno beneath it (0: none), naming `host` where it
// is the one that could not be reached.
QString reason_of(CURLcode code, int os_errno, const QString& host);
// What an HTTP status a server answered with means, in words.
QString status_meaning(int status);
// When a server asks to be asked again, from its Retry-After in
// milliseconds: "，请在 7 秒后再试" and the like; "" for none (negative).
QString retry_after_text(qint64 ms);
// Why the system refused a step on a file, in words, from its errno.
QString system_reason(int err);

} // namespace download_session
