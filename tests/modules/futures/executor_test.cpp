// Tasks on real pool threads: results and failures settled on the owner
// thread, arguments and mapping, task ids, cancellation of queued and
// running tasks, the scoped executor and the global one.

#include "modules/futures/task_executor.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSemaphore>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace futures;

namespace {

// Waits for `f` on this (the owner) thread, settling it from the event loop.
bool settle(const QFuturePtr& f, int timeout_ms = 10000)
{
    // waitFor reports only that a permit was taken, or false on timeout. A permit can also be
    // released by hand on a pending future, as the future tests do, so isDone is asked as well.
    return f->waitFor(timeout_ms) && f->isDone();
}

// A target with the signature the executor calls: positional and named arguments. A missing
// "extra" reads as 0, so {1, 2} gives 3, and 13 with extra 10; no arguments give 0.
QVariant sum(const QVariantList& args, const QVariantMap& kwargs)
{
    int total = kwargs.value(QStringLiteral("extra")).toInt();
    for (const QVariant& a : args)
        total += a.toInt();
    return total;
}

TEST(Executor, RunsOnPoolThreadsAndSettlesOnTheOwnerThread)
{
    auto* ex = new UniqueTaskExecutor(2);
    // The scope takes over the raw pointer: it waits for the tasks and has the executor deleted,
    // so the test does not delete it.
    UniqueTaskExecutor::Scope scope(ex);
    EXPECT_EQ(ex->workers(), 2);
    EXPECT_EQ(ex->taskCounter(), 0);

    QThread* ran_on = nullptr;
    QThread* settled_on = nullptr;
    QFuturePtr f = ex->run([&](const QVariantList&, const QVariantMap&) {
        // Written on a pool thread and read here after the future has settled, so a plain pointer
        // is enough.
        ran_on = QThread::currentThread();
        return QVariant(42);
    });
    // Attaching after run() is not too late. The future settles from this thread's event loop,
    // which does not turn before settle(), whereas a handler attached after settling would never
    // run.
    f->then([&](const QVariant&) { settled_on = QThread::currentThread(); });
    EXPECT_EQ(f->getTaskID(), 0);
    ASSERT_TRUE(settle(f));
    EXPECT_EQ(f->getResult().toInt(), 42);
    EXPECT_EQ(f->state(), State::SUCCESS);
    EXPECT_NE(ran_on, QThread::currentThread());
    EXPECT_EQ(settled_on, QThread::currentThread());

    // After the target come priority, positional and named arguments: 10 + 1 + 2 = 13. The
    // priority 7 does not enter the sum.
    QFuturePtr g = ex->runWithPriority(sum, 7, {1, 2}, {{QStringLiteral("extra"), 10}});
    EXPECT_EQ(g->getTaskID(), 1);
    ASSERT_TRUE(settle(g));
    EXPECT_EQ(g->getResult().toInt(), 13);

    QFuturePtr none = ex->run([](const QVariantList&, const QVariantMap&) { return QVariant(); });
    ASSERT_TRUE(settle(none));
    // An invalid QVariant is a proper result; the state, not the value, tells success from
    // failure.
    EXPECT_FALSE(none->getResult().isValid());
    EXPECT_EQ(none->state(), State::SUCCESS);
    EXPECT_EQ(ex->pendingTasks(), 0);
}

TEST(Executor, FailuresOfTheTargetFailTheFuture)
{
    auto* ex = new UniqueTaskExecutor(2);
    UniqueTaskExecutor::Scope scope(ex);
    // The return type is spelled out because a body that only throws would be deduced as void.
    QFuturePtr f = ex->run([](const QVariantList&, const QVariantMap&) -> QVariant { throw std::invalid_argument("bad input"); });
    ASSERT_TRUE(settle(f));
    EXPECT_EQ(f->state(), State::FAILED);
    EXPECT_TRUE(f->hasExtra(QStringLiteral("exception")));
    // A failure leaves no "result" entry at all, so the presence of the key can be tested.
    EXPECT_FALSE(f->hasExtra(QStringLiteral("result")));
    EXPECT_EQ(describe(f->getException()), QStringLiteral("FutureFailed(bad input)"));
    // Two layers are opened: the future holds a FutureFailed, whose original() is what the target
    // threw. A cast to a type that does not match gives null, hence the assertion before it is
    // used.
    const FutureFailed* failed = exception_cast<FutureFailed>(f->getException());
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(exception_cast<std::invalid_argument>(failed->original()), nullptr);

    // A library failure thrown by a target fails its future too, instead of
    // reading as a success without a value.
    QFuturePtr g = ex->run([](const QVariantList&, const QVariantMap&) -> QVariant { throw FutureCancelled(); });
    ASSERT_TRUE(settle(g));
    EXPECT_EQ(g->state(), State::FAILED);
    // The text says "FutureCanceled" with one l while the class has two, so the text cannot be
    // searched for by type name.
    EXPECT_EQ(describe(g->getException()), QStringLiteral("FutureFailed(FutureCanceled())"));
}

TEST(Executor, MapCreatesEveryTaskBeforeRunningAndGathersInItemOrder)
{
    auto* ex = new UniqueTaskExecutor(3);
    UniqueTaskExecutor::Scope scope(ex);
    // A bare item becomes the one argument of its call. The trailing 5 does not reach sum, or the
    // results would be 6, 7 and 8.
    QFuturePtr plain = ex->map(sum, {1, 2, 3}, 5);
    ASSERT_TRUE(settle(plain));
    EXPECT_EQ(plain->getResult(), QVariant(QVariantList{1, 2, 3}));
    ASSERT_EQ(plain->getChildren().size(), 3);
    EXPECT_EQ(plain->getChildren()[0]->getTaskID(), 0);
    EXPECT_EQ(plain->getChildren()[2]->getTaskID(), 2);

    // Atomic, since the calls may overlap on three pool threads.
    std::atomic<int> calls{0};
    QFuturePtr spread = ex->map(
        [&](const QVariantList& a, const QVariantMap&) {
            ++calls;
            // args(1, 2) is spread into two arguments and gives 3, args(3, 4) gives 7. A plain
            // QVariantList stays one argument and is marked -1. args() calls with nothing and
            // gives 0, but is still a call, so the count is 4.
            return QVariant(a.size() == 1 && a[0].typeId() == QMetaType::QVariantList ? -1 : sum(a, {}).toInt());
        },
        {args(1, 2), args(3, 4), QVariant(QVariantList{1, 2}), args()});
    ASSERT_TRUE(settle(spread));
    EXPECT_EQ(spread->getResult(), QVariant(QVariantList{3, 7, -1, 0}));
    EXPECT_EQ(calls.load(), 4);

    // With no children nothing reports, so waiting on this future would run into the timeout.
    QFuturePtr empty = ex->map(sum, {});
    EXPECT_FALSE(empty->hasChildren());
    EXPECT_FALSE(empty->isDone());

    // A created task waits until it is run, and runs once only.
    QTaskPtr task = ex->createTask(sum, {4});
    // The setters return the task and can be chained; the last value stands.
    task->withPriority(2)->withPriority(3);
    EXPECT_EQ(task->priority(), 3);
    EXPECT_EQ(task->state(), State::PENDING);
    EXPECT_TRUE(ex->hasTask(task->taskID()));
    QFuturePtr tf = task->runTask();
    // The refusal comes at the second start itself, whether or not the first run has finished.
    EXPECT_THROW(ex->runTask(task), std::runtime_error);
    ASSERT_TRUE(settle(tf));
    EXPECT_EQ(tf->getResult().toInt(), 4);
    EXPECT_FALSE(ex->hasTask(task->taskID()));
}

TEST(Executor, CancellationTakesQueuedTasksBackAndFailsRunningOnes)
{
    // With a single worker the blocker occupies the only thread, so the second task is certain to
    // be waiting.
    auto* ex = new UniqueTaskExecutor(1);
    UniqueTaskExecutor::Scope scope(ex);
    QSemaphore entered, gate;
    std::atomic<int> runs{0};
    QTaskPtr blocker = ex->createTask([&](const QVariantList&, const QVariantMap&) {
        entered.release();
        gate.acquire();
        ++runs;
        return QVariant(1);
    });
    QTaskPtr queued = ex->createTask([&](const QVariantList&, const QVariantMap&) {
        ++runs;
        return QVariant(2);
    });
    QFuturePtr both = ex->runTasks({blocker, queued});
    // Without this wait the blocker could still be in the queue when it is cancelled; it would
    // then be taken back too and runs would end at 0.
    ASSERT_TRUE(entered.tryAcquire(1, 5000));
    // RUNNING means handed to the executor, not that a thread has begun the task.
    EXPECT_EQ(queued->future()->state(), State::RUNNING);  // still in the queue

    // Cancelling the gathered future reaches its children. They fail at once, although the blocker
    // is still held at the gate.
    ex->cancelTask(both);
    for (const QFuturePtr& child : both->getChildren()) {
        EXPECT_EQ(child->state(), State::FAILED);
        EXPECT_EQ(describe(child->getException()), QStringLiteral("FutureFailed(FutureCanceled())"));
    }
    EXPECT_TRUE(both->isDone() && both->isFailed());
    gate.release();
    ex->threadPool->waitForDone(5000);
    // The blocker's late completion is delivered through this thread's event loop; without this
    // step the state check below would prove nothing about it.
    QCoreApplication::processEvents();
    EXPECT_EQ(runs.load(), 1);  // the queued task never ran
    EXPECT_EQ(blocker->future()->state(), State::FAILED);  // its late result is refused
    EXPECT_FALSE(ex->hasTask(blocker->taskID()));
    // Finishing takes a task out of the executor's books; the cancelled one that never ran is
    // still known there.
    EXPECT_TRUE(ex->hasTask(queued->taskID()));

    // Cancelling a done future changes nothing; a never-run task has no id.
    QFuturePtr done = ex->run(sum, {1});
    ASSERT_TRUE(settle(done));
    ex->cancelTask(done);
    EXPECT_EQ(done->state(), State::SUCCESS);
    QTaskPtr idle = ex->createTask(sum, {});
    EXPECT_THROW(ex->cancelTask(idle->future()), std::out_of_range);
    EXPECT_EQ(idle->future()->state(), State::PENDING);
}

TEST(Executor, ScopeWaitsForItsTasksAndDeletesTheExecutor)
{
    std::atomic<int> finished{0};
    // Becomes null when the object is destroyed, so deletion can be checked without touching the
    // executor.
    QPointer<UniqueTaskExecutor> watch;
    try {
        auto* ex = new UniqueTaskExecutor(2);
        watch = ex;
        UniqueTaskExecutor::Scope scope(ex);
        for (int i = 0; i < 4; ++i) {
            // The futures are dropped; the waiting is left to the scope. Four tasks of 20 ms on
            // two threads take about 40 ms, so work is normally unfinished when the throw comes.
            scope->run([&](const QVariantList&, const QVariantMap&) {
                QThread::msleep(20);
                ++finished;
                return QVariant();
            });
        }
        // Leaves by exception, so the scope's destructor has to do its work during unwinding.
        throw std::runtime_error("left the scope early");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "left the scope early");
    }
    EXPECT_EQ(finished.load(), 4);
    // Deletion through deleteLater happens when its DeferredDelete event is handled. No event loop
    // is running here, so the event is sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());

    // One worker runs its tasks one after another.
    auto* serial = new UniqueTaskExecutor(1);
    UniqueTaskExecutor::Scope one(serial);
    std::atomic<int> running{0}, most{0};
    QFuturePtr all = serial->map(
        [&](const QVariantList&, const QVariantMap&) {
            // Keeps the highest number of tasks seen inside at once. A second task entering during
            // the sleep would make ++running 2, and the final check would fail.
            most = qMax(most.load(), ++running);
            QThread::msleep(5);
            --running;
            return QVariant();
        },
        {1, 2, 3});
    ASSERT_TRUE(settle(all));
    EXPECT_EQ(most.load(), 1);
}

TEST(Executor, GlobalExecutorNumbersEveryTaskOnce)
{
    TaskExecutor* global = TaskExecutor::globalInstance();
    EXPECT_EQ(TaskExecutor::globalInstance(), global);
    // The global executor shares Qt's application-wide pool, so its tasks compete with other users
    // of that pool.
    EXPECT_EQ(global->threadPool, QThreadPool::globalInstance());
    QFuturePtr a = TaskExecutor::run([](const QVariantList& args, const QVariantMap&) { return QVariant(int(args.size())); });
    QFuturePtr b = TaskExecutor::runWithPriority(sum, 7, {1, 2});
    QFuturePtr c = TaskExecutor::map(sum, {args(1, 1), 5});
    // The ids are compared with each other and not with fixed numbers, since earlier use of the
    // global executor may have moved its counter on.
    EXPECT_NE(a->getTaskID(), b->getTaskID());
    ASSERT_TRUE(settle(a) && settle(b) && settle(c));
    EXPECT_EQ(a->getResult().toInt(), 0);
    EXPECT_EQ(b->getResult().toInt(), 3);
    // args(1, 1) is spread and sums to 2; the bare 5 is a single argument.
    EXPECT_EQ(c->getResult(), QVariant(QVariantList{2, 5}));

    // A unique executor numbers its own tasks from 0.
    auto* own = new UniqueTaskExecutor(1);
    UniqueTaskExecutor::Scope scope(own);
    // Numbering starts at 0 here although the global executor has already given out ids.
    EXPECT_EQ(own->run(sum, {})->getTaskID(), 0);
}

} // namespace
