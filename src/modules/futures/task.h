#pragma once
// Tasks: a callable with its arguments that runs on a thread pool and
// reports its outcome to its future as the extra "result" or "exception",
// then emits `finished` with the future, then releases one permit of the
// future's semaphore. The executor that made the task settles the future.

#include "modules/futures/future.h"

#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <memory>

namespace futures {

class BaseTaskExecutor;

// The work of a task: positional and named arguments in, a value out (an
// invalid QVariant for none). Failures are thrown.
using Target = std::function<QVariant(const QVariantList& args, const QVariantMap& kwargs)>;

// Several positional arguments as one item of a mapping (an item of any
// other type is one argument).
struct Args {
    QVariantList values;
};
template <class... T>
QVariant args(T&&... values)
{
    return QVariant::fromValue(Args{QVariantList{QVariant::fromValue(std::forward<T>(values))...}});
}

class _Signal : public QObject
{
    Q_OBJECT
signals:
    void finished(const futures::QFuturePtr& future);
};

class QBaseTask : public QRunnable
{
public:
    QBaseTask(int _id, QFuturePtr future, int priority);
    ~QBaseTask() override;

    _Signal* signal() const { return _signal.get(); }
    int priority() const { return _priority.load(); }
    int taskID() const { return _id; }
    QFuturePtr future() const { return _future; }
    State state() const { return _future->state(); }

    QBaseTask* withPriority(int priority);
    // Stores the named values as extras in order, emits finished, releases
    // one permit.
    void _taskDone(const QList<std::pair<QString, QVariant>>& values);

protected:
    struct SignalDelete {
        void operator()(_Signal* s) const;
    };
    std::unique_ptr<_Signal, SignalDelete> _signal;
    QFuturePtr _future;
    int _id;
    std::exception_ptr _exception;
    QSemaphore* _semaphore;
    std::atomic<int> _priority;
};

class QTask : public QBaseTask, public std::enable_shared_from_this<QTask>
{
public:
    QTask(int _id, QFuturePtr future, Target target, int priority, BaseTaskExecutor* executor, QVariantList args,
          QVariantMap kwargs);

    void run() override;
    QTask* then(std::function<void(const QVariant&)> onSuccess, std::function<void(const std::exception_ptr&)> onFailed = {},
                std::function<void(const QFuturePtr&)> onFinished = {});
    QTask* withPriority(int priority)
    {
        QBaseTask::withPriority(priority);
        return this;
    }
    // Hands the task to the executor that made it; its future.
    QFuturePtr runTask();

private:
    QPointer<BaseTaskExecutor> _executor;
    Target _target;
    QVariantMap _kwargs;
    QVariantList _args;
};

using QTaskPtr = std::shared_ptr<QTask>;

} // namespace futures

Q_DECLARE_METATYPE(futures::Args)
