#pragma once
// Obtains one update package on a thread of its own: in at most `attempts`
// attempts it reuses the package file already on disk when its MD5 digest
// matches, or downloads it through the program's downloader and checks the
// digest of what arrived. A file whose digest differs is deleted at once, so
// a package that failed the check is never left for the updater. The
// network, the digests and the deletions never touch the GUI thread.
//
// Only what may heal is tried again: a transfer that broke off, stalled or
// was too slow, a server that is busy or failing for now. Before each new
// attempt the thread waits, `retry_pause_ms` and twice that after each
// further failure, or as long as the server's Retry-After asks; a server
// that asks for longer than `max_retry_pause_ms` is not asked again. A
// broken-off transfer is continued from the bytes kept (Range), by the next
// attempt or, when the attempts are used up, by the next window's. What
// cannot heal ends the attempts at once: a refused certificate or redirect,
// an HTTP status that says no, a reply that is no package, and a whole
// download (of a stated size) whose digest differs (the same server sends
// the same bytes again; only a download that continued older bytes is
// fetched afresh).
//
// The thread belongs to BackgroundJobs under job_key(package path): the
// window that started it may be closed or replaced while it runs, and a new
// window of the same offer (the same address and digest) joins the running
// thread instead of starting a second writer of the same file. Another offer
// whose package has the same file name (another version, another digest)
// never takes this thread's verdict: its own thread cancels this one and
// waits for its end before it touches the file.
//
// A body whose size nothing stated (neither the server nor the offer) is
// taken only once its digest matches, before it gets the package's name; one
// that does not match may have been cut by the closed connection, so it is a
// transfer that broke off and is fetched again, not whole bytes that differ.
//
// A digest of gigabytes takes seconds: it reports its progress
// (`check_started`, `check_progress`) and ends at a cancel after any block.
// A cancel ends every step (the wait for a previous writer, the pause, the
// transfer, the digest) and its verdict is never `verified`; what this run
// brought (the .part, a package downloaded but not yet handed over) goes,
// what was on disk before the run stays.
//
// Exactly one of `verified` and `failed` is emitted, as the thread's last
// act, and the verdict stays readable (reported(), verdict()) for a window
// that joins just then. cancel() (also what the application's shutdown
// calls) ends the run promptly with `failed` and was_cancelled() true.

#include "modules/libs/download/file_downloader.h"
#include "modules/window_utils/update_windows/package_digest.h"

#include <QMutex>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class UpdatePackageThread : public QThread {
    Q_OBJECT
public:
    struct Options {
        int attempts = 3;
        DownloadOptions download;
        int retry_pause_ms = 2000;
        int max_retry_pause_ms = 60000;
    };

    UpdatePackageThread(const QUrl& url, const QString& package_path, const QString& md5, const Options& options,
                        QObject* parent = nullptr);
    ~UpdatePackageThread() override;

    static QString job_key(const QString& package_path);
    // The newest thread writing that package file, while it has not given
    // its verdict; else null.
    static UpdatePackageThread* running_for(const QString& package_path);
    // The same, only when it fetches the same address and checks against the
    // same digest: a thread a window of this offer may join.
    static UpdatePackageThread* joinable(const QString& package_path, const QUrl& url, const QString& md5);
    // Hands the thread to BackgroundJobs and starts it. A thread of another
    // offer still writing the same file is cancelled, and this one waits for
    // its end before it reads or writes the file.
    void start_owned();

    void cancel();
    bool was_cancelled() const { return cancelled_.load(); }
    QString package_path() const { return package_path_; }
    QUrl url() const { return url_; }

    QString md5() const { return md5_; }

    // The latest report, for a window that attaches while the thread runs.
    int attempt() const { return attempt_.load(); }
    bool downloading() const { return downloading_.load(); }
    qint64 received() const { return received_.load(); }
    qint64 total() const { return total_.load(); }
    // A digest runs (of a copy on disk, or of what has just arrived), and how
    // far it is.
    bool checking() const { return checking_.load(); }
    qint64 checked() const { return checked_.load(); }
    qint64 check_total() const { return check_total_.load(); }
    // Whether `verified` or `failed` has been emitted, and which: true with
    // the package path, or false with the failure's text. Read the verdict
    // only once reported() is true.
    bool reported() const { return reported_.load(); }
    bool verdict(QString* text) const;

    // The text of the last attempt's failure when it was a digest mismatch.
    static QString mismatch_text()
    {
        return QStringLiteral("MD5校验失败：下载的更新包与更新信息中的校验值不符，已删除");
    }
    // What a person is told when the run was cancelled.
    static QString cancelled_text() { return QStringLiteral("更新包的下载已取消"); }

signals:
    // Attempt `attempt` (from 1) begins.
    void attempt_started(int attempt);
    // This attempt downloads; `progress` follows.
    void download_started(int attempt);
    // Bytes of this download so far and its size (-1 while not announced).
    void progress(qint64 received, qint64 total);
    // The package's digest begins; `check_progress` follows with the bytes
    // read so far and the file's size.
    void check_started(int attempt);
    void check_progress(qint64 checked, qint64 total);
    void verified(const QString& package_path);
    void failed(const QString& message);

protected:
    void run() override;

private:
    // Marks the end of a thread's work on its file; a later thread of the
    // same file waits for it. Shared, so that it outlives either thread.
    struct EndMark;

    // Empty when the file's digest matches; otherwise the reason (the file
    // has then been deleted, unless `kept` says it could not be). `stopped`:
    // a cancel ended the digest; the file stays unless `brought` (this run
    // downloaded it), and so does a matching one that a cancel came after.
    QString check(bool brought, bool* matched, bool* kept, bool* stopped);
    // The digest of `path` (read through `open_fd` when that is given),
    // reported as it goes; ends at a cancel.
    package_digest::Result digest(const QString& path, int open_fd = -1);
    // Empty on success, otherwise the downloader's error; `final` when the
    // failure cannot heal (no further attempt), `retry_after_ms` what the
    // server asked for (-1: nothing), `resumed` when older bytes were
    // continued, `digest_matched` when the body was of unstated size and
    // its digest already matched.
    QString download(bool* final, qint64* retry_after_ms, bool* resumed, bool* digest_matched);
    // Waits `ms` or until a cancel; false when cancelled.
    bool pause(qint64 ms);
    // Waits until the previous writer of the file has ended; false when this
    // thread was cancelled meanwhile.
    bool wait_for_previous();
    void report_verified();
    void report_failed(const QString& message);

    const QUrl url_;
    const QString package_path_;
    const QString md5_;
    const Options options_;
    std::atomic<bool> cancelled_{false};
    // Wakes a pause at a cancel.
    std::mutex pause_mutex_;
    std::condition_variable pause_wake_;
    // Set before `verified` or `failed`, the last report of a run, once the
    // verdict below is written.
    std::atomic<bool> reported_{false};
    bool verified_ = false;
    QString verdict_text_;
    const std::shared_ptr<EndMark> end_;
    std::shared_ptr<EndMark> previous_end_;  // set before start()
    std::atomic<int> attempt_{0};
    std::atomic<bool> downloading_{false};
    std::atomic<qint64> received_{0};
    std::atomic<qint64> total_{-1};
    std::atomic<bool> checking_{false};
    std::atomic<qint64> checked_{0};
    std::atomic<qint64> check_total_{-1};
    QMutex mutex_;
    QPointer<FileDownloader> downloader_;  // guarded by mutex_
};
