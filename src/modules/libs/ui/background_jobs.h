#pragma once
// The application's owner of long window actions: downloads, the data-folder
// mover, folder deletions, face sorting, counts. Such an action outlives the
// window that started it (the window can be closed or replaced while it
// runs), so the window hands it over here. A job is released once it has
// finished; at shutdown every job still running is asked to stop and is
// waited for, so no thread is destroyed while it runs and no worker is left.
//
// A job may carry a key naming its work ("download:<target file>",
// "relocation"): a second request for the same work finds the running job
// instead of starting another writer.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QThread;

class BackgroundJobs : public QObject {
    Q_OBJECT
public:
    static BackgroundJobs& instance();

    // Takes a thread that is started or about to be: it is deleted
    // (deleteLater) after its `finished`. `request_stop` asks it to wind down
    // (requestInterruption() is always called as well).
    void adopt_thread(QThread* thread, const QString& key = {}, std::function<void()> request_stop = {});

    // Takes any other job object. `wait(ms)` waits up to ms for it to end and
    // tells whether it has. The job is forgotten when it is destroyed, so a
    // job deletes itself (deleteLater) when it is done.
    void adopt(QObject* job, const QString& key, std::function<void()> request_stop,
               std::function<bool(int timeout_ms)> wait);

    // The running job of that key, or null (also for a job that has ended and
    // only waits for its deletion).
    QObject* find(const QString& key) const;
    template <class T>
    T* find_as(const QString& key) const { return qobject_cast<T*>(find(key)); }

    // Jobs that have not ended yet.
    int running() const;

    // Asks every job to stop, then waits for all of them, `timeout_ms` in all.
    // False when one was still running at the end (it is logged and left
    // alone: a running thread is never deleted).
    bool shutdown(int timeout_ms);

signals:
    // A job ended (its thread finished or its object was destroyed).
    void job_released(const QString& key);

private:
    struct Job {
        QPointer<QObject> object;
        const QObject* raw = nullptr;  // matches the job while it is being destroyed
        QString key;
        std::function<void()> request_stop;
        std::function<bool(int)> wait;
    };
    void release(QObject* object);
    std::vector<Job> jobs_;
};
