#pragma once
// The first step of a folder job: which files to analyse, which of them lose
// their stored rows first, and the counts the job's progress starts from.
//
// The walk lists one folder at a time, depth first, in the order the system
// lists entries. Links to folders are followed, but no folder is listed twice
// (device and inode), so a link cycle ends. A folder that cannot be listed or
// has vanished is logged and skipped; the walk goes on with the rest.

#include "modules/settings/setting_manager.h"
#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

struct ScanDecision {
    int status_code = 0; // 0 decided, 1 failed
    bool skip = false;
    bool del_sql = false;
    QString msg;
};

// The rescan rule for one file of a job (never throws).
ScanDecision evaluate_image_processing(const QString& image_path, const Json& recognition_param);

struct WalkResult {
    QStringList file_paths;
    QStringList image_paths;
    QStringList video_paths;
    QStringList del_file;
    qint64 file_count = 0;
    qint64 skip_count = 0;
};

enum class FileKind { None, Image, Video };
// By the extension after the name's last dot (not first, not last character).
FileKind file_kind(const QString& name);

// "已发现 N 张文件" or "已发现 N 张文件，跳过 M".
QString walk_progress_label(qint64 file_count, qint64 skip_count);

// Sends a progress record; false when the queue has failed.
using ProgressSink = std::function<bool(const Json& record)>;

// The walk of one job (the retry branch when the record carries a non-empty
// exception_image_list; nothing for a retry job without files).
WalkResult search_images_in_directory(const Json& recognition_param, const ProgressSink& progress,
                                      const std::optional<StopEvent>& stop_signal);
