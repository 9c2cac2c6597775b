/*
 * Checks how running jobs are kept in one registry, found by key, stopped and released, and how
 * the dialog functions can be given scripted answers. The job tests share the single
 * BackgroundJobs::instance(), so each one ends or deletes its jobs before it returns; a leftover
 * job would show up in the next test's counts. The thread jobs loop until told to stop, which lets
 * a test choose the moment a job ends.
 */
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"

#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// A thread that runs until it is asked to stop.
class LoopThread : public QThread {
public:
    // Written on the test's thread and read in run() on the other, hence atomic.
    std::atomic<bool> stop{false};
    void run() override
    {
        // Either signal ends the loop, so the class serves jobs with a stop callback and jobs
        // without one. The sleep means a stop is noticed after about 5 ms.
        while (!stop && !isInterruptionRequested())
            QThread::msleep(5);
    }
};

}  // namespace

TEST(BackgroundJobsTest, ThreadIsReleasedAfterItFinishesAndFoundByKeyWhileRunning)
{
    auto& jobs = BackgroundJobs::instance();
    auto* thread = new LoopThread;
    QPointer<QThread> watch(thread);
    jobs.adopt_thread(thread, QStringLiteral("download:/x/model.onnx"), [thread] { thread->stop = true; });
    thread->start();
    EXPECT_EQ(jobs.find(QStringLiteral("download:/x/model.onnx")), thread);
    EXPECT_EQ(jobs.find(QStringLiteral("download:/x/other.onnx")), nullptr);

    // Connected before the thread is told to stop, so the release cannot be missed.
    QSignalSpy released(&jobs, &BackgroundJobs::job_released);
    thread->stop = true;
    // Ended, its deletion not yet run: a new request must not find it.
    ASSERT_TRUE(thread->wait(5000));
    EXPECT_EQ(jobs.find(QStringLiteral("download:/x/model.onnx")), nullptr);
    // The thread's wait() above blocks without running events; this one runs the event loop, where
    // the pending deletion happens.
    ASSERT_TRUE(released.wait(5000));
    EXPECT_TRUE(watch.isNull());
    EXPECT_EQ(jobs.find(QStringLiteral("download:/x/model.onnx")), nullptr);
}

TEST(BackgroundJobsTest, ShutdownStopsAndJoinsEveryRunningThread)
{
    auto& jobs = BackgroundJobs::instance();
    auto* a = new LoopThread;
    auto* b = new LoopThread;
    jobs.adopt_thread(a, {}, [a] { a->stop = true; });
    jobs.adopt_thread(b);  // stopped through requestInterruption alone
    a->start();
    b->start();
    EXPECT_TRUE(jobs.shutdown(5000));
    EXPECT_EQ(jobs.running(), 0);
}

TEST(BackgroundJobsTest, ShutdownReportsAJobThatDoesNotEnd)
{
    auto& jobs = BackgroundJobs::instance();
    auto* stubborn = new QObject;
    bool asked = false;
    // The last callback stands for waiting on the job: returning false says it has not ended, so
    // shutdown() must report failure after asking it to stop.
    jobs.adopt(stubborn, QStringLiteral("relocation"), [&] { asked = true; }, [](int) { return false; });
    EXPECT_FALSE(jobs.shutdown(50));
    EXPECT_TRUE(asked);
    delete stubborn;  // destroyed: forgotten
    EXPECT_EQ(jobs.find(QStringLiteral("relocation")), nullptr);
}

TEST(DialogHooksTest, ScopedHooksAnswerAndRestore)
{
    ui_dialogs::Hooks outer;
    outer.open_files = [](QWidget*, const QString&, const QString& dir, const QString&) {
        return QStringList{dir + QStringLiteral("/a.jpg")};
    };
    outer.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                        QMessageBox::StandardButton) { return QMessageBox::Yes; };
    ui_dialogs::ScopedHooks hooks(outer);
    // The hook appends to the folder it is given: "/p" becomes "/p/a.jpg".
    EXPECT_EQ(ui_dialogs::open_files(nullptr, {}, QStringLiteral("/p"), {}), QStringList{QStringLiteral("/p/a.jpg")});
    EXPECT_EQ(ui_dialogs::question(nullptr, {}, {}), QMessageBox::Yes);
    {
        // A nested scope replaces one hook and keeps the others.
        ui_dialogs::Hooks inner_hooks;
        inner_hooks.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                                  QMessageBox::StandardButton) { return QMessageBox::No; };
        ui_dialogs::ScopedHooks inner(inner_hooks);
        EXPECT_EQ(ui_dialogs::question(nullptr, {}, {}), QMessageBox::No);
        EXPECT_EQ(ui_dialogs::open_files(nullptr, {}, QStringLiteral("/q"), {}).size(), 1);
    }
    EXPECT_EQ(ui_dialogs::question(nullptr, {}, {}), QMessageBox::Yes);
}
