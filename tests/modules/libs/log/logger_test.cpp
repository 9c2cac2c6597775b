#include "modules/libs/log/logger.h"

#include "temp_workdir.h"

#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <opencv2/core/utils/logger.hpp>

#include <stdexcept>
#include <thread>
#include <vector>

class LoggerTest : public WorkDirTest {};

Q_LOGGING_CATEGORY(imageio, "qt.gui.imageio")

TEST_F(LoggerTest, FileGetsInfoAndAboveInLineFormat)
{
    logger().debug("hidden");
    logger().info("done");
    logger().warning(QStringLiteral("注意"));
    logger().error("bad");
    const QStringList lines = work.log_lines();
    ASSERT_EQ(lines.size(), 3);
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
    Logger();
    qDebug("qt debug line");
    qInfo("qt info line");
    qWarning("QTgaHandler::canRead() called with no device");
    qCritical("qt critical line");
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
    EXPECT_EQ(cv::utils::logging::getLogLevel(), cv::utils::logging::LOG_LEVEL_ERROR);
}

TEST_F(LoggerTest, LaterConstructionsChangeNothing)
{
    logger().info("before");
    Logger();
    Logger(QStringLiteral("elsewhere/other.log"), false, false);
    logger().info("once");
    const QStringList lines = work.log_lines();
    EXPECT_EQ(lines.filter(QStringLiteral("once")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("before")).size(), 1);
    EXPECT_FALSE(QFile::exists(work.file(QStringLiteral("elsewhere/other.log"))));
    EXPECT_EQ(&Logger(QStringLiteral("x.log")).get_logger(), &logger());
}

TEST_F(LoggerTest, NoSinksDropsSilentlyAndExistingFileIsExtended)
{
    logger().info("first");
    logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, false);
    logger().info("dropped");
    logger().reset_sinks(QStringLiteral("logs/mylog.log"), false, true);
    logger().info("second");
    const QStringList lines = work.log_lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("first")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("second")));
}

TEST_F(LoggerTest, ExceptionRecordNamesTypeAndValue)
{
    logger().exception(std::runtime_error("disk gone"));
    const QStringList lines = work.log_lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" | ERROR | An exception of type std::runtime_error occurred: disk gone")));
}

TEST_F(LoggerTest, ThreadsNeverMixWithinALine)
{
    std::vector<std::thread> threads;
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
