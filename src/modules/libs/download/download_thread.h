#pragma once
// A list of downloads run one after the other on a thread of its own (the
// network, the writes and the final sync never touch the GUI thread), with
// the overall percent that the download windows show.
//
//     auto* thread = new DownloadThread(DownloadThread::into_folder(urls, folder));
//     connect(thread, &DownloadThread::progress_signal, dialog, ...);        // 0..100
//     connect(thread, &DownloadThread::download_finished_signal, dialog, ...);
//     connect(thread, &DownloadThread::error_msg, dialog, ...);              // readable text
//     BackgroundJobs::instance().adopt_thread(thread, key, [thread] { thread->cancel(); });
//     thread->start();
//
// Exactly one of `download_finished_signal` and `error_msg` is emitted per
// run, as the thread's last act. Each file this run itself fetched and
// verified is told by `file_verified` as it lands (and listed by
// verified_paths()): a file of that name that is merely there (put there by
// another program, say) is no file of this run. The first failure ends the run: files done
// before it stay, the rest is not tried. cancel() may be called from any
// thread; the run then ends with `error_msg` and was_cancelled() true.
//
// Overall percent: (index of the current file + its received / its total)
// / number of files × 100, truncated; each file fills an equal share
// whatever its size. A file whose size the server does not announce counts
// as 0 % until it is complete. Emitted only when the value changes, never
// outside 0..100.

#include "modules/libs/download/file_downloader.h"

#include <QList>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <atomic>

struct DownloadItem {
    QUrl url;
    QString target_path;
};

class DownloadThread : public QThread {
    Q_OBJECT
public:
    explicit DownloadThread(QList<DownloadItem> items, DownloadOptions options = {}, QObject* parent = nullptr);
    ~DownloadThread() override;

    // Each address into `folder` under the file name that ends its path.
    static QList<DownloadItem> into_folder(const QStringList& urls, const QString& folder);

    void cancel();
    bool was_cancelled() const { return cancelled_.load(); }
    const QList<DownloadItem>& items() const { return items_; }
    QStringList target_paths() const;
    // The absolute paths of the files this run has fetched, verified and
    // given their names so far. Any thread.
    QStringList verified_paths() const;

    // The percent for file `index` of `count` with `received` of `total`
    // bytes (total < 0: not announced).
    static int overall_percent(int index, int count, qint64 received, qint64 total);

signals:
    void progress_signal(int percent);
    // Bytes of file `index` so far and its total (-1 while unknown); sent
    // when the file's share done, in thousandths, changes (a file of unknown
    // size: once).
    void file_progress(int index, qint64 received, qint64 total);
    // File `index` has come whole and is being checked before it is kept.
    void file_checking(int index);
    void download_finished_signal();
    // File `index` of the list is in place at `target_path` (absolute), with
    // the bytes this run fetched and checked.
    void file_verified(int index, const QString& target_path);
    void error_msg(const QString& message);

protected:
    void run() override;

private:
    const QList<DownloadItem> items_;
    const DownloadOptions options_;
    std::atomic<bool> cancelled_{false};
    mutable QMutex mutex_;
    QPointer<FileDownloader> downloader_;  // guarded by mutex_
    QStringList verified_;                 // guarded by mutex_
};
