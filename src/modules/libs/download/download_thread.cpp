/*
 * Works through the list with one FileDownloader and an event loop, both local to run() and so
 * bound to the worker thread. next() starts a file; the finished handler records it, moves index
 * on and calls next() again, so the chain goes on until the list ends, a file fails or a cancel is
 * seen. Other threads reach in only through cancelled_ and the two members under mutex_.
 */
#include "modules/libs/download/download_thread.h"
#include "platform/thread_handover.h"

#include <QDir>
#include <QFileInfo>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <utility>

DownloadThread::DownloadThread(QList<DownloadItem> items, DownloadOptions options, QObject* parent)
    : QThread(parent), items_(std::move(items)), options_(options)
{
}

DownloadThread::~DownloadThread()
{
    // Owners wait for the thread (BackgroundJobs); this is the last guard
    // against destroying a running thread.
    cancel();
    wait();
}

QList<DownloadItem> DownloadThread::into_folder(const QStringList& urls, const QString& folder)
{
    QList<DownloadItem> items;
    for (const QString& address : urls) {
        const QUrl url(address);
        items.append({url, QDir(folder).filePath(FileDownloader::file_name_of(url))});
    }
    return items;
}

// Made absolute the same way as the entries of verified_paths(), so the two lists can be compared
// as strings.
QStringList DownloadThread::target_paths() const
{
    QStringList paths;
    for (const DownloadItem& item : items_)
        paths.append(QFileInfo(item.target_path).absoluteFilePath());
    return paths;
}

QStringList DownloadThread::verified_paths() const
{
    QMutexLocker lock(&mutex_);
    return verified_;
}

int DownloadThread::overall_percent(int index, int count, qint64 received, qint64 total)
{
    if (count <= 0)
        return 100;
    // An unknown or zero total counts as no progress, which also avoids dividing by zero. File 1
    // of 4 with 50 of 200 bytes gives (1 + 0.25) / 4 × 100 = 31.25, so 31.
    const double part = total > 0 ? std::clamp(double(received) / double(total), 0.0, 1.0) : 0.0;
    const int percent = int((double(index) + part) / double(count) * 100.0);
    return std::clamp(percent, 0, 100);
}

void DownloadThread::cancel()
{
    // Set before the lock is taken: if downloader_ is still null, run() has yet to pass its own
    // lock, and its first next() will see the flag. Otherwise request_cancel() queues the cancel
    // onto the worker's loop.
    cancelled_ = true;
    QMutexLocker lock(&mutex_);
    if (downloader_)
        downloader_->request_cancel();
}

void DownloadThread::run()
{
    std::puts("start...");
    std::fflush(stdout);
    FileDownloader downloader;
    QEventLoop loop;
    const int count = int(items_.size());
    int index = 0;
    int last_percent = -1;
    // The last file share sent: (index, thousandths, -1 while the size is
    // unknown). The downloader reports every socket wake-up; the windows
    // need only what changes what they show.
    std::pair<int, int> last_share{-1, -2};
    QString error;
    bool done = false;

    auto report = [&](int percent) {
        if (percent != last_percent) {
            last_percent = percent;
            oriventa::beforeQueuedEmit();
            emit progress_signal(percent);
        }
    };
    auto next = [&] {
        if (cancelled_) {
            error = QStringLiteral("下载已取消");
            done = true;
        } else if (index >= count) {
            done = true;
        } else if (!downloader.start(items_[index].url, items_[index].target_path, options_)) {
            error = QStringLiteral("下载无法开始");
            done = true;
        }
        if (done)
            loop.quit();
    };
    connect(&downloader, &FileDownloader::progress, &loop, [&](qint64 received, qint64 total) {
        const int permille = total > 0 ? int(std::clamp(double(received) / double(total), 0.0, 1.0) * 1000.0) : -1;
        if (std::pair{index, permille} != last_share) {
            last_share = {index, permille};
            oriventa::beforeQueuedEmit();
            emit file_progress(index, received, total);
        }
        report(overall_percent(index, count, received, total));
    });
    connect(&downloader, &FileDownloader::checking, &loop, [&](const QString&) {
        oriventa::beforeQueuedEmit();
        emit file_checking(index);
    });
    connect(&downloader, &FileDownloader::finished, &loop, [&](const QString& target) {
        const QString path = QFileInfo(target).absoluteFilePath();
        {
            // Released before the signal goes out, since a directly connected slot may call
            // verified_paths(), which takes the same non-recursive mutex.
            QMutexLocker lock(&mutex_);
            verified_.append(path);
        }
        oriventa::beforeQueuedEmit();
        emit file_verified(index, path);
        ++index;
        // With index already moved on, this is the start of the next file's share: 100 after the
        // last.
        report(overall_percent(index, count, 0, -1));
        next();
    });
    connect(&downloader, &FileDownloader::failed, &loop, [&](const QString& message) {
        error = message;
        done = true;
        loop.quit();
    });
    {
        QMutexLocker lock(&mutex_);
        downloader_ = &downloader;
    }
    next();
    // A quit() before exec() is lost, so an empty list or an early cancel would otherwise wait
    // here forever.
    if (!done)
        loop.exec();
    {
        // cancel() holds this lock while it uses the pointer, so the downloader cannot be
        // destroyed under it.
        QMutexLocker lock(&mutex_);
        downloader_ = nullptr;
    }
    if (error.isEmpty()) {
        oriventa::beforeQueuedEmit();
        emit download_finished_signal();
    } else {
        std::printf("%s\n", error.toUtf8().constData());
        std::fflush(stdout);
        oriventa::beforeQueuedEmit();
        emit error_msg(error);
    }
}
