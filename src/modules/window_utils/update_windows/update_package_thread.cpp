#include "modules/window_utils/update_windows/update_package_thread.h"

#include "modules/libs/core/thumbnail_paths.h"  // md5_for_file
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/window_utils/update_windows/update_offer.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>

#include <exception>

UpdatePackageThread::UpdatePackageThread(const QUrl& url, const QString& package_path, const QString& md5,
                                         const Options& options, QObject* parent)
    : QThread(parent)
    , url_(url)
    , package_path_(QFileInfo(package_path).absoluteFilePath())
    , md5_(md5)
    , options_(options)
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
    // A thread that has sent its last report but not yet returned from run()
    // would never report again: a window attaching to it would wait for ever.
    UpdatePackageThread* thread = BackgroundJobs::instance().find_as<UpdatePackageThread>(job_key(package_path));
    return thread && !thread->reported_.load() ? thread : nullptr;
}

void UpdatePackageThread::start_owned()
{
    BackgroundJobs::instance().adopt_thread(this, job_key(package_path_), [this] { cancel(); });
    start();
}

void UpdatePackageThread::cancel()
{
    cancelled_ = true;
    QMutexLocker lock(&mutex_);
    if (downloader_)
        QMetaObject::invokeMethod(downloader_.data(), &FileDownloader::cancel, Qt::QueuedConnection);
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

QString UpdatePackageThread::download()
{
    QNetworkAccessManager manager;
    FileDownloader downloader(&manager);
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
    return error;
}

void UpdatePackageThread::run()
{
    // Everything reports through the signals; nothing leaves run().
    QString last_error;
    try {
        for (int attempt = 1; attempt <= options_.attempts; ++attempt) {
            if (cancelled_)
                break;
            attempt_ = attempt;
            emit attempt_started(attempt);
            bool matched = false;
            bool kept = false;
            if (QFileInfo(package_path_).isFile()) {
                last_error = check(&matched, &kept);
                if (matched) {
                    reported_ = true;
                    emit verified(package_path_);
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
            last_error = download();
            downloading_ = false;
            if (!last_error.isEmpty()) {
                logger().error(QStringLiteral("UpdatePackageThread: attempt %1: %2").arg(attempt).arg(last_error));
                continue;
            }
            last_error = check(&matched, &kept);
            if (matched) {
                reported_ = true;
                emit verified(package_path_);
                return;
            }
            if (kept)
                break;
        }
    } catch (const std::exception& e) {
        last_error = QString::fromUtf8(e.what());
    }
    if (cancelled_)
        last_error = QStringLiteral("更新包的下载已取消");
    // A broken-off transfer is not continued by anyone later on.
    QFile::remove(FileDownloader::part_path(package_path_));
    reported_ = true;
    emit failed(last_error.isEmpty() ? mismatch_text() : last_error);
}
