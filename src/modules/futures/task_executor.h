#pragma once
// Executors: create, number, start, settle and cancel tasks on a Qt thread
// pool. TaskExecutor is the one executor of the process, on Qt's global
// pool, reached through static operations; UniqueTaskExecutor has a pool of
// its own and is used as a scope that waits for its tasks and then deletes
// itself. A thread that owns an executor runs an event loop: futures are
// settled there, from the tasks' queued `finished` signals.

#include "modules/futures/task.h"

#include <QMap>
#include <QThread>

#include <memory>

namespace futures {

// The number of logical processors, read once.
int CPU_COUNTS();

namespace detail {
struct RunControl;
}

class BaseTaskExecutor : public QObject
{
    Q_OBJECT
public:
    explicit BaseTaskExecutor(bool useGlobalThreadPool = true);
    ~BaseTaskExecutor() override;

    // Own pool: queued tasks dropped, running ones waited for, pool deleted;
    // then this executor is deleted by its thread's event loop.
    void deleteLater();
    // Deprecated: fails every unfinished leaf future below `fut` with
    // FutureCancelled and takes their tasks back from the queue.
    void cancelTask(const QFuturePtr& fut);
    int workers() const { return threadPool->maxThreadCount(); }
    void setWorkers(int count) { threadPool->setMaxThreadCount(count); }

    QTaskPtr _createTask(Target target, int priority, QVariantList args, QVariantMap kwargs);
    QFuturePtr _runTask(const QTaskPtr& task);
    QFuturePtr _asyncRun(Target target, int priority, QVariantList args = {}, QVariantMap kwargs = {});
    QFuturePtr _asyncMap(Target target, const QList<QVariantList>& iterable, int priority = 0);
    void _taskDone(const QFuturePtr& fut);
    void _taskCancel(const QFuturePtr& fut);
    void _taskSingleCancel(const QFuturePtr& fut);

    // Registered tasks (created, not yet settled) and the next id.
    qsizetype pendingTasks() const;
    int taskCounter() const;
    bool hasTask(int id) const;

    const bool useGlobalThreadPool;
    QThreadPool* const threadPool;

protected:
    // `map` and `runTasks` of the two public executors.
    QList<QTaskPtr> tasksForItems(const Target& target, const QVariantList& items, int priority);
    QFuturePtr runTaskList(const QList<QTaskPtr>& tasks);

private:
    struct Entry {
        QTaskPtr task;
        std::shared_ptr<detail::RunControl> control;
    };
    mutable QMutex lock_;
    QVariantMap taskMap;
    QMap<int, Entry> tasks;
    int taskCounter_ = 0;
};

class TaskExecutor : public BaseTaskExecutor
{
    Q_OBJECT
public:
    using BaseTaskExecutor::BaseTaskExecutor;

    static TaskExecutor* globalInstance();
    static QFuturePtr run(Target target, QVariantList args = {}, QVariantMap kwargs = {});
    static QFuturePtr runWithPriority(Target target, int priority, QVariantList args = {}, QVariantMap kwargs = {});
    static QFuturePtr map(Target target, const QVariantList& iter_, int priority = 0);
    static QTaskPtr createTask(Target target, QVariantList args = {}, QVariantMap kwargs = {});
    static QFuturePtr runTask(const QTaskPtr& task);
    static QFuturePtr runTasks(const QList<QTaskPtr>& tasks);
};

class UniqueTaskExecutor : public BaseTaskExecutor
{
    Q_OBJECT
public:
    explicit UniqueTaskExecutor(int workers = CPU_COUNTS());

    QFuturePtr run(Target target, QVariantList args = {}, QVariantMap kwargs = {});
    QFuturePtr runWithPriority(Target target, int priority, QVariantList args = {}, QVariantMap kwargs = {});
    QFuturePtr map(Target target, const QVariantList& iter_, int priority = 0);
    QTaskPtr createTask(Target target, QVariantList args = {}, QVariantMap kwargs = {});
    QFuturePtr runTask(const QTaskPtr& task);
    QFuturePtr runTasks(const QList<QTaskPtr>& tasks);

    // Scoped use: leaving the scope waits for the pool (no time limit), then
    // deletes the executor; an exception from the scope passes on unchanged.
    class Scope {
    public:
        explicit Scope(UniqueTaskExecutor* executor) : executor_(executor) {}
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        UniqueTaskExecutor* operator->() const { return executor_; }
        UniqueTaskExecutor* get() const { return executor_; }

    private:
        UniqueTaskExecutor* executor_;
    };
};

} // namespace futures
