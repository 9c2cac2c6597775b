#include "modules/window_utils/maintenance/folder_deletion.h"
#include "platform/thread_post.h"

#include "modules/window_utils/maintenance/summary_rows.h"
#include "modules/window_utils/maintenance/tree_removal.h"

#include "modules/db_manager/database_client.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/save_data_processs/folder_save_lock.h"
#include "modules/settings/setting_change_value.h"

#include "fluent/style_sheet.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSemaphore>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace {

// Deletions of the whole application run one at a time, first started, first
// served. A ticket is taken when a deletion is started; a thread asked to
// stop while it waits gives its turn up.
class DeletionQueue {
public:
    static DeletionQueue& instance()
    {
        static DeletionQueue* queue = new DeletionQueue;
        return *queue;
    }
    quint64 take_ticket()
    {
        std::lock_guard lock(mutex_);
        return next_++;
    }
    // False when the thread was asked to stop before its turn came.
    bool wait_for_turn(quint64 ticket, QThread* self)
    {
        std::unique_lock lock(mutex_);
        while (serving_ != ticket) {
            if (self->isInterruptionRequested()) {
                given_up_.insert(ticket);
                return false;
            }
            turn_.wait_for(lock, std::chrono::milliseconds(100));
        }
        return true;
    }
    bool pending()
    {
        std::lock_guard lock(mutex_);
        return serving_ != next_;
    }
    void done(quint64 ticket)
    {
        {
            std::lock_guard lock(mutex_);
            if (serving_ != ticket)
                return;
            ++serving_;
            while (given_up_.erase(serving_))
                ++serving_;
        }
        turn_.notify_all();
    }

private:
    // Standard locks rather than Qt's: a ThreadSanitizer build sees them.
    std::mutex mutex_;
    std::condition_variable turn_;
    // Tickets count from 1; 0 means none.
    quint64 next_ = 1;
    quint64 serving_ = 1;
    std::set<quint64> given_up_;
};

struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

QString setting_text(const char* key)
{
    return SettingChangeValueFactory::create_setting_change_value().get_text(key);
}

std::optional<qint64> folder_id_of(const KnowledgeBaseManager& sql, const QString& folder_path)
{
    if (auto id = sql.get_folder_id(folder_path); id && *id != 0)
        return id;
    // A row stored under the path as it was handed in (not resolved).
    const auto rows = sql.execute_query_(QStringLiteral("select folder_id from FolderBase where folder_path=?"),
                                         {folder_path}, false, true);
    if (rows && !rows->isEmpty() && !rows->first().isEmpty() && rows->first().first().toLongLong() != 0)
        return rows->first().first().toLongLong();
    return std::nullopt;
}

// Every file of the index folder that belongs to the id's index: the index,
// its journal and temporaries a killed write left.
QStringList index_files_of(const QString& index_folder, qint64 folder_id)
{
    const QString base = QString::number(folder_id) + QStringLiteral(".index");
    QDir dir(index_folder);
    QStringList out;
    for (const QString& name : dir.entryList({base, base + QStringLiteral(".*")},
                                             QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        out << dir.filePath(name);
    return out;
}

// Takes the deleted folder out of the search scope. A scope left without any
// folder of the library would make every search answer that nothing is in
// scope until the scope list is opened again (which then takes every folder):
// it takes every remaining folder at once instead.
void remove_from_search_scope(const QStringList& paths, const KnowledgeBaseManager& sql)
{
    SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
    const Json scope = settings.get_value("selected_search_folder_list");
    if (!scope.is_array())
        return;
    Json kept = Json::array();
    for (const Json& p : scope)
        if (!p.is_string() || !paths.contains(QString::fromStdString(p.get<std::string>())))
            kept.push_back(p);
    if (kept.size() == scope.size())
        return;
    const Json folders = sql.get_all_folder();
    const auto listed = folders.find("quenra_folder_list");
    if (listed != folders.end() && listed->is_array() && !listed->empty()) {
        const bool any_left = std::any_of(kept.begin(), kept.end(),
                                          [&](const Json& p) { return p.is_string() && std::find(listed->begin(), listed->end(), p) != listed->end(); });
        if (!any_left)
            kept = *listed;
    }
    settings.set_value("selected_search_folder_list", kept);
}

QString resolved(const QString& path)
{
    std::error_code ec;
    const auto p = std::filesystem::weakly_canonical(std::filesystem::path(path.toStdString()), ec);
    return ec ? path : QString::fromStdString(p.string());
}

}  // namespace

// ---------------------------------------------------------------- worker

TaskThread::TaskThread(const QString& folder_path, int batch_size, StopJobs stop_jobs)
    : folder_path(folder_path), batch_size(batch_size), stop_jobs_(std::move(stop_jobs))
{
}

TaskThread::~TaskThread() = default;

QString TaskThread::job_key(const QString& folder_path)
{
    return QStringLiteral("delete-folder:") + resolved(folder_path);
}

bool TaskThread::any_pending() { return DeletionQueue::instance().pending(); }

TaskThread::StopJobs TaskThread::stop_jobs_through(FolderScanner* scanner)
{
    if (!scanner)
        return {};
    QPointer<FolderScanner> guard(scanner);
    return [guard](qint64 folder_id, std::function<void()> done) {
        // The pointer is read on the scanner's own thread only.
        const bool posted = oriventa::post_to(QCoreApplication::instance(), [guard, folder_id, done] {
            if (guard)
                guard->stop_folder_jobs(folder_id, done);
            else if (done)
                done();
        });
        if (!posted && done)
            done();
    };
}

TaskThread* TaskThread::start_deletion(const QString& folder_path, StopJobs stop_jobs,
                                      const std::function<void(TaskThread*)>& connect_first)
{
    const QString key = job_key(folder_path);
    if (auto* running = BackgroundJobs::instance().find_as<TaskThread>(key)) {
        // Joined only while its end is still to be told; the caller's
        // connections are made before the worker can tell it.
        std::lock_guard lock(running->end_mutex_);
        if (!running->ended_) {
            if (connect_first)
                connect_first(running);
            return running;
        }
    }
    auto* thread = new TaskThread(folder_path, 2000, std::move(stop_jobs));
    if (connect_first)
        connect_first(thread);
    thread->ticket_ = DeletionQueue::instance().take_ticket();
    BackgroundJobs::instance().adopt_thread(thread, key);
    thread->start();
    return thread;
}

void TaskThread::run()
{
    // A thread started by hand rather than through start_deletion() queues now.
    if (ticket_ == 0)
        ticket_ = DeletionQueue::instance().take_ticket();
    emit progress_signal(0);
    if (!DeletionQueue::instance().wait_for_turn(ticket_, this)) {
        mark_ended();
        emit del_failed(folder_path, QStringLiteral("程序正在退出，删除已取消"));
        return;
    }
    try {
        delete_folder();
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        logger().error(QStringLiteral("删除图库失败： ") + folder_path + QStringLiteral(" ") + error);
        mark_ended();
        emit del_failed(folder_path, error);
    } catch (...) {
        logger().error(QStringLiteral("删除图库失败： ") + folder_path);
        mark_ended();
        emit del_failed(folder_path, QStringLiteral("unknown error"));
    }
    DeletionQueue::instance().done(ticket_);
}

void TaskThread::mark_ended()
{
    std::lock_guard lock(end_mutex_);
    ended_ = true;
}

void TaskThread::wait_for_jobs(qint64 folder_id)
{
    if (!stop_jobs_)
        return;
    auto stopped = std::make_shared<QSemaphore>(0);
    stop_jobs_(folder_id, [stopped] { stopped->release(); });
    QElapsedTimer waited;
    waited.start();
    while (!stopped->tryAcquire(1, 100)) {
        if (isInterruptionRequested())
            throw StepFailed("程序正在退出，删除已取消");
        if (waited.elapsed() > kStopWaitMs)
            throw StepFailed("文件夹的扫描任务未能停止，请稍后再删除");
    }
}

void TaskThread::delete_folder()
{
    const KnowledgeBaseManager sql;
    const std::optional<qint64> folder_id = folder_id_of(sql, folder_path);
    QStringList scope_paths{folder_path, resolved(folder_path)};

    if (folder_id) {
        wait_for_jobs(*folder_id);
        if (isInterruptionRequested())
            throw StepFailed("程序正在退出，删除已取消");
        // The stored text of the path, for the scope, before the row goes.
        if (const auto rows = sql.execute_query_(QStringLiteral("select folder_path from FolderBase where folder_id=?"),
                                                 {*folder_id}, false, true);
            rows && !rows->isEmpty() && !rows->first().isEmpty())
            scope_paths << rows->first().first().toString();
        // One statement, one transaction: the schema's cascades and triggers
        // take the files, frames, texts, colours and full-text rows along.
        sql.execute_query_(QStringLiteral("delete from FolderBase where folder_id=?"), {*folder_id}, true);
        try {
            sql.vacuum_database();
        } catch (const std::exception& e) {
            // The rows are gone; a compaction that cannot run now (the file is
            // busy) only leaves free pages until a later one.
            logger().error(QStringLiteral("TaskThread: VACUUM failed: ") + QString::fromUtf8(e.what()));
        }
    }
    emit progress_signal(33);

    QString error;
    const QString thumbnail_folder = setting_text("thumbnail_folder");
    if (folder_id && !thumbnail_folder.isEmpty()) {
        const QString thumbnails = QDir(thumbnail_folder).filePath(QString::number(*folder_id));
        if (!remove_tree(thumbnails, &error))
            throw StepFailed(QStringLiteral("缩略图文件夹删除失败：%1").arg(error).toStdString());
    }
    emit progress_signal(66);

    const QString index_folder = setting_text("data_index_folder");
    if (folder_id && !index_folder.isEmpty()) {
        for (const QString& file : index_files_of(index_folder, *folder_id))
            if (!remove_tree(file, &error))
                throw StepFailed(QStringLiteral("索引文件删除失败：%1").arg(error).toStdString());
        // A save process removes its lock when it ends; one that was killed
        // could not.
        FolderSaveLock::remove_if_free(*folder_id);
    }
    remove_from_search_scope(scope_paths, sql);

    emit progress_signal(100);
    mark_ended();
    emit del_finished(folder_path);
    const QString done = QStringLiteral("删除图库完成： ") + folder_path;
    emit set_title(done);
    logger().info(done);
}

// ---------------------------------------------------------------- window

ProcessWindowDel::ProcessWindowDel(FolderScanner* scanner, const QString& category, QWidget* parent)
    : QDialog(parent), scanner(scanner), category(category)
{
    setupUi(this);
    setFixedSize(size());
    progressBar->setValue(0);
    // The form carries no colours of its own: the dialog follows the theme
    // instead of standing light inside the dark program.
    StyleSheet::DIALOG.apply(this);
}

// The worker belongs to BackgroundJobs: closing or deleting the window never
// stops a deletion.
ProcessWindowDel::~ProcessWindowDel() = default;

void ProcessWindowDel::show()
{
    QDialog::show();
    set_category(category);
    _on_task_finished(category);
}

void ProcessWindowDel::set_category(const QString& category)
{
    const QString name = category.isEmpty() ? QStringLiteral("全部图库") : folder_name_of(category);
    setWindowTitle(name + QStringLiteral(" 删除图库中......"));
}

void ProcessWindowDel::set_title(const QString& title) { setWindowTitle(title); }

void ProcessWindowDel::set_max_value(int max_value) { progressBar->setMaximum(max_value); }

void ProcessWindowDel::update_value(int value) { progressBar->setValue(value); }

void ProcessWindowDel::_on_task_finished(const QString& category, int)
{
    if (started_)
        return;
    started_ = true;
    try {
        task_thread = TaskThread::start_deletion(category, TaskThread::stop_jobs_through(scanner.data()), [this](TaskThread* t) {
            connect(t, &TaskThread::progress_signal, this, &ProcessWindowDel::update_value);
            connect(t, &TaskThread::del_finished, this, &ProcessWindowDel::_on_del_finished);
            connect(t, &TaskThread::set_title, this, &ProcessWindowDel::set_title);
            connect(t, &TaskThread::progress_max_value, this, &ProcessWindowDel::set_max_value);
            connect(t, &TaskThread::del_failed, this, [this](const QString&, const QString& error) { _on_del_failed(error); });
        });
    } catch (const std::exception& e) {
        logger().error(QString::fromUtf8(e.what()));
    }
}

void ProcessWindowDel::_on_del_finished()
{
    emit del_finished(category);
    close();
}

void ProcessWindowDel::_on_del_failed(const QString& error)
{
    // The opener tells the user (the library tree puts the folder back and
    // says why); the window only stops pretending to work.
    setWindowTitle(QStringLiteral("删除图库失败： ") + folder_name_of(category));
    emit del_failed(category, error);
    close();
}
