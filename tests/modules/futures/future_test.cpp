// Futures on their own: settling, failures and their text forms, callbacks,
// task ids, the semaphore, extras, and gathering children.

#include "modules/futures/future.h"

#include <QThread>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace futures;

namespace {

TEST(Future, SettlesOnceWithAResult)
{
    QFuturePtr f = QFuture::create();
    EXPECT_EQ(f->state(), State::PENDING);
    // -1 stands for an id that has not been set.
    EXPECT_EQ(f->getTaskID(), -1);
    EXPECT_FALSE(f->isDone() || f->isFailed() || f->hasException());
    EXPECT_FALSE(f->getResult().isValid());
    EXPECT_FALSE(f->getExtra(QStringLiteral("any")).isValid());
    // The numeric values are pinned, so reordering the enumeration is noticed.
    EXPECT_EQ(int(State::FAILED), 2);
    EXPECT_EQ(int(State::SUCCESS), 3);

    QStringList seen;
    // The callback runs inside setResult, before the handlers given to then(). At that moment
    // isDone() is already true but the state is not yet SUCCESS, so a callback must not rely on
    // state().
    f->setCallback([&](const QVariant& v) {
        seen << QStringLiteral("callback %1 done=%2 success=%3").arg(v.toInt()).arg(f->isDone()).arg(f->state() == State::SUCCESS);
    });
    // then() takes a result, a failure and a finished handler. The failure handler is left empty
    // here; the finished handler gets the future itself, after the result handler.
    f->then([&](const QVariant& v) { seen << QStringLiteral("result %1").arg(v.toInt()); }, {},
            [&](const QFuturePtr& g) { seen << QStringLiteral("finished %1").arg(g == f); });
    f->setResult(5);
    EXPECT_EQ(seen, (QStringList{QStringLiteral("callback 5 done=1 success=0"), QStringLiteral("result 5"),
                                 QStringLiteral("finished 1")}));
    EXPECT_EQ(f->state(), State::SUCCESS);
    EXPECT_EQ(f->str(), QStringLiteral("Future(5)"));
    EXPECT_EQ(f->repr(), QStringLiteral("Future:(5)"));

    // The first round tries a second result, the second round a failure after the result. Both
    // must throw, or ADD_FAILURE is reached.
    for (int round = 0; round < 2; ++round) {
        try {
            round == 0 ? f->setResult(6) : f->setFailed(std::runtime_error("late"));
            ADD_FAILURE() << "a second settlement was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Future already done");
        }
    }
    // The refused settlements neither replaced the value nor called a handler again.
    EXPECT_EQ(f->getResult().toInt(), 5);
    EXPECT_EQ(seen.size(), 3);
    // Handlers attached after the settlement never run.
    f->then([&](const QVariant&) { seen << QStringLiteral("late"); });
    EXPECT_EQ(seen.size(), 3);
}

TEST(Future, FailuresAreWrappedAndKeepTheOriginal)
{
    QFuturePtr f = QFuture::create();
    // Made once and kept, because exception_ptr values compare equal when they refer to the same
    // exception object; that is what the identity check below needs.
    const std::exception_ptr boom = std::make_exception_ptr(std::runtime_error("boom"));
    std::exception_ptr signalled;
    QFuturePtr callback_got;
    f->setFailedCallback([&](const QFuturePtr& g) { callback_got = g; });
    f->then([](const QVariant&) { ADD_FAILURE() << "success handler ran"; },
            [&](const std::exception_ptr& e) { signalled = e; });
    f->setFailed(boom);

    EXPECT_TRUE(f->isFailed() && f->isDone() && f->hasException());
    EXPECT_EQ(f->state(), State::FAILED);
    // The failure handler receives the wrapper that getException() returns, not the bare exception
    // passed in.
    EXPECT_EQ(signalled, f->getException());
    EXPECT_EQ(callback_got, f);
    // A failed future has no value; its result reads as an invalid QVariant, as it did before
    // settling.
    EXPECT_FALSE(f->getResult().isValid());
    const FutureFailed* failed = exception_cast<FutureFailed>(f->getException());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->original(), boom);  // the very object, not a copy
    EXPECT_EQ(describe(f->getException()), QStringLiteral("FutureFailed(boom)"));

    // Already a library failure: wrapped once more.
    QFuturePtr g = QFuture::create();
    // setFailed takes an exception object as well as an exception_ptr, and wraps both.
    g->setFailed(FutureCancelled());
    EXPECT_EQ(describe(g->getException()), QStringLiteral("FutureFailed(FutureCanceled())"));
    QFuturePtr h = QFuture::create();
    // Passing on another future's failure adds a layer instead of reusing the wrapper. Code that
    // looks for the first cause must open as many layers as the failure was passed through.
    h->setFailed(g->getException());
    EXPECT_EQ(describe(h->getException()), QStringLiteral("FutureFailed(FutureFailed(FutureCanceled()))"));

    // A library failure is not an ordinary error.
    bool passed_ordinary_handler = false;
    // The inner handler would take the exception if it derived from std::exception. Since it does
    // not, code that must also stop library failures needs a handler for FutureError next to the
    // ordinary one.
    try {
        try {
            throw FutureCancelled();
        } catch (const std::exception&) {
            ADD_FAILURE() << "caught as an ordinary error";
        }
    } catch (const FutureError&) {
        passed_ordinary_handler = true;
    }
    EXPECT_TRUE(passed_ordinary_handler);
}

// Shows the order inside setResult: done is set, the callback runs, then come the state and the
// handlers. A throw from the callback therefore leaves a future that is done, still PENDING, and
// whose finished handler was not called.
TEST(Future, ThrowingCallbackStopsTheSettlementHalfway)
{
    QFuturePtr f = QFuture::create();
    int finished = 0;
    f->then([](const QVariant&) {}, {}, [&](const QFuturePtr&) { ++finished; });
    f->setCallback([](const QVariant&) { throw std::runtime_error("callback failed"); });
    EXPECT_THROW(f->setResult(1), std::runtime_error);
    EXPECT_TRUE(f->isDone());
    EXPECT_EQ(f->state(), State::PENDING);
    EXPECT_EQ(finished, 0);
}

TEST(Future, TaskIdSemaphoreExtrasAndEquality)
{
    QFuturePtr f = QFuture::create();
    // Setting -1 moves the future to RUNNING but still counts as no id, so the 7 that follows is
    // accepted. The 8 after it is refused and 7 stays.
    f->setTaskID(-1);
    EXPECT_EQ(f->state(), State::RUNNING);
    f->setTaskID(7);
    EXPECT_EQ(f->getTaskID(), 7);
    try {
        f->setTaskID(8);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Task ID can only be set once");
    }
    EXPECT_EQ(f->getTaskID(), 7);

    // Nothing has released a permit, so the wait ends by timeout with false.
    EXPECT_FALSE(f->waitFor(30));
    // A std::thread: its join is visible to a ThreadSanitizer build, a QThread's wait() is not.
    std::thread releaser([&] { QThread::msleep(20); f->semaphore().release(1); });
    // The permit comes from the other thread after about 20 ms. The wait succeeds although the
    // future has no result: it follows the semaphore, not the settlement.
    EXPECT_TRUE(f->waitFor(5000));
    // The thread uses f by reference and must have ended before the test goes on; destroying a
    // joinable std::thread would end the program.
    releaser.join();
    EXPECT_FALSE(f->waitFor(10));  // each wait takes one permit
    // The argument is the starting number of permits, so even a wait of 0 ms succeeds.
    EXPECT_TRUE(QFuture::create(1)->waitFor(0));

    f->setExtra(QStringLiteral("speed"), 3);
    EXPECT_EQ((*f)[QStringLiteral("speed")].toInt(), 3);
    EXPECT_TRUE(f->hasExtra(QStringLiteral("speed")));
    // A key that was never set reads as an invalid QVariant.
    EXPECT_FALSE((*f)[QStringLiteral("never")].isValid());

    QFuturePtr a = QFuture::create(), b = QFuture::create(), c = QFuture::create();
    // Equality goes by the result, not by identity or state. Two futures without a result are
    // equal, even after one has failed; a and c differ until both hold 4.
    EXPECT_TRUE(*a == *b);
    b->setFailed(std::runtime_error("x"));
    EXPECT_TRUE(*a == *b);
    c->setResult(4);
    EXPECT_FALSE(*a == *c);
    a->setResult(4);
    EXPECT_TRUE(*a == *c);
}

TEST(Gather, ResultsInChildOrderWhateverTheReportOrder)
{
    QFuturePtr f1 = QFuture::create(), f2 = QFuture::create(), f3 = QFuture::create();
    QFuturePtr all = QFuture::gather({f1, f2, f3});
    QList<QFuturePtr> partial;
    QVariant result;
    // partialDone fires once for each child as it reports, here f2, f3, f1, while the gathered
    // result keeps the order of the list, 1, 2, 3.
    QObject::connect(all.get(), &QFuture::partialDone, [&](const QFuturePtr& c) { partial << c; });
    all->then([&](const QVariant& v) { result = v; });
    f2->setResult(2);
    f3->setResult(3);
    // Two of three children have reported; the gathered future waits for the last.
    EXPECT_FALSE(all->isDone());
    f1->setResult(1);
    EXPECT_EQ(partial, (QList<QFuturePtr>{f2, f3, f1}));
    EXPECT_EQ(result, QVariant(QVariantList{1, 2, 3}));
    EXPECT_EQ(all->state(), State::SUCCESS);
    EXPECT_EQ(all->getChildren(), (QList<QFuturePtr>{f1, f2, f3}));
    EXPECT_EQ(all->str(), QStringLiteral("Future([1, 2, 3])"));

    // Children settled before gathering: settled inside gather.
    QFuturePtr d1 = QFuture::create(), d2 = QFuture::create();
    d1->setResult(QStringLiteral("a"));
    d2->setResult(QStringLiteral("b"));
    // It is already settled when gather returns, so a handler attached to it now would not run.
    // Check isDone() first when children may be finished.
    QFuturePtr done = QFuture::gather({d1, d2});
    EXPECT_TRUE(done->isDone());
    EXPECT_EQ(done->getResult(), QVariant(QVariantList{QStringLiteral("a"), QStringLiteral("b")}));

    // No children: nothing ever settles it.
    QFuturePtr none = QFuture::gather({});
    // hasChildren() tells this case from one that is merely waiting.
    EXPECT_FALSE(none->hasChildren());
    EXPECT_FALSE(none->isDone());

    // The same future twice counts twice; its result lands in its last slot.
    QFuturePtr twice = QFuture::create();
    QFuturePtr dup = QFuture::gather({twice, twice});
    // One settlement reports for both entries, which completes the count of two. The value goes to
    // index 1, and index 0 keeps its invalid QVariant.
    twice->setResult(9);
    EXPECT_TRUE(dup->isDone());
    EXPECT_EQ(dup->getResult(), QVariant(QVariantList{QVariant(), 9}));

    // A child added to a gathered future that is already settled reports at once.
    QFuturePtr open1 = QFuture::create();
    QFuturePtr grow = QFuture::gather({open1});
    QFuturePtr late = QFuture::create();
    late->setResult(2);
    // The new child raises the number expected to two and reports at once, so one report is still
    // missing. open1 then completes the set, and the results follow the order of adding: 1, 2.
    grow->unsafeAddChild(late);
    EXPECT_FALSE(grow->isDone());
    open1->setResult(1);
    EXPECT_EQ(grow->getResult(), QVariant(QVariantList{1, 2}));
}

TEST(Gather, FailedChildrenAreListedInChildOrder)
{
    QFuturePtr f1 = QFuture::create(), f2 = QFuture::create(), f3 = QFuture::create();
    QFuturePtr all = QFuture::gather({f1, f2, f3});
    f2->setFailed(std::runtime_error("second"));
    // One failure marks the gathered future as failed at once, but it is done only when the
    // remaining children have reported. isFailed() alone does not mean that all work has ended.
    EXPECT_TRUE(all->isFailed());
    EXPECT_FALSE(all->isDone());
    EXPECT_TRUE(all->hasException());
    f3->setResult(3);
    f1->setResult(1);
    ASSERT_TRUE(all->isDone());
    EXPECT_EQ(all->state(), State::FAILED);
    // The failed child keeps its place with an invalid QVariant, so indexes still match the
    // children.
    EXPECT_EQ(all->getResult(), QVariant(QVariantList{1, QVariant(), 3}));
    const FutureFailed* failed = exception_cast<FutureFailed>(all->getException());
    ASSERT_NE(failed, nullptr);
    // The collected failure is wrapped like any other: a FutureFailed around a
    // GatheredFutureFailed, which lists pairs of child and exception.
    const GatheredFutureFailed* gathered = exception_cast<GatheredFutureFailed>(failed->original());
    ASSERT_NE(gathered, nullptr);
    // Children that succeeded are not listed; of the three, f2 alone appears.
    ASSERT_EQ(gathered->count(), 1);
    EXPECT_EQ(gathered->begin()->first, f2);
    EXPECT_EQ(gathered->begin()->second, f2->getException());
    // The child prints as "Future:(None)" because it has no result; the pair's second half is its
    // own wrapped failure.
    EXPECT_EQ(describe(all->getException()),
              QStringLiteral("FutureFailed(GatheredFutureFailed([(Future:(None), FutureFailed(second))]))"));

    // Nested: the outer pair carries the inner gathered future's failure.
    QFuturePtr x = QFuture::create(), y = QFuture::create();
    QFuturePtr inner = QFuture::gather({x});
    QFuturePtr outer = QFuture::gather({inner, y});
    // x is inner's single child, so its failure settles inner, which reports to outer in turn. y's
    // failure then completes outer.
    x->setFailed(FutureCancelled());
    y->setFailed(std::runtime_error("y"));
    ASSERT_TRUE(outer->isDone());
    // Two steps, as for a flat gather: open the FutureFailed, then cast its original to the list.
    const auto* outer_gathered = exception_cast<GatheredFutureFailed>(exception_cast<FutureFailed>(outer->getException())->original());
    ASSERT_NE(outer_gathered, nullptr);
    ASSERT_EQ(outer_gathered->count(), 2);
    EXPECT_EQ(outer_gathered->begin()->first, inner);
    // The inner failure arrives whole, with its own wrapper and list, so the same two steps lead
    // one level further down.
    EXPECT_NE(exception_cast<GatheredFutureFailed>(exception_cast<FutureFailed>(outer_gathered->begin()->second)->original()), nullptr);
    // An empty list of pairs still gives a well-formed text.
    EXPECT_EQ(GatheredFutureFailed(std::make_shared<QList<FailurePair>>()).text(), QStringLiteral("GatheredFutureFailed([])"));
}

TEST(QtLayer, NamesTheQtInUse)
{
    // Both names are fixed texts, so moving to another major Qt means changing them here as well.
    EXPECT_EQ(qt::QT_BINDINGS(), QStringLiteral("Qt6"));
    EXPECT_EQ(qt::qt_binding(), QStringLiteral("Qt6.QtCore"));
}

} // namespace
