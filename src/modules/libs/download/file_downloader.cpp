#include "modules/libs/download/file_downloader.h"

#include "modules/libs/download/download_session.h"
#include "platform/file_primitives.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

namespace {

// All header lines of one reply together; servers send a few KiB.
constexpr qint64 kMaxHeaderBytes = qint64(64) << 10;

QString size_text(qint64 bytes)
{
    return QString::number(bytes);
}

// "bytes 100-199/1000" -> first byte 100, total 1000 (-1 for "*").
bool parse_content_range(const QByteArray& value, qint64* first, qint64* total)
{
    static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
    const auto m = re.match(QString::fromLatin1(value));
    if (!m.hasMatch())
        return false;
    bool ok = false;
    *first = m.captured(1).toLongLong(&ok);
    if (!ok)
        return false;
    *total = m.captured(3) == QLatin1String("*") ? -1 : m.captured(3).toLongLong(&ok);
    return ok;
}

// 304 (not modified) is no redirect: nothing conditional is ever asked.
bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool all_digits(const QByteArray& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A status that asking again cannot change: every client error but a
// request timeout, too early and too many requests, and the server errors
// that say the request itself is not served (not implemented, HTTP version).
bool is_final_status(int status)
{
    if (status >= 400 && status < 500)
        return status != 408 && status != 425 && status != 429;
    return status == 501 || status == 505;
}

// Retry-After as seconds or as an HTTP date, in milliseconds from now (-1:
// none or unreadable).
qint64 retry_after_of(const QByteArray& value)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    if (all_digits(text))
        return text.size() > 9 ? std::numeric_limits<qint64>::max() : text.toLongLong() * 1000;
    QString date = QString::fromLatin1(text);
    if (date.endsWith(QLatin1String(" GMT")))
        date = date.left(date.size() - 4) + QLatin1String(" +0000");
    const QDateTime at = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!at.isValid())
        return -1;
    return std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(at));
}

// The first content coding other than identity in a Content-Encoding value,
// cut to a short name of plain letters for the reason text ("" for none).
QByteArray foreign_coding(const QByteArray& value)
{
    for (const QByteArray& item : value.split(',')) {
        const QByteArray coding = item.trimmed().toLower();
        if (coding.isEmpty() || coding == "identity")
            continue;
        QByteArray shown;
        for (const char c : coding.left(32))
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
                shown += c;
        return shown.isEmpty() ? QByteArray("?") : shown;
    }
    return {};
}

} // namespace

FileDownloader::FileDownloader(QObject* parent) : QObject(parent), http_(std::make_unique<Http>(this))
{
    clock_.start();
    connect(&check_timer_, &QTimer::timeout, this, &FileDownloader::on_check);
    connect(&rate_timer_, &QTimer::timeout, this, &FileDownloader::on_rate_check);
}

FileDownloader::~FileDownloader()
{
    if (running_) {
        // Destroyed mid-transfer: no signal any more, but no half target and
        // no stray .part either (unless it is meant to be resumed).
        end_transfer();
        if (options_.resume)
            part_.close();
        else
            part_.discard();
    }
    http_.reset();
}

QString FileDownloader::file_name_of(const QUrl& url)
{
    return url.fileName(QUrl::FullyDecoded);
}

QString FileDownloader::name() const
{
    const QString n = QFileInfo(target_).fileName();
    return n.isEmpty() ? url_.toDisplayString() : n;
}

QString FileDownloader::part_name() const
{
    return part_path(target_);
}

QString FileDownloader::malformed_text() const
{
    return QStringLiteral("下载 %1 失败：服务器的回复格式错误").arg(name());
}

bool FileDownloader::start(const QUrl& url, const QString& target_path, const DownloadOptions& options)
{
    if (running_)
        return false;
    running_ = true;
    cancelled_ = timed_out_ = oversized_ = malformed_ = size_refused_ = coding_refused_ = refused_for_good_ =
        taken_by_another_ = retried_without_range_ = http2_ = false;
    empty_reply_text_.clear();
    cancel_requested_ = false;
    retry_after_ms_ = -1;
    offset_ = received_ = 0;
    total_ = -1;
    part_.close();
    url_ = url;
    current_url_ = url;
    redirects_ = 0;
    target_ = target_path.isEmpty() ? QString() : QFileInfo(target_path).absoluteFilePath();
    options_ = options;

    // Everything else happens from the event loop, so a failure of the
    // preparation reaches the caller the same way as one of the transfer.
    QMetaObject::invokeMethod(this, [this] {
        if (!running_ || cancelled_)
            return;
        if (!url_.isValid() || (url_.scheme() != QLatin1String("http") && url_.scheme() != QLatin1String("https")) ||
            url_.host().isEmpty()) {
            fail(QStringLiteral("下载地址无效：%1").arg(url_.toDisplayString()));
            return;
        }
        if (target_.isEmpty()) {
            fail(QStringLiteral("没有指定保存位置：%1").arg(url_.toDisplayString()));
            return;
        }
        const QFileInfo target(target_);
        if (target.isDir()) {
            fail(QStringLiteral("无法保存 %1：同名的文件夹已存在（%2）").arg(name(), target_));
            return;
        }
        const QString folder = target.absolutePath();
        if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
            fail(QStringLiteral("无法创建文件夹：%1").arg(folder));
            return;
        }
        // One writer per .part: taken before anything of it changes, or
        // left to the download that has it.
        int error = 0;
        switch (part_.take(part_name(), options_.resume, &error)) {
        case PartFile::Taken::Yes: break;
        case PartFile::Taken::ByAnother:
            taken_by_another_ = true;
            fail(QStringLiteral("下载 %1 失败：另一个下载正在写入同一个文件（%2），请等它结束后再试")
                     .arg(name(), part_name()));
            return;
        case PartFile::Taken::Failed:
            qWarning("download of %s: cannot take %s: %s", qUtf8Printable(url_.toDisplayString()),
                     qUtf8Printable(part_name()), files::errno_text(error).c_str());
            fail(QStringLiteral("无法写入临时文件：%1（%2）").arg(part_name(), download_session::system_reason(error)));
            return;
        }
        if (!part_.locked())
            qWarning("download of %s: %s cannot be locked here (%s): another download could write it too",
                     qUtf8Printable(url_.toDisplayString()), qUtf8Printable(part_name()),
                     files::errno_text(part_.unlocked_error()).c_str());
        offset_ = options_.resume ? std::max<qint64>(0, part_.size()) : 0;
        // The same trust as Qt's own TLS: the certificates its default
        // configuration lists, or (none listed) the system's store.
        http_->trusted = download_session::trusted_pem();
        window_bytes_ = 0;
        if (options_.min_rate_window_ms > 0 && options_.min_rate_bytes > 0)
            rate_timer_.start(options_.min_rate_window_ms);
        send(offset_ > 0);
    }, Qt::QueuedConnection);
    return true;
}

void FileDownloader::send(bool with_range)
{
    reply_ = Reply{};
    refusal_.clear();
    refusal_resumable_ = false;
    retry_after_ms_ = -1;
    http_->prepare(current_url_.toEncoded(), with_range ? offset_ : -1, http2_);
    last_byte_ms_ = last_progress_ms_ = clock_.elapsed();
    check_timer_.start(std::clamp(options_.transfer_timeout_ms / 8, 10, 250));
    if (!http_->attach())
        fail(QStringLiteral("下载 %1 无法开始").arg(name()));
}

bool FileDownloader::refuse(const QString& error, bool resumable)
{
    if (refusal_.isEmpty()) {
        refusal_ = error;
        refusal_resumable_ = resumable;
    }
    return false;
}

bool FileDownloader::refuse_malformed()
{
    malformed_ = true;
    return refuse(malformed_text());
}

bool FileDownloader::on_header_line(const char* data, size_t size)
{
    last_byte_ms_ = clock_.elapsed();
    reply_.header_bytes += qint64(size);
    if (!refusal_.isEmpty() || cancel_requested_.load(std::memory_order_relaxed))
        return false;
    if (reply_.header_bytes > kMaxHeaderBytes)
        return refuse_malformed();
    QByteArray line(data, qsizetype(size));
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    if (!reply_.status_seen) {
        // "HTTP/1.1 200 OK"
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 2 || !parts[0].startsWith("HTTP/") || parts[1].size() != 3 || !all_digits(parts[1]))
            return refuse_malformed();
        reply_.status_seen = true;
        reply_.status = parts[1].toInt();
        reply_.reason = line.mid(parts[0].size() + 1 + 3).trimmed();
        return true;
    }
    if (line.isEmpty()) {
        if (reply_.status >= 100 && reply_.status < 200) {
            // An interim answer: the real one follows.
            const qint64 header_bytes = reply_.header_bytes;
            reply_ = Reply{};
            reply_.header_bytes = header_bytes;
            return true;
        }
        return on_headers_end();
    }
    if (line.startsWith(' ') || line.startsWith('\t'))
        return true;  // the continuation of a folded line: nothing read here
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return refuse_malformed();
    const QByteArray field = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (field == "content-length") {
        reply_.content_lengths.append(value);
    } else if (field == "content-range") {
        reply_.content_range = value;
    } else if (field == "transfer-encoding") {
        reply_.transfer_encoding += (reply_.has_transfer_encoding ? ", " : "") + value;
        reply_.has_transfer_encoding = true;
    } else if (field == "location") {
        reply_.location = value;
    } else if (field == "content-encoding") {
        reply_.content_encoding += (reply_.content_encoding.isEmpty() ? "" : ", ") + value;
    } else if (field == "retry-after") {
        reply_.retry_after = value;
    }
    return true;
}

bool FileDownloader::on_headers_end()
{
    reply_.headers_done = true;
    last_progress_ms_ = clock_.elapsed();
    const int status = reply_.status;
    retry_after_ms_ = retry_after_of(reply_.retry_after);
    if (is_redirect(status)) {
        refused_for_good_ = reply_.location.isEmpty();
        if (reply_.location.isEmpty())
            return refuse(QStringLiteral("下载 %1 失败：服务器要求转到别处，却没有给出地址").arg(name()));
        // Followed once this reply is given up; its body is not the file's.
        reply_.next = Reply::Next::Redirect;
        return false;
    }
    if (status == 416 && offset_ > 0 && !retried_without_range_) {
        // The leftover does not fit the file on the server: start afresh.
        reply_.next = Reply::Next::RetryWithoutRange;
        return false;
    }
    refused_for_good_ = is_final_status(status);
    if (status != 200 && status != 206) {
        // The server's reason phrase is its own English: for the log, in
        // plain characters only.
        QByteArray phrase = reply_.reason.left(80);
        for (char& c : phrase)
            if (c < 0x20 || c > 0x7e)
                c = '?';
        qWarning("download of %s: the server answered %d %s", qUtf8Printable(current_url_.toDisplayString()), status,
                 phrase.constData());
        return refuse(QStringLiteral("下载 %1 失败：服务器返回 %2（%3）%4")
                          .arg(name())
                          .arg(status)
                          .arg(download_session::status_meaning(status), download_session::retry_after_text(retry_after_ms_)));
    }

    // Every length the reply states must be one number, the same.
    qint64 length = -1;
    for (const QByteArray& value : std::as_const(reply_.content_lengths)) {
        for (const QByteArray& item : value.split(',')) {
            const QByteArray digits = item.trimmed();
            if (!all_digits(digits) || digits.size() > 18)
                return refuse_malformed();
            const qint64 n = digits.toLongLong();
            if (length >= 0 && n != length)
                return refuse_malformed();
            length = n;
        }
    }
    if (reply_.has_transfer_encoding) {
        // Nothing but chunked was asked for, or is understood.
        if (reply_.transfer_encoding.trimmed().toLower() != "chunked")
            return refuse_malformed();
        reply_.chunked = true;
        length = -1;  // the chunks end the body, not a length
    }
    // Only the file's own bytes are asked for ("identity"); a host that sends
    // its compressed copy whatever is asked would have those bytes kept.
    const QByteArray coding = foreign_coding(reply_.content_encoding);
    if (!coding.isEmpty()) {
        coding_refused_ = true;
        return refuse(QStringLiteral("下载 %1 失败：服务器发送的是经过 %2 编码（压缩）的数据，而不是文件本身")
                          .arg(name(), QString::fromLatin1(coding)));
    }

    if (status == 206) {
        qint64 first = -1;
        qint64 total = -1;
        if (offset_ == 0 || !parse_content_range(reply_.content_range, &first, &total) || first != offset_)
            return refuse(QStringLiteral("下载 %1 失败：服务器返回的续传范围不符").arg(name()));
        total_ = total;
    } else {
        // A whole file: whatever was kept from before goes.
        if (offset_ > 0) {
            int error = 0;
            if (!part_.empty(&error))
                return refuse(QStringLiteral("无法写入 %1：%2").arg(part_name(), download_session::system_reason(error)));
            offset_ = 0;
        }
        total_ = length;
    }
    if (options_.expected_size >= 0 && total_ >= 0 && total_ != options_.expected_size) {
        size_refused_ = true;
        return refuse(QStringLiteral("下载 %1 失败：服务器声明的大小 %2 字节与应有的 %3 字节不符")
                          .arg(name(), size_text(total_), size_text(options_.expected_size)));
    }
    if (options_.expected_size < 0 && options_.max_bytes >= 0 && total_ > options_.max_bytes) {
        oversized_ = true;
        return refuse(QStringLiteral("下载 %1 失败：服务器声明的大小 %2 字节超过上限 %3 字节")
                          .arg(name(), size_text(total_), size_text(options_.max_bytes)));
    }
    progress_due_ = true;
    return true;
}

bool FileDownloader::on_body(const char* data, size_t size)
{
    last_byte_ms_ = clock_.elapsed();
    // One call into the client may bring many pieces: a cancel asked for
    // meanwhile is seen before the next goes to a disk that may be slow.
    if (!refusal_.isEmpty() || cancel_requested_.load(std::memory_order_relaxed))
        return false;
    if (!reply_.chunked)
        return on_file_bytes(data, qint64(size));
    struct Body final : ChunkedBody::Sink {
        FileDownloader* self;
        explicit Body(FileDownloader* self) : self(self) {}
        bool chunk_size(qint64 chunk) override { return self->on_chunk_size(chunk); }
        bool data(const char* bytes, qint64 n) override { return self->on_file_bytes(bytes, n); }
    } body(this);
    const bool ok = http_->chunks.feed(data, size, body);
    if (!ok && http_->chunks.malformed())
        return refuse_malformed();
    return ok;
}

bool FileDownloader::refuse_oversized()
{
    oversized_ = true;
    if (total_ >= 0)
        return refuse(QStringLiteral("下载 %1 失败：服务器发送的数据多于声明的 %2 字节").arg(name(), size_text(total_)));
    if (options_.expected_size >= 0)
        return refuse(QStringLiteral("下载 %1 失败：服务器没有声明大小，发送的数据多于应有的 %2 字节，已停止下载")
                          .arg(name(), size_text(options_.expected_size)));
    return refuse(QStringLiteral("下载 %1 失败：服务器没有声明大小，发送的数据超过上限 %2 字节仍未结束，已停止下载")
                      .arg(name(), size_text(options_.max_bytes)));
}

bool FileDownloader::on_chunk_size(qint64 size)
{
    // A chunk that says it holds more than the file can be is refused before
    // its first byte.
    const qint64 limit = total_ >= 0 ? total_ : options_.expected_size >= 0 ? options_.expected_size : options_.max_bytes;
    if (limit >= 0 && size > limit - (offset_ + received_))
        return refuse_oversized();
    return true;
}

bool FileDownloader::on_file_bytes(const char* data, qint64 size)
{
    // What is known of the size bounds the body: the announced length, else
    // the caller's, else the largest accepted.
    const qint64 limit = total_ >= 0 ? total_ : options_.expected_size >= 0 ? options_.expected_size : options_.max_bytes;
    if (limit >= 0 && size > limit - (offset_ + received_))
        return refuse_oversized();
    int error = 0;
    if (!part_.write(data, size, &error)) {
        qWarning("download of %s: cannot write %s: %s", qUtf8Printable(url_.toDisplayString()),
                 qUtf8Printable(part_name()), files::errno_text(error).c_str());
        return refuse(QStringLiteral("无法写入 %1：%2").arg(part_name(), download_session::system_reason(error)));
    }
    received_ += size;
    window_bytes_ += size;
    last_progress_ms_ = clock_.elapsed();
    progress_due_ = true;
    return true;
}

void FileDownloader::after_client()
{
    if (!running_)
        return;
    if (cancel_requested_.load()) {
        cancel();
        return;
    }
    if (progress_due_) {
        progress_due_ = false;
        emit progress(offset_ + received_, total_);
        if (!running_)
            return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(http_->multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == http_->easy) {
            on_transfer_done(int(message->data.result), http_->error);
            return;
        }
    }
}

void FileDownloader::on_transfer_done(int result, const char* error_text)
{
    const CURLcode code = CURLcode(result);
    const QString detail = QString::fromUtf8(*error_text ? error_text : curl_easy_strerror(code)).trimmed();
    long verdict = X509_V_OK;
    curl_easy_getinfo(http_->easy, CURLINFO_SSL_VERIFYRESULT, &verdict);
    long os_errno = 0;
    curl_easy_getinfo(http_->easy, CURLINFO_OS_ERRNO, &os_errno);
    http_->detach();
    check_timer_.stop();
    if (reply_.next == Reply::Next::Redirect) {
        follow_redirect();
        return;
    }
    if (reply_.next == Reply::Next::RetryWithoutRange) {
        retried_without_range_ = true;
        int error = 0;
        if (!part_.empty(&error)) {
            fail(QStringLiteral("无法写入 %1：%2").arg(part_name(), download_session::system_reason(error)));
            return;
        }
        offset_ = 0;
        send(false);
        return;
    }
    if (!refusal_.isEmpty()) {
        fail(refusal_, refusal_resumable_);
        return;
    }
    if (code != CURLE_OK) {
        if (http2_ && !empty_reply_text_.isEmpty() && !reply_.status_seen) {
            qWarning("download of %s: no HTTP/2 either: %s", qUtf8Printable(current_url_.toDisplayString()),
                     qUtf8Printable(detail));
            fail(empty_reply_text_, true);
            return;
        }
        // What curl itself finds wrong with the reply (a status line it
        // cannot read, a header line past its own bound, a length that is
        // no number) is the reply's fault, not the network's.
        const bool reply_fault = code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL ||
                                 code == CURLE_BAD_CONTENT_ENCODING ||
                                 (code == CURLE_OUT_OF_MEMORY && !reply_.headers_done) ||
                                 (code == CURLE_RECV_ERROR && (detail.contains(QLatin1String("chunked")) ||
                                                               detail.contains(QLatin1String("header"))));
        if (reply_fault) {
            malformed_ = true;
            fail(malformed_text());
            return;
        }
        if (code == CURLE_GOT_NOTHING && !http2_ && current_url_.scheme() == QLatin1String("http") &&
            !reply_.status_seen) {
            // Not a byte of reply to an HTTP/1.1 request: a host that speaks
            // HTTP/2 alone closes so. It is asked once in its language; if
            // that brings nothing either, the empty reply is what is told.
            empty_reply_text_ = broken_off_text(result, int(os_errno), detail);
            http2_ = true;
            send(offset_ > 0);
            return;
        }
        refused_for_good_ = download_session::is_tls_refusal(code);
        QString text;
        if (download_session::is_tls_failure(code)) {
            // OpenSSL's own words go to the log only.
            qWarning("download of %s refused over TLS: %s (verify result %ld)",
                     qUtf8Printable(current_url_.toDisplayString()), qUtf8Printable(detail), verdict);
            text = QStringLiteral("下载 %1 失败：安全连接失败，%2")
                       .arg(name(), download_session::tls_reason(code, verdict, detail, current_url_.host()));
        } else {
            text = broken_off_text(result, int(os_errno), detail);
        }
        // A transfer that broke off may be continued.
        fail(text, true);
        return;
    }
    if (!reply_.headers_done) {
        malformed_ = true;
        fail(malformed_text());
        return;
    }
    const qint64 bytes = offset_ + received_;
    if (total_ >= 0 && bytes != total_) {
        fail(QStringLiteral("下载 %1 不完整：收到 %2 字节，应为 %3 字节").arg(name(), size_text(bytes), size_text(total_)),
             bytes < total_);
        return;
    }
    if (bytes == 0) {
        refused_for_good_ = true;
        fail(QStringLiteral("下载 %1 失败：服务器返回了空文件").arg(name()));
        return;
    }
    if (options_.expected_size >= 0 && bytes != options_.expected_size) {
        fail(QStringLiteral("下载 %1 失败：文件大小 %2 字节与应有的 %3 字节不符")
                 .arg(name(), size_text(bytes), size_text(options_.expected_size)));
        return;
    }
    if (total_ < 0 && options_.expected_size < 0 && options_.check_unsized) {
        // Nothing said how long the file is: only the caller can tell whether
        // all of it came, and it looks before the file takes its name, at the
        // file this download holds. A cancel stops the look, and one asked
        // for while it looked is followed by no install.
        const std::function<bool()> stopped = [this] { return cancel_requested_.load(std::memory_order_relaxed); };
        emit checking(target_);
        const QString problem = options_.check_unsized(part_.fd(), target_, stopped);
        if (cancel_requested_.load()) {
            cancel();
            return;
        }
        if (!problem.isEmpty()) {
            fail(QStringLiteral("下载 %1 不完整：服务器没有声明大小，收到的 %2 字节%3")
                     .arg(name(), size_text(bytes), problem));
            return;
        }
    }
    end_transfer();
    QString commit_error;
    if (!commit(&commit_error)) {
        if (cancel_requested_.load())
            cancel();
        else
            fail(commit_error);
        return;
    }
    rate_timer_.stop();
    running_ = false;
    emit finished(target_);
}

bool FileDownloader::commit(QString* error)
{
    // What the .part holds is what this download wrote and counted: a file
    // written around the lock (by a program that takes none) is not
    // installed.
    const qint64 bytes = offset_ + received_;
    const qint64 held = part_.size();
    if (held != bytes) {
        qWarning("download of %s: %s holds %lld bytes, %lld were written", qUtf8Printable(url_.toDisplayString()),
                 qUtf8Printable(part_name()), static_cast<long long>(held), static_cast<long long>(bytes));
        *error = QStringLiteral("下载 %1 失败：临时文件 %2 在下载时被其他程序改动").arg(name(), part_name());
        part_.discard();
        return false;
    }
    if (const int err = part_.sync()) {
        qWarning("download of %s: cannot sync %s: %s", qUtf8Printable(url_.toDisplayString()),
                 qUtf8Printable(part_name()), files::errno_text(err).c_str());
        *error = QStringLiteral("无法写入 %1：%2").arg(part_name(), download_session::system_reason(err));
        part_.discard();
        return false;
    }
    // The sync of a large file takes its time: a cancel asked for meanwhile
    // is followed by no install.
    if (cancel_requested_.load())
        return false;
    // The rename replaces a file of that name in one step; a folder of that
    // name makes it fail, and the .part goes.
    if (const int err = part_.commit_to(target_)) {
        qWarning("download of %s: cannot rename %s to %s: %s", qUtf8Printable(url_.toDisplayString()),
                 qUtf8Printable(part_name()), qUtf8Printable(target_), files::errno_text(err).c_str());
        *error = err == ESTALE ? QStringLiteral("无法保存 %1：下载中的临时文件 %2 已被移走或替换").arg(target_, part_name())
                               : QStringLiteral("无法保存 %1：%2").arg(target_, download_session::system_reason(err));
        part_.discard();
        return false;
    }
    return true;
}

QString FileDownloader::broken_off_text(int result, int os_errno, const QString& detail)
{
    const CURLcode code = CURLcode(result);
    // libcurl's words, and the system's, go to the log only.
    qWarning("download of %s broke off: %s (libcurl %d, %s)", qUtf8Printable(current_url_.toDisplayString()),
             qUtf8Printable(detail), int(code), os_errno ? files::errno_text(os_errno).c_str() : "no system error");
    const QString reason = download_session::reason_of(code, os_errno, current_url_.host());
    if (reply_.headers_done && received_ > 0 && total_ >= 0)
        return QStringLiteral("下载 %1 不完整：收到 %2 字节，应为 %3 字节（%4）")
            .arg(name(), size_text(offset_ + received_), size_text(total_), reason);
    if (reply_.headers_done && received_ > 0)
        return QStringLiteral("下载 %1 不完整：收到 %2 字节后%3").arg(name(), size_text(offset_ + received_), reason);
    return QStringLiteral("下载 %1 失败：%2").arg(name(), reason);
}

void FileDownloader::follow_redirect()
{
    const QUrl location = QUrl::fromEncoded(reply_.location);
    const QUrl next = current_url_.resolved(location);
    // A redirect refused here is refused the next time too.
    refused_for_good_ = true;
    if (redirects_ >= options_.max_redirects) {
        fail(QStringLiteral("下载 %1 失败：重定向次数过多（超过 %2 次）").arg(name()).arg(options_.max_redirects));
        return;
    }
    if (current_url_.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")) {
        fail(QStringLiteral("下载 %1 失败：拒绝从 https 重定向到 http").arg(name()));
        return;
    }
    if (!location.isValid() || !next.isValid() ||
        (next.scheme() != QLatin1String("http") && next.scheme() != QLatin1String("https")) || next.host().isEmpty()) {
        fail(QStringLiteral("下载 %1 失败：重定向到无效的地址 %2").arg(name(), next.toDisplayString()));
        return;
    }
    refused_for_good_ = false;
    ++redirects_;
    // Another host is asked in HTTP/1.1 first again.
    if (next.host() != current_url_.host() || next.port() != current_url_.port()) {
        http2_ = false;
        empty_reply_text_.clear();
    }
    current_url_ = next;
    // The Range of a resumed transfer goes with it.
    send(offset_ > 0);
}

void FileDownloader::on_check()
{
    if (!running_ || !http_->attached)
        return;
    const qint64 now = clock_.elapsed();
    if (now - last_byte_ms_ >= options_.transfer_timeout_ms) {
        timed_out_ = true;
        fail(QStringLiteral("下载 %1 超时：%2 秒内没有收到数据")
                 .arg(name())
                 .arg(options_.transfer_timeout_ms / 1000.0, 0, 'g', 3),
             true);
    } else if (now - last_progress_ms_ >= options_.transfer_timeout_ms) {
        // Bytes keep coming, but neither the end of the headers nor a byte
        // of the file: no sound reply does that.
        malformed_ = true;
        fail(malformed_text());
    }
}

void FileDownloader::on_rate_check()
{
    if (!running_)
        return;
    if (window_bytes_ < options_.min_rate_bytes) {
        timed_out_ = true;
        fail(QStringLiteral("下载 %1 太慢：%2 秒内只收到 %3 字节，已停止")
                 .arg(name())
                 .arg(options_.min_rate_window_ms / 1000.0, 0, 'g', 3)
                 .arg(window_bytes_),
             true);
        return;
    }
    window_bytes_ = 0;
}

void FileDownloader::request_cancel()
{
    cancel_requested_ = true;
    QMetaObject::invokeMethod(this, &FileDownloader::cancel, Qt::QueuedConnection);
}

void FileDownloader::remove_soon(const QString& path)
{
    PartFile::remove_unless_taken(path);
}

void FileDownloader::cancel()
{
    if (!running_)
        return;
    cancelled_ = true;
    fail(QStringLiteral("下载 %1 已取消").arg(name()), true);
}

void FileDownloader::end_transfer()
{
    check_timer_.stop();
    http_->detach();
}

void FileDownloader::fail(const QString& error, bool resumable)
{
    if (!running_)
        return;
    rate_timer_.stop();
    end_transfer();
    // A leftover is worth keeping only where the transfer itself broke off
    // and may be continued; a wrong or refused file never is. A .part this
    // download does not hold is another's, and stays as it is.
    const bool keep = options_.resume && resumable && part_.is_open() && part_.size() > 0;
    if (keep)
        part_.close();
    else
        part_.discard();
    running_ = false;
    emit failed(error);
}
