#pragma once
// One folder job in the application: it launches the job's scan process with
// a bridge thread, re-emits the job's progress, and tells once when the job
// is over and its processes have ended (`ended`), whether it ended normally,
// with an error (a failed launch, a broken bridge, a scan process that
// crashed or was killed) or by a stop. "Ended" means every process of the
// job has ended: the scan process, and the save process of the job's folder,
// whose folder lock is free again.

#include "modules/libs/media/progress_thread.h"
#include "modules/settings/setting_manager.h"
#include "modules/workers/stop_event.h"
#include "modules/workers/worker_process.h"

#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <memory>

class ScanFolder : public QObject {
    Q_OBJECT
public:
    explicit ScanFolder(Json recognition_param, QObject* parent = nullptr);
    ~ScanFolder() override;

    void start_scan();
    // Sets the stop event and ends the bridge; `ended` follows once the scan
    // process has ended (it is ended after kStopGraceMs). Records that come
    // after it are not passed on.
    void request_stop();

    bool is_over() const { return over_; }
    const Json& recognition_param() const { return recognition_param_; }
    // The job's folder id (0 when the record has none).
    qint64 folder_id() const;
    qint64 scan_pid() const { return process_ ? process_->pid() : 0; }

    // Blocks until the job's processes have ended (the scan process is ended
    // after `timeout_ms`); true when they have. `ended` still follows through
    // the event loop.
    bool wait_for_processes(int timeout_ms);

    // Longest wait for a stopped or failed scan process before it is ended.
    static constexpr int kStopGraceMs = 45000;
    static constexpr int kWatchMs = 100;
    // Longest wait for the folder's save process after the scan process has
    // ended (an orphaned save process writes for at most a minute).
    static constexpr int kSaveLockGraceMs = 75000;

signals:
    void progress_updated(const QVariantMap& progress);
    void finished(const QVariantMap& last_progress);
    void error_msg(const QString& message);
    // The job is over and its scan process has ended; `normal` only for a
    // normal end (then `finished` came first).
    void ended(bool normal, const QVariantMap& last_progress);

public slots:
    void handle_progress_update(const QVariantMap& progress);
    void handle_error_msg(const QString& message);
    void handle_finished(const QVariantMap& last_progress);

private:
    void end_after_process(bool normal, const QVariantMap& last);
    void watch();

    Json recognition_param_;
    StopEvent stop_signal;
    std::shared_ptr<WorkerProcess> process_;
    std::unique_ptr<ProgressThread> progress_thread;
    QTimer watch_timer_;
    int watched_ms_ = 0;
    int lock_watched_ms_ = 0;
    bool over_ = false;
    bool ending_ = false;
    bool normal_ = false;
    QVariantMap last_;
    QString last_error_;
};
