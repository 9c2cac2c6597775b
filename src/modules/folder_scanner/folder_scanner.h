#pragma once
// The application's queue of folder scan jobs: one job runs at a time, the
// others wait first in, first out. An import inserts the folder's row before
// its job starts; the normal end of an import or rescan writes the last
// progress record into the folder's stored job record.
//
// The queue never stalls: a job that ends with an error (a failed launch, a
// crashed scan process, a failure of the queue's own steps) is reported
// through `folder_scan_error_msg` and the next waiting job starts. A job that
// is stopped must have wound down before any other job starts, so two scan
// processes never run side by side.

#include "modules/db_manager/database_client.h"
#include "modules/folder_scan_time_consuming/scan_folder.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <deque>
#include <memory>

class FolderScanner : public QObject {
    Q_OBJECT
public:
    explicit FolderScanner(QObject* parent = nullptr);
    ~FolderScanner() override;

    void add_folder_to_library(Json recognition_param);
    void scan_one_folder(const QString& folder_path);
    void scan_all_folder();
    void scan_exception_images_in_library(const QString& folder_path, const QStringList& image_paths);
    void stop_scan_folder();

    // The completion step of a normal end.
    void scan_finished(const QVariantMap& last_progress);

    bool currently_scanning = false;
    std::deque<Json> folder_queue;
    std::unique_ptr<ScanFolder> add_folder_thread;
    KnowledgeBaseManager sql;

signals:
    void folder_scan_error_msg(const QString& message);
    void scan_folder_tips(const QString& text);
    void add_folder_process(const QVariantMap& progress);
    void add_folder_finish(const QVariantMap& progress);
    // Every job's end, normal or not (the queue then moves on).
    void job_ended(bool normal);

private:
    void start_scan_folder(Json recognition_param);
    void on_job_ended(bool normal, const QVariantMap& last_progress);
    void start_next();
    Json stored_record(const QString& folder_path);
    void report(const QString& where, const std::exception& e);

    // A job added while a stopped job winds down starts when it has ended.
    std::deque<Json> after_stop_;
};
