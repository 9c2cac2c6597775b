// The scan-progress strip of the bottom bar: the running folder job's name,
// count, percentage, time left and video progress, with its stop / resume
// button.
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/scan_progress_text.h"

#include "app/main_window.h"
#include "fluent/buttons.h"
#include "fluent/fluent_icon.h"
#include "fluent/progress.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/forms/main_form.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/ui/elided_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

using namespace controller;

namespace scan_progress_text {

// Builds the strip of the running folder job, fills it from progress records and takes it away
// again. show_gallery_info treats a record as a message, an error or progress, and updateContent
// writes the title, the time and the percentage to the widgets. Two single-shot timers hide the
// strip, one after a job reaches 100 percent and one after a stop; both leave it up while a
// stopped scan has queued jobs. init_bottom_progress_frame creates the widgets and timers and
// keeps pointers to them in the window, where the other functions find them.
QString duration_text(qint64 seconds)
{
    // A negative time is shown as 0:00:00.
    if (seconds < 0)
        seconds = 0;
    const qint64 days = seconds / 86400;
    const qint64 rest = seconds % 86400;
    // 93784 seconds are 1 day and a rest of 7384, which gives "1 day, 2:03:04". Minutes and
    // seconds are padded to two digits, hours are not.
    const QString clock = QStringLiteral("%1:%2:%3")
                              .arg(rest / 3600)
                              .arg((rest % 3600) / 60, 2, 10, QLatin1Char('0'))
                              .arg(rest % 60, 2, 10, QLatin1Char('0'));
    if (days == 0)
        return clock;
    return QStringLiteral("%1 %2, %3").arg(days).arg(days == 1 ? QStringLiteral("day") : QStringLiteral("days"), clock);
}

// No value means that the record has no usable estimate; show_gallery_info then leaves the texts
// and the percentage as they were.
std::optional<QString> estimate_text(const QVariant& estimate)
{
    if (!estimate.isValid() || estimate.isNull())
        return std::nullopt;
    if (estimate.typeId() == QMetaType::QString) {
        const QString text = estimate.toString();
        if (text.isEmpty())
            return std::nullopt;
        bool ok = false;
        const double seconds = text.toDouble(&ok);
        // A numeric text is taken as seconds, so "90" becomes "0:01:30"; other text is shown as it
        // came.
        return ok ? duration_text(qint64(seconds)) : text;
    }
    bool ok = false;
    const double seconds = estimate.toDouble(&ok);
    // NaN and infinity have no qint64 value, so a number is tested before the conversion below.
    if (!ok || !std::isfinite(seconds))
        return std::nullopt;
    return duration_text(qint64(seconds));
}

int percent(double done, double total)
{
    // Written as a negation so that a NaN total is caught along with zero and negative ones.
    if (!(total > 0) || !std::isfinite(done) || !std::isfinite(total))
        return 0;
    const double p = done / total * 100.0;
    // Truncated, not rounded: 999 of 1000 is 99.9 and gives 99. updateContent starts the hide
    // timer at exactly 100, so rounding up would start it before the job is done.
    return int(std::clamp(std::trunc(p), 0.0, 100.0));
}

} // namespace scan_progress_text

namespace {

// A count of the record, nullopt when it is not a number.
std::optional<double> count_of(const QVariantMap& record, const QString& key, double fallback)
{
    // A missing key takes the fallback, while a key whose value is not a finite number gives
    // nullopt. The caller can thus tell an absent count from a broken one.
    if (!record.contains(key))
        return fallback;
    bool ok = false;
    const double v = record.value(key).toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// After a pause the strip's button is the only way to start the jobs that
// wait: the strip stays while there are any, whichever of its timers comes
// (a paused job whose work was already done ends as done, and the strip's
// hide after a finished job would take the button away).
bool strip_resumes_waiting_jobs(const MainWindow& window)
{
    if (!window.scan_stopped)
        return false;
    // Without a scanner there is no queue, so nothing waits and the strip may go.
    const FolderScanner* scanner = window.add_folder_category_threads;
    return scanner && !scanner->folder_queue.empty();
}

void stop_hide_timer(MainWindow& window)
{
    if (window.progress_hide_timer)
        window.progress_hide_timer->stop();
}

} // namespace

void AppFunctions::init_bottom_progress_frame(MainWindow& window)
{
    oriventa::ScopedTiming timing("init_bottom_progress_frame");
    Ui_MainWindow& ui = *window.ui;
    ui.version->setTextFormat(Qt::PlainText);
    // Emptied at the start; show_gallery_info later writes the job messages here.
    ui.version->setText(QString());
    // The form keeps the label 200 px wide; the end of a job says more.
    show_end_when_cut(ui.version);
    ui.ProgressBar_summary->hide();

    auto* layout = new QHBoxLayout(ui.frame_progress);
    layout->setContentsMargins(10, 0, 10, 0);

    auto* start = new ToggleToolButton(FluentIcon::PAUSE_BOLD.icon(), ui.frame_progress);
    start->setToolTip(QStringLiteral("暂停"));
    start->setStyleSheet(QStringLiteral("QPushButton {background-color: rgb(161, 10, 255);}"));
    start->setMaximumHeight(20);
    // Qt sends clicked for a press but not for setChecked, so changing the button's state from
    // code does not stop or resume a scan.
    QObject::connect(start, &QAbstractButton::clicked, &window, [w = &window] {
        guarded(QStringLiteral("start_button: "), [&] { start_button_clicked(*w); });
    });
    layout->addWidget(start);
    window.start_button = start;

    auto* title = new QLabel(ui.frame_progress);
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title);
    window.title_label1 = title;

    auto* bars = new QVBoxLayout;
    bars->setContentsMargins(0, 0, 0, 0);
    bars->setSpacing(2);
    auto* bar = new FilledProgressBar(ui.frame_progress);
    bar->setFixedHeight(10);
    bar->setValue(0);
    bars->addWidget(bar);
    window.progressBar = bar;
    auto* video_bar = new FilledProgressBar(ui.frame_progress);
    video_bar->setCustomBarColor(QColor(225, 110, 3), QColor(225, 110, 3));
    video_bar->setCustomBackgroundColor(QColor(225, 110, 3, 80), QColor(225, 110, 3, 100));
    video_bar->setFixedHeight(5);
    video_bar->setValue(0);
    // Hidden along with its label until a video record with progress arrives.
    video_bar->hide();
    bars->addWidget(video_bar);
    window.progressBar2 = video_bar;
    layout->addLayout(bars);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    auto* time_label = new QLabel(ui.frame_progress);
    time_label->setTextFormat(Qt::PlainText);
    auto* video_label = new QLabel(ui.frame_progress);
    video_label->setTextFormat(Qt::PlainText);
    video_label->hide();
    texts->addWidget(time_label);
    texts->addWidget(video_label);
    layout->addLayout(texts);
    window.time_label2 = time_label;
    window.video_path_label = video_label;

    auto* hide_timer = new QTimer(&window);
    // No interval is set here: updateContent passes the 5000 ms when it starts the timer. The
    // queue is looked at when the time is up, not when the timer starts.
    hide_timer->setSingleShot(true);
    QObject::connect(hide_timer, &QTimer::timeout, &window, [w = &window] {
        if (!strip_resumes_waiting_jobs(*w))
            hide_progress_frame(*w);
    });
    window.progress_hide_timer = hide_timer;

    // The strip goes 10 s after a stop, unless jobs wait: its button then
    // resumes them.
    auto* stop_hide = new QTimer(&window);
    stop_hide->setSingleShot(true);
    stop_hide->setInterval(10000);
    QObject::connect(stop_hide, &QTimer::timeout, &window, [w = &window] {
        if (!w->scan_stopped)
            return; // a job has started since
        if (!strip_resumes_waiting_jobs(*w))
            hide_progress_frame(*w);
    });
    window.stop_hide_timer = stop_hide;

    // Stays hidden until the first progress record shows it.
    ui.frame_progress->hide();
}

// The kinds are tried in order: label_text, then error_text, then the counts. The first that
// applies ends the call, so a record with a message does not move the progress bar.
void AppFunctions::show_gallery_info(MainWindow& window, const QVariantMap& record)
{
    if (!window.ui)
        return;
    Ui_MainWindow& ui = *window.ui;
    // Done for each kind of record, so the message of an earlier one does not stay beside new
    // progress.
    ui.version->setText(QString());
    const QString label_text = record.value(QStringLiteral("label_text")).toString();
    if (!label_text.isEmpty()) {
        ui.version->setText(label_text);
        return;
    }
    const QString error_text = record.value(QStringLiteral("error_text")).toString();
    if (!error_text.isEmpty()) {
        // One bar per job; the job's later errors are in the log.
        if (window.job_error_shown) {
            window.logger->error(QStringLiteral("添加文件夹错误: ") + error_text);
            return;
        }
        window.job_error_shown = true;
        error_bar(window, QObject::tr("添加文件夹错误"), error_text, InfoBarPosition::BOTTOM, -1);
        return;
    }
    // Without counts a record is 0 of 1, that is 0 percent, and the total is not zero.
    const std::optional<double> total = count_of(record, QStringLiteral("processed_total_items"), 1);
    const std::optional<double> done = count_of(record, QStringLiteral("processed_items"), 0);
    // The whole record is dropped, so it neither shows the strip nor changes the video progress.
    if (!total || !done) {
        window.logger->error(QStringLiteral("show_gallery_info: a progress record with counts that are not numbers"));
        return;
    }
    const QString title = record.value(QStringLiteral("title")).toString();
    if (const auto estimate = scan_progress_text::estimate_text(record.value(QStringLiteral("estimated_time_remaining")))) {
        // With 30 of 120 done and an estimate of 90 seconds this gives "AI识别中... 30/120 (0:01:30)"
        // and 25 percent.
        const QString time_text = QStringLiteral("AI识别中... %1/%2 (%3)")
                                      .arg(qint64(*done))
                                      .arg(qint64(*total))
                                      .arg(*estimate);
        updateContent(window, title, time_text, scan_progress_text::percent(*done, *total));
        window.job_progress_shown = true;
    }
    // Outside the estimate's branch: a record without an estimate still brings the strip up.
    if (!ui.frame_progress->isVisible()) {
        ui.frame_progress->show();
        ui.ProgressBar_summary->show();
    }
    const bool video = record.value(QStringLiteral("type")).toString() == QStringLiteral("video");
    const double video_process = record.value(QStringLiteral("video_process")).toDouble();
    // A missing or non-numeric video_process converts to 0, so it hides the video bar just as a
    // record of another type does.
    if (video && video_process != 0 && std::isfinite(video_process)) {
        if (window.progressBar2)
            window.progressBar2->setValue(int(std::clamp(std::trunc(video_process * 100), 0.0, 100.0)));
        if (window.video_path_label)
            window.video_path_label->setText(record.value(QStringLiteral("video_path")).toString());
        if (window.progressBar2)
            window.progressBar2->show();
        if (window.video_path_label)
            window.video_path_label->show();
    } else {
        if (window.progressBar2)
            window.progressBar2->hide();
        if (window.video_path_label)
            window.video_path_label->hide();
    }
}

void AppFunctions::updateContent(MainWindow& window, const QString& title, const QString& time_text, int percent)
{
    if (window.title_label1)
        window.title_label1->setText(title);
    if (window.time_label2)
        window.time_label2->setText(time_text);
    if (window.progressBar)
        window.progressBar->setValue(percent);
    if (window.ui)
        window.ui->ProgressBar_summary->setValue(percent);
    // The hide follows the first 100 of a job; later ones do not push it back.
    if (percent == 100 && window.progress_hide_timer && !window.progress_hide_timer->isActive())
        window.progress_hide_timer->start(5000);
}

// Stops both timers, so a hide left over from one job does not take the strip away from the next.
void AppFunctions::hide_progress_frame(MainWindow& window)
{
    stop_hide_timer(window);
    if (window.stop_hide_timer)
        window.stop_hide_timer->stop();
    if (window.ui) {
        window.ui->frame_progress->hide();
        window.ui->ProgressBar_summary->hide();
    }
    // The next time the strip appears, its button starts out with the pause icon, whatever it
    // showed before.
    if (window.start_button)
        window.start_button->setIcon(FluentIcon::PAUSE_BOLD.icon());
}

void AppFunctions::start_button_clicked(MainWindow& window)
{
    // scan_stopped decides, not the button's own checked state, so the action follows the scan
    // even if the two differ.
    if (window.scan_stopped)
        resume_scan(window);
    else
        stop_threads(window);
}
