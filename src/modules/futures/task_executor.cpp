/*
 * Registers callables as numbered tasks, queues them on a QThreadPool and settles their futures.
 * _createTask stores a task under the next id, _runTask wraps it in a TaskRunner and starts it,
 * and _taskDone, reached through the task's finished signal, removes the entry and passes on the
 * result or exception. The static TaskExecutor functions and the UniqueTaskExecutor members lead
 * into these same steps. lock_ guards the registry and the id counter, while each entry's
 * RunControl has a mutex of its own that settles the race between a cancellation and a worker
 * picking up the runner.
 */
#include "modules/futures/task_executor.h"

#include "modules/libs/log/logger.h"
#include "platform/thread_handover.h"

#include <QLoggingCategory>

#include <mutex>
#include <stdexcept>

namespace futures {

Q_LOGGING_CATEGORY(futuresDeprecation, "futures.deprecation")

int CPU_COUNTS()
{
    // A reported count below 1 becomes 1, so a pool sized with this value has at least one thread.
    static const int count = qMax(1, QThread::idealThreadCount());
    return count;
}

namespace detail {

// Shared by an executor's entry and the runnable that carries the task, so a
// cancellation knows, under one lock, whether the runnable still waits in
// the queue (and so still exists).
struct RunControl {
    std::mutex mutex;
    QRunnable* queued = nullptr;  // set while the runnable waits in the pool
    bool started = false;
};

// The pool owns and deletes this wrapper; the task itself is shared, so the
// pool never deletes an object that the executor or a caller still holds.
class TaskRunner : public QRunnable {
public:
    TaskRunner(QTaskPtr task, std::shared_ptr<RunControl> control) : task_(std::move(task)), control_(std::move(control))
    {
        setAutoDelete(true);
    }
    // Also reached when the pool's clear() drops the runner before run(). Without the reset,
    // control_->queued would keep pointing at freed memory and a later cancellation would use it.
    ~TaskRunner() override
    {
        std::lock_guard<std::mutex> hold(control_->mutex);
        if (control_->queued == this)
            control_->queued = nullptr;
    }
    void run() override
    {
        oriventa::handoverReceived(this);
        {
            // From here on a cancellation finds queued null and leaves the runner alone. The lock
            // ends before the task runs, so a cancellation never blocks for the length of the
            // task.
            std::lock_guard<std::mutex> hold(control_->mutex);
            control_->queued = nullptr;
            control_->started = true;
        }
        task_->run();
    }

private:
    QTaskPtr task_;
    std::shared_ptr<RunControl> control_;
};

} // namespace detail

BaseTaskExecutor::BaseTaskExecutor(bool useGlobalThreadPool_)
    : QObject(nullptr)
    , useGlobalThreadPool(useGlobalThreadPool_)
    , threadPool(useGlobalThreadPool_ ? QThreadPool::globalInstance() : new QThreadPool(nullptr))
{
}

BaseTaskExecutor::~BaseTaskExecutor()
{
    if (!useGlobalThreadPool && threadPool) {
        // An owner that never called deleteLater(): end the pool here.
        threadPool->clear();
        // Tasks were given a pointer to this executor, so running ones must end before its members
        // go. After deleteLater() the pool is already idle and this returns at once.
        threadPool->waitForDone();
        delete threadPool;
    }
}

// Blocks the calling thread until the running tasks end, with no time limit. QObject::deleteLater
// is not virtual, so a call through a QObject pointer skips this wait and leaves the pool to the
// destructor.
void BaseTaskExecutor::deleteLater()
{
    if (!useGlobalThreadPool) {
        threadPool->clear();
        threadPool->waitForDone();
    }
    // Requested after the wait, so finished signals that were queued to this object meanwhile are
    // delivered before the delete event.
    QObject::deleteLater();
}

QTaskPtr BaseTaskExecutor::_createTask(Target target, int priority, QVariantList args, QVariantMap kwargs)
{
    QFuturePtr future = QFuture::create();
    // Taking the id, inserting the entry and advancing the counter form one step under the lock;
    // two threads creating tasks at once get different ids. Ids start at 0 and count separately in
    // each executor.
    QMutexLocker hold(&lock_);
    const int id = taskCounter_;
    auto task = std::make_shared<QTask>(id, future, std::move(target), priority, this, std::move(args), std::move(kwargs));
    tasks.insert(id, Entry{task, std::make_shared<detail::RunControl>()});
    taskCounter_ += 1;
    return task;
}

QFuturePtr BaseTaskExecutor::_runTask(const QTaskPtr& task)
{
    QFuturePtr future = task->future();
    future->setTaskID(task->taskID());
    future->setState(State::RUNNING);
    // Connected before the start, since a short task could otherwise finish before anyone listens.
    // The signal comes from a pool thread while this object lives in another, so the slot runs
    // through that thread's event loop.
    connect(task->signal(), &_Signal::finished, this, &BaseTaskExecutor::_taskDone);
    std::shared_ptr<detail::RunControl> control;
    {
        QMutexLocker hold(&lock_);
        const auto it = tasks.constFind(task->taskID());
        // Ids repeat between executors, so an equal id is not enough: the entry must hold this
        // very task. A task not registered here gets a fresh control, which _taskSingleCancel
        // cannot find.
        control = it != tasks.cend() && it->task == task ? it->control : std::make_shared<detail::RunControl>();
    }
    auto* runner = new detail::TaskRunner(task, control);
    {
        std::lock_guard<std::mutex> hold(control->mutex);
        // Must precede start(). A worker may run and delete the runner at once, and setting the
        // pointer afterwards would overwrite the null left by run() with a dangling address.
        control->queued = runner;
    }
    oriventa::handoverSent(runner);
    // The runner belongs to the pool from this call on and must not be touched again here.
    threadPool->start(runner, task->priority());
    return future;
}

QFuturePtr BaseTaskExecutor::_asyncRun(Target target, int priority, QVariantList args, QVariantMap kwargs)
{
    return _runTask(_createTask(std::move(target), priority, std::move(args), std::move(kwargs)));
}

QFuturePtr BaseTaskExecutor::_asyncMap(Target target, const QList<QVariantList>& iterable, int priority)
{
    QList<QFuturePtr> futures;
    for (const QVariantList& item : iterable)
        futures.append(_asyncRun(target, priority, item));
    return QFuture::gather(futures);
}

void BaseTaskExecutor::_taskDone(const QFuturePtr& fut)
{
    // A slot of the event loop: nothing is thrown from here.
    try {
        {
            // Removing the entry first makes settling a one-time step: a second signal for the
            // same id finds nothing, throws, and ends in the log without touching the future.
            QMutexLocker hold(&lock_);
            if (!tasks.remove(fut->getTaskID()))
                throw std::out_of_range("no task with this id");
        }
        const QVariant stored = fut->getExtra(QStringLiteral("exception"));
        // The exception counts only if the extra holds a non-null exception_ptr; otherwise the
        // task is taken as successful and its "result" extra becomes the result.
        if (stored.isValid() && stored.canConvert<std::exception_ptr>() && stored.value<std::exception_ptr>()) {
            fut->setFailed(stored.value<std::exception_ptr>());
            fut->setState(State::FAILED);
        } else {
            fut->setResult(fut->getExtra(QStringLiteral("result")));
            fut->setState(State::SUCCESS);
        }
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("_taskDone: task %1: %2").arg(fut->getTaskID()).arg(QString::fromUtf8(e.what())));
    } catch (...) {
        logger().error(QStringLiteral("_taskDone: task %1: unknown exception").arg(fut->getTaskID()));
    }
}

void BaseTaskExecutor::_taskSingleCancel(const QFuturePtr& fut)
{
    std::shared_ptr<detail::RunControl> control;
    {
        QMutexLocker hold(&lock_);
        const auto it = tasks.constFind(fut->getTaskID());
        if (it == tasks.cend())
            throw std::out_of_range("no task with id " + std::to_string(fut->getTaskID()));
        control = it->control;
    }
    // The runnable is touched only while it is known to wait in the queue,
    // under the lock its run() takes first. The entry stays.
    QRunnable* taken = nullptr;
    {
        std::lock_guard<std::mutex> hold(control->mutex);
        // tryTake() returns false when a worker has already dequeued the runner, even if its run()
        // is still waiting for this mutex; the task then runs as usual. On success, ownership
        // passes to this function.
        if (control->queued && !control->started && threadPool->tryTake(control->queued)) {
            taken = control->queued;
            control->queued = nullptr;
        }
    }
    // Deleted outside the block above because std::mutex is not recursive: the destructor would
    // deadlock if this thread still held it.
    delete taken;  // ours now; its destructor takes the same lock
}

// Walks the tree of futures with an explicit stack instead of recursion. Only unfinished leaves
// are failed directly: for a gathered future with three children, the first pass pushes the three
// and the next passes cancel each one that is not done.
void BaseTaskExecutor::_taskCancel(const QFuturePtr& fut)
{
    QList<QFuturePtr> stack{fut};
    while (!stack.isEmpty()) {
        QFuturePtr f = stack.takeLast();
        if (!f->hasChildren() && !f->isDone()) {
            _taskSingleCancel(f);
            f->setFailed(FutureCancelled());
        }
        stack.append(f->getChildren());
    }
}

void BaseTaskExecutor::cancelTask(const QFuturePtr& fut)
{
    qCWarning(futuresDeprecation, "BaseTaskExecutor.cancelTask: currently, this method can not work properly...");
    _taskCancel(fut);
}

qsizetype BaseTaskExecutor::pendingTasks() const
{
    QMutexLocker hold(&lock_);
    return tasks.size();
}

int BaseTaskExecutor::taskCounter() const
{
    QMutexLocker hold(&lock_);
    return taskCounter_;
}

bool BaseTaskExecutor::hasTask(int id) const
{
    QMutexLocker hold(&lock_);
    return tasks.contains(id);
}

QList<QTaskPtr> BaseTaskExecutor::tasksForItems(const Target& target, const QVariantList& items, int priority)
{
    QList<QTaskPtr> out;
    for (const QVariant& item : items) {
        // An Args item is unpacked into separate arguments, while any other value becomes a single
        // one: Args holding 1 and 2 calls the target with two arguments, a plain 5 with one.
        QVariantList args = item.metaType() == QMetaType::fromType<Args>() ? item.value<Args>().values : QVariantList{item};
        out.append(_createTask(target, priority, std::move(args), {}));
    }
    return out;
}

QFuturePtr BaseTaskExecutor::runTaskList(const QList<QTaskPtr>& list)
{
    QList<QFuturePtr> futures;
    for (const QTaskPtr& task : list)
        futures.append(_runTask(task));
    return QFuture::gather(futures);
}

TaskExecutor* TaskExecutor::globalInstance()
{
    // Created on first use and never deleted. The object belongs to the thread that makes this
    // first call, so that thread's event loop is the one that settles the futures.
    static TaskExecutor* const instance = new TaskExecutor(true);
    return instance;
}

QFuturePtr TaskExecutor::run(Target target, QVariantList args, QVariantMap kwargs)
{
    return globalInstance()->_asyncRun(std::move(target), 0, std::move(args), std::move(kwargs));
}

QFuturePtr TaskExecutor::runWithPriority(Target target, int priority, QVariantList args, QVariantMap kwargs)
{
    return globalInstance()->_asyncRun(std::move(target), priority, std::move(args), std::move(kwargs));
}

QFuturePtr TaskExecutor::map(Target target, const QVariantList& iter_, int priority)
{
    // All tasks are created and registered before the first one is started.
    return runTasks(globalInstance()->tasksForItems(target, iter_, priority));
}

QTaskPtr TaskExecutor::createTask(Target target, QVariantList args, QVariantMap kwargs)
{
    return globalInstance()->_createTask(std::move(target), 0, std::move(args), std::move(kwargs));
}

QFuturePtr TaskExecutor::runTask(const QTaskPtr& task)
{
    return globalInstance()->_runTask(task);
}

QFuturePtr TaskExecutor::runTasks(const QList<QTaskPtr>& tasks)
{
    return globalInstance()->runTaskList(tasks);
}

UniqueTaskExecutor::UniqueTaskExecutor(int workers)
    : BaseTaskExecutor(false)
{
    setWorkers(workers);
}

QFuturePtr UniqueTaskExecutor::run(Target target, QVariantList args, QVariantMap kwargs)
{
    return _asyncRun(std::move(target), 0, std::move(args), std::move(kwargs));
}

QFuturePtr UniqueTaskExecutor::runWithPriority(Target target, int priority, QVariantList args, QVariantMap kwargs)
{
    return _asyncRun(std::move(target), priority, std::move(args), std::move(kwargs));
}

QFuturePtr UniqueTaskExecutor::map(Target target, const QVariantList& iter_, int priority)
{
    return runTasks(tasksForItems(target, iter_, priority));
}

QTaskPtr UniqueTaskExecutor::createTask(Target target, QVariantList args, QVariantMap kwargs)
{
    return _createTask(std::move(target), 0, std::move(args), std::move(kwargs));
}

QFuturePtr UniqueTaskExecutor::runTask(const QTaskPtr& task)
{
    return _runTask(task);
}

QFuturePtr UniqueTaskExecutor::runTasks(const QList<QTaskPtr>& tasks)
{
    return runTaskList(tasks);
}

UniqueTaskExecutor::Scope::~Scope()
{
    // Waiting here first lets queued tasks run to their end; deleteLater() alone would clear them
    // from the queue.
    executor_->threadPool->waitForDone();
    executor_->deleteLater();
}

} // namespace futures
