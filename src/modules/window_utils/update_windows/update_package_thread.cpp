#include "modules/window_utils/update_windows/update_package_thread.h"

#include "modules/libs/core/thumbnail_paths.h"  // md5_for_file
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/window_utils/update_windows/update_offer.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

struct UpdatePackageThread::EndMark {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;

    void set()
    {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
    bool wait_for(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return ended; });
    }
};

namespace {

// The newest thread of each package file (GUI thread only).
QHash<QString, QPointer<UpdatePackageThread>>& writers()
{
    static QHash<QString, QPointer<UpdatePackageThread>> latest;
    return latest;
}

} // namespace

UpdatePackageThread::UpdatePackageThread(const QUrl& url, const QString& package_path, const QString& md5,
                                         const Options& options, QObject* parent)
    : QThread(parent)
    , url_(url)
    , package_path_(QFileInfo(package_path).absoluteFilePath())
    , md5_(md5)
    , options_(options)
    , end_(std::make_shared<EndMark>())
{
}

UpdatePackageThread::~UpdatePackageThread()
{
    // BackgroundJobs waits for the thread before it lets it go; this is the
    // last guard against destroying a running thread.
    cancel();
    wait();
}

QString UpdatePackageThread::job_key(const QString& package_path)
{
    return QStringLiteral("download:") + QFileInfo(package_path).absoluteFilePath();
}

UpdatePackageThread* UpdatePackageThread::running_for(const QString& package_path)
{
    // A thread past its verdict would never report again: a new request
    // starts afresh (it may have to fetch a package deleted since).
    UpdatePackageThread* thread = writers().value(QFileInfo(package_path).absoluteFilePath());
    return thread && !thread->isFinished() && !thread->reported_.load() ? thread : nullptr;
}

UpdatePackageThread* UpdatePackageThread::joinable(const QString& package_path, const QUrl& url, const QString& md5)
{
    // A package of the same name from another address, or checked against
    // another digest, is another package: its verdict is not this offer's.
    UpdatePackageThread* thread = running_for(package_path);
    return thread && thread->url_ == url && update_offer::md5_matches(thread->md5_, md5) ? thread : nullptr;
}

void UpdatePackageThread::start_owned()
{
    QPointer<UpdatePackageThread>& latest = writers()[package_path_];
    if (latest && latest != this && !latest->isFinished()) {
        // One writer of a file at a time: the other offer's thread gives way.
        latest->cancel();
        previous_end_ = latest->end_;
    }
    latest = this;
    BackgroundJobs::instance().adopt_thread(this, job_key(package_path_), [this] { cancel(); });
    start();
}

bool UpdatePackageThread::verdict(QString* text) const
{
    if (text)
        *text = verdict_text_;
    return verified_;
}

bool UpdatePackageThread::wait_for_previous()
{
    if (!previous_end_)
        return true;
    // The previous writer was cancelled: it ends within moments (a digest
    // being computed is the longest it takes).
    while (!previous_end_->wait_for(std::chrono::milliseconds(50))) {
        if (cancelled_)
            return false;
    }
    previous_end_.reset();
    return true;
}

void UpdatePackageThread::report_verified()
{
    verified_ = true;
    verdict_text_ = package_path_;
    reported_ = true;
    emit verified(package_path_);
}

void UpdatePackageThread::report_failed(const QString& message)
{
    verified_ = false;
    verdict_text_ = message;
    reported_ = true;
    emit failed(message);
}

void UpdatePackageThread::cancel()
{
    {
        std::lock_guard pause_lock(pause_mutex_);
        cancelled_ = true;
    }
    pause_wake_.notify_all();
    QMutexLocker lock(&mutex_);
    if (downloader_)
        downloader_->request_cancel();
}

QString UpdatePackageThread::check(bool* matched, bool* kept)
{
    *matched = false;
    *kept = false;
    QString digest;
    try {
        digest = md5_for_file(package_path_);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    if (update_offer::md5_matches(digest, md5_)) {
        *matched = true;
        return {};
    }
    logger().info(QStringLiteral("UpdatePackageThread: digest %1 of %2, expected %3").arg(digest, package_path_, md5_));
    QFile file(package_path_);
    if (!file.remove()) {
        *kept = true;
        return QStringLiteral("无法删除校验失败的更新包 %1：%2").arg(package_path_, file.errorString());
    }
    return mismatch_text();
}

bool UpdatePackageThread::pause(qint64 ms)
{
    std::unique_lock lock(pause_mutex_);
    return !pause_wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_.load(); });
}

QString UpdatePackageThread::download(bool* final, qint64* retry_after_ms, bool* resumed)
{
    *final = false;
    FileDownloader downloader;
    QEventLoop loop;
    QString error;
    connect(&downloader, &FileDownloader::progress, &loop, [this](qint64 received, qint64 total) {
        received_ = received;
        total_ = total;
        emit progress(received, total);
    });
    connect(&downloader, &FileDownloader::finished, &loop, [&loop](const QString&) { loop.quit(); });
    connect(&downloader, &FileDownloader::failed, &loop, [&](const QString& message) {
        error = message;
        loop.quit();
    });
    {
        QMutexLocker lock(&mutex_);
        downloader_ = &downloader;
    }
    // A cancel that came before the downloader was published is seen here.
    if (cancelled_)
        error = QStringLiteral("下载已取消");
    else if (!downloader.start(url_, package_path_, options_.download))
        error = QStringLiteral("下载无法开始");
    else
        loop.exec();
    {
        QMutexLocker lock(&mutex_);
        downloader_ = nullptr;
    }
    *final = downloader.permanent();
    *retry_after_ms = downloader.retry_after_ms();
    *resumed = downloader.resumed();
    return error;
}

void UpdatePackageThread::run()
{
    // The end of this thread's work on the file, whichever way run() returns.
    struct MarkEnd {
        EndMark& mark;
        ~MarkEnd() { mark.set(); }
    } mark_end{*end_};
    // Everything reports through the signals; nothing leaves run().
    QString last_error;
    qint64 next_pause_ms = options_.retry_pause_ms;
    try {
        for (int attempt = 1; attempt <= options_.attempts && wait_for_previous(); ++attempt) {
            if (attempt > 1) {
                if (!pause(next_pause_ms))
                    break;
                next_pause_ms = std::min<qint64>(next_pause_ms * 2, options_.max_retry_pause_ms);
            }
            if (cancelled_)
                break;
            attempt_ = attempt;
            emit attempt_started(attempt);
            bool matched = false;
            bool kept = false;
            if (QFileInfo(package_path_).isFile()) {
                last_error = check(&matched, &kept);
                if (matched) {
                    report_verified();
                    return;
                }
                if (kept)
                    break;  // a file that cannot be deleted is never replaced or handed over
            }
            if (cancelled_)
                break;
            downloading_ = true;
            received_ = 0;
            total_ = -1;
            emit download_started(attempt);
            bool final = false;
            qint64 retry_after_ms = -1;
            bool resumed = false;
            last_error = download(&final, &retry_after_ms, &resumed);
            downloading_ = false;
            if (!last_error.isEmpty()) {
                logger().error(QStringLiteral("UpdatePackageThread: attempt %1: %2").arg(attempt).arg(last_error));
                if (final)
                    break;
                if (retry_after_ms >= 0) {
                    // The server says when to come back; later than a person
                    // waits is not worth an attempt.
                    if (retry_after_ms > options_.max_retry_pause_ms)
                        break;
                    next_pause_ms = std::max(next_pause_ms, retry_after_ms);
                }
                continue;
            }
            last_error = check(&matched, &kept);
            if (matched) {
                report_verified();
                return;
            }
            // Whole bytes that differ come the same way again.
            if (kept || !resumed)
                break;
        }
    } catch (const std::exception& e) {
        last_error = QString::fromUtf8(e.what());
    }
    if (cancelled_) {
        last_error = QStringLiteral("更新包的下载已取消");
        // Stopped on purpose: nothing is left to continue. (What broke off
        // stays for the next window to continue.)
        FileDownloader::remove_soon(FileDownloader::part_path(package_path_));
    }
    report_failed(last_error.isEmpty() ? mismatch_text() : last_error);
}
