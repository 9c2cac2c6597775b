#pragma once
// The first step of a folder job: which files to analyse, which of them lose
// their stored rows first, and the counts the job's progress starts from.
//
// The walk lists one folder at a time, depth first, in the order the system
// lists entries. Links to folders are followed, but no folder is listed twice
// (device and inode), so a link cycle ends; a link back up to the library or
// a folder above it is not followed, and the program's own folders
// (thumbnails, index, temporary files, logs, models) are never entered, so a
// library that holds them does not take in its own thumbnails. A folder that cannot be listed or
// has vanished is logged and skipped; the walk goes on with the rest.

#include "modules/settings/setting_manager.h"
#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <set>
#include <sys/types.h>

using FolderKey = std::pair<dev_t, ino_t>;

// Which folders a walk below `root` must not enter (shared by the scan walk
// and the picture counting).
class WalkFence {
public:
    explicit WalkFence(const QString& root);
    // Why the folder is not entered (a log line), or an empty text.
    QString why_not(const QString& folder, FolderKey key) const;

private:
    QString root_;
    std::set<FolderKey> own_;
    std::set<FolderKey> above_;
};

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
    // Files of file_paths that are stored as failed without being opened,
    // with the reason a person reads: names that cannot be represented as
    // text, and files that are not regular files (named pipes, sockets,
    // devices, also through a link; links to nothing). In neither
    // image_paths nor video_paths.
    QList<QPair<QString, QString>> not_opened;
    // Full walk only: every picture and video found (skipped ones too), the
    // folders that could not be listed, and whether every folder was walked
    // (no stop). What the library holds beyond these is gone from disk.
    QSet<QString> seen_files;
    QStringList unlisted_folders;
    // Of those, the ones that are there and could not be read (permissions,
    // a failing disk), not the ones gone from disk: their pictures are left
    // out of the job.
    qint64 unreadable_folders = 0;
    bool complete = false;
};

// The stored files of the folder (paths relative to it) that a complete walk
// did not find and that lie in no folder it could not list: gone from disk.
QStringList gone_files(const WalkResult& walk, const QString& folder_path, const QStringList& stored_relative_paths);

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
