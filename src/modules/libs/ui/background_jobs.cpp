#include "modules/libs/ui/background_jobs.h"

#include "modules/libs/log/logger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

BackgroundJobs& BackgroundJobs::instance()
{
    // Lives as long as the process; never destroyed while a thread it holds runs.
    static BackgroundJobs* jobs = new BackgroundJobs;
    return *jobs;
}

void BackgroundJobs::adopt_thread(QThread* thread, const QString& key, std::function<void()> request_stop)
{
    if (!thread)
        return;
    auto stop = [thread = QPointer<QThread>(thread), request_stop = std::move(request_stop)] {
        if (!thread)
            return;
        thread->requestInterruption();
        if (request_stop)
            request_stop();
    };
    auto wait = [thread = QPointer<QThread>(thread)](int timeout_ms) {
        return !thread || thread->wait(QDeadlineTimer(timeout_ms));
    };
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    adopt(thread, key, std::move(stop), std::move(wait));
}

void BackgroundJobs::adopt(QObject* job, const QString& key, std::function<void()> request_stop,
                           std::function<bool(int)> wait)
{
    if (!job)
        return;
    for (const Job& j : jobs_)
        if (j.object == job)
            return;
    jobs_.push_back({job, job, key, std::move(request_stop), std::move(wait)});
    connect(job, &QObject::destroyed, this, [this](QObject* object) { release(object); });
}

void BackgroundJobs::release(QObject* object)
{
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->raw == object) {
            const QString key = it->key;
            jobs_.erase(it);
            emit job_released(key);
            return;
        }
    }
}

QObject* BackgroundJobs::find(const QString& key) const
{
    if (key.isEmpty())
        return nullptr;
    // A job that has ended but whose deletion is still queued is not found: a
    // new request for the same work must start afresh, not wait on it.
    for (const Job& j : jobs_)
        if (j.key == key && j.object && (!j.wait || !j.wait(0)))
            return j.object.data();
    return nullptr;
}

int BackgroundJobs::running() const
{
    int n = 0;
    for (const Job& j : jobs_)
        n += j.object && (!j.wait || !j.wait(0)) ? 1 : 0;
    return n;
}

bool BackgroundJobs::shutdown(int timeout_ms)
{
    const QDeadlineTimer deadline(timeout_ms);
    // Copies: a stop request can end a job and change the list.
    const std::vector<Job> jobs = jobs_;
    for (const Job& j : jobs)
        if (j.object && j.request_stop)
            j.request_stop();
    bool all_ended = true;
    for (const Job& j : jobs) {
        if (!j.object || !j.wait)
            continue;
        if (!j.wait(int(std::max<qint64>(0, deadline.remainingTime())))) {
            all_ended = false;
            logger().error(QStringLiteral("BackgroundJobs: a job did not end in time: ") +
                           (j.key.isEmpty() ? QString::fromUtf8(j.object->metaObject()->className()) : j.key));
        }
    }
    // The finished threads' queued deleteLater calls, then the deletions.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return all_ended;
}
