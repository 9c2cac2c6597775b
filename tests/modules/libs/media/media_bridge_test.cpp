/*
 * Checks how items from a worker process become Qt signals in ProgressThread and
 * SearchProgressThread, and how a Worker run in a thread pool reports its outcome. start_child
 * launches a real process that fills a queue and then exits or aborts; a bridge reads that queue
 * on its own thread, and spies collect what it emits. Spies are connected before the thread or job
 * starts, so no early signal is lost, and arrived() keeps the event loop running until one is
 * there. The StopEvent is shared both ways: a test sets it to ask for an end, and a bridge sets it
 * when it meets an error.
 */
#include "media_test_support.h"
#include "modules/libs/media/progress_thread.h"
#include "modules/libs/media/work_thread.h"
#include "platform/thread_post.h"
#include "queued_spy.h"
#include "time_scale.h"

#include <QCborArray>
#include <QCborMap>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <ctime>
#include <stdexcept>

namespace {
// QSignalSpy::wait only sees emissions that come after the call; a signal
// from another thread may already have arrived.
bool arrived(const QList<QVariantList>& spy, int timeout_ms)
{
    // qWaitFor tests the condition before it waits, so a signal that came earlier counts, and it
    // processes events meanwhile, which lets signals queued from other threads be delivered.
    return QTest::qWaitFor([&] { return !spy.isEmpty(); }, timeout_ms);
}
} // namespace

namespace {

using Bridge = MediaTest;

// The two ends a bridge is built from: the queue it reads and the process whose end tells it that
// no more items will come.
struct Child {
    std::shared_ptr<QueueReceiver> queue;
    std::shared_ptr<WorkerProcess> process;
};

// A worker that puts `items` on its queue, waits `linger_ms`, then exits or
// aborts.
Child start_child(const QCborArray& items, int linger_ms, const QString& how = QStringLiteral("exit"))
{
    // The arguments are positional: the worker role gets the sender, the items, the delay and the
    // way to end in exactly this order.
    ProcessQueue q = make_process_queue();
    WorkerLaunch launch(QStringLiteral("test_put_items"));
    launch.add(q.sender);
    launch.add(items);
    launch.add(qint64(linger_ms));
    launch.add(how);
    QString error;
    // A failed start gives a null process and the reason in error. EXPECT is used because ASSERT
    // can only return from functions without a value.
    Child c{q.receiver, WorkerProcess::start(std::move(launch), &error)};
    EXPECT_TRUE(c.process) << error.toStdString();
    return c;
}

// Only inventory_image differs between the maps, so a test can tell from it which one arrived.
QCborMap progress(int n)
{
    return QCborMap{{QStringLiteral("inventory_image"), n}, {QStringLiteral("folder_path"), QStringLiteral("/pics")}};
}

TEST_F(Bridge, ThreeMapsThenFinishedWithTheLast)
{
    StopEvent stop;
    Child child = start_child({progress(1), progress(2), progress(3)}, 0);
    ProgressThread bridge(child.queue, child.process, stop);
    QueuedSpy updates(&bridge, &ProgressThread::progress_updated);
    // finished is overloaded; the argument type picks the form that carries a map.
    QueuedSpy done(&bridge, qOverload<const QVariantMap&>(&ProgressThread::finished));
    QueuedSpy errors(&bridge, &ProgressThread::error_msg);
    bridge.start();
    ASSERT_TRUE(arrived(done, scaled_ms(10000)));
    ASSERT_EQ(updates.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(updates.at(i).at(0).toMap().value(QStringLiteral("inventory_image")).toInt(), i + 1);
    // finished repeats the last map, here number 3, rather than an empty one or the first.
    EXPECT_EQ(done.at(0).at(0).toMap().value(QStringLiteral("inventory_image")).toInt(), 3);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_FALSE(stop.is_set());
    bridge.stop();
}

TEST_F(Bridge, TextItemIsAnErrorAndSetsTheStopEvent)
{
    StopEvent stop;
    // The text stands between two maps: the first map must still be reported, the one after the
    // text must not, which gives the single update expected below.
    Child child = start_child({progress(1), QStringLiteral("显存不足"), progress(2)}, 0);
    ProgressThread bridge(child.queue, child.process, stop);
    QueuedSpy updates(&bridge, &ProgressThread::progress_updated);
    QueuedSpy done(&bridge, qOverload<const QVariantMap&>(&ProgressThread::finished));
    QueuedSpy errors(&bridge, &ProgressThread::error_msg);
    bridge.start();
    ASSERT_TRUE(arrived(errors, scaled_ms(10000)));
    bridge.stop();
    // Delivers what is still queued after the thread's end, so an empty spy means that nothing was
    // emitted, not that it is on its way.
    QCoreApplication::processEvents();
    EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("显存不足"));
    EXPECT_EQ(updates.size(), 1);
    EXPECT_TRUE(done.isEmpty());
    EXPECT_TRUE(stop.is_set());
    // The log line joins the class name and the text without a separator.
    EXPECT_EQ(work.log_lines().filter(QStringLiteral("ProgressThread显存不足")).size(), 1);
}

TEST_F(Bridge, WaitsWithoutSpinningAndSkipsFinishedAfterAStop)
{
    StopEvent stop;
    // The child stays long enough for the stop to come while it is there.
    Child child = start_child({progress(1)}, scaled_ms(1200));
    ProgressThread bridge(child.queue, child.process, stop);
    QueuedSpy updates(&bridge, &ProgressThread::progress_updated);
    QueuedSpy done(&bridge, qOverload<const QVariantMap&>(&ProgressThread::finished));
    // clock() counts processor time of all threads of this process, not time passed, and leaves
    // out the child. Waiting for the child's 1200 ms costs almost nothing, while a busy loop would
    // use about that much and exceed the 0.5 s limit.
    const std::clock_t cpu_before = std::clock();
    bridge.start();
    ASSERT_TRUE(arrived(updates, scaled_ms(10000)));
    // Set while the child still lingers, so its later exit must end the thread without a finished
    // signal.
    stop.set();
    ASSERT_TRUE(bridge.wait(scaled_ms(10000))); // ends by itself once the child has gone
    const double cpu_seconds = double(std::clock() - cpu_before) / CLOCKS_PER_SEC;
    QCoreApplication::processEvents();
    EXPECT_TRUE(done.isEmpty());
    EXPECT_LT(cpu_seconds, 0.5) << "the bridge kept a core busy";
}

TEST_F(Bridge, SearchBridgeReportsADeadSearchProcessOnce)
{
    StopEvent stop;
    // Both replies are put on the queue before the process aborts. They have to come out as output
    // first, and the death is reported after them.
    const QCborArray replies{QCborArray{QStringLiteral("init_model"), QStringLiteral("")},
                             QCborArray{QStringLiteral("description"), QCborArray{}}};
    Child child = start_child(replies, 0, QStringLiteral("abort"));
    SearchProgressThread bridge(child.queue, child.process, stop);
    QueuedSpy outputs(&bridge, &SearchProgressThread::output_updated);
    QueuedSpy errors(&bridge, &SearchProgressThread::error_msg);
    bridge.start();
    ASSERT_TRUE(arrived(errors, scaled_ms(10000)));
    // Only once the thread has ended can a count of one prove that no second error follows.
    ASSERT_TRUE(bridge.wait(10000));
    QCoreApplication::processEvents();
    ASSERT_EQ(outputs.size(), 2);
    EXPECT_EQ(outputs.at(0).at(0).toList().at(0).toString(), QStringLiteral("init_model"));
    EXPECT_EQ(outputs.at(1).at(0).toList().at(0).toString(), QStringLiteral("description"));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.at(0).at(0).toString().contains(QStringLiteral("search process has ended"))) << errors.at(0).at(0).toString().toStdString();
    EXPECT_TRUE(stop.is_set());
}

TEST_F(Bridge, StopOnAnEndedBridgeReturnsAtOnce)
{
    Child child = start_child({}, 0);
    // A bridge also works without a stop event. With an empty queue it still emits finished, with
    // an empty map.
    ProgressThread bridge(child.queue, child.process, std::nullopt);
    QueuedSpy done(&bridge, qOverload<const QVariantMap&>(&ProgressThread::finished));
    bridge.start();
    ASSERT_TRUE(arrived(done, scaled_ms(10000)));
    EXPECT_TRUE(done.at(0).at(0).toMap().isEmpty());
    // The thread is already over, so neither the first call nor the repeated one has anything to
    // wait for.
    bridge.stop();
    bridge.stop();
}

TEST_F(Bridge, PoolJobReportsResultErrorAndFinished)
{
    QThreadPool pool;
    // make builds a new job for each row; fails decides whether a result or an error is expected,
    // and value is compared only for a result.
    struct Row {
        const char* name;
        std::function<Worker*()> make;
        bool fails;
        QVariant value;
    };
    // 6 times 7 must arrive as 42. A job that returns nothing still sends one result, holding an
    // invalid QVariant, and an exception replaces the result by an error.
    const Row rows[] = {
        {"value", [] { return new Worker([](int a, int b) { return a * b; }, 6, 7); }, false, QVariant(42)},
        {"nothing", [] { return new Worker([] {}); }, false, QVariant()},
        {"failure", [] { return new Worker([]() -> int { throw std::runtime_error("no such folder"); }); }, true, QVariant()},
    };
    for (const Row& row : rows) {
        Worker* job = row.make();
        // Connected while the job is still waiting. It is not touched after start_in_pool, since a
        // pool may delete a job as soon as it has run.
        QSignalSpy results(job->worker_signals.get(), &WorkerSignals::result);
        QSignalSpy errors(job->worker_signals.get(), &WorkerSignals::error);
        QSignalSpy finished(job->worker_signals.get(), &WorkerSignals::finished);
        QSignalSpy progress(job->worker_signals.get(), &WorkerSignals::progress);
        testing::internal::CaptureStderr();
        oriventa::start_in_pool(&pool, job);
        const bool ended = arrived(finished, 5000);
        // finished can arrive while the pool thread is still winding up; waiting here lets it
        // complete before the captured error stream is taken.
        pool.waitForDone(5000);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended) << row.name;
        EXPECT_EQ(results.size(), row.fails ? 0 : 1) << row.name;
        EXPECT_EQ(errors.size(), row.fails ? 1 : 0) << row.name;
        if (!row.fails)
            EXPECT_EQ(results.at(0).at(0), row.value) << row.name;
        else
            EXPECT_EQ(errors.at(0).at(0).value<WorkerError>().value, QStringLiteral("no such folder"));
        // The trace on standard error is the one the error signal carries.
        const std::string trace = row.fails ? errors.at(0).at(0).value<WorkerError>().trace.toStdString() + "\n" : "";
        // For a job that succeeds trace is empty, so this also demands that nothing was printed.
        EXPECT_EQ(err, trace) << row.name;
        if (row.fails) {
            EXPECT_NE(trace.find("no such folder"), std::string::npos);
        }
        EXPECT_TRUE(progress.isEmpty());
    }
}

} // namespace
