#include "modules/save_data_processs/save_data.h"

#include "modules/db_manager/folder_path.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/save_data_processs/atomic_file.h"
#include "modules/save_data_processs/json_cbor.h"
#include "modules/settings/setting_change_value.h"
#include "modules/workers/worker_roles.h"
#include "modules/workers/memory_reuse.h"

#include <QCborArray>
#include <QCborMap>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <unistd.h>

using oriventa::console_line;

QString file_split_path(const QString& folder_path, const QString& file_path)
{
    const QChar sep = library_path_separator();
    QStringList folder_parts = folder_path.split(sep);
    while (folder_parts.size() > 1 && folder_parts.last().isEmpty())
        folder_parts.removeLast();
    return file_path.split(sep).mid(folder_parts.size()).join(sep);
}

void remove_stale_index_temporaries(const QString& data_index_folder, qint64 folder_id)
{
    // mkstemp's six characters after the index file's name; the journal
    // ("<id>.index.log") does not match.
    const QRegularExpression temporary(QStringLiteral("^%1\\.index\\.[A-Za-z0-9]{6}$").arg(folder_id));
    const QDir dir(data_index_folder);
    for (const QString& name : dir.entryList({QStringLiteral("%1.index.*").arg(folder_id)}, QDir::Files | QDir::Hidden)) {
        if (!temporary.match(name).hasMatch())
            continue;
        if (QFile::remove(dir.filePath(name)))
            logger().info(QStringLiteral("save data: removed a stale index temporary ") + name);
    }
}

void remove_stale_thumbnail_temporaries(const QString& thumbnail_folder, qint64 folder_id)
{
    if (thumbnail_folder.isEmpty())
        return;
    // The name the atomic writer stages a thumbnail under: mkstemp's six
    // characters after the thumbnail's own name, which always ends in ".jpg".
    static const QRegularExpression staged(QStringLiteral("^.+\\.jpg\\.tmp-[A-Za-z0-9]{6}$"));
    const QString root = QDir(thumbnail_folder).filePath(QString::number(folder_id));
    QDirIterator it(root, {QStringLiteral("*.jpg.tmp-??????")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    int removed = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        if (!staged.match(it.fileName()).hasMatch())
            continue;
        if (QFile::remove(path))
            ++removed;
        else
            logger().error(QStringLiteral("save data: cannot remove a half-written thumbnail ") + path);
    }
    if (removed > 0)
        logger().info(QStringLiteral("save data: removed %1 half-written thumbnails a killed save process of folder %2 "
                                     "left in %3")
                          .arg(removed)
                          .arg(folder_id)
                          .arg(root));
}

void clear_killed_save_leftovers(qint64 folder_id)
{
    const auto lock = FolderSaveLock::acquire(folder_id, 0, {}, nullptr, /*create=*/false);
    if (!lock)
        return; // no save process died holding it, or one is at work
    SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
    remove_stale_index_temporaries(settings.get_text("data_index_folder"), folder_id);
    remove_stale_thumbnail_temporaries(settings.get_text("thumbnail_folder"), folder_id);
    logger().info(QStringLiteral("removed the save lock a killed save process of folder %1 left").arg(folder_id));
}

namespace {

// Takes the queue's items on a thread of its own, so the scan process can go
// on sending while a batch is written, and tells the writer whether more is
// already waiting. At most kReadAheadItems items or kReadAheadBytes bytes are
// held; nothing is read after the end marker, a closed queue or a failure.
// The longest slice of a wait for an item while the job runs.
constexpr int kStopPollMs = 200;

class ReadAhead {
public:
    ReadAhead(std::shared_ptr<QueueReceiver> queue, size_t max_items, qint64 max_bytes)
        : queue_(std::move(queue)), max_items_(max_items), max_bytes_(max_bytes)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~ReadAhead()
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next item, waiting at most `timeout_ms`; Timeout when none came.
    QueueGet get(int timeout_ms)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !items_.empty(); });
        if (items_.empty())
            return QueueGet{};
        QueueGet got = std::move(items_.front());
        items_.pop_front();
        bytes_ -= size_of(got);
        changed_.notify_all();
        return got;
    }

    // An item is waiting now: taken, being received, or in the socket. The
    // reader marks a receive before it takes any byte, under the same lock,
    // so an item sent before this call is never missed.
    bool ready()
    {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || receiving_)
            return true;
        if (finished_)
            return false;
        pollfd p{queue_->fd(), POLLIN, 0};
        return p.fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
    }

private:
    static qint64 size_of(const QueueGet& got)
    {
        qint64 n = got.message.body_cbor.size();
        for (const QByteArray& a : got.message.attachments)
            n += a.size();
        return n;
    }

    void push(QueueGet got)
    {
        {
            std::lock_guard lock(mutex_);
            bytes_ += size_of(got);
            items_.push_back(std::move(got));
            receiving_ = false;
        }
        changed_.notify_all();
    }

    void run()
    {
        try {
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return quit_ || (items_.size() < max_items_ && bytes_ < max_bytes_); });
                    if (quit_)
                        break;
                }
                // A short wait, so that the end of the writer is seen soon.
                pollfd p{queue_->fd(), POLLIN, 0};
                if (p.fd < 0) {
                    push(queue_->get(0)); // reports the closed end
                    break;
                }
                const int polled = ::poll(&p, 1, 200);
                if (polled == 0 || (polled < 0 && errno == EINTR))
                    continue;
                {
                    std::lock_guard lock(mutex_);
                    receiving_ = true;
                }
                QueueGet got = queue_->get(1000);
                if (got.status == QueueStatus::Timeout || got.status == QueueStatus::Stopped) {
                    // Half an item, its sender stalled: asked again.
                    std::lock_guard lock(mutex_);
                    receiving_ = false;
                    continue;
                }
                const bool last = got.status == QueueStatus::Closed
                                  || (got.status == QueueStatus::Error && !got.out_of_memory)
                                  || (got.status == QueueStatus::Item && got.message.body.isNull());
                push(std::move(got));
                if (last)
                    break;
            }
        } catch (const std::exception& e) {
            // As a failed queue: the writer stores what is complete and ends.
            QueueGet failed;
            failed.status = QueueStatus::Error;
            failed.error = QStringLiteral("reading the queue ahead: ") + QString::fromUtf8(e.what());
            push(std::move(failed));
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        receiving_ = false;
    }

    std::shared_ptr<QueueReceiver> queue_;
    const size_t max_items_;
    const qint64 max_bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueueGet> items_;
    qint64 bytes_ = 0;
    bool receiving_ = false; // an item is being taken from the socket
    bool finished_ = false;  // nothing more is read
    bool quit_ = false;
    std::thread thread_;
};

qsizetype record_count(const std::vector<AnalysedBatch>& items)
{
    qsizetype n = 0;
    for (const AnalysedBatch& b : items)
        n += qsizetype(b.images_info.size());
    return n;
}

} // namespace

int SaveProcess::batch_size_for(qint64 processed, int current)
{
    static const std::pair<qint64, int> ladder[] = {
        {9000000, 110}, {8000000, 100}, {7000000, 90}, {6000000, 80}, {5000000, 70}, {4000000, 60},
        {3000000, 50},  {2000000, 40},  {1100000, 30}, {1000000, 20}, {900000, 19},  {800000, 18},
        {700000, 17},   {600000, 16},   {500000, 15},  {400000, 14},  {300000, 13},  {200000, 12},
        {100000, 11},   {90000, 10},    {80000, 9},    {70000, 8},    {60000, 7},    {50000, 6},
        {40000, 5},     {30000, 4},     {20000, 3},    {10000, 2}};
    for (const auto& [bound, size] : ladder)
        if (processed > bound)
            return size;
    return current;
}

SaveProcess::SaveProcess(SaveDataArgs args, const KnowledgeBaseManager& sql, std::unique_ptr<FolderVectorIndex> index)
    : args_(std::move(args)), sql_(sql), writer_(sql), index_(std::move(index))
{
}

Json SaveProcess::count_record(bool recount)
{
    Json r = Json::object();
    r["folder_path"] = args_.folder_path.toStdString();
    r["image_total"] = args_.image_total;
    r["inventory_image"] = indexed_image + exception_image;
    r["exception_image"] = exception_image;
    r["indexed_image"] = indexed_image;
    // The folder's counts are what it holds: files skipped by the walk keep
    // their stored state (a failed one stays failed), files gone from disk
    // no longer count. A video counts once, whatever its frames.
    if (folder_id_) {
        if (recount || !stored_) {
            stored_.reset();
            try {
                const auto rows = sql_.execute_query_(
                    QStringLiteral("SELECT COUNT(DISTINCT file_path), COUNT(DISTINCT CASE WHEN status = 1 THEN file_path END) "
                                   "FROM FileBase WHERE folder_id = ?"),
                    {*folder_id_}, false, true);
                if (rows && !rows->isEmpty())
                    stored_ = StoredCounts{rows->first().value(0).toLongLong(), rows->first().value(1).toLongLong()};
            } catch (const std::exception& e) {
                logger().error(QStringLiteral("save data: the stored counts could not be read: ") + QString::fromUtf8(e.what()));
            }
        }
        if (stored_) {
            r["inventory_image"] = stored_->files;
            r["exception_image"] = stored_->failed;
            r["indexed_image"] = stored_->files - stored_->failed;
        }
    }
    return r;
}

void SaveProcess::store_counts(bool recount)
{
    try {
        sql_.update_folder_count_info(count_record(recount));
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("save data: the folder counts could not be written: ") + QString::fromUtf8(e.what()));
    }
}

SaveProcess::PathRows SaveProcess::rows_of_paths(const QStringList& relative_paths) const
{
    PathRows out;
    if (!folder_id_ || relative_paths.isEmpty())
        return out;
    QVariantList params;
    for (const QString& p : relative_paths)
        params.append(QVariant(QVariantList{*folder_id_, p}));
    // One statement on one connection for the whole batch.
    const auto rows = sql_.execute_query_(
        QStringLiteral("SELECT file_id, file_path, status = 1 FROM FileBase WHERE folder_id = ? AND file_path = ?"),
        params, false, true, true);
    if (!rows)
        return out;
    std::set<QString> files, failed;
    for (const DbRow& row : *rows) {
        const QString path = row.value(1).toString();
        out.rows.emplace_back(row.value(0).toLongLong(), path);
        files.insert(path);
        if (row.value(2).toLongLong() == 1)
            failed.insert(path);
    }
    out.counts = StoredCounts{qint64(files.size()), qint64(failed.size())};
    return out;
}

// Vectors whose rows never arrived (a crash between the index write and the
// rows) or whose rows were replaced: the file's identifiers must match rows.
void SaveProcess::prune_orphan_vectors()
{
    if (!folder_id_)
        return;
    const std::vector<qint64> stored = index_->stored_ids(args_.folder_path);
    if (stored.empty())
        return;
    std::set<qint64> rows;
    if (const auto found = sql_.execute_query_(QStringLiteral("SELECT file_id FROM FileBase WHERE folder_id = ?"),
                                               {*folder_id_}, false, true))
        for (const DbRow& row : *found)
            rows.insert(row.value(0).toLongLong());
    std::vector<qint64> orphans;
    for (qint64 id : stored)
        if (!rows.count(id))
            orphans.push_back(id);
    if (orphans.empty())
        return;
    logger().info(QStringLiteral("save data: removing %1 vectors without rows").arg(orphans.size()));
    index_->remove_ids_from_index(args_.folder_path, orphans);
}

// A re-indexed file first loses its thumbnail (so a crash from here on
// leaves it unmarked and the next rescan takes it as new), then its rows,
// then its vectors.
void SaveProcess::delete_reindexed_files()
{
    if (args_.del_image.isEmpty())
        return;
    try {
        if (!folder_id_)
            throw std::runtime_error("the folder is not in the library");
        QStringList relative;
        for (const QString& path : args_.del_image) {
            const QString thumb = get_thumbnail_path(*folder_id_, args_.folder_path, path, false);
            if (QFile::exists(thumb)) {
                QFile::remove(thumb);
                sync_parent_folder(thumb);
            }
            relative << file_split_path(args_.folder_path, path);
        }
        std::vector<qint64> old_ids;
        for (const auto& [id, p] : rows_of_paths(relative).rows)
            old_ids.push_back(id);
        for (const QString& p : relative)
            sql_.del_data_path(*folder_id_, p);
        if (!old_ids.empty()) {
            index_->remove_ids_from_index(args_.folder_path, old_ids);
        }
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("Error deleting data path: ") + QString::fromUtf8(e.what()));
        failed_ = true;
    }
}

bool SaveProcess::write_batch(std::vector<AnalysedBatch> items, Kind kind)
{
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    struct AddTime {
        Clock::time_point started;
        double& sum;
        ~AddTime() { sum += std::chrono::duration<double>(Clock::now() - started).count(); }
    } add_time{started, write_seconds_};
    auto step_started = started;
    auto step_done = [&step_started](double& sum) {
        const auto now = Clock::now();
        sum += std::chrono::duration<double>(now - step_started).count();
        step_started = now;
    };
    ++written_batches_;
    std::vector<AnalysedRecord> records;
    FeatureMap features;
    for (AnalysedBatch& item : items) {
        for (AnalysedRecord& r : item.images_info)
            records.push_back(std::move(r));
        for (auto& f : item.image_features)
            features.push_back(std::move(f));
    }
    console_line(QStringLiteral("image_info_list %1").arg(records.size()));
    if (records.empty())
        return false;
    written_records_ += qint64(records.size());

    // Rows this batch replaces: left by an earlier run that stored rows but
    // died before their thumbnails, so the file came back as new.
    QStringList relative;
    std::set<QString> seen;
    for (const AnalysedRecord& r : records) {
        const QString p = QString::fromStdString(r.info.value("file_path_split", std::string()));
        if (!p.isEmpty() && seen.insert(p).second)
            relative << p;
    }
    PathRows before;
    std::vector<qint64> old_ids;
    std::vector<qint64> ids;
    try {
        before = rows_of_paths(relative);
        for (const auto& [id, p] : before.rows)
            old_ids.push_back(id);
        step_done(step_seconds_.lookups);
        ids = index_->save_data(args_.folder_path, features);
        step_done(step_seconds_.vectors);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("Error saving data to index: ") + QString::fromUtf8(e.what()));
        failed_ = true;
        return false;
    }

    const qint64 n_records = qint64(records.size());
    const qint64 n_ids = qint64(ids.size());
    // A video counts once: stored when one of its frames has vectors, failed
    // when none has (a video that cannot be read is one failed record).
    const bool video_failed = kind == Kind::Video && n_ids == 0;
    if (kind == Kind::Video)
        (video_failed ? exception_image : indexed_image) += 1;
    else {
        indexed_image += n_ids;
        exception_image += n_records - n_ids;
    }
    bool stored = false;
    try {
        if (!old_ids.empty() && folder_id_)
            for (const QString& p : relative)
                sql_.del_data_path(*folder_id_, p);
        stored = writer_.save_rows(records);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("Error during SQL data save or index update: ") + QString::fromUtf8(e.what()));
        stored = false;
    }
    step_done(step_seconds_.rows);
    try {
        if (!stored) {
            failed_ = true;
            if (!ids.empty()) {
                index_->remove_ids_from_index(args_.folder_path, ids);
            }
            if (kind == Kind::Video) {
                if (!video_failed) {
                    indexed_image -= 1;
                    exception_image += 1;
                }
            } else {
                indexed_image -= n_ids;
                exception_image += n_ids;
            }
            store_counts(/*recount=*/true); // old rows may be gone, new ones are not there
            step_done(step_seconds_.counts);
        } else {
            if (!old_ids.empty())
                index_->remove_ids_from_index(args_.folder_path, old_ids);
            step_done(step_seconds_.vectors);
            // This batch's rows are in now: the counts move by what it changed.
            if (stored_) {
                try {
                    const StoredCounts after = rows_of_paths(relative).counts;
                    stored_->files += after.files - before.counts.files;
                    stored_->failed += after.failed - before.counts.failed;
                } catch (const std::exception& e) {
                    logger().error(QStringLiteral("save data: the batch's counts could not be read: ")
                                   + QString::fromUtf8(e.what()));
                    stored_.reset();
                }
            }
            store_counts();
            step_done(step_seconds_.counts);
            logger().debug("save_sql_data success");
            writer_.create_thumbnail_batch(records);
            step_done(step_seconds_.thumbnails);
        }
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("Error during SQL data save or index update: ") + QString::fromUtf8(e.what()));
        stored_.reset(); // read from the rows at the next count
    }
    processed_items += kind == Kind::Video ? 1 : n_records;
    console_line(QStringLiteral("processed_items and image_total %1 %2").arg(processed_items).arg(args_.image_total));
    return true;
}

bool SaveProcess::run()
{
    const bool ok = run_locked();
    console_line(QStringLiteral("save stage: %1 batches written in %2 seconds (%3 pictures; lookups %4 s, vectors %5 s, "
                                "rows %6 s, counts %7 s, thumbnails %8 s)")
                     .arg(written_batches_)
                     .arg(write_seconds_, 0, 'f', 4)
                     .arg(written_records_)
                     .arg(step_seconds_.lookups, 0, 'f', 3)
                     .arg(step_seconds_.vectors, 0, 'f', 3)
                     .arg(step_seconds_.rows, 0, 'f', 3)
                     .arg(step_seconds_.counts, 0, 'f', 3)
                     .arg(step_seconds_.thumbnails, 0, 'f', 3));
    lock_.reset(); // the next save process of the folder may go on
    return ok;
}

bool SaveProcess::stopped()
{
    if (!(args_.stop_signal && args_.stop_signal->is_set()))
        return false;
    if (!since_stop_.isValid()) {
        since_stop_.start();
        logger().info("save data: the job was stopped; what was analysed before the stop is written");
    }
    return true;
}

bool SaveProcess::stop_flush_over()
{
    return stopped() && since_stop_.hasExpired(args_.stop_flush_ms);
}

int SaveProcess::item_wait_ms() const
{
    if (!since_stop_.isValid())
        return kGetWaitMs;
    return int(std::clamp<qint64>(args_.stop_flush_ms - since_stop_.elapsed(), 0, kGetWaitMs));
}

bool SaveProcess::run_locked()
{
    logger().info("save data ...");
    indexed_image = args_.processed_items;
    exception_image = 0;
    processed_items = args_.processed_items;
    batch_size = 1;
    try {
        Json folder = sql_.get_folder(args_.folder_path);
        if (!folder.contains("folder_id"))
            folder = sql_.get_folder(resolve_folder_path(args_.folder_path));
        if (folder.contains("folder_id") && folder["folder_id"].is_number_integer())
            folder_id_ = folder["folder_id"].get<std::int64_t>();
        else
            throw std::runtime_error("the folder is not in the library: " + args_.folder_path.toStdString());
        // One save process per folder at a time: an earlier one (of a job
        // that was killed or stopped) may still be writing.
        QString error;
        lock_ = FolderSaveLock::acquire(*folder_id_, kLockWaitMs, [this] { return stop_flush_over(); }, &error);
        if (!lock_) {
            if (stop_flush_over())
                return true;
            throw std::runtime_error(error.toStdString());
        }
        SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
        remove_stale_index_temporaries(settings.get_text("data_index_folder"), *folder_id_);
        // The lock was left by a save process that was killed, perhaps
        // between staging its thumbnails and putting them in place.
        if (lock_->found_left())
            remove_stale_thumbnail_temporaries(settings.get_text("thumbnail_folder"), *folder_id_);
        prune_orphan_vectors();
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("Error during data saving2: ") + QString::fromUtf8(e.what()));
        return false;
    }
    delete_reindexed_files();
    if (args_.whole_folder || !args_.del_image.isEmpty())
        store_counts();

    ReadAhead queue(args_.features_output_queue, kReadAheadItems, kReadAheadBytes);
    // While the job runs an item is waited for in short slices: a stop is
    // seen within one, and the time left for writing counts from the stop
    // itself, not from the end of a long wait (the scan process ends this
    // one a fixed time after the stop).
    const auto next_item = [&] {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            const bool was_stopped = stopped();
            const qint64 left = std::min<qint64>(item_wait_ms(), kGetWaitMs - waited.elapsed());
            if (was_stopped)
                return queue.get(int(std::max<qint64>(left, 0)));
            QueueGet got = queue.get(int(std::clamp<qint64>(left, 0, kStopPollMs)));
            if (got.status != QueueStatus::Timeout || left <= kStopPollMs)
                return got;
        }
    };
    std::vector<AnalysedBatch> pending;
    std::optional<std::vector<AnalysedBatch>> video; // between begin and end
    bool stop_image = false;
    for (;;) {
        if (stop_flush_over()) {
            if (!pending.empty())
                logger().info(QStringLiteral("save data: %1 analysed pictures were not written in time after the "
                                             "stop; the next rescan takes them")
                                  .arg(record_count(pending)));
            return !failed_;
        }
        bool stop_requested = false;
        bool parent_gone = false;
        std::optional<Kind> ready_video;
        std::vector<AnalysedBatch> video_items;
        const QueueGet got = next_item();
        if (got.status == QueueStatus::Item) {
            const QCborValue& body = got.message.body;
            if (body.isNull()) {
                stop_requested = true;
            } else if (body.isString() && body.toString() == QLatin1String(kImageDone)) {
                stop_image = true;
            } else if (body.isMap()) {
                const QString type = body.toMap().value(QStringLiteral("type")).toString();
                if (type == QLatin1String(kVideoBegin)) {
                    stop_image = true;
                    if (!pending.empty()) // pictures still waiting go first, as a picture batch
                        write_batch(std::exchange(pending, {}), Kind::Pictures);
                    video.emplace();
                } else if (type == QLatin1String(kVideoEnd) && video) {
                    video_items = std::move(*video);
                    video.reset();
                    ready_video = Kind::Video;
                }
            } else {
                bool failed = false;
                QString error;
                auto batch = decode_analysed_batch(got.message, &failed, &error);
                if (!batch)
                    logger().error(QStringLiteral("Unexpected format in image_info_features: ") + error);
                else if (!failed && !batch->images_info.empty())
                    (video ? *video : pending).push_back(std::move(*batch));
            }
        } else if (got.status == QueueStatus::Closed) {
            parent_gone = true;
        } else if (got.status == QueueStatus::Error) {
            logger().error(QStringLiteral("Error retrieving features from queue: ") + got.error);
            if (got.out_of_memory)
                continue;
            parent_gone = true;
        }
        console_line(QStringLiteral("batched_image_info_features %1 %2").arg(pending.size()).arg(batch_size));

        // What is already waiting joins the pending pictures: the save side
        // then keeps pace with any rate of small pictures. After a stop no
        // more may come, and what waits is written without a full batch.
        const bool full = !pending.empty()
                          && (record_count(pending) >= kMaxBatchRecords
                              || ((qsizetype(pending.size()) >= batch_size || stopped()) && !queue.ready()));
        if (ready_video) {
            write_batch(std::move(video_items), Kind::Video);
        } else if (!pending.empty() && (full || stop_requested || stop_image || parent_gone)) {
            write_batch(std::exchange(pending, {}), Kind::Pictures);
        }
        if (stop_requested) {
            // Once more from all the rows: the job's counts are what is stored,
            // also when its files were all skipped or only removed. After a
            // stop every batch has moved the counts already, and the job
            // that resumes the folder (waiting for this one's lock) counts
            // again at its end.
            store_counts(/*recount=*/!stopped());
        }
        if (parent_gone) {
            if (video)
                logger().error("save data: the scan process ended in the middle of a video; the video is left for the next rescan");
            logger().info("save data: the scan process has gone; what was complete is written");
            // A stopped scan process ends without the end marker when it has
            // videos: everything it handed over is written all the same.
            return stopped() && !failed_;
        }
        if (stop_requested) {
            // Batches went to the folder file's journal; at the end of the
            // job the file itself is made whole again, so a plain Faiss
            // reader of the folder file sees every vector of the job. After a
            // stop that rewrite (the whole folder, fsynced) is left to the job
            // that resumes the folder: each batch is durable in the journal
            // already, before its rows, and every reader of the program
            // applies the journal.
            if (stopped())
                return !failed_;
            try {
                index_->write_index();
            } catch (const std::exception& e) {
                logger().error(QStringLiteral("save data: the folder index could not be rewritten: ")
                               + QString::fromUtf8(e.what()));
            }
            return !failed_;
        }
        batch_size = batch_size_for(processed_items, batch_size);
    }
}

namespace {

volatile sig_atomic_t g_parent_gone = 0;

void on_parent_death(int)
{
    g_parent_gone = 1;
    // The closed queue ends the loop; this bounds the time left for writing.
    alarm(60);
}

int save_role(WorkerContext& context)
{
    WorkerArgs& args = context.args;
    QString error;
    auto fail = [&](const QString& why) {
        logger().error(QStringLiteral("Error during data saving2: ") + why);
        return 2;
    };
    if (args.size() != 7)
        return fail(QStringLiteral("expected 7 arguments"));
    SaveDataArgs a;
    a.stop_signal = args.stop_event(0, &error);
    if (!a.stop_signal)
        return fail(error);
    a.features_output_queue = args.queue_receiver(1, &error);
    if (!a.features_output_queue)
        return fail(error);
    if (!args.value(2).isInteger() || !args.value(3).isInteger() || !args.value(4).isArray()
        || !args.value(5).isString() || !args.value(6).isBool())
        return fail(QStringLiteral("malformed arguments"));
    a.processed_items = args.value(2).toInteger();
    a.image_total = args.value(3).toInteger();
    for (const QCborValue& v : args.value(4).toArray())
        a.del_image << v.toString();
    a.folder_path = args.value(5).toString();
    a.whole_folder = args.value(6).toBool();

    // The scan process's death must not cut a batch in half: it is seen as
    // the closed queue, what is complete is written, and then the process ends.
    struct sigaction sa {};
    sa.sa_handler = on_parent_death;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1)
        on_parent_death(SIGTERM);

    keep_freed_memory_for_reuse();
    set_log_process_name(QStringLiteral("SaveProcess"));
    try {
        KnowledgeBaseManager sql;
        SaveProcess process(std::move(a), sql, make_folder_vector_index(sql, nullptr));
        if (!process.run())
            return 1;
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()));
    }
    return 0;
}

} // namespace

void register_save_worker_roles()
{
    register_worker_role(QString::fromLatin1(kSaveRole), save_role);
}
