#pragma once
// The application's queue of folder scan jobs: one job runs at a time, the
// others wait first in, first out. It lives on the GUI thread and is made
// once by the main window's controller (`add_folder_category_threads`).
//
// Folders and their ids:
// - `allocate_folder_id()` hands out the id of a new library folder: one more
//   than the highest id stored, queued, running or handed out before and not
//   yet queued (empty library: 1). Folder rows are inserted when their import
//   is queued, so a deleted highest id is handed out again; whatever an
//   earlier folder of that id left (its index file, journal and index
//   temporaries, its thumbnail folder) is removed first.
// - `add_folder_to_library(record)` with an import record ("in") refuses a
//   path that is already in the library (stored or queued), a folder that
//   does not exist and a malformed record, with a message on
//   `folder_scan_error_msg`, before anything is queued; otherwise it inserts
//   the folder's row at once, marked as not yet imported
//   (`image_storage_complete` 0), and queues the job. The return value is the
//   id the folder was queued under (the record's own id unless another
//   folder has it, then a new one), or 0 when refused: callers add the
//   folder to the library tree with that id, after the call.
// - `resume_unfinished_imports()`, called once at start-up, queues a rescan
//   for every folder whose import never completed (its row is still marked
//   as not yet imported): the rescan skips what is already stored and goes
//   on with the rest, so an import that a closed or crashed program
//   interrupted continues by itself.
//
// Stopping:
// - `stop_scan_folder()` stops the running job; the scanner stays
//   `currently_scanning` until the job's processes (scan, loader and save
//   processes) have ended, and jobs added meanwhile start after that, ahead
//   of the ones that were waiting (those stay queued until a later job ends
//   normally).
// - `stop_folder_jobs(folder_id, done)` takes every waiting job of one folder
//   out of the queue and stops its running job; `done` runs on the GUI thread
//   once no process of the folder is left (the other queued jobs then go
//   on). `stop_folder_jobs_and_wait(folder_id, ms)` does the same and blocks
//   until then; from another thread (a deletion worker) it waits for the GUI
//   thread to do it. Folder deletion calls one of them before it removes
//   anything.
//
// The queue never stalls: a job that ends with an error (a failed launch, a
// crashed or failed scan process, a failure of the queue's own steps) is
// reported through `folder_scan_error_msg` and the next waiting job starts.

#include "modules/db_manager/database_client.h"
#include "modules/folder_scan_time_consuming/scan_folder.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

// A folder path that has no row in the library.
struct NotInLibrary : std::runtime_error {
    explicit NotInLibrary(const QString& path)
        : std::runtime_error("the folder is not in the library: " + path.toStdString()), folder_path(path)
    {
    }
    QString folder_path;
};

class FolderScanner : public QObject {
    Q_OBJECT
public:
    explicit FolderScanner(QObject* parent = nullptr);
    ~FolderScanner() override;

    // Returns the folder id the job was queued under; 0 when refused (the
    // reason went to `folder_scan_error_msg`).
    qint64 add_folder_to_library(Json recognition_param);
    void scan_one_folder(const QString& folder_path);
    void scan_all_folder();
    void scan_exception_images_in_library(const QString& folder_path, const QStringList& image_paths);
    void stop_scan_folder();

    // A new folder's id, reserved until its import is queued (or released).
    // 0 when the library cannot be read (the reason went to
    // `folder_scan_error_msg`).
    qint64 allocate_folder_id();
    // Gives back an id that will not be used (a wizard that was cancelled).
    void release_folder_id(qint64 folder_id);
    // Why `folder_path` cannot be added as a new folder, or an empty text.
    QString refusal_for_new_folder(const QString& folder_path);
    // Queues a rescan of every folder whose import never completed; returns
    // how many.
    int resume_unfinished_imports();

    // See the header comment. `done` may be empty.
    void stop_folder_jobs(qint64 folder_id, std::function<void()> done = {});
    bool stop_folder_jobs_and_wait(qint64 folder_id, int timeout_ms);

    // The completion step of a normal end.
    void scan_finished(const QVariantMap& last_progress);

    // Longest wait for a folder's processes in `stop_folder_jobs`.
    static constexpr int kFolderIdleWaitMs = 150000;

    bool currently_scanning = false;
    std::deque<Json> folder_queue;
    std::unique_ptr<ScanFolder> add_folder_thread;
    KnowledgeBaseManager sql;

signals:
    void folder_scan_error_msg(const QString& message);
    void scan_folder_tips(const QString& text);
    void add_folder_process(const QVariantMap& progress);
    void add_folder_finish(const QVariantMap& progress);
    // Every job's end, normal or not, once its processes have ended, with
    // the job's folder and the number of its folders that could not be read.
    void job_ended(bool normal, const QString& folder_path, int unreadable_folders);
    // A retry of failed pictures ended normally: how many it read again and
    // how many of them still fail.
    void exception_retry_finished(const QString& folder_path, int retried, int still_failed);

private:
    void start_scan_folder(Json recognition_param);
    // Tells how a retry of failed pictures went (exception_retry_finished).
    void tell_retry_result(const Json& job);
    void on_job_ended(bool normal, const QVariantMap& last_progress);
    void start_next();
    void enqueue(Json record);
    Json stored_record(const QString& folder_path);
    // Logs `where` with the error and tells the user `user_text` (a folder
    // that is not in the library is told as such).
    void report(const QString& where, const std::exception& e, const QString& user_text);
    void refuse(const QString& text);
    bool job_running() const;
    std::set<qint64> ids_in_use() const;
    // Calls `done` once the folder's save lock is free (or after the wait).
    void when_folder_idle(qint64 folder_id, std::function<void()> done);
    void clear_stale_folder_files(qint64 folder_id);

    // A job added while a stopped job winds down starts when it has ended.
    std::deque<Json> after_stop_;
    bool stopping_ = false;
    // The wind-down ends a folder's jobs only: the queue then goes on.
    bool resume_after_stop_ = false;
    std::vector<std::pair<qint64, std::function<void()>>> after_wind_down_;
    std::set<qint64> reserved_ids_;
    struct IdleWait {
        qint64 folder_id = 0;
        std::function<void()> done;
        qint64 started_ms = 0;
    };
    std::vector<IdleWait> idle_waits_;
    QTimer* idle_timer_ = nullptr;
    void check_idle_waits();
};

// The last path component, ignoring trailing separators ("/a/b/" -> "b").
QString folder_display_name(const QString& folder_path);
