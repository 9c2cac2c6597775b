/*
 * Exercises the program's shared log through logger(): the line format, the level filter, the
 * messages of Qt and OpenCV, changes of sinks at run time, many threads, and a log path that holds
 * something other than a regular file. Each test writes through the logger and mostly reads the
 * result back with work.log_lines(). The logger is one object for the whole process, so the tests
 * switch its file off and on with reset_sinks, whose last argument turns the file on. Where the
 * path itself is changed, the file is first switched off, then the path is prepared, then the file
 * is switched on again.
 */
#include "modules/libs/log/logger.h"

#include "swapped_name.h"
#include "temp_workdir.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <opencv2/core/utils/logger.hpp>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

class LoggerTest : public WorkDirTest {};

// The log shows the category's name, not this identifier: the expected line reads "qt.gui.imageio:
// a categorised warning".
Q_LOGGING_CATEGORY(imageio, "qt.gui.imageio")

TEST_F(LoggerTest, FileGetsInfoAndAboveInLineFormat)
{
    // Debug lies below the file's level, so four calls leave three lines.
    logger().debug("hidden");
    logger().info("done");
    logger().warning(QStringLiteral("注意"));
    logger().error("bad");
    const QStringList lines = work.log_lines();
    ASSERT_EQ(lines.size(), 3);
    // Anchored at both ends, so nothing may stand before the time or between the fields; the time
    // stops at whole seconds.
    const QRegularExpression re(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (INFO|WARNING|ERROR) \| .*$)"));
    for (const auto& l : lines)
        EXPECT_TRUE(re.match(l).hasMatch()) << l.toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" | INFO | done")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" | WARNING | 注意")));
}

// Messages of the libraries reach the program's log with their levels instead
// of the standard error stream.
TEST_F(LoggerTest, QtMessagesGoToTheLogWithTheirLevels)
{
    // The temporary is gone before the first message comes, so what its construction sets up has
    // to outlast it.
    Logger();
    qDebug("qt debug line");
    qInfo("qt info line");
    qWarning("QTgaHandler::canRead() called with no device");
    qCritical("qt critical line");
    // Only a message with a category of its own gets a prefix; the plain ones above follow the
    // level directly.
    qCWarning(imageio, "a categorised warning");
    const QStringList lines = work.log_lines();
    EXPECT_TRUE(lines.filter(QStringLiteral("qt debug line")).isEmpty());
    EXPECT_EQ(lines.filter(QStringLiteral(" | INFO | qt info line")).size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral(" | WARNING | QTgaHandler::canRead() called with no device")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral(" | ERROR | qt critical line")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral(" | WARNING | qt.gui.imageio: a categorised warning")).size(), 1);
}

TEST_F(LoggerTest, OpenCvWritesOnlyRealProblems)
{
    Logger();
    // OpenCV's level is global to the process. At ERROR its warnings and information lines are
    // dropped, while errors and fatal errors pass.
    EXPECT_EQ(cv::utils::logging::getLogLevel(), cv::utils::logging::LOG_LEVEL_ERROR);
}

TEST_F(LoggerTest, LaterConstructionsChangeNothing)
{
    logger().info("before");
    Logger();
    // Another path and other flags must have no effect once the log exists. A second sink would
    // write "once" twice, and a second file would appear under elsewhere.
    Logger(QStringLiteral("elsewhere/other.log"), false, false);
    logger().info("once");
    const QStringList lines = work.log_lines();
    EXPECT_EQ(lines.filter(QStringLiteral("once")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("before")).size(), 1);
    EXPECT_FALSE(QFile::exists(work.file(QStringLiteral("elsewhere/other.log"))));
    // Compares addresses: every construction hands out the same logger, not an equal copy.
    EXPECT_EQ(&Logger(QStringLiteral("x.log")).get_logger(), &logger());
}

TEST_F(LoggerTest, NoSinksDropsSilentlyAndExistingFileIsExtended)
{
    logger().info("first");
    // With both flags false no sink remains. The message that follows is lost for good, not kept
    // until a sink returns.
    logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, false);
    logger().info("dropped");
    // The file is opened again for appending. If it were truncated here, "first" would be gone and
    // the count would be 1 instead of 2.
    logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, true);
    logger().info("second");
    const QStringList lines = work.log_lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("first")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("second")));
}

TEST_F(LoggerTest, ExceptionRecordNamesTypeAndValue)
{
    // The type must appear as written in source, with its namespace, and not in the encoded form
    // that typeid gives with GCC or Clang.
    logger().exception(std::runtime_error("disk gone"));
    const QStringList lines = work.log_lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" | ERROR | An exception of type std::runtime_error occurred: disk gone")));
}

TEST_F(LoggerTest, ThreadsNeverMixWithinALine)
{
    std::vector<std::thread> threads;
    // Eight threads with 200 lines each make the 1600 lines expected below. Two writes running
    // into each other would spoil a line's ending of 100 x's or change the count.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                logger().info("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 'x'));
        });
    for (auto& th : threads)
        th.join();
    const QStringList lines = work.log_lines();
    ASSERT_EQ(lines.size(), 1600);
    for (const auto& l : lines)
        EXPECT_TRUE(l.endsWith(QString(100, QLatin1Char('x')))) << l.toStdString();
}

// What stands at logs/mylog.log that is no regular file of the program's is
// left alone: a link is not written through (its target stays as it was, a
// dangling one makes nothing), a pipe never holds the start in its open and
// gets no line, a folder stays a folder. The program goes on without its file
// log; the console says why.
TEST_F(LoggerTest, ALogFileThatIsNoRegularFileIsNeitherWrittenNorWaitedOn)
{
    // The test works with the full path while the logger is given the relative one, so both meet
    // only while the working directory is the fixture's folder.
    const QString log = work.file(QStringLiteral("logs/mylog.log"));
    const QByteArray native = QFile::encodeName(log);
    const QString elsewhere = work.write(QStringLiteral("elsewhere.txt"), "kept\n");
    // One obstacle per row: make puts it at the log's path after the folder has been emptied, and
    // said is the reason the logger must give for it.
    struct Row {
        const char* what;
        std::function<void()> make;
        const char* said;  // on the console
    };
    // Set only by the row whose pipe has a reader; -1 tells the checks at the end of the loop that
    // there is nothing to read or close.
    int reader = -1;
    const Row rows[] = {
        {"a link to another file", [&] { ASSERT_TRUE(QFile::link(elsewhere, log)); }, "a symbolic link"},
        {"a dangling link", [&] { ASSERT_TRUE(QFile::link(work.file(QStringLiteral("nowhere.txt")), log)); },
         "a symbolic link"},
        {"a pipe no one reads", [&] { ASSERT_EQ(::mkfifo(native.constData(), 0600), 0); }, "a pipe"},
        {"a pipe someone reads",
         [&] {
             ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
             // O_NONBLOCK lets this open return although nobody writes yet. With a reader present
             // a writer's open would succeed at once, so this row checks that no line is sent, not
             // that nothing waits.
             reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         },
         "a pipe"},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkpath(log)); }, "a folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The log lets go of the previous row's file before the folder is removed under it.
        logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, false);
        QDir(work.file(QStringLiteral("logs"))).removeRecursively();
        QDir().mkpath(work.file(QStringLiteral("logs")));
        // Written afresh for each row, so damage done in one row cannot show up as a failure of
        // the next.
        work.write(QStringLiteral("elsewhere.txt"), "kept\n");
        row.make();
        testing::internal::CaptureStderr();
        // Runs on a second thread so that an open stuck in the pipe shows as a timeout after ten
        // seconds instead of hanging the test program.
        auto reset = std::async(std::launch::async, [] {
            logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, true);
            logger().info("a line for the file");
            logger().flush();
        });
        const bool returned = reset.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        int freer = -1;
        if (!returned) {
            // Free the open held in the pipe with a reader, kept until the
            // log lets go of the pipe, so the test can end.
            freer = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            reset.wait();
        }
        // Taken only after the second thread has ended, so the logger's message about the path is
        // already in it.
        const std::string told = testing::internal::GetCapturedStderr();
        logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, false);
        if (freer >= 0)
            ::close(freer);
        EXPECT_TRUE(returned) << "the log waits in the pipe's open";
        EXPECT_NE(told.find("log file logs/mylog.log not written: " + std::string(row.said)), std::string::npos) << told;
        QFile kept(elsewhere);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArray("kept\n")) << "written through the link";
        EXPECT_FALSE(QFileInfo::exists(work.file(QStringLiteral("nowhere.txt")))) << "made through the link";
        if (reader >= 0) {
            char buf[64];
            // The descriptor does not block: read gives 0 when no writer has the pipe open and -1
            // when one has but sent nothing. Only real bytes give a positive number.
            EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "a line went into the pipe";
            ::close(reader);
            // Without this the folder row, which comes next, would read from a closed descriptor.
            reader = -1;
        }
    }
    // A regular file there again is extended as before.
    logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, false);
    // After the last row a folder stands at the log's own path. Removing the whole tree also means
    // that the next set-up has to create logs again, and the single line expected shows that no
    // line of the earlier rows was held back.
    QDir(work.file(QStringLiteral("logs"))).removeRecursively();
    logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, true);
    logger().info("back");
    EXPECT_EQ(work.log_lines().size(), 1);
}

// Another program swaps a named pipe and the log file over one name, again
// and again, while the log is set up: every set-up returns, with the file
// or without it, and none waits in the pipe's open.
TEST_F(LoggerTest, ALogFileSwappedWithAPipeNeverHoldsTheStart)
{
    // No file may be open under the name when the swapping starts.
    logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, false);
    QDir().mkpath(work.file(QStringLiteral("logs")));
    const QString log = work.file(QStringLiteral("logs/mylog.log"));
    SwappedName name(QFile::encodeName(log).toStdString(), "");
    ASSERT_TRUE(name.made());
    testing::internal::CaptureStderr();
    // The callback returns true whatever the set-up met, because both outcomes are allowed here.
    // What counts is that all 300 calls come back.
    const SwappedName::Outcome got = name.read_repeatedly(300, [] {
        logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, true);
        return true;
    });
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.ended) << "the log waits in the pipe after " << got.reads << " set-ups";
    EXPECT_EQ(got.reads, 300);
    EXPECT_NE(told.find("not written: a pipe"), std::string::npos) << "the pipe was never met: the row proves nothing";
    // Lets go of the name again before the swapping object goes out of scope.
    logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, false);
}
