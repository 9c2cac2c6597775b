#include "modules/window_utils/update_windows/update_package_thread.h"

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
#include <new>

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
    // The previous writer was cancelled: it ends within moments (its
    // transfer and its digest both stop at a cancel).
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

package_digest::Result UpdatePackageThread::digest(const QString& path, int open_fd)
{
    checked_ = 0;
    check_total_ = -1;
    checking_ = true;
    emit check_started(attempt_.load());
    const auto stop = [this] { return cancelled_.load(); };
    const auto told = [this](qint64 done, qint64 total) {
        checked_ = done;
        check_total_ = total;
        emit check_progress(done, total);
    };
    package_digest::Result result = open_fd >= 0 ? package_digest::md5_of_open(open_fd, path, stop, told)
                                                 : package_digest::md5_of(path, stop, told);
    checking_ = false;
    return result;
}

QString UpdatePackageThread::check(bool brought, bool* matched, bool* kept, bool* stopped)
{
    *matched = false;
    *kept = false;
    *stopped = false;
    package_digest::Result result = digest(package_path_);
    // A cancel discards what this run downloaded, checked or not: it is
    // never handed over, and no later window takes it for whole unchecked.
    const auto discard_if_brought = [&] {
        if (brought) {
            const QString problem = package_digest::remove(package_path_, result);
            if (!problem.isEmpty())
                logger().error(QStringLiteral("UpdatePackageThread: a cancelled package stays: ") + problem);
        }
    };
    if (result.stopped) {
        *stopped = true;
        discard_if_brought();
        return cancelled_text();
    }
    if (!result.error.isEmpty())
        return result.error;
    if (update_offer::md5_matches(result.md5, md5_)) {
        if (cancelled_) {
            *stopped = true;
            discard_if_brought();
            return cancelled_text();
        }
        *matched = true;
        return {};
    }
    logger().info(
        QStringLiteral("UpdatePackageThread: digest %1 of %2, expected %3").arg(result.md5, package_path_, md5_));
    const QString problem = package_digest::remove(package_path_, result);
    if (!problem.isEmpty()) {
        *kept = true;
        return problem;
    }
    return mismatch_text();
}

bool UpdatePackageThread::pause(qint64 ms)
{
    std::unique_lock lock(pause_mutex_);
    return !pause_wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_.load(); });
}

QString UpdatePackageThread::download(bool* final, qint64* retry_after_ms, bool* resumed, bool* digest_matched)
{
    *final = false;
    *digest_matched = false;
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
    DownloadOptions options = options_.download;
    // Neither the server nor the offer says how long the package is: a
    // connection that closed early looks just like the end of the body. Only
    // the digest tells, and it looks before the bytes take the package's
    // name; bytes it does not vouch for broke off, and come again.
    // It reads the .part this download holds, through the descriptor the
    // downloader opened and locked: no other file can stand in its place.
    options.check_unsized = [this, digest_matched](int fd, const QString&, const std::function<bool()>& stopped) -> QString {
        if (stopped())
            return QStringLiteral("未完成校验（已取消）");
        package_digest::Result result = digest(FileDownloader::part_path(package_path_), fd);
        if (result.stopped)
            return QStringLiteral("未完成校验（已取消）");
        if (!result.error.isEmpty())
            return QStringLiteral("无法校验：") + result.error;
        if (update_offer::md5_matches(result.md5, md5_)) {
            *digest_matched = true;
            return {};
        }
        logger().info(QStringLiteral("UpdatePackageThread: digest %1 of a body of unstated size, expected %2")
                          .arg(result.md5, md5_));
        return QStringLiteral("与更新信息中的MD5校验值不符，可能没有收完整");
    };
    {
        QMutexLocker lock(&mutex_);
        downloader_ = &downloader;
    }
    // A cancel that came before the downloader was published is seen here.
    if (cancelled_)
        error = cancelled_text();
    else if (!downloader.start(url_, package_path_, options))
        error = QStringLiteral("更新包的下载无法开始：上一次下载仍在进行");
    else
        loop.exec();
    {
        QMutexLocker lock(&mutex_);
        downloader_ = nullptr;
    }
    *final = downloader.permanent();
    *retry_after_ms = downloader.retry_after_ms();
    *resumed = downloader.resumed();
    if (!error.isEmpty())
        *digest_matched = false;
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
    // This run downloaded the package and has not handed it over.
    bool brought = false;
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
            bool stopped = false;
            if (QFileInfo(package_path_).isFile()) {
                last_error = check(false, &matched, &kept, &stopped);
                if (stopped)
                    break;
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
            bool digest_matched = false;
            last_error = download(&final, &retry_after_ms, &resumed, &digest_matched);
            downloading_ = false;
            if (!last_error.isEmpty()) {
                logger().error(QStringLiteral("UpdatePackageThread: attempt %1: %2").arg(attempt).arg(last_error));
                if (final || cancelled_)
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
            brought = true;
            if (digest_matched) {
                if (cancelled_)
                    break;
                report_verified();
                return;
            }
            last_error = check(true, &matched, &kept, &stopped);
            if (stopped) {
                brought = false;  // the check has discarded it
                break;
            }
            if (matched) {
                report_verified();
                return;
            }
            brought = false;  // a package that failed its check is gone, or kept for good
            // Whole bytes that differ come the same way again.
            if (kept || !resumed)
                break;
        }
    } catch (const std::bad_alloc&) {
        logger().error(QStringLiteral("UpdatePackageThread: out of memory"));
        last_error = QStringLiteral("无法获取更新包：内存不足");
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("UpdatePackageThread: ") + QString::fromUtf8(e.what()));
        last_error = QStringLiteral("无法获取更新包：出现意外错误（详见日志 logs/mylog.log）");
    }
    if (cancelled_) {
        last_error = cancelled_text();
        // Stopped on purpose: nothing is left to continue. (What broke off
        // stays for the next window to continue.)
        FileDownloader::remove_soon(FileDownloader::part_path(package_path_));
        if (brought)
            FileDownloader::remove_soon(package_path_);
    }
    report_failed(last_error.isEmpty() ? mismatch_text() : last_error);
}
