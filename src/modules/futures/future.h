#pragma once
// Futures: the outcome of one piece of work (a result or a failure), its
// lifecycle state, named extras, callbacks and chained handlers, a semaphore
// to wait on, and children gathered into one parent future.
//
// Values of any type are QVariants; an invalid QVariant is "no value".
// Failures are exception objects held by std::exception_ptr. The library's
// own failure types derive from FutureError, which is deliberately not a
// std::exception: a handler of ordinary errors lets them pass.
//
// A future is shared (QFuturePtr): its creator, its task, its executor and a
// parent hold it. A parent holds its children; a child knows its parent only
// weakly, so the pair never keeps itself alive.

#include "modules/futures/qt.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QVariant>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace futures {

enum class State { PENDING = 0, RUNNING = 1, FAILED = 2, SUCCESS = 3 };

class QFuture;
using QFuturePtr = std::shared_ptr<QFuture>;

class FutureError {
public:
    virtual ~FutureError() = default;
    // Display and debug text form (the same for these classes).
    virtual QString text() const = 0;
};

class FutureFailed : public FutureError {
public:
    explicit FutureFailed(std::exception_ptr _exception) : exception(std::move(_exception)) {}
    const std::exception_ptr& original() const { return exception; }
    QString text() const override;

    std::exception_ptr exception;
};

// One failed child: the child future and its failure (its FutureFailed).
using FailurePair = std::pair<QFuturePtr, std::exception_ptr>;
using FailureList = std::shared_ptr<const QList<FailurePair>>;

class GatheredFutureFailed : public FutureError {
public:
    explicit GatheredFutureFailed(FailureList failures_) : failures(std::move(failures_)) {}
    QList<FailurePair>::const_iterator begin() const { return failures->cbegin(); }
    QList<FailurePair>::const_iterator end() const { return failures->cend(); }
    qsizetype count() const { return failures->size(); }
    QString text() const override;

    FailureList failures;
};

class FutureCancelled : public FutureError {
public:
    QString text() const override { return QStringLiteral("FutureCanceled()"); }
};

// Display text of a failure ("None" for none) and of a value ("None" for no
// value; lists as "[a, b]").
QString describe(const std::exception_ptr& e);
QString describe(const QVariant& v);
bool is_future_error(const std::exception_ptr& e);

// The exception object behind `e` as an E, or null; the pointer lives as
// long as `e` does.
template <class E>
const E* exception_cast(const std::exception_ptr& e)
{
    if (!e)
        return nullptr;
    try {
        std::rethrow_exception(e);
    } catch (const E& x) {
        return &x;
    } catch (...) {
    }
    return nullptr;
}

class QFuture : public QObject, public std::enable_shared_from_this<QFuture>
{
    Q_OBJECT
public:
    // `semaphore`: permits available at once (normally 0).
    static QFuturePtr create(int semaphore = 0);
    ~QFuture() override;

    // Settling. A second settlement throws std::runtime_error("Future already done").
    void setResult(const QVariant& result);
    void setFailed(const std::exception_ptr& exception);
    template <class E>
    void setFailed(const E& exception) { setFailed(std::make_exception_ptr(exception)); }

    void setCallback(std::function<void(const QVariant&)> callback);
    void setFailedCallback(std::function<void(const QFuturePtr&)> callback);
    // Connects handlers to result, failed and finished; returns this future.
    QFuturePtr then(std::function<void(const QVariant&)> onSuccess,
                    std::function<void(const std::exception_ptr&)> onFailed = {},
                    std::function<void(const QFuturePtr&)> onFinished = {});

    bool hasException() const;
    std::exception_ptr getException() const { return _exception; }
    bool hasChildren() const { return !_children.isEmpty(); }
    const QList<QFuturePtr>& getChildren() const { return _children; }

    // Binds a task id once ("Task ID can only be set once") and marks RUNNING.
    void setTaskID(int _id);
    int getTaskID() const { return _taskID; }
    QSemaphore& semaphore() { return _semaphore; }
    State state() const { return _state; }
    // The executor writes the state itself as well.
    void setState(State s) { _state = s; }

    // Blocks until the outcome is available: on each child in turn for a
    // parent, else on one permit, then handles this thread's posted events.
    void wait();
    void synchronize() { wait(); }
    // The same with an end: false when `timeout_ms` passed first.
    bool waitFor(int timeout_ms);

    bool isDone() const { return _done; }
    bool isFailed() const { return _failed; }
    QVariant getResult() const { return _result; }

    void setExtra(const QString& key, const QVariant& value);
    QVariant getExtra(const QString& key) const;
    bool hasExtra(const QString& key) const;
    // Reading by name: an extra, or no value; never fails.
    QVariant operator[](const QString& item) const { return getExtra(item); }

    QString str() const { return QStringLiteral("Future(") + describe(_result) + QLatin1Char(')'); }
    QString repr() const { return QStringLiteral("Future:(") + describe(_result) + QLatin1Char(')'); }
    // Compares the result values only.
    bool operator==(const QFuture& other) const { return _result == other.getResult(); }

    // A new future whose children are `futures`, in that order; settled once
    // every child has reported, with the list of their results or with a
    // GatheredFutureFailed naming the failed children.
    static QFuturePtr gather(const QList<QFuturePtr>& futures);
    // Attaches one more child to a gathered future (owner thread, before
    // anyone waits on it).
    void unsafeAddChild(const QFuturePtr& child);

signals:
    void result(const QVariant& value);
    void finished(const futures::QFuturePtr& future);
    void failed(const std::exception_ptr& failure);
    void partialDone(const futures::QFuturePtr& child);
    void childrenDone(const futures::QFuturePtr& future);

private:
    explicit QFuture(int semaphore);
    void setChildren(const QList<QFuturePtr>& children);
    void connectChild(const QFuturePtr& child);
    void onChildFinished(const QFuturePtr& childFuture);

    int _taskID = -1;
    std::function<void(const QFuturePtr&)> _failedCallback;
    bool _done = false;
    bool _failed = false;
    QVariant _result;
    std::exception_ptr _exception;
    QList<QFuturePtr> _children;
    int _counter = 0;
    std::weak_ptr<QFuture> _parent;
    std::function<void(const QVariant&)> _callback;
    QMutex _mutex;
    mutable std::mutex _extraLock;  // extras are written from pool threads
    QMap<QString, QVariant> _extra;
    State _state = State::PENDING;
    QSemaphore _semaphore;
    std::optional<int> _idx;
};

} // namespace futures

Q_DECLARE_METATYPE(futures::QFuturePtr)
Q_DECLARE_METATYPE(std::exception_ptr)
