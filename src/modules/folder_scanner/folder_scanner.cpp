#include "modules/folder_scanner/folder_scanner.h"

#include "modules/db_manager/folder_path.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/settings/json_util.h"

#include <QFileInfo>
#include <QTimer>

using oriventa::console_line;

namespace {
QString json_text(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}
} // namespace

FolderScanner::FolderScanner(QObject* parent) : QObject(parent) {}

FolderScanner::~FolderScanner() = default;

void FolderScanner::report(const QString& where, const std::exception& e)
{
    const QString text = where + QStringLiteral(": ") + QString::fromUtf8(e.what());
    logger().error(text);
    emit folder_scan_error_msg(text);
}

void FolderScanner::add_folder_to_library(Json recognition_param)
{
    console_line(QStringLiteral("add_folder_to_library ") + QString::fromStdString(recognition_param.dump())
                 + QStringLiteral(" %1").arg(currently_scanning));
    if (currently_scanning) {
        folder_queue.push_back(std::move(recognition_param));
        return;
    }
    if (add_folder_thread && !add_folder_thread->is_over()) {
        // The stopped job is still winding down.
        after_stop_.push_back(std::move(recognition_param));
        currently_scanning = true;
        return;
    }
    currently_scanning = true;
    start_scan_folder(std::move(recognition_param));
}

void FolderScanner::start_scan_folder(Json record)
{
    console_line(QStringLiteral("start_scan_folder ") + QString::fromStdString(record.dump()));
    try {
        if (!record.contains("scan_or_in") || !record["scan_or_in"].is_string())
            throw std::runtime_error("the job record has no scan_or_in");
        if (!record.contains("folder_path") || !record["folder_path"].is_string())
            throw std::runtime_error("the job record has no folder_path");
        if (json_text(record, "scan_or_in") == QStringLiteral("in")) {
            record["image_storage_complete"] = 0;
            const QString resolved = resolve_folder_path(json_text(record, "folder_path"));
            if (QFileInfo::exists(resolved)) {
                if (!record.contains("folder_id") || !record["folder_id"].is_number_integer())
                    throw std::runtime_error("the job record has no folder_id");
                sql.insert_folder(record["folder_id"].get<std::int64_t>(), resolved, record);
            } else {
                console_line(resolved + QStringLiteral(" is not exists"));
            }
        }
    } catch (const std::exception& e) {
        report(QStringLiteral("start_scan_folder"), e);
        // The job cannot run; the queue goes on.
        QTimer::singleShot(0, this, [this] { start_next(); });
        return;
    }
    emit scan_folder_tips(QFileInfo(json_text(record, "folder_path")).fileName() + QStringLiteral(" 扫描图片中..."));
    // The previous job is over and its bridge thread has ended; it may still
    // be emitting its end, so it goes through the event loop.
    if (add_folder_thread)
        add_folder_thread.release()->deleteLater();
    add_folder_thread = std::make_unique<ScanFolder>(std::move(record));
    ScanFolder* job = add_folder_thread.get();
    connect(job, &ScanFolder::progress_updated, this, &FolderScanner::add_folder_process);
    connect(job, &ScanFolder::error_msg, this, &FolderScanner::folder_scan_error_msg);
    connect(job, &ScanFolder::ended, this,
            [this, job](bool normal, const QVariantMap& last) {
                if (job == add_folder_thread.get())
                    on_job_ended(normal, last);
            });
    job->start_scan();
}

void FolderScanner::on_job_ended(bool normal, const QVariantMap& last_progress)
{
    emit job_ended(normal);
    if (!after_stop_.empty()) {
        // A job added during the wind-down of a stopped one.
        Json next = std::move(after_stop_.front());
        after_stop_.pop_front();
        start_scan_folder(std::move(next));
        return;
    }
    if (!currently_scanning)
        return; // stopped: the waiting jobs stay waiting
    if (normal)
        scan_finished(last_progress);
    else
        start_next();
}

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

void FolderScanner::scan_finished(const QVariantMap& last_progress)
{
    console_line(QStringLiteral("扫描完成"));
    const QString kind = last_progress.value(QStringLiteral("scan_or_in")).toString();
    const QString folder_path = last_progress.value(QStringLiteral("folder_path")).toString();
    if (kind != QStringLiteral("exception") && !folder_path.isEmpty()) {
        try {
            Json stored = stored_record(folder_path);
            stored["image_storage_complete"] = 1;
            for (auto it = last_progress.begin(); it != last_progress.end(); ++it)
                stored[it.key().toStdString()] = variant_to_json(it.value());
            sql.update_folder_info(stored, resolve_folder_path(folder_path));
        } catch (const std::exception& e) {
            report(QStringLiteral("scan_finished"), e);
        }
    }
    if (folder_queue.empty()) {
        currently_scanning = false;
        emit add_folder_finish(last_progress);
        return;
    }
    start_next();
}

Json FolderScanner::stored_record(const QString& folder_path)
{
    const Json all = sql.get_all_folder();
    const std::string key = resolve_folder_path(folder_path).toStdString();
    if (!all.contains(key) || !all[key].contains("folder_info"))
        throw std::runtime_error("the folder is not in the library: " + folder_path.toStdString());
    return all[key]["folder_info"];
}

void FolderScanner::scan_one_folder(const QString& folder_path)
{
    try {
        Json record = stored_record(folder_path);
        record["scan_or_in"] = "scan";
        add_folder_to_library(std::move(record));
    } catch (const std::exception& e) {
        report(QStringLiteral("scan_one_folder"), e);
    }
}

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
        report(QStringLiteral("scan_all_folder"), e);
    }
}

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
        report(QStringLiteral("scan_exception_images_in_library"), e);
    }
}

void FolderScanner::stop_scan_folder()
{
    if (add_folder_thread)
        add_folder_thread->request_stop();
    currently_scanning = false;
    // Jobs added during an earlier wind-down stay waiting too.
    for (auto it = after_stop_.rbegin(); it != after_stop_.rend(); ++it)
        folder_queue.push_front(std::move(*it));
    after_stop_.clear();
}
