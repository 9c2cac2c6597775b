#include "modules/libs/download/file_downloader.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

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

void sync_folder_of(const QString& path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// 304 (not modified) is no redirect: nothing conditional is ever asked.
bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

FileDownloader::FileDownloader(QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), manager_(manager)
{
    if (!manager_) {
        manager_ = new QNetworkAccessManager(this);
        own_manager_ = true;
    }
    stall_timer_.setSingleShot(true);
    connect(&stall_timer_, &QTimer::timeout, this, &FileDownloader::on_stall);
    connect(&rate_timer_, &QTimer::timeout, this, &FileDownloader::on_rate_check);
}

FileDownloader::~FileDownloader()
{
    if (running_) {
        // Destroyed mid-transfer: no signal any more, but no half target and
        // no stray .part either (unless it is meant to be resumed).
        end_reply();
        part_.close();
        if (!options_.resume)
            QFile::remove(part_path(target_));
    }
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

bool FileDownloader::start(const QUrl& url, const QString& target_path, const DownloadOptions& options)
{
    if (running_)
        return false;
    running_ = true;
    cancelled_ = timed_out_ = oversized_ = header_seen_ = retried_without_range_ = false;
    offset_ = received_ = 0;
    total_ = -1;
    part_.setFileName(QString());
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
        part_.setFileName(part_path(target_));
        const QFileInfo part(part_.fileName());
        if (part.exists() && !part.isFile()) {
            fail(QStringLiteral("无法写入临时文件：%1").arg(part_.fileName()));
            return;
        }
        bool opened = false;
        if (options_.resume && part.isFile() && part.size() > 0) {
            offset_ = part.size();
            opened = part_.open(QIODevice::WriteOnly | QIODevice::Append);
        } else {
            opened = part_.open(QIODevice::WriteOnly | QIODevice::Truncate);
        }
        if (!opened) {
            fail(QStringLiteral("无法写入临时文件：%1（%2）").arg(part_.fileName(), part_.errorString()));
            return;
        }
        window_bytes_ = 0;
        if (options_.min_rate_window_ms > 0 && options_.min_rate_bytes > 0)
            rate_timer_.start(options_.min_rate_window_ms);
        send(offset_ > 0);
    }, Qt::QueuedConnection);
    return true;
}

void FileDownloader::send(bool with_range)
{
    QNetworkRequest request(current_url_);
    // Redirects are followed here, one reply per answer: a reply that Qt
    // carries through a redirect keeps the earlier answer's headers (its
    // Content-Length among them) mixed into the final one's.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Oriventa"));
    // Compressed transfer would make the announced length that of the
    // compressed bytes; the size check needs the file's own bytes.
    request.setRawHeader("Accept-Encoding", "identity");
    if (with_range)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset_) + "-");
    header_seen_ = false;
    reply_ = manager_->get(request);
    // A server faster than the disk is held back in its own socket: without
    // a limit the reply takes everything it is sent into memory.
    reply_->setReadBufferSize(kReadBufferBytes);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &FileDownloader::on_meta_data);
    connect(reply_, &QNetworkReply::readyRead, this, &FileDownloader::on_ready_read);
    connect(reply_, &QNetworkReply::finished, this, &FileDownloader::on_reply_finished);
    stall_timer_.start(options_.transfer_timeout_ms);
}

void FileDownloader::on_meta_data()
{
    if (!reply_ || header_seen_)
        return;
    const QVariant status_value = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status_value.isValid())
        return;
    const int status = status_value.toInt();
    if (is_redirect(status))
        return;  // followed when the reply ends; its body is not the file's
    header_seen_ = true;
    stall_timer_.start(options_.transfer_timeout_ms);

    if (status == 416 && offset_ > 0 && !retried_without_range_) {
        // The leftover does not fit the file on the server: start afresh.
        retried_without_range_ = true;
        end_reply();
        part_.resize(0);
        offset_ = 0;
        send(false);
        return;
    }
    if (status >= 400 || (status != 200 && status != 206)) {
        const QString reason = reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        fail(QStringLiteral("下载 %1 失败：服务器返回 %2 %3").arg(name()).arg(status).arg(reason).trimmed());
        return;
    }
    if (status == 206) {
        qint64 first = -1;
        qint64 total = -1;
        if (offset_ == 0 || !parse_content_range(reply_->rawHeader("Content-Range"), &first, &total) ||
            first != offset_) {
            fail(QStringLiteral("下载 %1 失败：服务器返回的续传范围不符").arg(name()));
            return;
        }
        total_ = total;
    } else {
        // A whole file: whatever was kept from before goes.
        if (offset_ > 0) {
            part_.resize(0);
            offset_ = 0;
        }
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        total_ = length.isValid() ? length.toLongLong() : -1;
    }
    if (options_.expected_size >= 0 && total_ >= 0 && total_ != options_.expected_size) {
        fail(QStringLiteral("下载 %1 失败：服务器声明的大小 %2 字节与应有的 %3 字节不符")
                 .arg(name(), size_text(total_), size_text(options_.expected_size)));
        return;
    }
    if (options_.expected_size < 0 && options_.max_bytes >= 0 && total_ > options_.max_bytes) {
        oversized_ = true;
        fail(QStringLiteral("下载 %1 失败：服务器声明的大小 %2 字节超过上限 %3 字节")
                 .arg(name(), size_text(total_), size_text(options_.max_bytes)));
        return;
    }
    emit progress(offset_, total_);
}

void FileDownloader::on_ready_read()
{
    if (!reply_)
        return;
    if (!header_seen_) {
        on_meta_data();
        if (!reply_ || !header_seen_)
            return;
    }
    stall_timer_.start(options_.transfer_timeout_ms);
    const QByteArray chunk = reply_->readAll();
    if (chunk.isEmpty())
        return;
    // What is known of the size bounds the body: the announced length, else
    // the caller's, else the largest accepted.
    const qint64 limit = total_ >= 0 ? total_ : options_.expected_size >= 0 ? options_.expected_size : options_.max_bytes;
    if (limit >= 0 && offset_ + received_ + chunk.size() > limit) {
        oversized_ = true;
        if (total_ >= 0)
            fail(QStringLiteral("下载 %1 失败：服务器发送的数据多于声明的 %2 字节").arg(name(), size_text(limit)));
        else if (options_.expected_size >= 0)
            fail(QStringLiteral("下载 %1 失败：服务器没有声明大小，发送的数据多于应有的 %2 字节，已停止下载")
                     .arg(name(), size_text(limit)));
        else
            fail(QStringLiteral("下载 %1 失败：服务器没有声明大小，发送的数据超过上限 %2 字节仍未结束，已停止下载")
                     .arg(name(), size_text(limit)));
        return;
    }
    if (part_.write(chunk) != chunk.size()) {
        fail(QStringLiteral("无法写入 %1：%2").arg(part_.fileName(), part_.errorString()));
        return;
    }
    received_ += chunk.size();
    window_bytes_ += chunk.size();
    emit progress(offset_ + received_, total_);
}

void FileDownloader::on_reply_finished()
{
    if (!reply_ || !running_)
        return;
    if (!header_seen_ && is_redirect(reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())) {
        follow_redirect();
        return;
    }
    if (reply_->error() == QNetworkReply::NoError || reply_->bytesAvailable() > 0)
        on_ready_read();
    if (!running_ || !reply_)
        return;
    const QNetworkReply::NetworkError error = reply_->error();
    if (error != QNetworkReply::NoError) {
        const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QString text;
        if (status >= 400)
            text = QStringLiteral("下载 %1 失败：服务器返回 %2 %3")
                       .arg(name())
                       .arg(status)
                       .arg(reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
                       .trimmed();
        else if (received_ > 0 && total_ >= 0)
            text = QStringLiteral("下载 %1 不完整：收到 %2 字节，应为 %3 字节（%4）")
                       .arg(name(), size_text(offset_ + received_), size_text(total_), reply_->errorString());
        else
            text = QStringLiteral("下载 %1 失败：%2").arg(name(), reply_->errorString());
        // A transfer that broke off may be continued; a refusal may not.
        fail(text, status < 300);
        return;
    }
    if (!header_seen_) {
        on_meta_data();
        if (!running_)
            return;
        if (!header_seen_) {
            fail(QStringLiteral("下载 %1 失败：服务器没有返回有效的应答").arg(name()));
            return;
        }
    }
    const qint64 bytes = offset_ + received_;
    if (total_ >= 0 && bytes != total_) {
        fail(QStringLiteral("下载 %1 不完整：收到 %2 字节，应为 %3 字节").arg(name(), size_text(bytes), size_text(total_)),
             bytes < total_);
        return;
    }
    if (bytes == 0) {
        fail(QStringLiteral("下载 %1 失败：服务器返回了空文件").arg(name()));
        return;
    }
    if (options_.expected_size >= 0 && bytes != options_.expected_size) {
        fail(QStringLiteral("下载 %1 失败：文件大小 %2 字节与应有的 %3 字节不符")
                 .arg(name(), size_text(bytes), size_text(options_.expected_size)));
        return;
    }
    end_reply();
    QString commit_error;
    if (!commit(&commit_error)) {
        fail(commit_error);
        return;
    }
    rate_timer_.stop();
    running_ = false;
    emit finished(target_);
}

bool FileDownloader::commit(QString* error)
{
    if (!part_.flush() || ::fsync(part_.handle()) != 0) {
        *error = QStringLiteral("无法写入 %1：%2").arg(part_.fileName(), part_.errorString());
        part_.close();
        QFile::remove(part_.fileName());
        return false;
    }
    part_.close();
    // rename() replaces a file of that name in one step; a folder of that
    // name makes it fail, and the .part is kept out of the way.
    if (::rename(QFile::encodeName(part_.fileName()).constData(), QFile::encodeName(target_).constData()) != 0) {
        *error = QStringLiteral("无法保存 %1：%2").arg(target_, QString::fromLocal8Bit(std::strerror(errno)));
        QFile::remove(part_.fileName());
        return false;
    }
    sync_folder_of(target_);
    return true;
}

void FileDownloader::follow_redirect()
{
    const QUrl location = reply_->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (location.isEmpty()) {
        fail(QStringLiteral("下载 %1 失败：服务器要求转到别处，却没有给出地址").arg(name()));
        return;
    }
    const QUrl next = current_url_.resolved(location);
    if (redirects_ >= options_.max_redirects) {
        fail(QStringLiteral("下载 %1 失败：重定向次数过多（超过 %2 次）").arg(name()).arg(options_.max_redirects));
        return;
    }
    if (current_url_.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")) {
        fail(QStringLiteral("下载 %1 失败：拒绝从 https 重定向到 http").arg(name()));
        return;
    }
    if (!next.isValid() || (next.scheme() != QLatin1String("http") && next.scheme() != QLatin1String("https")) ||
        next.host().isEmpty()) {
        fail(QStringLiteral("下载 %1 失败：重定向到无效的地址 %2").arg(name(), next.toDisplayString()));
        return;
    }
    ++redirects_;
    current_url_ = next;
    end_reply();
    // The Range of a resumed transfer goes with it.
    send(offset_ > 0);
}

void FileDownloader::on_stall()
{
    if (!running_)
        return;
    timed_out_ = true;
    fail(QStringLiteral("下载 %1 超时：%2 秒内没有收到数据")
             .arg(name())
             .arg(options_.transfer_timeout_ms / 1000.0, 0, 'g', 3),
         true);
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

void FileDownloader::cancel()
{
    if (!running_)
        return;
    cancelled_ = true;
    fail(QStringLiteral("下载 %1 已取消").arg(name()), true);
}

void FileDownloader::end_reply()
{
    stall_timer_.stop();
    if (QNetworkReply* reply = reply_.data()) {
        reply_ = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        // Deleting a reply ends its transfer; abort() from inside its own
        // signals would make it report a second error.
        reply->deleteLater();
    }
}

void FileDownloader::fail(const QString& error, bool resumable)
{
    if (!running_)
        return;
    rate_timer_.stop();
    end_reply();
    const bool had_bytes = part_.isOpen() && part_.size() > 0;
    part_.close();
    // A leftover is worth keeping only where the transfer itself broke off
    // and may be continued; a wrong or refused file never is.
    const bool keep = options_.resume && resumable && had_bytes;
    if (!keep && !part_.fileName().isEmpty())
        QFile::remove(part_.fileName());
    running_ = false;
    emit failed(error);
}
