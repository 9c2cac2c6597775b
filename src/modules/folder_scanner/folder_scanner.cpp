/*
 * Runs the library's folder jobs one after another and keeps the folders' stored rows in step with
 * them. A job record is checked and, for a new folder, given an id and a row in the database
 * before it is queued; when its turn comes a ScanFolder runs it, and that object's end signal
 * leads to the next record. Two flags steer this: currently_scanning makes new records wait, and
 * stopping_ sends them to a second queue until the stopped job has ended. A stop is only a
 * request, so code that needs a folder quiet passes a callback, run once the job and the folder's
 * save lock are gone or a time limit has passed. The queues and flags have no mutex; a blocking
 * stop called from another thread is posted to the scanner's own.
 */
#include "modules/folder_scanner/folder_scanner.h"
#include "platform/thread_post.h"

#include "modules/db_manager/folder_path.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/save_data_processs/folder_save_lock.h"
#include "modules/settings/json_util.h"
#include "modules/settings/setting_change_value.h"
#include "modules/workers/worker_temp_folder.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

using oriventa::console_line;

namespace {
// A missing key, a value that is not text and a record that is not a map all read as empty text,
// so callers need to test only for emptiness.
QString json_text(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// 0 stands for "no id": allocate_folder_id hands out numbers from 1 up, and callers treat anything
// at or below 0 as missing.
qint64 json_id(const Json& record)
{
    const auto it = record.find("folder_id");
    return it != record.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}

// Null, lists and maps count as false, and so do the texts "" and "0"; any other text is true,
// even "false". A record without image_storage_complete therefore reads as not complete.
bool truthy(const Json& v)
{
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    if (v.is_string())
        return !v.get<std::string>().empty() && v.get<std::string>() != "0";
    return false;
}

QString setting_folder(const char* key)
{
    return SettingChangeValueFactory::create_setting_change_value().get_text(key);
}

// Thumbnail folders of earlier folders are renamed out of the way at once and
// removed on a pool thread: a large one would hold the window for seconds.
constexpr char kStalePrefix[] = ".stale-";

void remove_in_background(const QStringList& folders)
{
    if (folders.isEmpty())
        return;
    // The list is captured by value because the task may run after the caller and its list are
    // gone.
    QThreadPool::globalInstance()->start([folders] {
        for (const QString& f : folders)
            QDir(f).removeRecursively();
    });
}
} // namespace

// Gives the last part of the path: "/photos/2020/" loses its final slash and becomes "2020". The
// size check keeps a bare "/" from being chopped to nothing; its last part is empty, so the path
// itself is returned.
QString folder_display_name(const QString& folder_path)
{
    QString p = QDir::fromNativeSeparators(folder_path);
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const QString name = p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
    return name.isEmpty() ? p : name;
}

FolderScanner::FolderScanner(QObject* parent) : QObject(parent)
{
    // Workers killed together with a scan process (a crash, a forced end)
    // could not remove their temporary folders; made at start-up, the
    // scanner sweeps them.
    remove_stale_worker_folders();
}

FolderScanner::~FolderScanner()
{
    // The job object ends its processes as it goes; whoever waits for a
    // folder is told, since nothing of this scanner runs any more.
    add_folder_thread.reset();
    // A wait sits in only one of the two lists: on_job_ended moves it from after_wind_down_ to
    // idle_waits_. Each callback is therefore called once here. It means that this scanner is
    // finished with the folder; the save lock is not looked at.
    for (auto& [id, done] : after_wind_down_)
        if (done)
            done();
    for (auto& w : idle_waits_)
        if (w.done)
            w.done();
}

void FolderScanner::report(const QString& where, const std::exception& e, const QString& user_text)
{
    // The window says what happened in the program's language; the
    // technical detail goes to the log.
    logger().error(where + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    // A folder missing from the library is named in the message itself, as the user can act on
    // that; for other errors the window only points to the log.
    if (const auto* missing = dynamic_cast<const NotInLibrary*>(&e))
        emit folder_scan_error_msg(QStringLiteral("文件夹不在图库中，") + user_text + QStringLiteral("：")
                                   + missing->folder_path);
    else
        emit folder_scan_error_msg(user_text + QStringLiteral("（详情见日志）"));
}

void FolderScanner::refuse(const QString& text)
{
    logger().warning(QStringLiteral("folder job refused: ") + text);
    emit folder_scan_error_msg(text);
}

// The object of a finished job stays in add_folder_thread until the next job replaces it, because
// its record is still read after the end. A non-null pointer alone therefore does not mean that a
// job is running.
bool FolderScanner::job_running() const
{
    return add_folder_thread && !add_folder_thread->is_over();
}

// A number counts as taken while a reservation, a stored row, a waiting record or the running job
// holds it. A database error is thrown on to the caller, so that an unreadable table is not
// mistaken for an empty one.
std::set<qint64> FolderScanner::ids_in_use() const
{
    std::set<qint64> ids = reserved_ids_;
    if (const auto rows = sql.execute_query_(QStringLiteral("SELECT folder_id FROM FolderBase"), {}, false, true))
        for (const DbRow& row : *rows)
            ids.insert(row.value(0).toLongLong());
    for (const auto* queue : {&folder_queue, &after_stop_})
        for (const Json& r : *queue)
            if (json_id(r) > 0)
                ids.insert(json_id(r));
    if (job_running() && add_folder_thread->folder_id() > 0)
        ids.insert(add_folder_thread->folder_id());
    return ids;
}

// Takes the highest number in use plus one: 1, 2 and 5 give 6, and the gap at 3 is not filled.
// Once folder 5 is gone the next number is 3, and later 5 comes round again, which is why files
// left under the number are cleared here. The number stays reserved until a row is stored for it
// or it is released. 0 means that the library could not be read.
qint64 FolderScanner::allocate_folder_id()
{
    try {
        const std::set<qint64> used = ids_in_use();
        const qint64 id = used.empty() ? 1 : *used.rbegin() + 1;
        reserved_ids_.insert(id);
        clear_stale_folder_files(id);
        return id;
    } catch (const std::exception& e) {
        report(QStringLiteral("allocate_folder_id"), e, QStringLiteral("无法读取图库，文件夹未能添加"));
        return 0;
    }
}

// For a number from allocate_folder_id that ends up without a row; a number that is not reserved
// is ignored.
void FolderScanner::release_folder_id(qint64 folder_id)
{
    reserved_ids_.erase(folder_id);
}

// Index files and thumbnails are found by folder number alone, so a reused number would give the
// new folder the old one's data. This must run before the new folder's job writes anything, since
// it removes whatever carries the number.
void FolderScanner::clear_stale_folder_files(qint64 folder_id)
{
    if (FolderSaveLock::held(folder_id))
        logger().error(QStringLiteral("a save process of an earlier folder %1 is still running").arg(folder_id));
    else if (FolderSaveLock::remove_if_free(folder_id))
        logger().info(QStringLiteral("removed the save lock an earlier folder %1 left").arg(folder_id));
    const QString index_folder = setting_folder("data_index_folder");
    if (!index_folder.isEmpty()) {
        const QDir dir(index_folder);
        // The filters match whole names: for folder 7 they take "7.index" and "7.index.tmp" but
        // not "17.index".
        const QString base = QString::number(folder_id) + QStringLiteral(".index");
        // The index file, its journal and temporaries of interrupted writes.
        QStringList names = dir.entryList({base, base + QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
        for (const QString& name : names) {
            if (QFile::remove(dir.filePath(name)))
                logger().info(QStringLiteral("removed %1 of an earlier folder %2").arg(name).arg(folder_id));
            else
                logger().error(QStringLiteral("cannot remove %1 of an earlier folder %2").arg(name).arg(folder_id));
        }
    }
    // An empty path would make QDir stand for the working directory, and the removal below would
    // then act on numbered folders there.
    const QString thumbnails = setting_folder("thumbnail_folder");
    if (thumbnails.isEmpty())
        return;
    const QDir root(thumbnails);
    QStringList doomed;
    // Leftovers of earlier removals that a closed program cut short.
    for (const QString& name : root.entryList({QLatin1String(kStalePrefix) + QLatin1Char('*')},
                                              QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        doomed << root.filePath(name);
    const QString old = root.filePath(QString::number(folder_id));
    if (QFileInfo(old).isDir()) {
        // The time in milliseconds keeps the name apart from an earlier leftover of the same
        // folder number. The new name lies in the same parent folder, so this is a plain rename
        // and takes no longer for a large folder.
        const QString aside = root.filePath(QStringLiteral("%1%2-%3")
                                                .arg(QLatin1String(kStalePrefix))
                                                .arg(folder_id)
                                                .arg(QDateTime::currentMSecsSinceEpoch()));
        logger().info(QStringLiteral("removing the thumbnails of an earlier folder %1").arg(folder_id));
        // If the rename fails, the folder is removed on the spot, even though that holds the
        // caller, because the number must not start with old thumbnails.
        if (QDir().rename(old, aside))
            doomed << aside;
        else if (!QDir(old).removeRecursively())
            logger().error(QStringLiteral("cannot remove %1").arg(old));
    }
    remove_in_background(doomed);
}

// Returns the text to show the user, or an empty text when the folder may be added. The cheap
// checks of the path come first, then the comparison with the library; if the library cannot be
// read the folder is refused, since an overlap could not be ruled out.
QString FolderScanner::refusal_for_new_folder(const QString& folder_path)
{
    if (folder_path.trimmed().isEmpty())
        return QStringLiteral("文件夹为空");
    const QString resolved = resolve_folder_path(folder_path);
    const QFileInfo info(resolved);
    if (!info.isDir())
        return QStringLiteral("文件夹不存在：") + folder_path;
    if (QDir(resolved).isRoot())
        return QStringLiteral("盘符识别困难，请选择文件夹");
    // The library's folders, stored and queued: a folder already among them,
    // inside one of them or holding one would give its pictures a second
    // row each (one per folder).
    QStringList library;
    try {
        if (const auto rows = sql.execute_query_(QStringLiteral("SELECT folder_path FROM FolderBase"), {}, false, true))
            for (const DbRow& row : *rows)
                library << row.value(0).toString();
    } catch (const std::exception& e) {
        return QStringLiteral("无法读取图库：") + QString::fromUtf8(e.what());
    }
    for (const auto* queue : {&folder_queue, &after_stop_})
        for (const Json& r : *queue)
            library << json_text(r, "folder_path");
    if (job_running())
        library << json_text(add_folder_thread->recognition_param(), "folder_path");
    // The slash is added so that only whole folder names match: "/a/bc" starts with "/a/b" but
    // does not lie inside it. An outer path that already ends in a slash does not get a second
    // one.
    const auto within = [](const QString& inner, const QString& outer) {
        return inner.startsWith(outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/'));
    };
    for (const QString& stored : library) {
        if (stored.isEmpty())
            continue;
        // The stored path is resolved in the same way as the new one; otherwise two spellings of
        // one folder would compare as different.
        const QString folder = resolve_folder_path(stored);
        if (folder == resolved)
            return QStringLiteral("文件夹已在图库中，请勿重复添加：") + resolved;
        if (within(resolved, folder))
            return QStringLiteral("文件夹位于图库文件夹 %1 之内，其图片已在图库中，请勿重复添加：%2").arg(folder, resolved);
        if (within(folder, resolved))
            return QStringLiteral("文件夹包含图库文件夹 %1，请先从图库中删除该文件夹再添加：%2").arg(folder, resolved);
    }
    return {};
}

// Accepts a job record and returns the folder's id, or 0 when the job was refused or failed, which
// the window has then been told. A positive id means queued or started, not finished. The kind
// "in" adds a new folder; the other kinds work on a folder that already has a row.
qint64 FolderScanner::add_folder_to_library(Json recognition_param)
{
    console_line(QStringLiteral("add_folder_to_library ") + QString::fromStdString(recognition_param.dump())
                 + QStringLiteral(" %1").arg(currently_scanning));
    try {
        Json& record = recognition_param;
        if (!record.is_object())
            throw std::runtime_error("the job record is not a map");
        const QString kind = json_text(record, "scan_or_in");
        if (kind.isEmpty())
            throw std::runtime_error("the job record has no scan_or_in");
        const QString path = json_text(record, "folder_path");
        qint64 id = json_id(record);
        if (kind == QStringLiteral("in")) {
            const QString why = refusal_for_new_folder(path);
            if (!why.isEmpty()) {
                refuse(why);
                return 0;
            }
            std::set<qint64> used = ids_in_use();
            const bool reserved = reserved_ids_.count(id) > 0;
            // ids_in_use also contains the reserved numbers, so a number the caller got from
            // allocate_folder_id looks taken and must be told apart. If 6 is reserved it is kept,
            // and its old files are already cleared; if 6 belongs to a stored folder a new number
            // is allocated; if 6 is unused and not reserved it is kept, and its files are cleared
            // below.
            if (id <= 0 || (used.count(id) && !reserved)) {
                const qint64 given = id;
                id = allocate_folder_id();
                if (id == 0)
                    return 0;
                logger().info(QStringLiteral("folder id %1 is taken or invalid; %2 is used for %3")
                                  .arg(given)
                                  .arg(id)
                                  .arg(path));
            } else if (!reserved) {
                clear_stale_folder_files(id);
            }
            record["folder_id"] = id;
            record["image_storage_complete"] = 0;
            // Stored at once, marked as not yet imported: a queued folder
            // keeps its id and survives a restart.
            sql.insert_folder(id, resolve_folder_path(path), record);
            // From here the row itself keeps the number taken. If the insert throws, the
            // reservation stays until release_folder_id or stop_folder_jobs drops it.
            reserved_ids_.erase(id);
        } else {
            if (path.isEmpty())
                throw std::runtime_error("the job record has no folder_path");
            // The lookup by path serves only records without a valid id; an id that the record
            // carries is used as it is.
            if (id <= 0) {
                const auto found = sql.get_folder_id(path);
                if (!found) {
                    refuse(QStringLiteral("文件夹不在图库中：") + path);
                    return 0;
                }
                id = *found;
                record["folder_id"] = id;
            }
        }
        // `record` refers to recognition_param, so neither may be read after this move; the id to
        // return is already in a local variable.
        enqueue(std::move(recognition_param));
        return id;
    } catch (const std::exception& e) {
        report(QStringLiteral("add_folder_to_library"), e, QStringLiteral("文件夹未能加入扫描队列"));
        return 0;
    }
}

// stopping_ must be tested first: currently_scanning is still true during a wind-down, and the
// record would otherwise land behind the jobs that were waiting before the stop instead of ahead
// of them.
void FolderScanner::enqueue(Json record)
{
    if (stopping_) {
        // The stopped job is still winding down.
        after_stop_.push_back(std::move(record));
        return;
    }
    if (currently_scanning) {
        folder_queue.push_back(std::move(record));
        return;
    }
    // Set before the start, so that a record added while the job is being set up waits. If the
    // start fails, start_next goes on with the queue or clears the flag.
    currently_scanning = true;
    start_scan_folder(std::move(record));
}

void FolderScanner::start_scan_folder(Json record)
{
    console_line(QStringLiteral("start_scan_folder ") + QString::fromStdString(record.dump()));
    try {
        if (!record.contains("scan_or_in") || !record["scan_or_in"].is_string())
            throw std::runtime_error("the job record has no scan_or_in");
        if (!record.contains("folder_path") || !record["folder_path"].is_string())
            throw std::runtime_error("the job record has no folder_path");
        // A new folder may have waited a long time, and its row can have been deleted meanwhile;
        // without this check the job would scan for a folder that the library no longer knows.
        if (json_text(record, "scan_or_in") == QStringLiteral("in")) {
            record["image_storage_complete"] = 0;
            // The row was inserted when the job was queued.
            if (!sql.get_folder_id(json_text(record, "folder_path")))
                throw NotInLibrary(json_text(record, "folder_path"));
        }
    } catch (const std::exception& e) {
        // start_next is posted, not called, so a run of bad records does not nest one call in
        // another, and the caller that queued this record returns first.
        report(QStringLiteral("start_scan_folder"), e, QStringLiteral("扫描未能开始"));
        // The job cannot run; the queue goes on.
        QTimer::singleShot(0, this, [this] { start_next(); });
        return;
    }
    emit scan_folder_tips(folder_display_name(json_text(record, "folder_path")) + QStringLiteral(" 扫描图片中..."));
    // The previous job is over and its bridge thread has ended; it may still
    // be emitting its end, so it goes through the event loop. Nothing it
    // still has to say reaches the window: the strip counts this job now.
    // (A job passes on no record once it is ending, stopped or not.)
    if (add_folder_thread) {
        ScanFolder* previous = add_folder_thread.release();
        previous->disconnect(this);
        previous->deleteLater();
    }
    add_folder_thread = std::make_unique<ScanFolder>(std::move(record));
    ScanFolder* job = add_folder_thread.get();
    connect(job, &ScanFolder::progress_updated, this, &FolderScanner::add_folder_process);
    connect(job, &ScanFolder::error_msg, this, &FolderScanner::folder_scan_error_msg);
    connect(job, &ScanFolder::ended, this,
            [this, job](bool normal, const QVariantMap& last) {
                // Only the current job's end may move the queue on. When the destructor resets the
                // pointer it is already null while the job is being destroyed, so an end sent at
                // that moment starts nothing.
                if (job == add_folder_thread.get())
                    on_job_ended(normal, last);
            });
    // Started only after the connections are made, so that an early progress, error or end signal
    // is not lost.
    job->start_scan();
}

// Called once a job is over, whether it finished, failed or was stopped. After a requested stop
// the waiting callbacks and the records from after_stop_ are sorted out first; otherwise a normal
// end is written to the library and an abnormal one only moves the queue on, so its folder is not
// marked complete.
void FolderScanner::on_job_ended(bool normal, const QVariantMap& last_progress)
{
    const Json job = add_folder_thread ? add_folder_thread->recognition_param() : Json::object();
    emit job_ended(normal, json_text(job, "folder_path"),
                   last_progress.value(QStringLiteral("unreadable_folders")).toInt());
    if (normal && json_text(job, "scan_or_in") == QStringLiteral("exception"))
        tell_retry_result(job);
    if (stopping_) {
        stopping_ = false;
        const bool resume = resume_after_stop_;
        resume_after_stop_ = false;
        // The job has ended, but a save process may still hold the folder's lock, so the callbacks
        // are handed on to when_folder_idle instead of being called here.
        auto waits = std::move(after_wind_down_);
        after_wind_down_.clear();
        for (auto& [id, done] : waits)
            when_folder_idle(id, std::move(done));
        // Jobs added during the wind-down go first; the ones waiting before
        // the stop follow only after a later normal end, unless the stop was
        // one folder's only.
        for (auto it = after_stop_.rbegin(); it != after_stop_.rend(); ++it)
            folder_queue.push_front(std::move(*it));
        // The records have been moved out but their slots remain, so the deque still shows whether
        // there were any; it may be cleared only after this. With A and B added during the
        // wind-down and C waiting from before, folder_queue now reads A, B, C.
        const bool added = !after_stop_.empty();
        after_stop_.clear();
        // After a general stop with nothing added, the waiting records stay in folder_queue while
        // currently_scanning is false. A job added later starts at once, and the waiting ones
        // follow when it ends.
        if (added || resume)
            start_next();
        else
            currently_scanning = false;
        return;
    }
    // The end of a job that was already over when stop_scan_folder cleared the flag can still
    // arrive here; it must not restart the queue.
    if (!currently_scanning)
        return;
    if (normal)
        scan_finished(last_progress);
    else
        start_next();
}

// Clearing the flag on an empty queue matters: if it stayed set, enqueue would let every later
// record wait for a job end that does not come.
void FolderScanner::start_next()
{
    if (folder_queue.empty()) {
        currently_scanning = false;
        return;
    }
    Json next = std::move(folder_queue.front());
    folder_queue.pop_front();
    start_scan_folder(std::move(next));
}

// Marks the folder's import as complete and stores the job's last progress with it, then starts
// the next job. add_folder_finish is sent only when nothing is left waiting, so it announces the
// end of the queue, while job_ended is sent for each job.
void FolderScanner::scan_finished(const QVariantMap& last_progress)
{
    console_line(QStringLiteral("扫描完成"));
    QString kind = last_progress.value(QStringLiteral("scan_or_in")).toString();
    QString folder_path = last_progress.value(QStringLiteral("folder_path")).toString();
    bool copy_fields = true;
    // A job that found nothing new ends with a status text ("扫描完成，没有
    // 找到新文件"), which names no folder: everything the walk found was
    // stored already, so an import that was cut short after its last save
    // is complete now. The job's own record names the folder; a folder that
    // is not there (a drive unplugged) is not marked.
    const bool status_end = last_progress.contains(QStringLiteral("label_text"))
                            && !last_progress.contains(QStringLiteral("error_text"));
    if (folder_path.isEmpty() && status_end && add_folder_thread) {
        const Json& job = add_folder_thread->recognition_param();
        const QString job_path = json_text(job, "folder_path");
        if (QFileInfo(resolve_folder_path(job_path)).isDir()) {
            kind = json_text(job, "scan_or_in");
            folder_path = job_path;
            copy_fields = false;
        }
    }
    // A retry handles only the listed files, so its end does not show that the whole folder has
    // been imported, and the mark is left alone.
    if (kind != QStringLiteral("exception") && !folder_path.isEmpty()) {
        try {
            // The stored record is the base, so that fields the last progress lacks, such as the
            // recognition options, are not lost in the update. For an end with only a status text
            // nothing is copied, which keeps that text out of the record.
            Json stored = stored_record(folder_path);
            stored["image_storage_complete"] = 1;
            if (copy_fields)
                for (auto it = last_progress.begin(); it != last_progress.end(); ++it)
                    stored[it.key().toStdString()] = variant_to_json(it.value());
            sql.update_folder_info(stored, resolve_folder_path(folder_path));
        } catch (const std::exception& e) {
            report(QStringLiteral("scan_finished"), e, QStringLiteral("扫描结果未能记入图库"));
        }
    }
    if (folder_queue.empty()) {
        currently_scanning = false;
        emit add_folder_finish(last_progress);
        return;
    }
    start_next();
}

// Tells the window how many files were retried and how many of them are still stored as failed.
// For folder "/lib", the list "/lib/a.jpg" and "b.jpg" becomes "a.jpg" and "b.jpg"; if the failed
// rows are "b.jpg" and "c.jpg", the result is 2 retried and 1 failed. A file listed twice counts
// once. If the query throws, the error is only logged and no result is sent.
void FolderScanner::tell_retry_result(const Json& job)
{
    try {
        const QString root = resolve_folder_path(json_text(job, "folder_path"));
        const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
        std::set<QString> listed;
        const auto list = job.find("exception_image_list");
        if (list != job.end() && list->is_array())
            for (const Json& p : *list)
                if (p.is_string()) {
                    // The stored form: relative to the folder.
                    QString path = QDir::fromNativeSeparators(QString::fromStdString(p.get<std::string>()));
                    if (path.startsWith(prefix))
                        path = path.mid(prefix.size());
                    listed.insert(QDir::cleanPath(path));
                }
        int still_failed = 0;
        if (const auto rows = sql.execute_query_(
                QStringLiteral("SELECT DISTINCT file_path FROM FileBase WHERE folder_id = ? AND status = 1"),
                {json_id(job)}, false, true))
            for (const DbRow& row : *rows)
                still_failed += int(listed.count(QDir::cleanPath(row.value(0).toString())));
        emit exception_retry_finished(json_text(job, "folder_path"), int(listed.size()), still_failed);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("tell_retry_result: ") + QString::fromUtf8(e.what()));
    }
}

// Throws NotInLibrary when the folder has no row or no record, so callers need no check of their
// own, only a catch.
Json FolderScanner::stored_record(const QString& folder_path)
{
    const Json all = sql.get_all_folder();
    const std::string key = resolve_folder_path(folder_path).toStdString();
    // The map is const, and [] on a const map must not be used with a missing key, so contains has
    // to come first.
    if (!all.contains(key) || !all[key].contains("folder_info"))
        throw NotInLibrary(folder_path);
    Json record = all[key]["folder_info"];
    // A record without an id of its own takes the one beside it in the folder map; later steps
    // compare jobs by this number.
    if (json_id(record) <= 0 && all[key].contains("folder_id"))
        record["folder_id"] = all[key]["folder_id"];
    return record;
}

void FolderScanner::scan_one_folder(const QString& folder_path)
{
    try {
        Json record = stored_record(folder_path);
        // The record was first stored with the kind "in". Queued like that again, it would be
        // refused as a folder that is already in the library.
        record["scan_or_in"] = "scan";
        add_folder_to_library(std::move(record));
    } catch (const std::exception& e) {
        report(QStringLiteral("scan_one_folder"), e, QStringLiteral("文件夹未能更新"));
    }
}

// Queues one scan for each stored folder. add_folder_to_library reports its own failures and
// returns, so a refused folder does not stop the loop; an exception from reading a record does,
// and the folders queued before it stay queued.
void FolderScanner::scan_all_folder()
{
    try {
        const Json all = sql.get_all_folder();
        if (!all.contains("quenra_folder_list"))
            return;
        for (const Json& path : all["quenra_folder_list"]) {
            const QString resolved = resolve_folder_path(QString::fromStdString(path.get<std::string>()));
            Json record = stored_record(resolved);
            record["scan_or_in"] = "scan";
            record["folder_path"] = resolved.toStdString();
            add_folder_to_library(std::move(record));
        }
    } catch (const std::exception& e) {
        report(QStringLiteral("scan_all_folder"), e, QStringLiteral("文件夹未能全部更新"));
    }
}

// Queues a retry of the given files only: a non-empty exception_image_list is what makes the walk
// take its retry branch, and the kind "exception" makes the end report the result and leave the
// completion mark unchanged.
void FolderScanner::scan_exception_images_in_library(const QString& folder_path, const QStringList& image_paths)
{
    try {
        Json record = stored_record(folder_path);
        record["folder_path"] = resolve_folder_path(folder_path).toStdString();
        Json list = Json::array();
        for (const QString& p : image_paths)
            list.push_back(p.toStdString());
        record["exception_image_list"] = list;
        record["scan_or_in"] = "exception";
        add_folder_to_library(std::move(record));
    } catch (const std::exception& e) {
        report(QStringLiteral("scan_exception_images_in_library"), e, QStringLiteral("异常图片未能重新识别"));
    }
}

// Queues every stored folder whose image_storage_complete is missing or not set, as after a
// restart in the middle of an import, and returns how many were accepted. Folders with a job
// running or waiting are passed over, so calling this twice does not queue a folder twice.
int FolderScanner::resume_unfinished_imports()
{
    int queued = 0;
    try {
        const Json all = sql.get_all_folder();
        if (!all.contains("quenra_folder_list"))
            return 0;
        for (const Json& path : all["quenra_folder_list"]) {
            const std::string key = path.get<std::string>();
            const Json& entry = all[key];
            const Json info = entry.value("folder_info", Json::object());
            if (truthy(info.value("image_storage_complete", Json())))
                continue;
            const qint64 id = entry.value("folder_id", qint64(0));
            bool waiting = job_running() && add_folder_thread->folder_id() == id;
            for (const auto* queue : {&folder_queue, &after_stop_})
                for (const Json& r : *queue)
                    waiting |= json_id(r) == id;
            if (waiting)
                continue;
            Json record = info;
            record["folder_id"] = id;
            record["folder_path"] = key;
            // It goes on as a scan because "in" would be refused: the folder already has its row.
            // A normal end of the scan sets the completion mark all the same.
            record["scan_or_in"] = "scan";
            // With a list left from an earlier retry the walk would cover only those files and not
            // the rest of the folder.
            record.erase("exception_image_list");
            logger().info(QStringLiteral("the import of %1 did not complete; it goes on").arg(QString::fromStdString(key)));
            if (add_folder_to_library(std::move(record)) > 0)
                ++queued;
        }
    } catch (const std::exception& e) {
        report(QStringLiteral("resume_unfinished_imports"), e, QStringLiteral("未完成的导入未能继续"));
    }
    return queued;
}

// Stops the current job but keeps the waiting ones in folder_queue. After this only a newly added
// job gets the queue moving again.
void FolderScanner::stop_scan_folder()
{
    // Jobs added during an earlier wind-down go back to waiting.
    for (auto it = after_stop_.rbegin(); it != after_stop_.rend(); ++it)
        folder_queue.push_front(std::move(*it));
    after_stop_.clear();
    if (job_running()) {
        add_folder_thread->request_stop();
        stopping_ = true;
        // A general stop overrides an earlier stop of a single folder, which would have let the
        // queue go on by itself.
        resume_after_stop_ = false;
        return; // still scanning until the job's processes have ended
    }
    if (add_folder_thread)
        add_folder_thread->request_stop();
    // Reached when no job runs, though the end of the last one may still be on its way; with the
    // flag cleared, on_job_ended does not start another.
    currently_scanning = false;
}

// Drops the folder's waiting records and its reserved number, stops its job if it is the running
// one, and calls `done` when the folder is quiet. Jobs of other folders keep their order, and the
// queue goes on after the stop.
void FolderScanner::stop_folder_jobs(qint64 folder_id, std::function<void()> done)
{
    const auto other_folder = [folder_id](const Json& r) { return json_id(r) != folder_id; };
    for (auto* queue : {&folder_queue, &after_stop_}) {
        std::deque<Json> kept;
        for (Json& r : *queue)
            if (other_folder(r))
                kept.push_back(std::move(r));
        *queue = std::move(kept);
    }
    reserved_ids_.erase(folder_id);
    if (job_running() && add_folder_thread->folder_id() == folder_id) {
        logger().info(QStringLiteral("stopping the jobs of folder %1").arg(folder_id));
        // If a stop is already under way, only the callback is added; setting resume_after_stop_
        // here would restart a queue that the user stopped as a whole.
        if (!stopping_) {
            add_folder_thread->request_stop();
            stopping_ = true;
            resume_after_stop_ = true;
        }
        after_wind_down_.emplace_back(folder_id, std::move(done));
        return;
    }
    when_folder_idle(folder_id, std::move(done));
}

void FolderScanner::when_folder_idle(qint64 folder_id, std::function<void()> done)
{
    idle_waits_.push_back({folder_id, std::move(done), QDateTime::currentMSecsSinceEpoch()});
    if (!idle_timer_) {
        idle_timer_ = new QTimer(this);
        idle_timer_->setInterval(100);
        connect(idle_timer_, &QTimer::timeout, this, &FolderScanner::check_idle_waits);
    }
    // The first look is made through the event loop too, so `done` never
    // runs inside the caller's own call.
    if (!idle_timer_->isActive()) {
        idle_timer_->start();
        QTimer::singleShot(0, this, &FolderScanner::check_idle_waits);
    }
}

// Releases each wait whose folder's save lock is free, or that has lasted kFolderIdleWaitMs. In
// the second case the callback runs although the lock is still held, so `done` does not prove that
// the lock is free.
void FolderScanner::check_idle_waits()
{
    std::vector<std::function<void()>> ready;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = idle_waits_.begin(); it != idle_waits_.end();) {
        const bool held = FolderSaveLock::held(it->folder_id);
        if (held && now - it->started_ms < kFolderIdleWaitMs) {
            ++it;
            continue;
        }
        if (held)
            logger().error(QStringLiteral("a save process of folder %1 is still running").arg(it->folder_id));
        // The callbacks are collected and run only after the loop and the timer check. One of them
        // may call when_folder_idle, which adds to idle_waits_ and would invalidate the iterator;
        // run last, it also finds the timer stopped and starts it again.
        ready.push_back(std::move(it->done));
        it = idle_waits_.erase(it);
    }
    if (idle_waits_.empty() && idle_timer_)
        idle_timer_->stop();
    for (auto& done : ready)
        if (done)
            done();
}

// Blocks until the folder is quiet or the time is up, and returns false in the latter case. On the
// scanner's own thread a callback could not arrive, because the event loop that delivers it is
// blocked, so that branch waits for the processes and polls the lock itself.
bool FolderScanner::stop_folder_jobs_and_wait(qint64 folder_id, int timeout_ms)
{
    if (QThread::currentThread() == thread()) {
        // Nothing else runs on this thread meanwhile: stop, then wait here.
        const bool running_here = job_running() && add_folder_thread->folder_id() == folder_id;
        stop_folder_jobs(folder_id, {});
        QElapsedTimer t;
        t.start();
        bool ok = true;
        if (running_here)
            ok = add_folder_thread->wait_for_processes(timeout_ms);
        // The clock has run since before the wait for the processes, so both share one limit: of
        // 5000 ms, 3000 spent on the processes leave 2000 for the lock.
        while (FolderSaveLock::held(folder_id) && t.elapsed() < timeout_ms)
            QThread::msleep(50);
        return ok && !FolderSaveLock::held(folder_id);
    }
    // Shared, because after a timeout this call returns while the posted callback may still come;
    // its copy keeps the semaphore alive until then.
    auto finished = std::make_shared<QSemaphore>(0);
    oriventa::post_to(this, [this, folder_id, finished] { stop_folder_jobs(folder_id, [finished] { finished->release(); }); });
    return finished->tryAcquire(1, timeout_ms);
}
