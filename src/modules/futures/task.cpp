/*
 * Runs a target on a pool thread and reports its outcome to the task's future. runTask passes the
 * task to its executor; run calls the target and sends the value or the exception through
 * _taskDone, which leaves the settling of the future to others.
 */
#include "modules/futures/task.h"

#include "modules/futures/task_executor.h"
#include "modules/libs/log/logger.h"
#include "platform/thread_handover.h"

#include <QThread>

#include <stdexcept>

namespace futures {

void QBaseTask::SignalDelete::operator()(_Signal* s) const
{
    // The last owner may let go on a pool thread while the signal object belongs to the thread
    // that built the task.
    QThread* owner = s->thread();
    if (!owner || owner == QThread::currentThread() || owner->isFinished())
        delete s;
    else
        s->deleteLater();
}

QBaseTask::QBaseTask(int id, QFuturePtr future, int priority)
    : QRunnable()
    , _signal(new _Signal)
    , _future(std::move(future))
    , _id(id)
    , _semaphore(&_future->semaphore())
    , _priority(priority)
{
}

QBaseTask::~QBaseTask() = default;

QBaseTask* QBaseTask::withPriority(int priority)
{
    _priority = priority;
    return this;
}

void QBaseTask::_taskDone(const QList<std::pair<QString, QVariant>>& values)
{
    // The order matters: extras first, so receivers of finished can read them, and the permit
    // last, so a woken waiter finds both steps done.
    for (const auto& [name, value] : values)
        _future->setExtra(name, value);
    emit _signal->finished(_future);
    oriventa::handoverSent(_semaphore);
    _semaphore->release(1);
}

QTask::QTask(int id, QFuturePtr future, Target target, int priority, BaseTaskExecutor* executor, QVariantList args,
             QVariantMap kwargs)
    : QBaseTask(id, std::move(future), priority)
    , _executor(executor)
    , _target(std::move(target))
    , _kwargs(std::move(kwargs))
    , _args(std::move(args))
{
}

void QTask::run()
{
    // Nothing may leave run(): an exception on a pool thread ends the
    // process. Every failure of the target, the library's own failure types
    // included, is reported as the extra "exception" so that the future
    // fails instead of reading as a success without a value.
    try {
        try {
            // An empty target counts as work without a value and reports an invalid result.
            const QVariant value = _target ? _target(_args, _kwargs) : QVariant();
            _taskDone({{QStringLiteral("result"), value}});
        } catch (...) {
            _taskDone({{QStringLiteral("exception"), QVariant::fromValue(std::current_exception())}});
        }
    } catch (const std::exception& e) {
        // Reached only when reporting the exception itself throws.
        logger().error(QStringLiteral("QTask.run: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        logger().error("QTask.run: unknown exception");
    }
}

QTask* QTask::then(std::function<void(const QVariant&)> onSuccess, std::function<void(const std::exception_ptr&)> onFailed,
                   std::function<void(const QFuturePtr&)> onFinished)
{
    // Handlers sit on the future, so attach them before runTask to be sure they see the outcome.
    _future->then(std::move(onSuccess), std::move(onFailed), std::move(onFinished));
    return this;
}

QFuturePtr QTask::runTask()
{
    // The QPointer turns null when the executor is destroyed.
    if (!_executor)
        throw std::runtime_error("QTask.runTask: the executor that made this task is gone");
    // shared_from_this throws unless a QTaskPtr already owns the task.
    return _executor->_runTask(shared_from_this());
}

} // namespace futures
