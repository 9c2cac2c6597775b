// The scan-progress strip fed with the scanner's records: texts, percentages,
// the video bar, status and error records, and when the strip goes.
#include "controller_test_support.h"

#include "fluent/buttons.h"
#include "fluent/progress.h"
#include "modules/app_functions/scan_progress_text.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>

using namespace controller_test;

namespace {

// Pure text functions, tested without a window; the two tables pair each input with the output
// expected for it.
TEST(ScanProgressText, DurationsAndPercentages)
{
    using namespace scan_progress_text;
    // 93784 s is one day (86400) plus 7384 s, or 2:03:04; 200000 s is two days plus 27200 s, or
    // 7:33:20. The hour is not padded, and "day" turns plural from two on.
    const std::pair<qint64, const char*> durations[] = {
        {0, "0:00:00"}, {307, "0:05:07"}, {86399, "23:59:59"}, {93784, "1 day, 2:03:04"}, {200000, "2 days, 7:33:20"}};
    for (const auto& [seconds, text] : durations)
        EXPECT_EQ(duration_text(seconds), QString::fromUtf8(text)) << seconds;

    // A total of zero or below gives 0 instead of a division, and 300 of 250 is capped at 100. 29
    // / 100 * 100 is just under 29 in doubles, hence 28.
    struct P { double done, total; int percent; };
    // The double-precision order of done / total * 100, truncated.
    const P percents[] = {{29, 100, 28}, {57, 100, 56}, {1, 3, 33}, {250, 250, 100}, {0, 250, 0},
                          {5, 0, 0}, {3, -1, 0}, {300, 250, 100}};
    for (const P& p : percents)
        EXPECT_EQ(percent(p.done, p.total), p.percent) << p.done << "/" << p.total;

    // The estimate comes either as ready text, which passes through unchanged, or as seconds,
    // which are formatted like a duration.
    EXPECT_EQ(estimate_text(QVariant(QStringLiteral("时间预估中..."))), QStringLiteral("时间预估中..."));
    EXPECT_EQ(estimate_text(QVariant(307)), QStringLiteral("0:05:07"));
    // The job's last record carries 0 left: an estimate all the same.
    EXPECT_EQ(estimate_text(QVariant(0)), QStringLiteral("0:00:00"));
    // No value and an empty text both mean that there is no estimate, which differs from an
    // estimate of 0.
    EXPECT_FALSE(estimate_text(QVariant()));
    EXPECT_FALSE(estimate_text(QVariant(QString())));
}

class ScanProgressTest : public ControllerTest {
protected:
    void SetUp() override
    {
        // The strip is set up on *window, so the base set-up has to come first.
        ControllerTest::SetUp();
        AppFunctions::init_bottom_progress_frame(*window);
    }
    // A record without a "type", which the strip treats as a picture batch; the video test adds
    // its extra keys to this map.
    QVariantMap progress(int done, int total, const QVariant& left, const QString& title = QStringLiteral("假期"))
    {
        return {{QStringLiteral("processed_items"), done},
                {QStringLiteral("processed_total_items"), total},
                {QStringLiteral("title"), title},
                {QStringLiteral("estimated_time_remaining"), left}};
    }
    // isHidden() looks at the widget's own hide state, so the answer holds even while the window
    // itself is not on screen.
    bool strip_shown() { return !ui().frame_progress->isHidden(); }
};

TEST_F(ScanProgressTest, AJobFromFirstToLastRecord)
{
    EXPECT_FALSE(strip_shown());
    // Text left from the job's start, so that the empty label checked below proves that the first
    // progress record clears it.
    ui().version->setText(QStringLiteral("假期 扫描图片中..."));
    AppFunctions::show_gallery_info(*window, progress(0, 250, QStringLiteral("时间预估中...")));
    EXPECT_TRUE(strip_shown());
    EXPECT_FALSE(ui().ProgressBar_summary->isHidden());
    EXPECT_EQ(ui().version->text(), QString());
    EXPECT_EQ(window->time_label2->text(), QStringLiteral("AI识别中... 0/250 (时间预估中...)"));
    EXPECT_EQ(window->title_label1->text(), QStringLiteral("假期"));
    EXPECT_EQ(window->progressBar->value(), 0);

    // A status record: the status label only.
    AppFunctions::show_gallery_info(*window, {{QStringLiteral("label_text"), QStringLiteral("已遍历 1000 个文件")}});
    EXPECT_EQ(ui().version->text(), QStringLiteral("已遍历 1000 个文件"));
    EXPECT_TRUE(strip_shown());

    // A video batch: the thin bar and the video's name; a picture batch hides them.
    QVariantMap video = progress(57, 100, 307);
    video.insert(QStringLiteral("type"), QStringLiteral("video"));
    video.insert(QStringLiteral("video_process"), 0.5);
    // A file name that looks like markup: the label must show it literally, which is why its text
    // format is checked too.
    video.insert(QStringLiteral("video_path"), QStringLiteral("<b>clip</b>.mp4"));
    AppFunctions::show_gallery_info(*window, video);
    // Both bars get the truncated percentage, 56 for 57 of 100, while the label keeps the plain
    // counts.
    EXPECT_EQ(window->progressBar->value(), 56);
    EXPECT_EQ(ui().ProgressBar_summary->value(), 56);
    EXPECT_EQ(window->time_label2->text(), QStringLiteral("AI识别中... 57/100 (0:05:07)"));
    EXPECT_FALSE(window->progressBar2->isHidden());
    EXPECT_EQ(window->progressBar2->value(), 50);
    EXPECT_EQ(window->video_path_label->text(), QStringLiteral("<b>clip</b>.mp4"));
    EXPECT_EQ(window->video_path_label->textFormat(), Qt::PlainText);
    AppFunctions::show_gallery_info(*window, progress(58, 100, 300));
    EXPECT_TRUE(window->progressBar2->isHidden());
    EXPECT_TRUE(window->video_path_label->isHidden());

    // Counts that are not numbers, a total of 0: no crash, nothing wrong shown.
    AppFunctions::show_gallery_info(*window, progress(0, 0, 5));
    EXPECT_EQ(window->progressBar->value(), 0);
    // 1 of 2 would give 50; with a count that is no number the bar must show 0.
    QVariantMap junk = progress(1, 2, 3);
    junk.insert(QStringLiteral("processed_items"), QStringLiteral("many"));
    AppFunctions::show_gallery_info(*window, junk);
    EXPECT_EQ(window->progressBar->value(), 0);

    // The last record (nothing left) reaches 100 % and the strip goes 5 s later.
    QElapsedTimer since;
    since.start();
    AppFunctions::show_gallery_info(*window, progress(100, 100, 0));
    EXPECT_EQ(window->progressBar->value(), 100);
    EXPECT_EQ(window->time_label2->text(), QStringLiteral("AI识别中... 100/100 (0:00:00)"));
    EXPECT_TRUE(strip_shown());
    // The record above has already started the timer, and the spy's wait runs the event loop in
    // which it can fire.
    QSignalSpy hidden(window->progress_hide_timer.data(), &QTimer::timeout);
    ASSERT_TRUE(hidden.wait(scaled_ms(8000)));
    EXPECT_GE(since.elapsed(), 4500); // coarse timers may fire a little early
    EXPECT_FALSE(strip_shown());
    EXPECT_TRUE(ui().ProgressBar_summary->isHidden());
}

TEST_F(ScanProgressTest, AJobThatStartsCancelsTheHideOfTheOneBefore)
{
    // 10 of 10 with 0 left is a last record, so the hide timer now runs and would hit the next
    // job's strip.
    AppFunctions::show_gallery_info(*window, progress(10, 10, 0));
    ASSERT_TRUE(window->progress_hide_timer->isActive());
    // A new job's start text stops the timer and hides the strip at once; the strip returns with
    // that job's first progress record.
    AppFunctions::show_progress_text(*window, QStringLiteral("第二个 扫描图片中..."));
    EXPECT_FALSE(window->progress_hide_timer->isActive());
    EXPECT_EQ(ui().version->text(), QStringLiteral("第二个 扫描图片中..."));
    EXPECT_FALSE(strip_shown());
    AppFunctions::show_gallery_info(*window, progress(0, 40, QStringLiteral("时间预估中...")));
    EXPECT_TRUE(strip_shown());
    // Nothing is left that would hide it.
    EXPECT_FALSE(window->progress_hide_timer->isActive());
    EXPECT_FALSE(window->stop_hide_timer->isActive());
}

TEST_F(ScanProgressTest, ErrorsOfAJobShowOneBarThenGoToTheLog)
{
    const QVariantMap error{{QStringLiteral("error_text"), QStringLiteral("内存不足，请关闭PS等占用大内存的软件，再更新文件夹继续入库")}};
    ui().version->setText(QStringLiteral("x"));
    // Five equal errors in one job must leave a single bar, and the status label loses its text.
    for (int i = 0; i < 5; ++i)
        AppFunctions::show_gallery_info(*window, error);
    EXPECT_EQ(ui().version->text(), QString());
    const auto shown = bars(*window, QStringLiteral("添加文件夹错误"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0]->position(), InfoBarPosition::BOTTOM);
    EXPECT_EQ(shown[0]->duration(), -1);
    // The next job may tell its own.
    AppFunctions::show_progress_text(*window, QStringLiteral("b 扫描图片中..."));
    // The start text above allows one bar again. The first bar is still open, so the count goes to
    // two.
    AppFunctions::show_gallery_info(*window, error);
    EXPECT_EQ(bars(*window, QStringLiteral("添加文件夹错误")).size(), 2);
}

TEST_F(ScanProgressTest, AStopWithNothingQueuedHidesTheStripAfterTenSeconds)
{
    AppFunctions::show_gallery_info(*window, progress(3, 10, 20));
    QElapsedTimer since;
    since.start();
    // Stopping leaves the strip up for now; it is hidden by stop_hide_timer, a different timer
    // from the one that a finished job uses.
    AppFunctions::stop_threads(*window);
    EXPECT_TRUE(window->scan_stopped);
    EXPECT_TRUE(strip_shown());
    QSignalSpy hidden(window->stop_hide_timer.data(), &QTimer::timeout);
    ASSERT_TRUE(hidden.wait(scaled_ms(14000)));
    EXPECT_GE(since.elapsed(), 9000); // coarse timers may fire a little early
    EXPECT_FALSE(strip_shown());
}

} // namespace
