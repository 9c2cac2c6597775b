#pragma once
// Folder deletion: everything the library stores about one library folder
// goes (its database rows, its thumbnail folder, its vector index file and
// the index's journal, its place in the search scope); the pictures and
// videos themselves are never touched.
//
// The library tree opens a ProcessWindowDel for the folder, makes it
// application-modal, connects `del_finished` (and `del_failed`) and calls
// show(), which starts the work:
//
//     auto* w = new ProcessWindowDel(scanner, folder_path);
//     w->setWindowModality(Qt::ApplicationModal);
//     connect(w, &ProcessWindowDel::del_finished, ...);   // then "删除成功"
//     connect(w, &ProcessWindowDel::del_failed, ...);     // put the folder back, say why
//     w->show();
//
// The work runs in a TaskThread that the application's BackgroundJobs owns,
// never the window: the window may be closed, replaced or deleted at any
// time and the deletion still finishes. Deletions run one at a time, in the
// order they were started; a second deletion of a folder whose deletion is
// still queued or running joins that one.
//
// The worker, in this order: looks the folder's id up once (by the resolved
// path, else by the path as stored); has the folder scanner stop the folder's
// running job and drop its queued ones, and waits until no process of the
// folder is left; deletes the folder's rows in one transaction (the files,
// frames, texts, colours and full-text rows go with them) and compacts the
// database as far as it can; removes the thumbnail folder `<thumbnail>/<id>`,
// `<index>/<id>.index`, its journal `<id>.index.log` and any index temporary
// of the id; takes the path out of `selected_search_folder_list`. Progress
// 0, 33 (rows), 66 (thumbnails), 100. A failure stops the work, is logged and
// reported through `del_failed`; nothing stored is lost by a failure before
// the rows are deleted, so the deletion can simply be started again.

#include "modules/forms/progress_bar_form.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QThread>

#include <functional>
#include <mutex>

class FolderScanner;

class TaskThread : public QThread
{
    Q_OBJECT
public:
    // Asks the folder scanner to stop and dequeue every job of one folder
    // and calls `done` once no process of it is left. Called on the worker
    // thread; the callable crosses to the scanner's thread itself.
    using StopJobs = std::function<void(qint64 folder_id, std::function<void()> done)>;

    // Longest wait for the folder's jobs to wind down.
    static constexpr int kStopWaitMs = 180000;

    TaskThread(const QString& folder_path, int batch_size, StopJobs stop_jobs = {});
    ~TaskThread() override;

    // The stop request of the scanner living on the GUI thread (empty when
    // there is none).
    static StopJobs stop_jobs_through(FolderScanner* scanner);

    // Hands the thread to BackgroundJobs and starts it in its turn, or finds
    // the deletion of the same folder that is already queued or running.
    // `connect_first` makes the caller's connections before the thread runs.
    static TaskThread* start_deletion(const QString& folder_path, StopJobs stop_jobs,
                                      const std::function<void(TaskThread*)>& connect_first = {});

    // The BackgroundJobs key of a folder's deletion.
    static QString job_key(const QString& folder_path);
    // Whether a deletion is queued or running (the data folders must not
    // move meanwhile).
    static bool any_pending();

    QString folder_path;
    int batch_size = 2000;

signals:
    void progress_signal(int value);
    void progress_max_value(int value);
    void del_finished(const QString& folder_path);
    void set_title(const QString& title);
    void del_failed(const QString& folder_path, const QString& error);

protected:
    void run() override;

private:
    void delete_folder();
    void wait_for_jobs(qint64 folder_id);
    // Set just before the end (done or failed) is told; a deletion whose end
    // has been told is not joined any more.
    void mark_ended();
    quint64 ticket_ = 0;
    StopJobs stop_jobs_;
    std::mutex end_mutex_;
    bool ended_ = false;
};

class ProcessWindowDel : public QDialog, public Ui_Progress
{
    Q_OBJECT
public:
    // `scanner`: the program's folder scanner, asked to stop the folder's
    // scans before its data goes (null: there is none to ask).
    ProcessWindowDel(FolderScanner* scanner, const QString& category, QWidget* parent = nullptr);
    ~ProcessWindowDel() override;

    // Shows the window with its title and starts the deletion (once).
    void show();
    void set_category(const QString& category);
    void set_title(const QString& title);
    void set_max_value(int max_value);
    void update_value(int value);

    QPointer<FolderScanner> scanner;
    QString category;
    QPointer<TaskThread> task_thread;

signals:
    // The folder's data is gone; carries `category`. The window then closes.
    void del_finished(const QString& category);
    // The deletion stopped on `error` (the window then closes; telling the
    // user is the opener's). The folder is still in the library unless the
    // error came after its rows were deleted.
    void del_failed(const QString& category, const QString& error);

private:
    void _on_task_finished(const QString& category, int batch_size = 2000);
    void _on_del_finished();
    void _on_del_failed(const QString& error);
    bool started_ = false;
};
