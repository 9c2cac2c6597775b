#pragma once
// The worker of a data-root relocation: runs the crash-safe relocation of
// data_relocation.h on a thread of its own (the file moves on a pool of
// half the logical processors) and reports every ended move job and the
// end. The thread is handed to BackgroundJobs ("relocation"), so no window
// that is closed or replaced ends it, and a second relocation finds it.

#include "data_relocation.h"

#include <QStringList>
#include <QThread>

#include <atomic>
#include <mutex>

class MoveFilesThread : public QThread
{
    Q_OBJECT
public:
    explicit MoveFilesThread(const relocation::Plan& plan, QObject* parent = nullptr);

    relocation::Plan plan() const { return plan_; }
    int max_thread_count() const { return threads_; }

    static constexpr const char* kJobKey = "relocation";

signals:
    // (ended move jobs, files in the source), never falling back.
    void valueChanged(int count, int max_count);
    // The relocation is over: ok when the data now live under the new root
    // and the settings name it; otherwise everything is back under the old
    // root and `error` says why, with the files that could not be moved.
    void moveFinished(bool ok, int failed, const QString& error, const QStringList& failed_files);

protected:
    void run() override;

private:
    relocation::Plan plan_;
    int threads_;
    std::mutex progress_mutex_;
    int last_count_ = 0;
};
