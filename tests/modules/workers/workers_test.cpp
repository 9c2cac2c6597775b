/*
 * Starts real worker processes from a helper program and checks what passes between them and this
 * process: queue messages, stop events, exit status, console output, temporary folders and
 * environment. The usual path is to make a queue, add one of its ends to a WorkerLaunch, start a
 * named role and then reset the local copy of that end, so that the receiver sees Closed once the
 * worker is gone. After a fixture test this process must have no children left, so a test has to
 * end and reap what it started. Other tests need no worker: they block queue ends in threads,
 * write raw bytes into a queue's socket, or check messages, fields and environment lists directly.
 */
#include "child_processes.h"
#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"
#include "modules/workers/worker_message.h"
#include "modules/workers/worker_process.h"
#include "modules/workers/worker_temp_folder.h"
#include "time_scale.h"

#include <QCborArray>
#include <QCborMap>
#include <QElapsedTimer>
#include <QThread>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class WorkersTest : public ::testing::Test {
protected:
    // Set again before each test, because some tests point it elsewhere: at a path that does not
    // exist, or at the real program.
    void SetUp() override { set_worker_program(QStringLiteral(ORIVENTA_WORKERS_TEST_HELPER)); }
    // The test's own handles are destroyed by now, so a child still listed after the one second of
    // grace was not killed or not reaped.
    void TearDown() override { test_children::expect_no_children(); }

    // Gives null after recording the failure. It uses EXPECT because ASSERT needs a function
    // returning void, so callers have to assert the result before they use it.
    static std::shared_ptr<WorkerProcess> start(WorkerLaunch launch)
    {
        QString error;
        auto p = WorkerProcess::start(std::move(launch), &error);
        EXPECT_TRUE(p) << error.toStdString();
        return p;
    }
};

// Three bytes per pixel with no padding between rows. The values step by 7 modulo 256 (3, 10, ...
// 255, then 6), so the 45 bytes of a 5 by 3 picture all differ and a shifted or swapped byte
// shows.
RgbPicture sample_picture(int w, int h)
{
    RgbPicture p{w, h, QByteArray(w * h * 3, Qt::Uninitialized)};
    for (int i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = char(i * 7 + 3);
    return p;
}

TEST_F(WorkersTest, MessagesCrossAProcessUnchanged)
{
    ProcessQueue to_worker = make_process_queue();
    ProcessQueue from_worker = make_process_queue();
    ASSERT_TRUE(to_worker.is_valid() && from_worker.is_valid());
    WorkerLaunch launch(QStringLiteral("test_echo"));
    // The order of the add calls is the argument number the role asks for: test_echo takes its
    // receiver from 0 and its sender from 1.
    launch.add(to_worker.receiver);
    launch.add(from_worker.sender);
    auto worker = start(std::move(launch));
    ASSERT_TRUE(worker);
    // The worker has its own copies now. If this process kept the sender open, the receiver would
    // still have a live writer after the worker's end and would not report Closed below.
    to_worker.receiver.reset();
    from_worker.sender.reset();

    // Doubles of this size lie 1024 apart and 12345 is no multiple of 1024, so a detour through a
    // double would change the number.
    const qint64 big_id = (qint64(1) << 62) + 12345; // not representable as a double
    const RgbPicture picture = sample_picture(5, 3);
    WorkerMessage sent;
    QCborMap map;
    map.insert(QStringLiteral("file_id"), big_id);
    // 13/16 is exact in binary, so the comparison below can be for equality.
    map.insert(QStringLiteral("score"), 0.8125);
    map.insert(QStringLiteral("label_text"), QStringLiteral("扫描完成"));
    // The explicit length keeps the leading zero byte, at which a plain C string would end.
    map.insert(QStringLiteral("raw"), QByteArray("\x00\x01\xff", 3));
    map.insert(QStringLiteral("nested"), QCborArray{1, QCborArray{QStringLiteral("a"), QCborValue()}, true});
    // The pixels become an attachment of `sent` and the map holds only a reference to it, so the
    // picture has to be attached to the same message that carries the map.
    map.insert(QStringLiteral("picture"), sent.attach_picture(picture));
    sent.body = map;
    ASSERT_TRUE(to_worker.sender->put(sent));
    // The null tells the role to finish. It echoes the null before it returns, hence one more null
    // item below and only then Closed.
    ASSERT_TRUE(to_worker.sender->put(QCborValue(QCborValue::Null)));

    QueueGet got = from_worker.receiver->get(10000);
    ASSERT_EQ(got.status, QueueStatus::Item) << got.error.toStdString();
    CborFields f(got.message.body, QStringLiteral("echo"));
    EXPECT_EQ(f.integer(QStringLiteral("file_id"), 0, std::numeric_limits<qint64>::max()), big_id);
    EXPECT_EQ(f.number(QStringLiteral("score")), 0.8125);
    EXPECT_EQ(f.text(QStringLiteral("label_text")), QStringLiteral("扫描完成"));
    // Asserted once after the three reads: a failed read is remembered in `f`, so none of them
    // needs a check of its own.
    ASSERT_TRUE(f.ok()) << f.error().toStdString();
    EXPECT_EQ(got.message.body.toMap().value(QStringLiteral("raw")).toByteArray(), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(got.message.body.toMap().value(QStringLiteral("nested")), map.value(QStringLiteral("nested")));
    QString why;
    const auto back = got.message.picture(got.message.body.toMap().value(QStringLiteral("picture")), &why);
    ASSERT_TRUE(back) << why.toStdString();
    EXPECT_EQ(back->width, 5);
    EXPECT_EQ(back->height, 3);
    EXPECT_EQ(back->pixels, picture.pixels);

    EXPECT_TRUE(from_worker.receiver->get(10000).message.body.isNull());
    EXPECT_EQ(from_worker.receiver->get(10000).status, QueueStatus::Closed);
    ASSERT_TRUE(worker->wait(10000));
    EXPECT_TRUE(worker->exited_normally());
}

TEST_F(WorkersTest, BoundedQueueIsFifoAndBlocksWhenFull)
{
    ProcessQueue q = make_process_queue(3);
    // With a time limit of 0 a put may not wait, so this shows that three items fit straight away.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(q.sender->put(QCborValue(i), nullptr, 0));
    QString error;
    QElapsedTimer timer;
    timer.start();
    // Nothing takes an item meanwhile, so the fourth put has to use up its 100 ms before it fails.
    // The check for 90 leaves some slack for timer rounding.
    EXPECT_FALSE(q.sender->put(QCborValue(3), &error, 100));
    EXPECT_GE(timer.elapsed(), 90);
    EXPECT_EQ(error, QStringLiteral("queue is full"));
    // Taking the 0 frees one place, and the retried 3 fits at once. The loop then finds exactly 1,
    // 2, 3, which also shows that the refused put left nothing in the queue.
    EXPECT_EQ(q.receiver->get(0).message.body.toInteger(), 0);
    EXPECT_TRUE(q.sender->put(QCborValue(3), &error, 0)) << error.toStdString();
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(q.receiver->get(0).message.body.toInteger(), i);
    timer.restart();
    // The queue is empty but its sender is still open in this process, so the result is Timeout
    // and not Closed.
    EXPECT_EQ(q.receiver->get(150).status, QueueStatus::Timeout);
    EXPECT_GE(timer.elapsed(), 140);
}

TEST_F(WorkersTest, ReceiverSeesThatTheSenderDied)
{
    ProcessQueue q = make_process_queue();
    WorkerLaunch launch(QStringLiteral("test_put_items"));
    launch.add(q.sender);
    // Argument 1 is the list of items to put, here a single map; the next two are the sleep in ms
    // and the way to end.
    launch.add(QCborArray{QCborMap{{QStringLiteral("n"), 1}}});
    launch.add(qint64(0));
    launch.add(QStringLiteral("abort"));
    auto worker = start(std::move(launch));
    ASSERT_TRUE(worker);
    q.sender.reset();
    // What was put before the abort still arrives; the closed end is reported only after the
    // waiting item has been taken.
    EXPECT_EQ(q.receiver->get(10000).status, QueueStatus::Item);
    EXPECT_EQ(q.receiver->get(10000).status, QueueStatus::Closed);
    ASSERT_TRUE(worker->wait(10000));
    EXPECT_FALSE(worker->exited_normally());
    EXPECT_EQ(worker->exit_description(), QStringLiteral("signal %1").arg(SIGABRT));
}

TEST_F(WorkersTest, ExitCodesAndStartFailures)
{
    WorkerLaunch seven(QStringLiteral("test_exit"));
    seven.add(qint64(7));
    auto worker = start(std::move(seven));
    ASSERT_TRUE(worker && worker->wait(10000));
    EXPECT_EQ(worker->exit_description(), QStringLiteral("exit code 7"));
    // The process ended by itself, but a code other than 0 does not count as a normal exit.
    EXPECT_FALSE(worker->exited_normally());

    // An unknown role does not fail the start, because the program itself runs. The failure shows
    // only in the exit code.
    auto unknown = start(WorkerLaunch(QStringLiteral("no_such_role")));
    ASSERT_TRUE(unknown && unknown->wait(10000));
    EXPECT_EQ(unknown->exit_description(), QStringLiteral("exit code 2"));

    // Here there is no program to run, so start itself returns null and fills in the error. The
    // next test's SetUp puts the helper back.
    set_worker_program(QStringLiteral("/nonexistent/oriventa-worker"));
    QString error;
    EXPECT_FALSE(WorkerProcess::start(WorkerLaunch(QStringLiteral("test_exit")), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot start the worker program"))) << error.toStdString();
}

TEST_F(WorkersTest, StopEventReachesTheWorkerWithoutTheQueues)
{
    StopEvent stop;
    ASSERT_GE(stop.fd(), 0);
    ProcessQueue q = make_process_queue();
    WorkerLaunch launch(QStringLiteral("test_wait_stop"));
    launch.add(stop);
    launch.add(q.sender);
    auto worker = start(std::move(launch));
    ASSERT_TRUE(worker);
    q.sender.reset();
    // The role sends this after it has opened both its arguments, so the time measured below
    // covers the stop alone and not the start of the process.
    ASSERT_EQ(q.receiver->get(10000).message.body.toString(), QStringLiteral("ready"));
    EXPECT_FALSE(stop.is_set());
    QElapsedTimer timer;
    timer.start();
    stop.set();
    EXPECT_EQ(q.receiver->get(10000).message.body.toString(), QStringLiteral("stopped"));
    // The role looks at the event about once a millisecond, so 2 seconds leaves ample room on a
    // slow machine.
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(worker->wait(10000));
}

// Fills an unbounded queue until put blocks on the full socket buffer; the
// future ends when put gives up.
std::future<std::pair<bool, QString>> flood(const std::shared_ptr<QueueSender>& sender)
{
    // The async policy is needed: a deferred call would not run until get, and wait_for would
    // answer deferred instead of timeout. The lambda holds its own reference to the sender, so the
    // sender lasts as long as the thread.
    return std::async(std::launch::async, [sender] {
        const QByteArray chunk(64 * 1024, 'x');
        QString error;
        // 100000 chunks of 64 KiB are about 6.5 GB, far more than a socket buffer takes, so
        // running to the end means that put did not block.
        for (int i = 0; i < 100000; ++i)
            if (!sender->put(QCborValue(chunk), &error))
                return std::make_pair(false, error);
        return std::make_pair(true, error);
    });
}

TEST_F(WorkersTest, BlockedQueueOperationsWakeForStopAndClosedPeer)
{
    // put on a full unbounded queue, then the stop event.
    {
        StopEvent stop;
        ProcessQueue q = make_process_queue();
        // Watched before the flood starts, so the put that blocks already knows the event.
        q.sender->watch_stop(stop);
        auto put = flood(q.sender);
        // Still unfinished after 300 ms means that put is blocked, which is the state the stop has
        // to break.
        EXPECT_EQ(put.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        QElapsedTimer timer;
        timer.start();
        stop.set();
        // Waits with a limit first, because both get and the destructor of an async future wait
        // for the thread and would hang the test if the stop were missed.
        const bool woke = put.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        EXPECT_TRUE(woke) << "put did not see the stop event";
        if (!woke)
            q.receiver.reset();  // lets a put that missed the stop end
        const auto [ok, error] = put.get();
        EXPECT_FALSE(ok);
        EXPECT_TRUE(error.contains(QStringLiteral("stop"))) << error.toStdString();
        EXPECT_LT(timer.elapsed(), 1000);
        // The stop stays: the next put fails at once, without waiting.
        EXPECT_FALSE(q.sender->put(QCborValue(1)));
    }
    // put on a full unbounded queue, then the reader closes its end.
    {
        ProcessQueue q = make_process_queue();
        auto put = flood(q.sender);
        EXPECT_EQ(put.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        // This was the only reading end, so the blocked put has nobody left to wait for.
        q.receiver.reset();
        ASSERT_EQ(put.wait_for(std::chrono::seconds(3)), std::future_status::ready);
        const auto [ok, error] = put.get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, QStringLiteral("the receiving process has gone"));
    }
    // get without a time limit, then the stop event.
    {
        StopEvent stop;
        ProcessQueue q = make_process_queue();
        q.receiver->watch_stop(stop);
        // The copied pointer keeps the receiver alive for the thread that sits in get.
        auto get = std::async(std::launch::async, [r = q.receiver] { return r->get(-1); });
        EXPECT_EQ(get.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        stop.set();
        const bool woke = get.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        EXPECT_TRUE(woke) << "get did not see the stop event";
        // With the last sender gone, a get that missed the stop ends with Closed, so the check
        // below fails instead of hanging.
        if (!woke)
            q.sender.reset();
        EXPECT_EQ(get.get().status, QueueStatus::Stopped);
    }
}

TEST_F(WorkersTest, WorkerBlockedOnAFullQueueEndsAtTheStop)
{
    StopEvent stop;
    ProcessQueue q = make_process_queue();
    WorkerLaunch launch(QStringLiteral("test_flood"));
    launch.add(q.sender);
    launch.add(stop);
    auto worker = start(std::move(launch));
    ASSERT_TRUE(worker);
    // Only the worker can write now. The receiver stays open here without being read: closing it
    // would end the put for a different reason than the stop.
    q.sender.reset();
    QThread::msleep(300);  // long enough to fill the socket buffer
    EXPECT_TRUE(worker->is_running());
    stop.set();
    const bool ended = worker->wait(3000);
    EXPECT_TRUE(ended) << "the worker hangs in put";
    // Frees a stuck worker, so that the wait below can succeed and no child is left for TearDown
    // to find.
    if (!ended)
        q.receiver.reset();
    ASSERT_TRUE(worker->wait(10000));
    EXPECT_TRUE(worker->exited_normally());
    // The role returns 0 only if the error of the failed put speaks of the stop, and 6 otherwise,
    // so this also proves why the put ended.
    EXPECT_EQ(worker->exit_description(), QStringLiteral("exit code 0"));
}

TEST_F(WorkersTest, WorkersOfAKilledWorkerDieToo)
{
    ProcessQueue q = make_process_queue();
    WorkerLaunch launch(QStringLiteral("test_spawn_child"));
    launch.add(q.sender);
    auto worker = start(std::move(launch));
    ASSERT_TRUE(worker);
    q.sender.reset();
    const QueueGet got = q.receiver->get(10000);
    ASSERT_EQ(got.status, QueueStatus::Item);
    const pid_t grandchild = pid_t(got.message.body.toInteger());
    ASSERT_GT(grandchild, 0);
    // Checked while its parent still lives, so that its absence later can be put down to the kill.
    EXPECT_FALSE(test_children::process_gone(grandchild));
    worker->kill();
    ASSERT_TRUE(worker->wait(5000));
    // The grandchild is no child of this process: there is no handle to wait on and TearDown would
    // not list it, so /proc is polled instead.
    EXPECT_TRUE(test_children::wait_gone(grandchild, 5000)) << "orphan worker " << grandchild;
}

TEST_F(WorkersTest, ProgramsAWorkerStartsInheritNoControlChannel)
{
    ProcessQueue q = make_process_queue();
    WorkerLaunch launch(QStringLiteral("test_grandchild_fd3"));
    launch.add(q.sender);
    auto worker = start(std::move(launch));
    ASSERT_TRUE(worker);
    q.sender.reset();
    const QueueGet got = q.receiver->get(10000);
    ASSERT_EQ(got.status, QueueStatus::Item);
    // The link of an open socket reads "socket:[number]", while a closed descriptor gives an empty
    // text. Descriptor 3 is the first one after the three standard ones.
    EXPECT_FALSE(got.message.body.toString().startsWith(QStringLiteral("socket:")))
        << got.message.body.toString().toStdString();
    EXPECT_TRUE(worker->wait(10000));
    EXPECT_TRUE(worker->exited_normally());
}

TEST_F(WorkersTest, DestroyingAWorkerHandleKillsAndReapsIt)
{
    // Kept outside the block, because the handle that knows it is destroyed at the block's end.
    pid_t pid = 0;
    {
        auto worker = start(WorkerLaunch(QStringLiteral("test_sleep")));
        ASSERT_TRUE(worker);
        pid = pid_t(worker->pid());
        EXPECT_TRUE(worker->is_running());
    }
    // Looked at without waiting, so the kill must be complete when the destructor returns. A
    // zombie counts as gone here; it is TearDown that shows the process was reaped too.
    EXPECT_TRUE(test_children::process_gone(pid));
}

// Starts `launch` with the write end of a fresh pipe as its inherited
// standard output and, unless `error_to_null`, as its standard error too
// (else /dev/null); this process keeps its own 1 and 2. The read end, or -1.
int start_on_a_pipe(WorkerLaunch launch, bool error_to_null, std::shared_ptr<WorkerProcess>* worker)
{
    int p[2];
    // Close-on-exec keeps these two descriptors out of the worker. The copies that dup2 puts on 1
    // and 2 do not carry the flag, so the worker inherits just those.
    if (::pipe2(p, O_CLOEXEC) != 0)
        return -1;
    const int null = error_to_null ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    // Text still buffered would otherwise be written into the pipe once 1 and 2 point there.
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    ::dup2(p[1], 1);
    ::dup2(error_to_null ? null : p[1], 2);
    QString error;
    *worker = WorkerProcess::start(std::move(launch), &error);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ::close(p[1]);
    if (null >= 0)
        ::close(null);
    // Reported only now that 1 and 2 are restored; printed earlier, the message would have gone
    // into the pipe.
    EXPECT_TRUE(*worker) << error.toStdString();
    // The caller has to close it. The write end was closed here, so reading comes to an end when
    // the worker's copies are gone.
    return p[0];
}

WorkerLaunch chatter(qint64 lines, qint64 width)
{
    WorkerLaunch launch(QStringLiteral("test_chatter"));
    launch.add(lines);
    launch.add(width);
    return launch;
}

// What `fd` gives until every writer of it is gone, within `limit_ms`.
QByteArray read_to_the_end(int fd, int limit_ms)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        // Polls in steps of 200 ms, so the time limit is also noticed while nothing arrives, at
        // most about one step late.
        if (::poll(&in, 1, 200) < 0 || clock.elapsed() > limit_ms)
            break;
        char buffer[4096];
        // A hang-up is read as well, since bytes may still be in the pipe after the last writer
        // has gone; read returns 0 once it is empty. The 1 stands for a poll that ran out with
        // nothing to read: it keeps the loop going, and nothing is appended.
        const ssize_t n = (in.revents & (POLLIN | POLLHUP)) ? ::read(fd, buffer, sizeof buffer) : 1;
        if (n <= 0)
            break; // every writer is gone
        if (in.revents)
            got.append(buffer, n);
    }
    return got;
}

TEST_F(WorkersTest, ConsoleLinesNobodyReadsNeverBlockAWorker)
{
    // 2 MB of output lines into a 64 KB pipe that nobody reads (the error
    // lines between them go to /dev/null: standard error is the inherited
    // one, and a reader that never reads it would hold the worker).
    std::shared_ptr<WorkerProcess> worker;
    const int unread = start_on_a_pipe(chatter(20000, 200), true, &worker);
    ASSERT_GE(unread, 0);
    ASSERT_TRUE(worker);
    // `unread` has to stay open until the worker has ended: with no reader at all its writes would
    // fail instead of meeting a full pipe.
    const bool ended = worker->wait(scaled_ms(20000));
    EXPECT_TRUE(ended) << "the worker hangs writing its console lines";
    worker.reset();
    ::close(unread);

    // A reader that keeps up gets every line, the last ones included.
    const int read_end = start_on_a_pipe(chatter(300, 100), false, &worker);
    ASSERT_GE(read_end, 0);
    ASSERT_TRUE(worker);
    const QByteArray got = read_to_the_end(read_end, scaled_ms(20000));
    ::close(read_end);
    ASSERT_TRUE(worker->wait(scaled_ms(10000)));
    EXPECT_EQ(worker->exit_description(), QStringLiteral("exit code 0"));
    // One from each stream, as standard output and standard error share this pipe.
    EXPECT_EQ(got.count("chatter end\n"), 2);
    for (int i = 0; i < 300; ++i)
        EXPECT_TRUE(got.contains("chatter " + QByteArray::number(i) + " xx")) << "line " << i << " is missing";
    // 300 lines and the two closing ones: none is missing and none came twice.
    EXPECT_EQ(got.count('\n'), 302);
}

// What a worker writes on its standard error right before it dies (a
// failure's last line, abort()'s and a sanitizer's report) reaches whoever
// reads that standard error: no thread of the dying worker stands between.
TEST_F(WorkersTest, AWorkersLastErrorLineBeforeAnAbortReachesItsReader)
{
    // Whether a last line gets lost can depend on timing, so a single good run would show little.
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        const QByteArray last = "last words " + QByteArray::number(attempt) + " before the abort";
        WorkerLaunch launch(QStringLiteral("test_last_words"));
        launch.add(QString::fromLatin1(last));
        std::shared_ptr<WorkerProcess> worker;
        const int read_end = start_on_a_pipe(std::move(launch), false, &worker);
        ASSERT_GE(read_end, 0);
        ASSERT_TRUE(worker);
        const QByteArray got = read_to_the_end(read_end, scaled_ms(20000));
        ::close(read_end);
        ASSERT_TRUE(worker->wait(scaled_ms(10000)));
        EXPECT_EQ(worker->exit_description(), QStringLiteral("signal %1").arg(SIGABRT));
        // The newline shows that the line arrived whole. It is looked for within the output
        // because abort or a sanitizer may add lines of its own.
        EXPECT_TRUE(got.contains(last + '\n')) << "the worker's standard error gave: " << got.toStdString();
    }
}

TEST_F(WorkersTest, WorkerTemporaryFoldersAreRemovedByTheWorkerAndSweptWhenLeft)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QByteArray old_tmp = qgetenv("TMPDIR");
    // Set before the start, since the worker's folder is made below TMPDIR. The variable belongs
    // to the whole process and is put back at the end.
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    const auto folders = [&] {
        return QDir(tmp.path()).entryList({QStringLiteral("oriventa-worker-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    };
    auto worker = start(WorkerLaunch(QStringLiteral("test_sleep")));
    ASSERT_TRUE(worker);
    // No waiting here: the folder has to exist by the time start returns.
    ASSERT_EQ(folders().size(), 1);
    const QString own = QDir(tmp.path()).filePath(folders().first());
    QFile owner(own + QStringLiteral("/owner"));
    ASSERT_TRUE(owner.open(QIODevice::ReadOnly));
    EXPECT_EQ(owner.readAll().toLongLong(), worker->pid());
    // A live worker's folder is not swept.
    EXPECT_EQ(remove_stale_worker_folders(tmp.path()), 0);
    // SIGTERM: the worker removes its folder itself, before anyone reaps it
    // (once it has taken the signal: its handler shows in SigCgt).
    QFile(own + QStringLiteral("/converted.jpg")).open(QIODevice::WriteOnly);
    QElapsedTimer t;
    t.start();
    // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so a mask such
    // as 4000 means that it is caught.
    const auto catches_term = [&] {
        QFile status(QStringLiteral("/proc/%1/status").arg(worker->pid()));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("SigCgt:"))
                return ((line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
        return false;
    };
    // A SIGTERM sent before the handler is in place would end the worker by the default action,
    // with its folder still there.
    while (!catches_term() && t.elapsed() < 10000)
        QThread::msleep(10);
    ASSERT_TRUE(catches_term());
    ::kill(pid_t(worker->pid()), SIGTERM);
    t.restart();
    while (QFileInfo::exists(own) && t.elapsed() < 10000)
        QThread::msleep(20);
    EXPECT_FALSE(QFileInfo::exists(own));
    ASSERT_TRUE(worker->wait(5000));
    // The worker tidies up and then still dies of the signal, so its parent sees a termination and
    // not an exit code.
    EXPECT_EQ(worker->exit_description(), QStringLiteral("signal 15"));

    // Left by workers killed with their parent: a dead owner, or no owner
    // and old; a folder just made without its owner yet stays.
    const QString dead = QDir(tmp.path()).filePath(QStringLiteral("oriventa-worker-dead01"));
    const QString fresh = QDir(tmp.path()).filePath(QStringLiteral("oriventa-worker-fresh1"));
    // The folder inside means that the sweep has to remove a whole tree, not just an empty folder
    // and its owner file.
    QDir().mkpath(dead + QStringLiteral("/oriventa-convert-x"));
    QFile dead_owner(dead + QStringLiteral("/owner"));
    ASSERT_TRUE(dead_owner.open(QIODevice::WriteOnly));
    // Linux process numbers stay below 4194304, so no running process can have this one.
    dead_owner.write("999999999");
    dead_owner.close();
    QDir().mkpath(fresh);
    // Only the folder with the dead owner goes. The other has no owner file and is too young to be
    // judged by its age.
    EXPECT_EQ(remove_stale_worker_folders(tmp.path()), 1);
    EXPECT_FALSE(QFileInfo::exists(dead));
    EXPECT_TRUE(QFileInfo::exists(fresh));
    // With 0 as the second argument no age is required, so the same folder without an owner now
    // counts as left behind.
    EXPECT_EQ(remove_stale_worker_folders(tmp.path(), 0), 1);
    EXPECT_FALSE(QFileInfo::exists(fresh));
    // A pipe in place of the owner file names no owner and is never waited
    // on: the folder counts as one not yet claimed.
    const QString piped = QDir(tmp.path()).filePath(QStringLiteral("oriventa-worker-piped1"));
    QDir().mkpath(piped);
    ASSERT_EQ(::mkfifo(QFile::encodeName(piped + QStringLiteral("/owner")).constData(), 0600), 0);
    EXPECT_EQ(remove_stale_worker_folders(tmp.path()), 0);
    EXPECT_TRUE(QFileInfo::exists(piped));
    EXPECT_EQ(remove_stale_worker_folders(tmp.path(), 0), 1);
    EXPECT_FALSE(QFileInfo::exists(piped));
    // A null value means that the variable was not set, which differs from set but empty, so it is
    // removed again rather than set to nothing.
    if (old_tmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", old_tmp);
}

// What workers are started with beside the user's environment: one BLAS
// thread (no worker multiplies matrices, and OpenBLAS would start a spinning
// thread per core in each), huge pages for the allocator's mappings, their
// own TMPDIR; a choice of the user's own stands.
TEST(WorkerEnvironment, OneBlasThreadAndHugePagesUnlessTheUserChose)
{
    // The lists are compared in order: the parent's other entries come first, then the BLAS
    // setting, the tunables and TMPDIR. In the first row TMPDIR=/tmp makes way for the worker's
    // own folder, in the third it is dropped because `temp_dir` is empty. The second row shows
    // that tunables already present are kept and extended after a colon, the third that a hugetlb
    // value of the user's is left alone.
    struct Row {
        std::vector<const char*> parent;
        std::string temp_dir;
        std::vector<std::string> expected;
    } rows[] = {
        {{"HOME=/h", "TMPDIR=/tmp"}, "/tmp/oriventa-worker-1",
         {"HOME=/h", "OPENBLAS_NUM_THREADS=1", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1", "TMPDIR=/tmp/oriventa-worker-1"}},
        {{"OPENBLAS_NUM_THREADS=3", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0"}, "",
         {"OPENBLAS_NUM_THREADS=3", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.hugetlb=1"}},
        {{"GLIBC_TUNABLES=glibc.malloc.hugetlb=0", "TMPDIR=/tmp"}, "",
         {"OPENBLAS_NUM_THREADS=1", "GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}},
        // OpenBLAS's older name for the same choice.
        {{"GOTO_NUM_THREADS=2"}, "", {"GOTO_NUM_THREADS=2", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
    };
    for (Row& row : rows) {
        // The list is read like environ, up to a null pointer. It is added here so that the rows
        // need not repeat it.
        row.parent.push_back(nullptr);
        EXPECT_EQ(worker_environment(row.parent.data(), row.temp_dir), row.expected) << row.parent.front();
    }
}

// And a real worker gets it (the C library rewrites GLIBC_TUNABLES in its
// own copy of the environment as it starts, so only the BLAS setting is read
// back here).
TEST_F(WorkersTest, AWorkerStartsWithOneBlasThread)
{
    // An optional tells a variable that was not set from one set to an empty value, so that the
    // restore below is exact.
    const std::optional<QByteArray> saved =
        qEnvironmentVariableIsSet("OPENBLAS_NUM_THREADS") ? std::optional(qgetenv("OPENBLAS_NUM_THREADS")) : std::nullopt;
    // A value already set would be kept as the user's choice and hide the default this test looks
    // for.
    qunsetenv("OPENBLAS_NUM_THREADS");
    auto worker = start(WorkerLaunch(QStringLiteral("test_sleep")));
    // Put back before the asserts, as a failing one leaves the test at once.
    if (saved)
        qputenv("OPENBLAS_NUM_THREADS", *saved);
    ASSERT_TRUE(worker);
    // Empty while the new program is still being set up by its exec.
    QByteArray environment;
    QElapsedTimer t;
    t.start();
    while (environment.isEmpty() && t.elapsed() < 10000) {
        QFile environ_file(QStringLiteral("/proc/%1/environ").arg(worker->pid()));
        ASSERT_TRUE(environ_file.open(QIODevice::ReadOnly));
        environment = environ_file.readAll();
        if (environment.isEmpty())
            QThread::msleep(5);
    }
    // The entries in environ end with a zero byte. Splitting compares whole entries, so a value of
    // 16 would not pass for 1.
    EXPECT_TRUE(environment.split('\0').contains("OPENBLAS_NUM_THREADS=1"));
    // The role would sleep for a minute, so it is ended here rather than waited for.
    worker->kill();
    ASSERT_TRUE(worker->wait(5000));
}

TEST_F(WorkersTest, MalformedFramesAreRefused)
{
    struct Row {
        const char* name;
        QByteArray bytes;
        const char* error_start;
    };
    // After the four magic bytes come the body length and the attachment count, both big-endian
    // with four bytes. This body claims 0x7fffffff bytes, about 2 GiB, and none follow: the
    // refusal must come from the header alone. The explicit sizes here and below are needed
    // because of the zero bytes.
    QByteArray huge_body("ORVQ\x7f\xff\xff\xff\x00\x00\x00\x00", 12);
    // A valid header for a body of one byte and no attachments. The byte 0xff is CBOR's break
    // code, which is no value by itself.
    QByteArray bad_cbor("ORVQ\x00\x00\x00\x01\x00\x00\x00\x00\xff", 13);
    const Row rows[] = {
        {"wrong magic", QByteArray("HTTP/1.1 200 OK\r\n"), "malformed message frame"},
        {"body over the limit", huge_body, "message frame exceeds"},
        {"body that is no CBOR", bad_cbor, "malformed message body"},
    };
    for (const Row& row : rows) {
        // A new queue for each row, so that bytes left from one bad frame cannot be taken for the
        // start of the next.
        ProcessQueue q = make_process_queue();
        // Written straight to the socket, because put would build a well-formed frame.
        ASSERT_EQ(::write(q.sender->fd(), row.bytes.constData(), size_t(row.bytes.size())), row.bytes.size());
        const QueueGet got = q.receiver->get(1000);
        EXPECT_EQ(got.status, QueueStatus::Error) << row.name;
        EXPECT_TRUE(got.error.startsWith(QString::fromLatin1(row.error_start))) << row.name << ": " << got.error.toStdString();
    }
    // A sender that dies in the middle of a message.
    ProcessQueue q = make_process_queue();
    // Eight of the twelve header bytes: the magic and a body length of 16, then nothing.
    ASSERT_EQ(::write(q.sender->fd(), "ORVQ\x00\x00\x00\x10", 8), 8);
    q.sender.reset();
    // The end of the stream inside a message is an Error; Closed is for an end between messages.
    EXPECT_EQ(q.receiver->get(1000).status, QueueStatus::Error);
}

TEST_F(WorkersTest, PictureReferencesAreValidated)
{
    WorkerMessage m;
    const QCborValue good = m.attach_picture(sample_picture(4, 2));
    QString why;
    EXPECT_TRUE(m.picture(good, &why));
    // A 4 by 2 picture needs 24 bytes and now has 23, so the reference that was good a moment ago
    // must be refused.
    m.attachments[0].chop(1);
    EXPECT_FALSE(m.picture(good, &why));
    // The array holds width, height and attachment number. The message has one attachment, so
    // number 9 points at nothing.
    EXPECT_FALSE(m.picture(QCborValue(QCborKnownTags(kPictureTag), QCborArray{4, 2, 9}), &why));
    EXPECT_FALSE(m.picture(QCborValue(QCborKnownTags(kPictureTag), QCborArray{-4, 2, 0}), &why));
    // A plain text without the picture tag is no reference at all.
    EXPECT_FALSE(m.picture(QCborValue(QStringLiteral("picture")), &why));
}

TEST_F(WorkersTest, FieldsAreCheckedByType)
{
    // The list mixes a text and a number, so that reading it as a list of texts has something to
    // refuse.
    const QCborMap map{{QStringLiteral("n"), 5}, {QStringLiteral("t"), QStringLiteral("x")},
                       {QStringLiteral("l"), QCborArray{QStringLiteral("a"), 1}}};
    struct Row {
        const char* name;
        std::function<void(CborFields&)> read;
        bool ok;
    };
    const Row rows[] = {
        {"integer in range", [](CborFields& f) { f.integer(QStringLiteral("n"), 0, 10); }, true},
        {"integer out of range", [](CborFields& f) { f.integer(QStringLiteral("n"), 6, 10); }, false},
        {"text read as integer", [](CborFields& f) { f.integer(QStringLiteral("t"), 0, 10); }, false},
        {"missing field", [](CborFields& f) { f.text(QStringLiteral("absent")); }, false},
        {"list with a non-text element", [](CborFields& f) { f.text_list(QStringLiteral("l")); }, false},
    };
    for (const Row& row : rows) {
        // A new reader for each row, as an error from one read stays with its reader.
        CborFields f(map, QStringLiteral("row"));
        row.read(f);
        EXPECT_EQ(f.ok(), row.ok) << row.name << ": " << f.error().toStdString();
    }
    // A body that is no map is refused on construction, before any field is read.
    EXPECT_FALSE(CborFields(QCborValue(3), QStringLiteral("x")).ok());
}

// The program itself dispatches worker roles before anything else.
TEST_F(WorkersTest, TheProgramRunsTheLoaderRole)
{
    const QString program = qEnvironmentVariable("ORIVENTA_TEST_BIN_DIR") + QStringLiteral("/Oriventa");
    if (!QFileInfo(program).isExecutable())
        GTEST_SKIP() << "Oriventa is not built";
    set_worker_program(program);
    ProcessQueue q = make_process_queue(3);
    WorkerLaunch launch(QStringLiteral("image_loader"));
    // An empty work list: the role has nothing to deliver and sends only its closing null.
    launch.add(QCborArray{});
    launch.add(q.sender);
    // An empty optional still takes up its place, so the numbers after it keep their argument
    // positions.
    launch.add(std::optional<StopEvent>());
    launch.add(qint64(1));
    launch.add(qint64(3));
    auto worker = start(std::move(launch));
    ASSERT_TRUE(worker);
    q.sender.reset();
    const QueueGet marker = q.receiver->get(20000);
    ASSERT_EQ(marker.status, QueueStatus::Item) << marker.error.toStdString();
    EXPECT_TRUE(marker.message.body.isNull());
    // The program leaves after the null, and with it goes the last sender, as this process gave up
    // its own above.
    EXPECT_EQ(q.receiver->get(20000).status, QueueStatus::Closed);
    ASSERT_TRUE(worker->wait(10000));
    EXPECT_TRUE(worker->exited_normally()) << worker->exit_description().toStdString();
}

} // namespace
