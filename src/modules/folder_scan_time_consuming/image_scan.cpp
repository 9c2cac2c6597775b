/*
 * Scans one library folder from the walk to the last stored row, inside a process of its own.
 * Constructing an ImageScan with a job record runs the whole job: it walks the folder, builds the
 * analyser, starts a save process and feeds it analysed batches through ResultHandOver, while
 * progress records go to a second queue. A normal end sends a null message, closes the results
 * queue and waits for the save process, in that order. After an error or a stopped video loop the
 * queue is closed without the null message. The first failure sets failed_, which silences later
 * user messages and decides the exit code.
 */
#include "modules/folder_scan_time_consuming/image_scan.h"

#include "modules/db_manager/database_client.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/media/dataloader.h"
#include "modules/libs/core/graphics_probe.h"
#include "modules/libs/log/logger.h"
#include "modules/model_inference/ort_env.h"
#include "modules/save_data_processs/json_cbor.h"
#include "modules/save_data_processs/save_data.h"
#include "modules/save_data_processs/save_sql_data.h"
#include "modules/workers/worker_roles.h"
#include "modules/workers/memory_reuse.h"

#include <QCborArray>
#include <QCborMap>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

using oriventa::console_line;

namespace {

// Built on first use and empty until set_batch_analyser_factory fills it; a scan that finds it
// empty uses make_pipeline_analyser. Access is not locked, so it has to be set before a scan
// starts.
BatchAnalyserFactory& analyser_factory()
{
    static BatchAnalyserFactory factory;
    return factory;
}

// A missing key and a value that is not a string both give an empty QString, so callers need no
// exception handling for a malformed record.
QString json_text(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Waits this long for the save process after a stop before ending it.
constexpr int kSaveStopGraceMs = 30000;

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

// The analysis results sent to the save process in order. With an own
// thread (the scan process's real run) the analysis goes on while the save
// process takes a batch in; at most kDepth results wait.
class ResultHandOver {
public:
    // The result being sent has already left the deque, so with a depth of 2 there can be two
    // waiting and one in transit; the next put blocks.
    static constexpr size_t kDepth = 2;
    using Item = std::variant<AnalysedBatch, WorkerMessage>;

    // The thread starts in the constructor body because run() uses the mutex, the condition
    // variable and the flags, which are declared after thread_ and would not exist yet in the
    // initialiser list.
    ResultHandOver(std::shared_ptr<QueueSender> queue, bool own_thread) : queue_(std::move(queue))
    {
        if (own_thread)
            thread_ = std::thread([this] { run(); });
    }
    // Destroying a std::thread that can still be joined ends the process, so the destructor closes
    // down even if nobody called finish().
    ~ResultHandOver() { finish(nullptr); }
    ResultHandOver(const ResultHandOver&) = delete;
    ResultHandOver& operator=(const ResultHandOver&) = delete;

    // false once a send has failed (its reason in `error`); what is put after
    // that is dropped.
    bool put(Item item, QString* error)
    {
        // Without a thread of its own the item is sent on the caller's thread, and put returns
        // when the send is over. After finish() this branch is taken too, and fails because the
        // queue has been released.
        if (!thread_.joinable()) {
            if (failed_ || !send(std::move(item))) {
                if (error)
                    *error = error_;
                return false;
            }
            return true;
        }
        std::unique_lock lock(mutex_);
        // Testing failed_ here lets a caller blocked on a full deque return when a send fails.
        changed_.wait(lock, [&] { return failed_ || waiting_.size() < kDepth; });
        if (failed_) {
            if (error)
                *error = error_;
            return false;
        }
        waiting_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }

    // Sends what waits, ends the thread and lets go of the queue: the save
    // process then sees the end. false when a send failed.
    bool finish(QString* error)
    {
        // The flag is set under the mutex so that the thread cannot miss it between testing its
        // condition and going to sleep. The queue is released after the join, because the thread
        // uses queue_ without a lock. A second call skips all this and reports the same outcome.
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                closing_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
        queue_.reset();
        if (failed_ && error)
            *error = error_;
        return !failed_;
    }

private:
    // Must be called without mutex_ held, since it takes the lock to record a failure. Exceptions
    // are turned into a failed send, because one that left the thread function would end the
    // process.
    bool send(Item item)
    {
        QString why;
        bool sent = false;
        try {
            if (auto* batch = std::get_if<AnalysedBatch>(&item)) {
                // The save process needs the pictures for their thumbnails only.
                SaveData2Sql::reduce_to_thumbnails(*batch);
                sent = queue_ && queue_->put(encode_analysed_batch(*batch), &why);
            } else {
                sent = queue_ && queue_->put(std::get<WorkerMessage>(item), &why);
            }
        } catch (const std::exception& e) {
            why = QString::fromUtf8(e.what());
        }
        if (!sent) {
            std::lock_guard lock(mutex_);
            failed_ = true;
            error_ = queue_ ? why : QStringLiteral("the results queue is closed");
        }
        return sent;
    }

    // Takes one item under the lock but sends it with the lock released, so put can refill the
    // deque while the queue write blocks.
    void run()
    {
        for (;;) {
            Item item;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
                // Being awake with nothing waiting means closing_ is set. Items still waiting at
                // closing time are therefore sent before the thread ends.
                if (waiting_.empty())
                    return;
                item = std::move(waiting_.front());
                waiting_.pop_front();
            }
            // Wakes a put that waits for the slot just freed.
            changed_.notify_all();
            // After a failure the item is dropped unsent, and clearing the deque discards those
            // behind it.
            if (!failed_ && !send(std::move(item))) {
                std::lock_guard lock(mutex_);
                waiting_.clear();
            }
            changed_.notify_all();
        }
    }

    // Shared with ImageScan::features_output_queue_, so the sending end closes once both have let
    // go of it.
    std::shared_ptr<QueueSender> queue_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> waiting_;
    // Atomic because the sending thread tests it outside the lock; error_ and closing_ are plain
    // members and rely on mutex_ while the thread runs.
    std::atomic<bool> failed_{false};
    QString error_;
    bool closing_ = false;
};


// Passing an empty factory restores the built-in pipeline for later scans.
void set_batch_analyser_factory(BatchAnalyserFactory factory)
{
    analyser_factory() = std::move(factory);
}

QString ScanStageTimes::line() const
{
    return QStringLiteral("scan stages: walk %1 s, set-up %2 s, decode wait %3 s, analysis %4 s, save hand-over %5 s; "
                          "loaders started in %6 s, first batch after %7 s")
        .arg(walk, 0, 'f', 4)
        .arg(setup, 0, 'f', 4)
        .arg(decode_wait, 0, 'f', 4)
        .arg(analysis, 0, 'f', 4)
        .arg(save_wait, 0, 'f', 4)
        .arg(loader_start, 0, 'f', 4)
        .arg(first_batch, 0, 'f', 4);
}

// Fractions are cut off, and days are rounded down so that the clock part stays between 0:00:00
// and 23:59:59. 93784 seconds are one day and 7384 seconds, giving "1 day, 2:03:04". For -1 the
// quotient 0 is lowered to -1, the rest becomes 86399, and the text is "-1 day, 23:59:59".
QString duration_text(double seconds)
{
    const long long s = static_cast<long long>(std::trunc(seconds));
    long long days = s / 86400;
    if (s % 86400 != 0 && s < 0)
        --days;
    const long long r = s - days * 86400;
    const QString clock = QStringLiteral("%1:%2:%3")
                              .arg(r / 3600)
                              .arg((r % 3600) / 60, 2, 10, QLatin1Char('0'))
                              .arg(r % 60, 2, 10, QLatin1Char('0'));
    if (days == 0)
        return clock;
    return QString::number(days) + (days == 1 || days == -1 ? QStringLiteral(" day, ") : QStringLiteral(" days, "))
           + clock;
}

// Prepares the state without walking or starting a process. Results are sent on the caller's
// thread, and without an output queue there is no hand-over, so the first result put marks the
// scan as failed unless a stop is set.
ImageScan::ImageScan(NoRun, Json recognition_param, std::shared_ptr<QueueSender> progress_queue,
                     std::optional<StopEvent> stop_signal, std::shared_ptr<QueueSender> features_output_queue)
    : recognition_param_(std::move(recognition_param)),
      progress_queue_(std::move(progress_queue)),
      stop_signal_(std::move(stop_signal)),
      features_output_queue_(std::move(features_output_queue))
{
    if (features_output_queue_)
        hand_over_ = std::make_unique<ResultHandOver>(features_output_queue_, false);
    folder_path_ = json_text(recognition_param_, "folder_path");
    scan_or_in_ = json_text(recognition_param_, "scan_or_in");
    start_time = now();
}

// Defined here because the unique_ptr member needs the complete ResultHandOver type to delete it.
ImageScan::~ImageScan() = default;

// Returns when the job is over, whether it succeeded or not; errors of the scan are caught here
// and show in failed_ instead of leaving the constructor.
ImageScan::ImageScan(Json recognition_param, std::shared_ptr<QueueSender> progress_queue,
                     std::optional<StopEvent> stop_signal)
    : recognition_param_(std::move(recognition_param)),
      progress_queue_(std::move(progress_queue)),
      stop_signal_(std::move(stop_signal))
{
    try {
        if (!recognition_param_.contains("folder_path") || !recognition_param_.contains("scan_or_in"))
            throw std::runtime_error("the job record has no folder_path or scan_or_in");
        folder_path_ = json_text(recognition_param_, "folder_path");
        scan_or_in_ = json_text(recognition_param_, "scan_or_in");
        get_feature_and_save_data();
    } catch (const std::exception& e) {
        fail(QStringLiteral("Error during image scan: ") + QString::fromUtf8(e.what()),
             QStringLiteral("扫描过程出错（详情见日志），部分文件未入库，请重新扫描该文件夹"));
        // A save process that is still running gets no end marker: closing
        // the queue tells it to write what it holds and end.
        close_features();
        wait_for_save_process();
    }
}

// Each call is logged, but the user gets one message: the first, which is closest to the cause. An
// unsendable error record is logged and not thrown, so fail() can be used inside a catch block.
void ImageScan::fail(const QString& log_text, const QString& user_text)
{
    logger().error(log_text);
    if (failed_)
        return;
    failed_ = true;
    try {
        put_progress(Json{{"error_text", user_text.toStdString()}});
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("the error record could not be sent: ") + QString::fromUtf8(e.what()));
    }
}

double ImageScan::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Without a progress queue the record is dropped silently. A queue that refuses it raises an
// exception, which the batch methods log and the constructor treats as a failed scan.
void ImageScan::put_progress(const Json& record)
{
    QString error;
    if (progress_queue_ && !progress_queue_->put(json_to_cbor(record), &error))
        throw std::runtime_error("progress queue: " + error.toStdString());
}

bool ImageScan::put_features(const WorkerMessage& message)
{
    return hand_over(message);
}

bool ImageScan::put_result(std::optional<AnalysedBatch> result)
{
    // A batch whose analysis gave no result still sends a message, so the save process hears of
    // it.
    if (!result)
        return hand_over(failed_batch_message());
    return hand_over(std::move(*result));
}

bool ImageScan::hand_over(std::variant<AnalysedBatch, WorkerMessage> item)
{
    // This text is reported when there is no hand-over at all; a failed put replaces it with its
    // own reason.
    QString error = QStringLiteral("the results queue is closed");
    // Once a failure has been told and the queue is closed, further results are dropped without
    // another log line.
    if (failed_ && !hand_over_)
        return false;
    if (!hand_over_ || !hand_over_->put(std::move(item), &error)) {
        // The save process is gone: nothing more of this job can be stored.
        save_process_gone(error);
        // Finishing the hand-over meets the same failed send and calls save_process_gone again;
        // the failed_ flag keeps that from reaching the user twice.
        close_features();
        return false;
    }
    return true;
}

void ImageScan::save_process_gone(const QString& error)
{
    // A stopped save process writes what it holds and ends, often before
    // this process has seen the same stop: then its end is the stop's, not
    // a failure to tell the user.
    if (stop_signal_ && stop_signal_->is_set()) {
        // Leaves failed_ unset, so a scan that was stopped does not exit with the failure code for
        // this reason.
        logger().info(QStringLiteral("features_output_queue ") + error + QStringLiteral(" after the stop"));
        return;
    }
    fail(QStringLiteral("features_output_queue ") + error,
         QStringLiteral("保存进程已退出，扫描结果无法保存，请重新扫描该文件夹"));
}

// Sends what is still waiting, then drops both references to the sending end; the save process can
// see the end only after the second is gone. Calling it again does nothing, which the error paths
// rely on.
void ImageScan::close_features()
{
    if (hand_over_) {
        QString error;
        const bool sent = hand_over_->finish(&error);
        hand_over_.reset();
        if (!sent)
            save_process_gone(error);
    }
    features_output_queue_.reset();
}

Json ImageScan::counts_record(const QString& estimate, bool first) const
{
    Json r = Json::object();
    r["sqlite"] = true;
    r["processed_items"] = processed_items;
    r["processed_total_items"] = image_total;
    // The folder's own name, also for a path written with a trailing separator.
    QString name = QDir::cleanPath(QDir::fromNativeSeparators(folder_path_));
    // "/photos/trip/" is cleaned to "/photos/trip" and gives "trip". The root "/" leaves an empty
    // name, and the full path is used instead.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    r["title"] = (name.isEmpty() ? folder_path_ : name).toStdString();
    r["main_body"] = recognition_param_.value("is_mainBody", Json());
    r["folder_path"] = folder_path_.toStdString();
    r["estimated_time_remaining"] = estimate.toStdString();
    r["image_total"] = image_total;
    // Skipped files count as processed from the start: with 100 files, 30 skipped and 20 handled,
    // 50 are pending.
    r["pending_image"] = image_total - processed_items;
    r["inventory_image"] = processed_items;
    r["scan_or_in"] = scan_or_in_.toStdString();
    r["unreadable_folders"] = unreadable_folders;
    if (first) {
        r["indexed_image"] = "";
        r["exception_image"] = "";
    }
    return r;
}

// Analyses one batch, hands over the result and reports progress. An exception ends this batch
// alone: it is logged, and the caller can go on with the next.
void ImageScan::process_feature_data(const BatchData& batch)
{
    console_line(QStringLiteral("process_feature_data"));
    if (stop_signal_ && stop_signal_->is_set()) {
        console_line(QStringLiteral("process_feature_data stopped by signal."));
        return;
    }
    try {
        // A closing batch with neither pictures nor errors has nothing to analyse. One that
        // carries errors goes on, so its failed files are recorded and counted.
        if (batch.done && batch.img_paths.isEmpty() && batch.errors.isEmpty())
            return;
        if (!image_feature_detector)
            throw std::runtime_error("no analysis pipeline");
        const auto analysed = std::chrono::steady_clock::now();
        auto result = image_feature_detector->get_feature_data(batch, recognition_param_);
        const auto handed = std::chrono::steady_clock::now();
        stage_.analysis += std::chrono::duration<double>(handed - analysed).count();
        put_result(std::move(result));
        // Includes the time spent blocked on a full hand-over, so a slow save process shows up
        // here and not under analysis.
        stage_.save_wait += seconds_since(handed);
        const qint64 n = batch.img_paths.size() + batch.errors.size();
        time_items += n;
        processed_items += n;
        // The pace comes from time_items, which leaves out skipped files; dividing by
        // processed_items would make the rest look too quick. After 60 s with 20 items handled and
        // 50 pending, the estimate is 60 / 20 * 50 = 150 s, shown as "0:02:30".
        const double estimate = (now() - start_time) / double(time_items) * double(image_total - processed_items);
        put_progress(counts_record(duration_text(estimate)));
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("process_feature_data ") + QString::fromUtf8(e.what()));
    }
}

// Reports how far one video has got without analysing anything or moving the item counts;
// add_video_process counts the video as a whole.
void ImageScan::process_video_feature_data(const BatchData& batch, const QString& video_path)
{
    console_line(QStringLiteral("process_feature_data"));
    if (stop_signal_ && stop_signal_->is_set()) {
        console_line(QStringLiteral("process_feature_data stopped by signal."));
        return;
    }
    try {
        const double total = batch.total_seconds.value_or(0);
        // Written as a negation so that NaN is refused as well as zero and negative lengths.
        if (!(total > 0))
            throw std::runtime_error("the video has no length");
        QList<double> seconds = batch.frame_seconds.value_or(QList<double>{});
        // max_element on an empty list returns the end iterator, which must not be read, so a
        // batch without frame times counts as being at second 0.
        if (seconds.isEmpty())
            seconds = {0};
        const double top = *std::max_element(seconds.begin(), seconds.end());
        // With a video as the first item nothing has been timed yet, and the test avoids a
        // division by zero.
        const double estimate = time_items != 0
                                    ? (now() - start_time) / double(time_items) * double(image_total - processed_items)
                                    : 0;
        Json r = counts_record(duration_text(estimate));
        r["video_path"] = QFileInfo(video_path).fileName().toStdString();
        r["type"] = "video";
        // The latest frame of the batch sets the position: frames at 10 and 12.5 s of a 50 s video
        // give 0.25.
        r["video_process"] = top / total;
        put_progress(r);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("process_feature_data ") + QString::fromUtf8(e.what()));
    }
}

// Counts a video as one item, however many frames it gave. The counters are raised before the
// estimate is worked out, so the divisor is at least 1.
void ImageScan::add_video_process()
{
    console_line(QStringLiteral("add_video_process"));
    if (stop_signal_ && stop_signal_->is_set()) {
        console_line(QStringLiteral("process_feature_data stopped by signal."));
        return;
    }
    try {
        time_items += 1;
        processed_items += 1;
        const double estimate = (now() - start_time) / double(time_items) * double(image_total - processed_items);
        put_progress(counts_record(duration_text(estimate)));
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("add_video_process ") + QString::fromUtf8(e.what()));
    }
}

void ImageScan::get_feature_and_save_data()
{
    logger().info("get feature start...");
    const auto walk_started = std::chrono::steady_clock::now();
    const WalkResult walk = search_images_in_directory(
        recognition_param_,
        [this](const Json& record) {
            QString error;
            return progress_queue_ && progress_queue_->put(json_to_cbor(record), &error);
        },
        stop_signal_);
    stage_.walk = seconds_since(walk_started);
    unreadable_folders = walk.unreadable_folders;
    console_line(QStringLiteral("data_info: %1 %2 %3 %4")
                     .arg(walk.image_paths.size())
                     .arg(walk.del_file.size())
                     .arg(walk.file_count)
                     .arg(walk.skip_count));
    // What the library holds of files that are gone from disk goes, in the
    // save process, like the rows of a re-indexed file.
    QStringList gone;
    const qint64 folder_id = recognition_param_.value("folder_id", qint64(0));
    // A walk that was not completed may have missed files that still exist, and treating those as
    // gone would remove their rows. If the query fails, the list stays empty and the scan goes on
    // without removing them.
    if (walk.complete && folder_id > 0) {
        try {
            KnowledgeBaseManager sql;
            QStringList stored;
            if (const auto rows = sql.execute_query_(
                    QStringLiteral("SELECT DISTINCT file_path FROM FileBase WHERE folder_id = ?"), {folder_id}, false, true))
                for (const DbRow& row : *rows)
                    stored << row.value(0).toString();
            gone = gone_files(walk, folder_path_, stored);
        } catch (const std::exception& e) {
            logger().error(QStringLiteral("the stored files could not be read: ") + QString::fromUtf8(e.what()));
        }
        if (!gone.isEmpty())
            logger().info(QStringLiteral("%1 stored files are gone from the folder; they are removed").arg(gone.size()));
    }
    // With no new files the analyser is not loaded. Files gone from disk still need a save
    // process, which gets their list as a launch argument and then just the end marker.
    if (walk.file_paths.isEmpty()) {
        if (!gone.isEmpty()) {
            // Both counts are launch arguments of the save process, so they are set before
            // start_save_process.
            processed_items = walk.skip_count;
            image_total = walk.file_count;
            start_save_process(gone, walk.complete);
            put_features(WorkerMessage(QCborValue(nullptr)));
            close_features();
            wait_for_save_process();
        } else if (folder_id > 0) {
            // No save process comes to clear what a killed one left.
            clear_killed_save_leftovers(folder_id);
        }
        logger().info("File not found");
        Json done{{"label_text", "扫描完成，没有找到新文件"}};
        if (unreadable_folders > 0)
            done["unreadable_folders"] = unreadable_folders;
        put_progress(done);
        return;
    }
    put_progress(Json{{"label_text", "启动中..."}});
    processed_items = walk.skip_count;
    image_total = walk.file_count;
    time_items = 0;
    put_progress(counts_record(QStringLiteral("时间预估中..."), true));

    const auto [need_GPU, batch_size] = get_batch_size();
    try {
        // The models are loaded before the save process starts, so a failure here can return
        // without a queue to close or a process to wait for.
        image_feature_detector = analyser_factory() ? analyser_factory()(need_GPU) : make_pipeline_analyser(need_GPU);
        if (!image_feature_detector)
            throw std::runtime_error("no analysis pipeline");
    } catch (const std::exception& e) {
        fail(QStringLiteral("ImageFeatureDetector2: ") + QString::fromUtf8(e.what()),
             QStringLiteral("识别模型无法加载（详情见日志），请检查模型文件后重新扫描该文件夹"));
        return;
    }

    // Both lists are removed by the save process: the rows of files to be indexed again and those
    // of files no longer there.
    start_save_process(walk.del_file + gone, walk.complete);
    stage_.setup = seconds_since(walk_started) - stage_.walk;
    // Restarted after the set-up, so that walking and loading models do not inflate the time per
    // item.
    start_time = now();

    // Files that are not opened (names that are not text, files that are not
    // regular files): failed records at once, with their reasons.
    if (!walk.not_opened.isEmpty()) {
        BatchData not_opened;
        not_opened.file_type = QStringLiteral("image");
        for (const auto& [path, reason] : walk.not_opened)
            not_opened.set_error(path, reason);
        // This batch holds errors and no pictures; it takes the normal path so that its files are
        // counted and handed over like others.
        process_feature_data(not_opened);
    }
    if (!walk.image_paths.isEmpty() && !failed_)
        picture_loop(walk.image_paths, batch_size);
    if (!walk.video_paths.isEmpty() && !failed_ && !video_loop(walk.video_paths, batch_size)) {
        // Stopped: no end marker; the save process sees the stop and ends.
        close_features();
        wait_for_save_process();
        return;
    }
    // The null message marks a normal end. If the save process was already lost, this and
    // close_features have nothing left to send, and the wait below still collects the process.
    put_features(WorkerMessage(QCborValue(nullptr)));
    const auto closing = std::chrono::steady_clock::now();
    close_features();
    wait_for_save_process();
    stage_.save_wait += seconds_since(closing);
    console_line(QStringLiteral("所有数据处理完成，子进程也已结束"));
    console_line(stage_.line());
}

void ImageScan::start_save_process(const QStringList& del_file, bool whole_folder)
{
    // The save process gets the only receiving end; this process keeps the
    // only sending end, so the save process sees this one's death.
    QString error;
    ProcessQueue features = make_process_queue(0, &error);
    if (!features.is_valid())
        throw std::runtime_error("results queue: " + error.toStdString());
    WorkerLaunch launch(QString::fromLatin1(kSaveRole));
    // The receiving role reads its arguments by position, so their order is part of the contract
    // between the two processes.
    launch.add(stop_signal_);
    launch.add(features.receiver);
    launch.add(processed_items);
    launch.add(image_total);
    QCborArray del;
    for (const QString& p : del_file)
        del.append(p);
    launch.add(QCborValue(del));
    launch.add(folder_path_);
    launch.add(QCborValue(whole_folder));
    save_process_ = WorkerProcess::start(std::move(launch), &error);
    if (!save_process_)
        throw std::runtime_error("save process: " + error.toStdString());
    // Keeping this end open would hide the death of the save process, because the queue would
    // still have a reader.
    features.receiver.reset();
    features_output_queue_ = features.sender;
    hand_over_ = std::make_unique<ResultHandOver>(features_output_queue_, true);
}

// Call it after close_features: the save process may be waiting for the end of its queue, and
// without a stop this loop has no time limit. With a stop set, 150 rounds of 200 ms reach the
// 30000 ms grace, and the process is killed.
void ImageScan::wait_for_save_process()
{
    if (!save_process_)
        return;
    int waited_after_stop = 0;
    while (!save_process_->wait(200)) {
        if (stop_signal_ && stop_signal_->is_set()) {
            waited_after_stop += 200;
            if (waited_after_stop >= kSaveStopGraceMs) {
                logger().error("the save process did not end after the stop; it is ended now");
                save_process_->kill();
                save_process_->wait(5000);
                break;
            }
        }
    }
    // A process killed above also lands here; since the stop is set, that is logged and not shown
    // to the user as a failure.
    if (!save_process_->exited_normally()) {
        const QString how = save_process_->exit_description();
        if (stop_signal_ && stop_signal_->is_set())
            logger().error(QStringLiteral("the save process ended abnormally after the stop (") + how + QLatin1Char(')'));
        else
            fail(QStringLiteral("the save process ended abnormally (") + how + QLatin1Char(')'),
                 QStringLiteral("保存进程异常结束（") + how + QStringLiteral("），部分文件未入库，请重新扫描该文件夹"));
    }
    save_process_->close();
    // With the pointer cleared, a further call returns at once.
    save_process_.reset();
}

namespace {

// Returns 2 when the arguments are unusable and kFailedExitCode when the scan itself failed, so
// the parent can tell the two by comparing with that constant.
int scan_role(WorkerContext& context)
{
    WorkerArgs& args = context.args;
    QString error;
    auto fail = [&](const QString& why) {
        logger().error(QStringLiteral("Error during image scan: ") + why);
        return 2;
    };
    if (args.size() != 3 || !args.value(0).isMap())
        return fail(QStringLiteral("expected a job record, a progress queue and a stop event"));
    const Json record = cbor_to_json(args.value(0));
    auto progress = args.queue_sender(1, &error);
    if (!progress)
        return fail(error);
    auto stop = args.stop_event(2, &error);
    if (!stop)
        return fail(error);
    // These process-wide settings come before the ImageScan, because its constructor loads the
    // models and does all the work.
    keep_freed_memory_for_reuse();
    oriventa::model_inference::set_session_threads_spin(false);
    set_log_process_name(QStringLiteral("ScanProcess"));
    ImageScan scan(record, progress, stop);
    return scan.failed() ? ImageScan::kFailedExitCode : 0;
}

} // namespace

void register_scan_worker_roles()
{
    register_worker_role(QString::fromLatin1(kScanRole), scan_role);
}
