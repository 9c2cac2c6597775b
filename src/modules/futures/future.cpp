/*
 * Settles futures and carries their outcome to callbacks, signals and a parent. A future settles
 * once, through setResult or setFailed: both store the outcome, report to the parent, run the
 * callback, change the state and then emit the signals. A gathered parent hears its children
 * through childrenDone, collects each result by index in onChildFinished, and settles itself
 * through the same two methods after the last report. Waiting does not look at the done flag: it
 * takes a semaphore permit and then processes the waiting thread's posted events.
 */
#include "modules/futures/future.h"

#include "modules/libs/log/logger.h"
#include "platform/thread_handover.h"

#include <QThread>

#include <stdexcept>

namespace futures {

namespace {

// Deletes a future in its own thread: directly when that is this thread or
// the thread has ended, otherwise through that thread's event loop.
struct OwnedDelete {
    void operator()(QFuture* f) const
    {
        QThread* owner = f->thread();
        // A finished thread has no event loop left to carry out deleteLater, so the object is
        // deleted on the spot.
        if (!owner || owner == QThread::currentThread() || owner->isFinished())
            delete f;
        else
            f->deleteLater();
    }
};

// Queued signals copy their arguments through the meta-type system, so both argument types are
// registered once, during static initialisation.
const int kRegistered = [] {
    qRegisterMetaType<futures::QFuturePtr>();
    qRegisterMetaType<std::exception_ptr>();
    return 0;
}();

} // namespace

// The held type can only be found by rethrowing. FutureError needs its own branch because it is
// not a std::exception. Wrapped failures nest: a runtime_error "x" passed to setFailed later reads
// "FutureFailed(x)".
QString describe(const std::exception_ptr& e)
{
    if (!e)
        return QStringLiteral("None");
    try {
        std::rethrow_exception(e);
    } catch (const FutureError& x) {
        return x.text();
    } catch (const std::exception& x) {
        return QString::fromUtf8(x.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

QString describe(const QVariant& v)
{
    if (!v.isValid())
        return QStringLiteral("None");
    // Lists recurse, so 1, true and an invalid value give "[1, True, None]".
    if (v.typeId() == QMetaType::QVariantList) {
        QStringList parts;
        const QVariantList list = v.toList();
        for (const QVariant& item : list)
            parts.append(describe(item));
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    const QString text = v.toString();
    // A value with no text conversion shows its type name instead; an empty string stays empty.
    return text.isEmpty() && v.typeId() != QMetaType::QString ? QString::fromLatin1(v.typeName()) : text;
}

bool is_future_error(const std::exception_ptr& e) { return exception_cast<FutureError>(e) != nullptr; }

QString FutureFailed::text() const
{
    return QStringLiteral("FutureFailed(") + describe(exception) + QLatin1Char(')');
}

QString GatheredFutureFailed::text() const
{
    QStringList pairs;
    // A plain child that failed with runtime_error "x" has no result and appears as
    // "(Future:(None), FutureFailed(x))".
    for (const FailurePair& p : *failures)
        pairs.append(QLatin1Char('(') + (p.first ? p.first->repr() : QStringLiteral("None")) + QStringLiteral(", ")
                     + describe(p.second) + QLatin1Char(')'));
    return QStringLiteral("GatheredFutureFailed([") + pairs.join(QStringLiteral(", ")) + QStringLiteral("])");
}

QFuture::QFuture(int semaphore)
    : QObject(nullptr)
    , _failedCallback([](const QFuturePtr&) {})
    , _callback([](const QVariant&) {})
    , _semaphore(semaphore)
{
    (void)kRegistered;
}

QFuture::~QFuture() = default;

QFuturePtr QFuture::create(int semaphore)
{
    // Settling and then() call shared_from_this, which throws unless a shared pointer owns the
    // future, so creation goes through here and attaches the thread-aware deleter.
    return QFuturePtr(new QFuture(semaphore), OwnedDelete{});
}

void QFuture::setResult(const QVariant& result_)
{
    if (_done)
        throw std::runtime_error("Future already done");
    // Result and done flag are stored before childrenDone goes out, because a parent in the same
    // thread copies the result during that emission.
    _result = result_;
    _done = true;
    // Keeps the future alive until the method ends, even if a handler drops the last other
    // reference.
    QFuturePtr self = shared_from_this();
    if (!_parent.expired())
        emit childrenDone(self);
    // The state changes only after the callback, which therefore still sees the earlier state.
    if (_callback)
        _callback(result_);
    _state = State::SUCCESS;
    emit result(result_);
    emit finished(self);
}

void QFuture::setFailed(const std::exception_ptr& exception)
{
    if (_done)
        throw std::runtime_error("Future already done");
    // The cause is always wrapped, so getException returns a FutureFailed whose original() is the
    // exception passed in. The parent relies on this when it picks out failed children.
    _exception = std::make_exception_ptr(FutureFailed(exception));
    _done = true;
    _failed = true;
    QFuturePtr self = shared_from_this();
    if (!_parent.expired())
        emit childrenDone(self);
    if (_failedCallback)
        _failedCallback(self);
    _state = State::FAILED;
    emit failed(_exception);
    emit finished(self);
}

void QFuture::setCallback(std::function<void(const QVariant&)> callback)
{
    _callback = std::move(callback);
}

void QFuture::setFailedCallback(std::function<void(const QFuturePtr&)> callback)
{
    // The wrapper is stored in the future itself; a strong pointer here would make the future own
    // itself and never be freed.
    std::weak_ptr<QFuture> self = weak_from_this();
    _failedCallback = [callback = std::move(callback), self](const QFuturePtr&) {
        if (QFuturePtr f = self.lock())
            callback(f);
    };
}

// Empty handlers are not connected. Signals are not replayed, so handlers must be attached before
// the future settles.
QFuturePtr QFuture::then(std::function<void(const QVariant&)> onSuccess,
                         std::function<void(const std::exception_ptr&)> onFailed,
                         std::function<void(const QFuturePtr&)> onFinished)
{
    // Handlers run from signal emissions, which may come from the event loop:
    // a throwing handler is logged, never let through.
    auto guard = [](const char* which, const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            logger().error(QStringLiteral("QFuture.then %1: %2").arg(QLatin1String(which), QString::fromUtf8(e.what())));
        } catch (...) {
            logger().error(QStringLiteral("QFuture.then %1: unknown exception").arg(QLatin1String(which)));
        }
    };
    if (onSuccess)
        connect(this, &QFuture::result, this, [onSuccess, guard](const QVariant& v) { guard("onSuccess", [&] { onSuccess(v); }); });
    if (onFailed)
        connect(this, &QFuture::failed, this, [onFailed, guard](const std::exception_ptr& e) { guard("onFailed", [&] { onFailed(e); }); });
    if (onFinished)
        connect(this, &QFuture::finished, this, [onFinished, guard](const QFuturePtr& f) { guard("onFinished", [&] { onFinished(f); }); });
    return shared_from_this();
}

bool QFuture::hasException() const
{
    // A parent answers from its children, at any depth, so it reports an exception as soon as one
    // child has failed, before the others have reported.
    if (!_children.isEmpty()) {
        bool any = false;
        for (const QFuturePtr& child : _children)
            any = child->hasException() || any;
        return any;
    }
    return bool(_exception);
}

void QFuture::setTaskID(int _id)
{
    // An id of -1 means that none has been bound yet.
    if (_taskID != -1)
        throw std::runtime_error("Task ID can only be set once");
    _state = State::RUNNING;
    _taskID = _id;
}

void QFuture::wait()
{
    if (hasChildren()) {
        for (const QFuturePtr& child : std::as_const(_children))
            child->wait();
        return;
    }
    // The permit is consumed, so another wait on the same future needs another permit.
    _semaphore.acquire(1);
    oriventa::handoverReceived(&_semaphore);
    // A task emits finished before it releases the permit. If that signal is queued to this
    // thread, its event is already posted and is handled here before wait returns.
    QCoreApplication::processEvents();
}

bool QFuture::waitFor(int timeout_ms)
{
    // One deadline covers all children: with 1000 ms, a first child that takes 700 leaves 300 for
    // the second.
    QDeadlineTimer deadline(timeout_ms);
    if (hasChildren()) {
        for (const QFuturePtr& child : std::as_const(_children)) {
            if (!child->waitFor(int(qMax<qint64>(0, deadline.remainingTime()))))
                return false;
        }
        return true;
    }
    // tryAcquire takes a negative time as no limit; the clamp to zero turns it into a single
    // attempt.
    if (!_semaphore.tryAcquire(1, int(qMax<qint64>(0, deadline.remainingTime()))))
        return false;
    oriventa::handoverReceived(&_semaphore);
    QCoreApplication::processEvents();
    return true;
}

void QFuture::setExtra(const QString& key, const QVariant& value)
{
    std::lock_guard<std::mutex> hold(_extraLock);
    _extra.insert(key, value);
}

QVariant QFuture::getExtra(const QString& key) const
{
    std::lock_guard<std::mutex> hold(_extraLock);
    return _extra.value(key);
}

// Tells a missing key from one stored with an invalid value, such as the "result" of a task that
// returns nothing; getExtra gives the same answer for both.
bool QFuture::hasExtra(const QString& key) const
{
    std::lock_guard<std::mutex> hold(_extraLock);
    return _extra.contains(key);
}

QFuturePtr QFuture::gather(const QList<QFuturePtr>& futures)
{
    QFuturePtr parent = create();
    parent->setChildren(futures);
    return parent;
}

void QFuture::connectChild(const QFuturePtr& child)
{
    // Reports can come from the event loop (a child settled in another
    // thread): a failing report is logged there instead of thrown.
    connect(child.get(), &QFuture::childrenDone, this, [this](const QFuturePtr& c) {
        try {
            onChildFinished(c);
        } catch (const std::exception& e) {
            logger().error(QStringLiteral("onChildFinished: %1").arg(QString::fromUtf8(e.what())));
        }
    });
    child->_parent = weak_from_this();
}

void QFuture::setChildren(const QList<QFuturePtr>& children)
{
    _children = children;
    // One invalid cell per child up front lets results arrive in any order and still end up in
    // child order.
    _result = QVariantList(children.size());
    for (qsizetype i = 0; i < _children.size(); ++i) {
        _children[i]->_idx = int(i);
        connectChild(_children[i]);
    }
    // A report can settle this future and run callbacks that add children, so the loop walks a
    // copy. Children that settled before being attached will not emit again and are counted here.
    const QList<QFuturePtr> snapshot = _children;
    for (const QFuturePtr& child : snapshot) {
        if (child->isDone())
            onChildFinished(child);
    }
}

void QFuture::unsafeAddChild(const QFuturePtr& child)
{
    const int i = int(_children.size());
    _children.append(child);
    if (_result.typeId() != QMetaType::QVariantList)
        throw std::runtime_error("unsafeAddChild: the future holds no result list");
    // The new cell matches the child's index: a third child gets index 2 and the list grows to
    // three.
    static_cast<QVariantList*>(_result.data())->append(QVariant());
    child->_idx = i;
    connectChild(child);
    if (child->isDone())
        onChildFinished(child);
}

void QFuture::onChildFinished(const QFuturePtr& childFuture)
{
    {
        QMutexLocker hold(&_mutex);
        if (childFuture->isFailed())
            _failed = true;
        _counter += 1;
        // This goes out before the result cell is written, so handlers should read the outcome
        // from the child they receive.
        emit partialDone(childFuture);
        // Tests whether an index was assigned, not its value; index 0 passes.
        if (!childFuture->_idx)
            throw std::runtime_error("Invalid child future: please ensure that the child future is created by method 'Future.setChildren'");
        if (_result.typeId() != QMetaType::QVariantList)
            throw std::runtime_error("onChildFinished: the future holds no result list");
        // In place: copying the list for every report would make gathering
        // n children cost n² copies.
        auto* cells = static_cast<QVariantList*>(_result.data());
        const int idx = *childFuture->_idx;
        if (idx < 0 || idx >= cells->size())
            throw std::out_of_range("onChildFinished: child index out of range");
        (*cells)[idx] = childFuture->_result;
    }
    // A failure does not settle the parent early: with three children, the first two reports
    // return here and the third goes on. The mutex is already released, because settling runs
    // callbacks that may re-enter and QMutex is not recursive.
    if (_counter != _children.size())
        return;
    if (_failed) {
        auto failures = std::make_shared<QList<FailurePair>>();
        for (const QFuturePtr& child : std::as_const(_children)) {
            const std::exception_ptr e = child->getException();
            // Successful children hold a null exception and are skipped, so failures are listed in
            // child order, not in order of completion.
            if (is_future_error(e))
                failures->append({child, e});
        }
        setFailed(GatheredFutureFailed(failures));
    } else {
        setResult(_result);
    }
}

} // namespace futures
