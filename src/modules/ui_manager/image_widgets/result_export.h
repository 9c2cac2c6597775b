#pragma once
// Export of the last picture search's hits: every hit's file copied into a
// folder the user picked, with its times and permissions.
//
// A copy never replaces anything: a source found several times (a video hit
// at several seconds, a picture found for several crops) is copied once; a
// name already taken in the target folder gets a free name "name (2).ext";
// each file is written under a temporary name in the target folder and
// renamed onto a name that is still free, so a half-written copy never shows
// under a real name; a file is never copied onto itself.
//
// Exports run one after another on threads owned by BackgroundJobs (so two
// exports never write one target at the same time), and a shutdown cancels a
// running export between files (and between blocks of a large file).

#include "app/main_window_types.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>

// Every hit's path of the result map, in its order: for each query picture
// its hits, then the hits of each of its subject crops.
QStringList collect_paths(const SearchImageList& data);

struct ExportCounts {
    int copied = 0;
    int failed = 0;
    bool cancelled = false;
};

// Copies `sources` into `folder_path` as described above; each failure is
// logged as "export_picture: <reason>" and counted. Stops between files (and
// between blocks) once `cancel` is set. Runs on any thread.
ExportCounts export_images(const QStringList& sources, const QString& folder_path,
                           const std::atomic<bool>& cancel = std::atomic<bool>(false));

// Test hook: replaces write(2) of the copies (a failing writer simulates a
// full disk). Empty: the real write.
using ExportWriter = std::function<long(int fd, const char* data, unsigned long size)>;
void set_export_writer(ExportWriter writer);

// One export on a thread of its own. Exports wait for each other (one at a
// time, in the order started). `export_done` is emitted from the thread, once.
class ExportThread : public QThread {
    Q_OBJECT
public:
    ExportThread(QStringList sources, QString folder_path, QObject* parent = nullptr);

    // A new export adopted by BackgroundJobs (released when done); the
    // caller connects export_done, then starts it.
    static ExportThread* adopt_export(const QStringList& sources, const QString& folder_path);

    void cancel() { cancel_.store(true); }

signals:
    void export_done(int copied, int failed);

protected:
    void run() override;

private:
    QStringList sources_;
    QString folder_path_;
    std::atomic<bool> cancel_{false};
};
