#pragma once
// Export of the hits a result page shows: every hit's file copied into a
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
// exports never write one target at the same time). The program's close
// waits for them (export_close.h); a cancel stops an export between files
// (and between blocks of a large file), and what it did not copy is known.

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <mutex>

// The paths of hit records (maps with "path"), in their order.
QStringList collect_paths(const QVariantList& hits);

struct ExportCounts {
    int copied = 0;
    int failed = 0;
    bool cancelled = false;
};

// Copies `sources` into `folder_path` as described above; each failure is
// logged as "export_picture: <reason>" and counted. Stops between files (and
// between blocks) once `cancel` is set. `copied`, when given, hears of each
// source as soon as its copy is in place. Runs on any thread.
ExportCounts export_images(const QStringList& sources, const QString& folder_path,
                           const std::atomic<bool>& cancel = std::atomic<bool>(false),
                           const std::function<void(const QString& source)>& copied = {});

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

    // The exports started with adopt_export that have not ended, oldest
    // first. GUI thread.
    static QList<ExportThread*> running();
    // The sources of this export that have no copy (yet): while it runs,
    // those it has not placed; once it has ended, those it did not copy.
    // Each file once. Any thread.
    QStringList not_copied() const;

signals:
    void export_done(int copied, int failed);

protected:
    void run() override;

private:
    QStringList sources_;
    QString folder_path_;
    std::atomic<bool> cancel_{false};
    mutable std::mutex progress_;
    QSet<QString> placed_;  // resolved paths of the sources copied
};
