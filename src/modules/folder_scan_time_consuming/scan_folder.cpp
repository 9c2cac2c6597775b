#include "modules/folder_scan_time_consuming/scan_folder.h"

#include "modules/folder_scan_time_consuming/image_scan.h"
#include "modules/libs/log/logger.h"
#include "modules/save_data_processs/folder_save_lock.h"
#include "modules/save_data_processs/json_cbor.h"
#include "modules/settings/setting_change_value.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

ScanFolder::ScanFolder(Json recognition_param, QObject* parent)
    : QObject(parent), recognition_param_(std::move(recognition_param))
{
    recognition_param_["thumbnail_folder"] =
        SettingChangeValueFactory::create_setting_change_value().get_value("thumbnail_folder");
    watch_timer_.setInterval(kWatchMs);
    connect(&watch_timer_, &QTimer::timeout, this, &ScanFolder::watch);
}

ScanFolder::~ScanFolder()
{
    if (progress_thread)
        progress_thread->stop();
    if (process_ && process_->is_running()) {
        stop_signal.set();
        if (!process_->wait(2000))
            process_->kill();
    }
}

qint64 ScanFolder::folder_id() const
{
    const auto it = recognition_param_.find("folder_id");
    return it != recognition_param_.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}

bool ScanFolder::wait_for_processes(int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    const auto left = [&] { return std::max<qint64>(0, timeout_ms - t.elapsed()); };
    if (process_ && process_->is_running() && !process_->wait(int(left()))) {
        logger().error("the scan process did not end in time; it is ended now");
        process_->kill();
        process_->wait(5000);
    }
    const qint64 id = folder_id();
    while (id > 0 && FolderSaveLock::held(id) && left() > 0)
        QThread::msleep(50);
    return !(process_ && process_->is_running()) && !(id > 0 && FolderSaveLock::held(id));
}

void ScanFolder::start_scan()
{
    try {
        QString error;
        ProcessQueue progress = make_process_queue(0, &error);
        if (!progress.is_valid())
            throw std::runtime_error(error.toStdString());
        WorkerLaunch launch(QString::fromLatin1(kScanRole));
        launch.add(json_to_cbor(recognition_param_));
        launch.add(progress.sender);
        launch.add(stop_signal);
        process_ = WorkerProcess::start(std::move(launch), &error);
        if (!process_)
            throw std::runtime_error(error.toStdString());
        progress.sender.reset();
        progress_thread = std::make_unique<ProgressThread>(progress.receiver, process_, stop_signal);
        connect(progress_thread.get(), &ProgressThread::progress_updated, this, &ScanFolder::handle_progress_update);
        connect(progress_thread.get(), &ProgressThread::error_msg, this, &ScanFolder::handle_error_msg);
        connect(progress_thread.get(), &ProgressThread::finished, this, &ScanFolder::handle_finished);
        progress_thread->start();
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("start_scan: ") + QString::fromUtf8(e.what()));
        emit error_msg(QStringLiteral("扫描进程无法启动（详情见日志），请稍后重新扫描该文件夹"));
        end_after_process(false, {});
    }
}

void ScanFolder::handle_progress_update(const QVariantMap& progress)
{
    last_ = progress;
    if (progress.contains(QStringLiteral("error_text")))
        last_error_ = progress.value(QStringLiteral("error_text")).toString();
    // What the bridge took before a stop may come after it: the window has
    // left this job then (a resumed one counts from what is stored). The
    // bridge says nothing after its end or its failure, so once the job is
    // ending, no record is its own any more.
    if (ending_)
        return;
    emit progress_updated(progress);
}

void ScanFolder::handle_error_msg(const QString& message)
{
    if (ending_)
        return;
    // The bridge's own words go to the log; the window says what it means.
    logger().error(QStringLiteral("the scan job's progress could not be read: ") + message);
    emit error_msg(QStringLiteral("扫描进度无法读取（详情见日志），扫描已停止，请重新扫描该文件夹"));
    // The bridge has set the stop event; the job is over once the scan
    // process has wound down.
    end_after_process(false, last_);
}

void ScanFolder::handle_finished(const QVariantMap& last_progress)
{
    if (ending_)
        return;
    if (process_ && !process_->exited_normally()) {
        // Crashed, killed, or a job that failed (it sent its reason as an
        // error record): not a normal end, whatever it sent before.
        const QString how = process_->exit_description();
        const bool reported = how == QStringLiteral("exit code %1").arg(ImageScan::kFailedExitCode) && !last_error_.isEmpty();
        const QString text = reported ? last_error_
                                      : QStringLiteral("扫描进程异常结束（%1），请稍后重新扫描该文件夹").arg(how);
        logger().error(QStringLiteral("scan process ended abnormally: ") + process_->exit_description());
        stop_signal.set();
        emit error_msg(text);
        end_after_process(false, last_progress);
        return;
    }
    emit finished(last_progress);
    end_after_process(true, last_progress);
}

void ScanFolder::request_stop()
{
    stop_signal.set();
    logger().info("Stop requested.");
    if (progress_thread && progress_thread->isRunning())
        progress_thread->stop();
    if (!ending_)
        end_after_process(false, last_);
}

void ScanFolder::end_after_process(bool normal, const QVariantMap& last)
{
    ending_ = true;
    normal_ = normal;
    last_ = last;
    watched_ms_ = 0;
    lock_watched_ms_ = 0;
    // Always through the event loop, so `ended` never reaches the queue
    // inside its own call into this object.
    watch_timer_.start();
}

void ScanFolder::watch()
{
    if (over_)
        return;
    if (process_ && process_->is_running()) {
        watched_ms_ += kWatchMs;
        if (watched_ms_ < kStopGraceMs)
            return;
        logger().error("the scan process did not end after the stop; it is ended now");
        process_->kill();
        process_->wait(5000);
    }
    // The save process outlives a killed scan process by up to a minute; the
    // job is over when it has let go of the folder.
    const qint64 id = folder_id();
    if (id > 0 && FolderSaveLock::held(id)) {
        lock_watched_ms_ += kWatchMs;
        if (lock_watched_ms_ < kSaveLockGraceMs)
            return;
        logger().error(QStringLiteral("the save process of folder %1 still holds its lock").arg(id));
    }
    watch_timer_.stop();
    over_ = true;
    if (progress_thread && progress_thread->isRunning())
        progress_thread->stop();
    emit ended(normal_, last_);
}
