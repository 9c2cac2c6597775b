#include "modules/libs/download/download_session.h"
#include "platform/system_words.h"

#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

FileDownloader::Http::Http(FileDownloader* owner) : owner(owner)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Http::socket_cb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Http::timer_cb);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, owner, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

FileDownloader::Http::~Http()
{
    detach();
    curl_easy_cleanup(easy);
    // The connections it keeps go without telling: their notifiers go here.
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_cleanup(multi);
    for (const Watch& w : std::as_const(watches)) {
        delete w.read;
        delete w.write;
    }
    curl_slist_free_all(headers);
}

void FileDownloader::Http::prepare(const QByteArray& address, qint64 range_from, bool http2)
{
    chunks = ChunkedBody{};
    error[0] = '\0';
    curl_easy_reset(easy);
    url = address;
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by the downloader, one request per answer, so
    // that every hop is checked (the count, https never to http).
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     long(http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1));
    // Straight to the server, whatever proxy the environment names.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A handle taken off mid-lookup (a cancel, the stall timeout) would
    // otherwise wait in curl_multi_remove_handle until the resolver thread's
    // getaddrinfo gives up, which for a name nobody answers takes as long as
    // the system's resolver tries; with this the thread is left to end on its
    // own and frees what it holds then.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Oriventa");
    if (!headers) {
        // Compressed transfer would make the announced length that of the
        // compressed bytes; the size check needs the file's own bytes.
        headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(kReceiveBufferBytes));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Http::header_cb);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, owner);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Http::write_cb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, owner);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trusted.isEmpty()) {
        // Not copied: `trusted` changes only in start(), while no transfer
        // uses the handle, and every request sets the option again.
        curl_blob blob{const_cast<char*>(trusted.constData()), size_t(trusted.size()), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    range = range_from >= 0 ? QByteArray::number(range_from) + "-" : QByteArray();
    curl_easy_setopt(easy, CURLOPT_RANGE, range_from >= 0 ? range.constData() : nullptr);
}

bool FileDownloader::Http::attach()
{
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return false;
    attached = true;
    return true;
}

void FileDownloader::Http::detach()
{
    if (attached) {
        attached = false;
        curl_multi_remove_handle(multi, easy);
    }
}

size_t FileDownloader::Http::header_cb(char* data, size_t size, size_t count, void* user)
{
    return static_cast<FileDownloader*>(user)->on_header_line(data, size * count) ? size * count : 0;
}
size_t FileDownloader::Http::write_cb(char* data, size_t size, size_t count, void* user)
{
    return static_cast<FileDownloader*>(user)->on_body(data, size * count) ? size * count : 0;
}
int FileDownloader::Http::socket_cb(CURL*, curl_socket_t socket, int what, void* user, void*)
{
    static_cast<Http*>(user)->watch(socket, what);
    return 0;
}
int FileDownloader::Http::timer_cb(CURLM*, long ms, void* user)
{
    auto* self = static_cast<Http*>(user);
    if (ms < 0)
        self->timer.stop();
    else
        self->timer.start(int(std::min<long>(ms, std::numeric_limits<int>::max())));
    return 0;
}

void FileDownloader::Http::watch(curl_socket_t socket, int what)
{
    Watch& w = watches[socket];
    auto set = [&](QSocketNotifier*& notifier, QSocketNotifier::Type type, bool on) {
        if (on && !notifier) {
            notifier = new QSocketNotifier(socket, type, owner);
            const int flag = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
            QObject::connect(notifier, &QSocketNotifier::activated, owner, [this, socket, flag] { act(socket, flag); });
        } else if (!on && notifier) {
            // It may be the one whose signal is being delivered.
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
    };
    const bool remove = what == CURL_POLL_REMOVE;
    set(w.read, QSocketNotifier::Read, !remove && (what & CURL_POLL_IN));
    set(w.write, QSocketNotifier::Write, !remove && (what & CURL_POLL_OUT));
    if (remove)
        watches.remove(socket);
}

void FileDownloader::Http::act(curl_socket_t socket, int flags)
{
    // Bytes on the socket are bytes of the reply, also where curl keeps
    // them until a header line ends (a line that never ends is told by
    // the progress check, not taken for a silent server); and the time
    // curl spends on them (a certificate chain checked on a loaded
    // machine) is no silence of the server either.
    const bool readable = flags & CURL_CSELECT_IN;
    if (readable)
        owner->last_byte_ms_ = owner->clock_.elapsed();
    int running = 0;
    curl_multi_socket_action(multi, socket, flags, &running);
    if (readable && owner->running_)
        owner->last_byte_ms_ = owner->clock_.elapsed();
    owner->after_client();
}

namespace download_session {

// A certificate or a TLS setting refused: the same server answers the same
// way next time.
bool is_tls_refusal(CURLcode code)
{
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return true;
    default: return false;
    }
}

// The PEM of the certificates Qt's default configuration lists ("" for
// none), made again only when that list changes: exporting a system store
// of a few hundred certificates for every download costs more than the
// transfer of a small file. Any thread.
QByteArray trusted_pem()
{
    static std::mutex mutex;
    static QList<QSslCertificate> listed;
    static QByteArray pem;
    const QList<QSslCertificate> now = QSslConfiguration::defaultConfiguration().caCertificates();
    std::lock_guard lock(mutex);
    if (now != listed) {
        QByteArray made;
        for (const QSslCertificate& certificate : now)
            made += certificate.toPem();
        listed = now;
        pem = made;
    }
    return pem;
}

// Any failure of the secure connection, also one that may heal (a handshake
// cut short); each is told in its own words.
bool is_tls_failure(CURLcode code)
{
    return code == CURLE_SSL_CONNECT_ERROR || is_tls_refusal(code);
}

// Why a secure connection was refused, in words a person can act on, from
// OpenSSL's verdict on the server's certificate. libcurl checks the name
// itself once the chain is accepted, and leaves no verdict of its own then
// (X509_V_ERR_UNSPECIFIED, or none): only its words tell that case.
QString tls_reason(CURLcode code, long verdict, const QString& detail, const QString& host)
{
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        if (verdict == X509_V_OK || verdict == X509_V_ERR_UNSPECIFIED)
            verdict = detail.contains(QLatin1String("name"), Qt::CaseInsensitive) ? X509_V_ERR_HOSTNAME_MISMATCH
                                                                                  : X509_V_ERR_UNSPECIFIED;
        switch (verdict) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return QStringLiteral("服务器的证书是发给别的网站的，不属于 %1").arg(host);
        case X509_V_ERR_CERT_HAS_EXPIRED: return QStringLiteral("服务器的证书已过期");
        case X509_V_ERR_CERT_NOT_YET_VALID: return QStringLiteral("服务器的证书尚未生效（请检查本机的日期和时间）");
        case X509_V_ERR_CERT_REVOKED: return QStringLiteral("服务器的证书已被吊销");
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_INVALID_CA: return QStringLiteral("服务器的证书不是由受信任的机构签发的");
        default: return QStringLiteral("服务器的证书无法通过验证");
        }
    }
    return QStringLiteral("无法与服务器建立加密连接");
}

// The words for a transfer that broke off or never began.
QString reason_of(CURLcode code, int os_errno, const QString& host)
{
    if (is_tls_failure(code))
        return QStringLiteral("安全连接失败");
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("找不到服务器 %1（这个名字无法解析成地址，请检查网络连接和下载地址）").arg(host);
    case CURLE_COULDNT_CONNECT:
        switch (os_errno) {
        case ECONNREFUSED:
            return QStringLiteral("无法连接到服务器 %1：对方拒绝了连接（那里没有在运行的服务）").arg(host);
        case ENETUNREACH:
        case EHOSTUNREACH:
            return QStringLiteral("无法连接到服务器 %1：网络不通，无法到达它（请检查网络连接）").arg(host);
        case ETIMEDOUT:
            return QStringLiteral("无法连接到服务器 %1：连接超时，没有得到回应").arg(host);
        default: return QStringLiteral("无法连接到服务器 %1（请检查网络连接）").arg(host);
        }
    case CURLE_OPERATION_TIMEDOUT: return QStringLiteral("等待服务器超时");
    case CURLE_GOT_NOTHING: return QStringLiteral("连接中断：服务器没有回复任何数据就关闭了连接");
    case CURLE_PARTIAL_FILE: return QStringLiteral("连接中断：服务器在文件传完之前关闭了连接");
    case CURLE_RECV_ERROR:
        return os_errno == ECONNRESET ? QStringLiteral("连接中断：连接被对方重置")
                                      : QStringLiteral("连接中断：接收数据时出错");
    case CURLE_SEND_ERROR:
        return os_errno == ECONNRESET || os_errno == EPIPE ? QStringLiteral("连接中断：发送请求时连接被对方关闭")
                                                           : QStringLiteral("连接中断：发送请求时出错");
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return QStringLiteral("连接中断：服务器发来的数据流出错");
    case CURLE_OUT_OF_MEMORY: return QStringLiteral("内存不足");
    default: return QStringLiteral("网络错误（错误代码 %1）").arg(int(code));
    }
}

QString status_meaning(int status)
{
    switch (status) {
    case 400: return QStringLiteral("请求无效");
    case 401: return QStringLiteral("需要登录或授权");
    case 402: return QStringLiteral("需要付费");
    case 403: return QStringLiteral("服务器拒绝访问");
    case 404: return QStringLiteral("服务器上没有这个文件");
    case 405: return QStringLiteral("服务器不接受这种请求");
    case 406: return QStringLiteral("服务器无法按要求的格式提供文件");
    case 407: return QStringLiteral("需要代理服务器授权");
    case 408: return QStringLiteral("服务器等待请求超时");
    case 409: return QStringLiteral("请求与服务器上的状态冲突");
    case 410: return QStringLiteral("这个文件已从服务器上移除");
    case 411: return QStringLiteral("服务器要求说明请求的长度");
    case 412: return QStringLiteral("请求的前提条件不成立");
    case 413: return QStringLiteral("请求太大");
    case 414: return QStringLiteral("下载地址太长");
    case 415: return QStringLiteral("服务器不接受请求的格式");
    case 416: return QStringLiteral("请求的文件范围无效");
    case 417: return QStringLiteral("服务器无法满足请求的期望");
    case 421: return QStringLiteral("请求发到了错误的服务器");
    case 425: return QStringLiteral("服务器暂不处理这个请求");
    case 426: return QStringLiteral("服务器要求换用其他协议");
    case 428: return QStringLiteral("服务器要求请求附带前提条件");
    case 429: return QStringLiteral("请求过于频繁");
    case 431: return QStringLiteral("请求头太大");
    case 451: return QStringLiteral("因法律原因无法提供");
    case 500: return QStringLiteral("服务器内部错误");
    case 501: return QStringLiteral("服务器不支持这种请求");
    case 502: return QStringLiteral("网关错误：上游服务器的回复无效");
    case 503: return QStringLiteral("服务暂时不可用");
    case 504: return QStringLiteral("网关超时：上游服务器没有及时回复");
    case 505: return QStringLiteral("服务器不支持所用的协议版本");
    case 507: return QStringLiteral("服务器存储空间不足");
    case 508: return QStringLiteral("服务器发现请求陷入循环");
    case 511: return QStringLiteral("需要先登录所在的网络（例如酒店或机场的网络）");
    default:
        if (status >= 400 && status < 500)
            return QStringLiteral("请求被服务器拒绝");
        if (status >= 500 && status < 600)
            return QStringLiteral("服务器出错");
        if (status >= 200 && status < 300)
            return QStringLiteral("服务器没有发送文件");
        return QStringLiteral("无法处理的回复");
    }
}

QString retry_after_text(qint64 ms)
{
    if (ms < 0)
        return {};
    const qint64 seconds = (ms + 999) / 1000;
    if (seconds <= 1)
        return QStringLiteral("，请稍后再试");
    if (seconds < 60)
        return QStringLiteral("，请在 %1 秒后再试").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("，请在 %1 分钟后再试").arg((seconds + 59) / 60);
    if (seconds < 48 * 3600)
        return QStringLiteral("，请在 %1 小时后再试").arg((seconds + 3599) / 3600);
    if (seconds > qint64(100) * 365 * 24 * 3600)
        return QStringLiteral("，服务器要求很久以后再试");
    const QDateTime at = QDateTime::currentDateTime().addSecs(seconds);
    return QStringLiteral("，请在 %1 之后再试").arg(at.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
}

QString system_reason(int err)
{
    // Said of the file a download writes: "there" is its place.
    switch (err) {
    case EISDIR: return QStringLiteral("那里是一个文件夹");
    case ELOOP: return QStringLiteral("那里是一个符号链接");
    case EINVAL: return QStringLiteral("那里不是普通文件");
    default: return system_words::errno_reason(err);
    }
}

} // namespace download_session
