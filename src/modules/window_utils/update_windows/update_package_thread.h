#pragma once
// Obtains one update package on a thread of its own: in at most `attempts`
// attempts it reuses the package file already on disk when its MD5 digest
// matches, or downloads it through the program's downloader and checks the
// digest of what arrived. A file whose digest differs is deleted at once, so
// a package that failed the check is never left for the updater. The
// network, the digests and the deletions never touch the GUI thread.
//
// The thread belongs to BackgroundJobs under job_key(package path): the
// window that started it may be closed or replaced while it runs, and a new
// window of the same package attaches to the running thread instead of
// starting a second writer of the same file.
//
// Exactly one of `verified` and `failed` is emitted, as the thread's last
// act. cancel() (also what the application's shutdown calls) ends the run
// promptly with `failed` and was_cancelled() true.

#include "modules/libs/download/file_downloader.h"

#include <QMutex>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QUrl>

#include <atomic>

class UpdatePackageThread : public QThread {
    Q_OBJECT
public:
    struct Options {
        int attempts = 3;
        DownloadOptions download;
    };

    UpdatePackageThread(const QUrl& url, const QString& package_path, const QString& md5, const Options& options,
                        QObject* parent = nullptr);
    ~UpdatePackageThread() override;

    static QString job_key(const QString& package_path);
    // The running thread of that package in BackgroundJobs, or null.
    static UpdatePackageThread* running_for(const QString& package_path);
    // Hands the thread to BackgroundJobs and starts it.
    void start_owned();

    void cancel();
    bool was_cancelled() const { return cancelled_.load(); }
    QString package_path() const { return package_path_; }
    QUrl url() const { return url_; }

    // The latest report, for a window that attaches while the thread runs.
    int attempt() const { return attempt_.load(); }
    bool downloading() const { return downloading_.load(); }
    qint64 received() const { return received_.load(); }
    qint64 total() const { return total_.load(); }

    // The text of the last attempt's failure when it was a digest mismatch.
    static QString mismatch_text() { return QStringLiteral("MD5校验失败"); }

signals:
    // Attempt `attempt` (from 1) begins.
    void attempt_started(int attempt);
    // This attempt downloads; `progress` follows.
    void download_started(int attempt);
    // Bytes of this download so far and its size (-1 while not announced).
    void progress(qint64 received, qint64 total);
    void verified(const QString& package_path);
    void failed(const QString& message);

protected:
    void run() override;

private:
    // Empty when the file's digest matches; otherwise the reason (the file
    // has then been deleted, unless `kept` says it could not be).
    QString check(bool* matched, bool* kept);
    // Empty on success, otherwise the downloader's error.
    QString download();

    const QUrl url_;
    const QString package_path_;
    const QString md5_;
    const Options options_;
    std::atomic<bool> cancelled_{false};
    // Set before `verified` or `failed`, the last report of a run.
    std::atomic<bool> reported_{false};
    std::atomic<int> attempt_{0};
    std::atomic<bool> downloading_{false};
    std::atomic<qint64> received_{0};
    std::atomic<qint64> total_{-1};
    QMutex mutex_;
    QPointer<FileDownloader> downloader_;  // guarded by mutex_
};
