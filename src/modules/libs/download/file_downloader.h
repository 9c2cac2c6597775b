#pragma once
// The program's one downloader: every file the program fetches over HTTP(S)
// (model files, update packages) goes through it.
//
// FileDownloader moves one file at a time, asynchronously, on the thread it
// lives on (that thread needs a running event loop). What it guarantees:
//   - the bytes go to "<target>.part" in the target's folder; only a transfer
//     that ended with every announced byte is flushed, synced and renamed to
//     the target, so the target is either complete or untouched;
//   - only http and https are spoken (HTTP/1.1; a plain-http host that
//     closes the connection without a byte of reply is asked once more in
//     HTTP/2, which some hosts speak alone; no proxy, certificates
//     checked against what Qt's default TLS configuration trusts); redirects
//     are followed up to `max_redirects` and never from https to http;
//   - a transfer that receives no byte for `transfer_timeout_ms` fails, and
//     so, as malformed, does one whose bytes keep coming for that long
//     without completing its headers or bringing a byte of the file; with a
//     minimum rate set, so does one that receives fewer than
//     `min_rate_bytes` in any period of `min_rate_window_ms` (a server that
//     trickles a byte now and then never stalls, and never ends);
//   - a body shorter than its announced length, an empty body, an HTTP error
//     status and a size other than `expected_size` (when given) fail, and so
//     does a body of unstated size that `check_unsized` does not find whole;
//   - a body is never taken beyond what is known of its size (the announced
//     length, else `expected_size`, else `max_bytes`): the transfer ends as
//     soon as it passes, or as soon as a chunk says it would, with
//     oversized() true, and nothing of it is kept;
//   - a reply in a content coding other than identity (a host that sends
//     its gzip copy whatever is asked) is refused at its headers, as
//     permanent();
//   - a reply that breaks HTTP's framing (a status line, header or chunk
//     size that is none, headers or a chunk size line without end, a
//     transfer coding other than chunked) fails at once with malformed();
//   - memory stays flat whatever the server sends: the bytes are read from
//     the socket only as fast as they go to the file, kReceiveBufferBytes at
//     a time, and headers and framing lines are bounded;
//   - `resume`: a leftover "<target>.part" is continued with a Range request
//     (a server that answers 200 instead of 206 sends the whole file again);
//     without it a leftover is discarded;
//   - one writer per ".part": the download holds it under an exclusive lock
//     from before its first change to its rename or removal (part_file.h);
//     a second download of the same target, in this process or another,
//     fails at once, told that the file is being downloaded, and leaves the
//     other's bytes alone;
//   - cancel() ends the transfer at once: `failed` with cancelled() true, no
//     target written, the ".part" removed unless `resume` keeps it; from
//     another thread request_cancel() stops the writes at the next piece,
//     however slow the disk, and the cancel follows; a cancel asked for
//     while `check_unsized` looks at the file stops that check (it is given
//     the stop), and one asked for before the rename is never followed by
//     it;
//   - a .part given up goes from its folder at once; the disk frees its
//     blocks afterwards, on another thread, so no answer waits for that.
// Exactly one of `finished` and `failed` follows every accepted start().
// Progress carries the bytes of this file so far and its total, -1 while
// the server has not said it.
//
// Error texts are sentences for the user, in Chinese, naming the file and
// the reason (a status code as its number with its meaning, when the server
// asks to be asked again later: when). The words of libcurl, OpenSSL, the
// system and the server (its reason phrase) go to the log only.
//
// DownloadThread (download_thread.h) runs a list of downloads on a thread of
// its own, with the overall percent the dialogs show.

#include "modules/libs/download/part_file.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

// The bounds of a large download a person waits for (model files, update
// packages): no byte for 20 s, or less than 60 KB in any minute (a server
// that trickles a byte now and then never stalls), ends it.
inline constexpr int kWaitedStallMs = 20000;
inline constexpr int kWaitedRateWindowMs = 60000;
inline constexpr qint64 kWaitedRateBytes = 60 * 1024;

struct DownloadOptions {
    // No byte received for this long ends the transfer.
    int transfer_timeout_ms = 10000;
    int max_redirects = 5;
    // Continue a leftover "<target>.part" with a Range request.
    bool resume = false;
    // When known (a manifest, an update offer): the file must have exactly
    // this many bytes.
    qint64 expected_size = -1;
    // Fewer than `min_rate_bytes` in a period of `min_rate_window_ms`, the
    // periods counted from the start, ends the transfer as too slow (0: no
    // minimum).
    int min_rate_window_ms = 0;
    qint64 min_rate_bytes = 0;
    // The largest file accepted when neither the server nor the caller
    // states its size (-1: no limit); an announced size above it is refused
    // at once.
    qint64 max_bytes = -1;
    // A body whose size neither the server nor the caller states (one ended
    // by a closed connection, or by its last chunk) is kept only when this
    // finds the received file whole: it is given the .part's descriptor
    // (read it with pread(), from its start; it stays open and locked), the
    // target it will be saved as and a stop that turns true once the
    // transfer is cancelled, which it looks at often; it returns "" for a
    // whole file, else the reason (in Chinese). Unset: such a body is kept
    // as it is.
    std::function<QString(int fd, const QString& target, const std::function<bool()>& stopped)> check_unsized;
};

class FileDownloader : public QObject {
    Q_OBJECT
public:
    explicit FileDownloader(QObject* parent = nullptr);
    ~FileDownloader() override;

    // Starts fetching `url` into `target_path`. False (and nothing emitted)
    // when a transfer is already running. A bad address, an unusable target
    // or a target folder that cannot be created is reported through
    // `failed`, after start() has returned.
    bool start(const QUrl& url, const QString& target_path, const DownloadOptions& options = {});
    // Ends the running transfer (see above); nothing when none runs.
    void cancel();
    // Any thread: the running transfer takes no further byte, and cancel()
    // follows on the downloader's own thread.
    void request_cancel();
    // Removes the .part `path` from its folder now, unless another download
    // holds it; the blocks of a large file are freed on another thread, so
    // the caller does not wait for the disk.
    static void remove_soon(const QString& path);

    // Bytes taken from the socket at a time; each lot is written to the file
    // before the next is read.
    static constexpr qint64 kReceiveBufferBytes = qint64(64) << 10;

    bool is_running() const { return running_; }
    bool cancelled() const { return cancelled_; }
    // The last transfer failed because its body passed its known or largest
    // size: fetching it again would only bring the same.
    bool oversized() const { return oversized_; }
    // The last transfer failed because the server's reply broke HTTP's
    // framing.
    bool malformed() const { return malformed_; }
    // The last start found its .part held by another download.
    bool taken_by_another() const { return taken_by_another_; }
    // The last failure cannot heal: it lies in the reply itself (oversized,
    // malformed, an announced size other than the expected one, a body in a
    // content coding other than identity, an empty body, an HTTP status that
    // is no passing state, a redirect refused or past the limit) or in a
    // certificate that is refused. Asking again would only bring the same.
    bool permanent() const { return oversized_ || malformed_ || size_refused_ || coding_refused_ || refused_for_good_; }
    // What the last reply's Retry-After asked for, in milliseconds (-1: none).
    qint64 retry_after_ms() const { return retry_after_ms_; }
    // The last transfer continued bytes kept from an earlier one.
    bool resumed() const { return offset_ > 0; }
    QString target_path() const { return target_; }
    static QString part_path(const QString& target_path) { return target_path + QStringLiteral(".part"); }
    // The file name that ends the address's path ("" for none).
    static QString file_name_of(const QUrl& url);

signals:
    void progress(qint64 received, qint64 total);
    // The whole body of unstated size is in and `check_unsized` looks at it
    // now: no progress comes meanwhile, and a large file takes a while.
    void checking(const QString& target_path);
    void finished(const QString& target_path);
    void failed(const QString& error);

private:
    // The HTTP client and its sockets on this thread's event loop
    // (download_session.h).
    struct Http;

    void send(bool with_range);
    // Called by the client, inside its own calls: false refuses the reply
    // (the reason is kept in refusal_ and reported once the client is out).
    bool on_header_line(const char* data, size_t size);
    bool on_headers_end();
    bool on_body(const char* data, size_t size);
    bool on_file_bytes(const char* data, qint64 size);
    bool on_chunk_size(qint64 size);
    bool refuse(const QString& error, bool resumable = false);
    bool refuse_malformed();
    bool refuse_oversized();
    // After each call into the client: reports what it brought.
    void after_client();
    void on_transfer_done(int code, const char* detail);
    void follow_redirect();
    void on_check();
    void on_rate_check();
    // `resumable`: the transfer broke off (not refused), so with `resume` the
    // .part is kept for the next start.
    void fail(const QString& error, bool resumable = false);
    QString malformed_text() const;
    void end_transfer();
    bool commit(QString* error);
    QString name() const;
    QString part_name() const;
    // The failure of a transfer that broke off, in the person's words; the
    // library's own words go to the log.
    QString broken_off_text(int code, int os_errno, const QString& detail);

    std::unique_ptr<Http> http_;
    PartFile part_;
    QTimer check_timer_;
    QTimer rate_timer_;
    QElapsedTimer clock_;
    qint64 last_byte_ms_ = 0;      // any byte of the reply, headers and framing too
    qint64 last_progress_ms_ = 0;  // the request, the end of its headers, a byte of the file
    qint64 window_bytes_ = 0;      // received in the current rate period
    QUrl url_;          // as asked for
    QUrl current_url_;  // after the redirects so far
    int redirects_ = 0;
    QString target_;
    DownloadOptions options_;
    bool running_ = false;
    bool cancelled_ = false;
    bool timed_out_ = false;
    bool oversized_ = false;
    bool malformed_ = false;
    bool size_refused_ = false;
    bool coding_refused_ = false;
    bool refused_for_good_ = false;
    bool taken_by_another_ = false;
    qint64 retry_after_ms_ = -1;
    // Set by request_cancel() from any thread, read by the write path.
    std::atomic<bool> cancel_requested_{false};
    bool retried_without_range_ = false;
    // The current host is asked in HTTP/2 (after an empty reply in
    // HTTP/1.1), and what that empty reply was told as.
    bool http2_ = false;
    QString empty_reply_text_;
    bool progress_due_ = false;
    qint64 offset_ = 0;     // bytes of the .part kept from an earlier run
    qint64 received_ = 0;   // bytes written in this run
    qint64 total_ = -1;     // whole file size, when announced

    // The reply being read.
    struct Reply {
        bool status_seen = false;
        bool headers_done = false;
        int status = 0;
        QByteArray reason;
        qint64 header_bytes = 0;
        QList<QByteArray> content_lengths;
        QByteArray content_range;
        QByteArray transfer_encoding;
        bool has_transfer_encoding = false;
        QByteArray location;
        QByteArray content_encoding;
        QByteArray retry_after;
        bool chunked = false;
        // What follows once the client is out of this reply.
        enum class Next { Nothing, Redirect, RetryWithoutRange } next = Next::Nothing;
    } reply_;
    // The first refusal of this reply (empty: none).
    QString refusal_;
    bool refusal_resumable_ = false;
};
