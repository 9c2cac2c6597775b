#include "modules/window_utils/update_windows/window_download.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/window_utils/update_windows/package_digest.h"
#include "modules/window_utils/update_windows/update_offer.h"
#include "modules/window_utils/update_windows/update_package_thread.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFileInfo>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>

namespace {

const QString kWarningTitle = QStringLiteral("警告");

QSpacerItem* prompt_spacer()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// Makes `folder` with its missing parents: "" when it stands, else why not.
QString make_folder(const QString& folder)
{
    std::error_code error;
    const std::filesystem::path path(QFile::encodeName(folder).toStdString());
    std::filesystem::create_directories(path, error);
    if (!error && std::filesystem::is_directory(path, error))
        return {};
    if (!error)
        error = std::make_error_code(std::errc::not_a_directory);
    logger().error(QStringLiteral("UpdateDownloadWindow: cannot create %1: %2")
                       .arg(folder, QString::fromLocal8Bit(error.message().c_str())));
    const QString reason = error.value() == EEXIST || error.value() == ENOTDIR
                               ? QStringLiteral("路径上已有同名的文件")
                               : package_digest::reason_text(error.value());
    return QStringLiteral("无法创建文件夹 %1：%2").arg(QFileInfo(folder).absoluteFilePath(), reason);
}

// The texts of the bar: what the window waits for, and how far it is.
const QString kDownloadFormat = QStringLiteral("正在下载更新包 %p%");
const QString kCheckFormat = QStringLiteral("正在校验更新包 %p%");

} // namespace

DownloadOptions UpdateDownloadSettings::default_download_options()
{
    DownloadOptions options;
    options.transfer_timeout_ms = kWaitedStallMs;
    options.max_redirects = 5;
    // A transfer that broke off continues where it stopped in the next attempt.
    options.resume = true;
    // A server that trickles (a byte every few seconds never stalls the
    // transfer) is given up after a minute below 1 KB/s.
    options.min_rate_window_ms = kWaitedRateWindowMs;
    options.min_rate_bytes = kWaitedRateBytes;
    // A server that states no size is followed no further than any package
    // can be (the updater refuses what unpacks to more).
    options.max_bytes = kMaxPackageBytes;
    return options;
}

UpdateDownloadWindow::UpdateDownloadWindow(const Json& update_data_, QWidget* parent,
                                           const UpdateDownloadSettings& settings_)
    : QDialog(parent)
    , ui(std::make_unique<Ui_Update_download>())
    , update_data(update_data_)
    , settings(settings_)
{
    ui->setupUi(this);
    setFixedSize(size());
    setWindowFlags(Qt::FramelessWindowHint);
    update_zip_folder = settings.package_folder;
    // A folder that cannot be made is reported when the user asks for the
    // package; the offer itself still shows.
    make_folder(update_zip_folder);
    make_text();
    connect(ui->update, &QPushButton::clicked, this, &UpdateDownloadWindow::download_update_package);
    check_bar_delay_.setSingleShot(true);
    check_bar_delay_.setInterval(kCheckBarDelayMs);
    connect(&check_bar_delay_, &QTimer::timeout, this, [this] {
        if (state_ == State::Obtaining && download_thread_ && download_thread_->checking())
            show_check_bar();
    });

    // A download of this offer that an earlier window started runs on.
    if (const auto package = update_offer::read_package(update_data, nullptr)) {
        if (UpdatePackageThread* running =
                UpdatePackageThread::joinable(get_zip_file_path(package->url), package->url, package->md5))
            join(running);
    }
}

UpdateDownloadWindow::~UpdateDownloadWindow() = default;

void UpdateDownloadWindow::make_text()
{
    const QString latest = update_offer::version_text(update_data.is_object() ? update_data.value("latest_version", Json()) : Json());
    ui->version->setTextFormat(Qt::PlainText);
    ui->version->setText(QStringLiteral("Windows客户端 V") + latest + QStringLiteral(" 版本"));
    // Release notes are the maker's own formatted text (read-only: links are
    // not followed and nothing is fetched).
    ui->textEdit->setText(update_offer::description_text(update_data.is_object() ? update_data.value("description", Json()) : Json()));
}

QString UpdateDownloadWindow::get_zip_file_path(const QUrl& url) const
{
    const QString name = update_offer::package_file_name(url, nullptr);
    if (name.isEmpty())
        return {};
    return QDir(QFileInfo(update_zip_folder).absoluteFilePath()).filePath(name);
}

void UpdateDownloadWindow::download_update_package()
{
    if (state_ != State::Offer)
        return;
    QString problem;
    const auto package = update_offer::read_package(update_data, &problem);
    if (!package) {
        logger().error(QStringLiteral("download_update_package: ") + problem);
        ui_dialogs::warning(this, kWarningTitle, problem);
        return;
    }
    if (const QString folder_problem = make_folder(update_zip_folder); !folder_problem.isEmpty()) {
        ui_dialogs::warning(this, kWarningTitle, folder_problem);
        return;
    }
    const QString path = get_zip_file_path(package->url);
    if (UpdatePackageThread* running = UpdatePackageThread::joinable(path, package->url, package->md5)) {
        join(running);
        return;
    }
    UpdatePackageThread::Options options{settings.attempts, settings.download, settings.retry_pause_ms,
                                         settings.max_retry_pause_ms};
    // The offer's own size, when it names one, bounds the body exactly.
    if (package->size > 0)
        options.download.expected_size = package->size;
    auto* thread = new UpdatePackageThread(package->url, path, package->md5, options);
    join(thread);
    thread->start_owned();
}

void UpdateDownloadWindow::join(UpdatePackageThread* thread)
{
    if (!thread)
        return;
    if (download_thread_)
        disconnect(download_thread_, nullptr, this, nullptr);
    state_ = State::Obtaining;
    cancel_asked_ = false;
    download_thread_ = thread;
    // Until a bar shows (a digest that takes a moment, or a download), the
    // button waits.
    if (ui->update)
        ui->update->setEnabled(false);
    connect(thread, &UpdatePackageThread::download_started, this, &UpdateDownloadWindow::on_download_started);
    connect(thread, &UpdatePackageThread::progress, this, &UpdateDownloadWindow::on_progress);
    connect(thread, &UpdatePackageThread::check_started, this, &UpdateDownloadWindow::on_check_started);
    connect(thread, &UpdatePackageThread::check_progress, this, &UpdateDownloadWindow::on_check_progress);
    connect(thread, &UpdatePackageThread::verified, this, &UpdateDownloadWindow::on_verified);
    connect(thread, &UpdatePackageThread::failed, this, &UpdateDownloadWindow::on_failed);
    // A verdict given before the connections were made reaches no slot: it
    // is taken from the thread (one given after them comes queued as well,
    // and finds the window past the attempts).
    if (thread->reported()) {
        QString text;
        if (thread->verdict(&text))
            on_verified(text);
        else
            on_failed(text);
        return;
    }
    if (thread->checking()) {
        show_check_bar();
        on_check_progress(thread->checked(), thread->check_total());
    } else if (thread->downloading()) {
        show_progress_bar();
        on_progress(thread->received(), thread->total());
    }
}

void UpdateDownloadWindow::cancel_download()
{
    if (state_ != State::Obtaining || !download_thread_)
        return;
    cancel_asked_ = true;
    if (cancel_button)
        cancel_button->setEnabled(false);
    download_thread_->cancel();
}

void UpdateDownloadWindow::on_download_started(int attempt)
{
    if (state_ != State::Obtaining)
        return;
    check_bar_delay_.stop();
    show_progress_bar();
    emit download_attempt_started(attempt);
}

void UpdateDownloadWindow::on_check_started()
{
    if (state_ != State::Obtaining)
        return;
    // What has just arrived turns its bar to the digest at once; a copy on
    // disk shows one only when its digest takes a while.
    if (progress_bar)
        show_check_bar();
    else
        check_bar_delay_.start();
}

void UpdateDownloadWindow::show_check_bar()
{
    check_bar_delay_.stop();
    if (!progress_bar)
        show_progress_bar();
    bar_checking_ = true;
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setFormat(kCheckFormat);
    if (download_thread_)
        on_check_progress(download_thread_->checked(), download_thread_->check_total());
}

void UpdateDownloadWindow::on_check_progress(qint64 checked, qint64 total)
{
    if (state_ != State::Obtaining || !progress_bar || !bar_checking_)
        return;
    const int percent = total > 0 ? int(double(std::min(checked, total)) / double(total) * 100.0) : 0;
    progress_bar->setValue(percent);
}

void UpdateDownloadWindow::on_progress(qint64 received, qint64 total)
{
    if (!progress_bar || bar_checking_)
        return;
    if (total > 0) {
        progress_bar->setRange(0, 100);
        // Whole percent, truncated: 999 of 1000 bytes is 99 %, not 100 %.
        progress_bar->setValue(int(double(std::min(received, total)) / double(total) * 100.0));
        emit progress_shown(progress_bar->value());
    } else {
        // No announced size: the bar only shows that something arrives.
        progress_bar->setRange(0, 0);
        emit progress_shown(-1);
    }
}

void UpdateDownloadWindow::on_verified(const QString& package_path)
{
    if (state_ != State::Obtaining)
        return;
    check_bar_delay_.stop();
    if (cancel_asked_) {
        // The thread was done before it saw "取消": what was cancelled is
        // not offered all the same.
        cancel_asked_ = false;
        show_offer();
        emit package_failed(UpdatePackageThread::cancelled_text());
        return;
    }
    prompt_for_update(package_path);
    emit package_ready(package_path);
}

void UpdateDownloadWindow::on_failed(const QString& message)
{
    if (state_ != State::Obtaining)
        return;
    check_bar_delay_.stop();
    logger().error(QStringLiteral("download_update_package: ") + message);
    if (cancel_asked_) {
        // Stopped by the user: the offer stands again.
        cancel_asked_ = false;
        show_offer();
        emit package_failed(message);
        return;
    }
    state_ = State::Failed;
    const bool cancelled = download_thread_ && download_thread_->was_cancelled();
    emit package_failed(message);
    // A download stopped because the program ends needs no box.
    if (!cancelled)
        ui_dialogs::warning(this, kWarningTitle, message);
}

void UpdateDownloadWindow::clear_layout()
{
    bar_checking_ = false;
    while (QLayoutItem* item = ui->horizontalLayout_5->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // The form's own button is kept for a return to the offer.
            if (widget != ui->update)
                widget->deleteLater();
        }
        delete item;
    }
}

void UpdateDownloadWindow::show_progress_bar()
{
    clear_layout();
    progress_bar = new QProgressBar(ui->bottom_frame);
    progress_bar->setStyleSheet(QStringLiteral(
        "QProgressBar {background-color: #FFFFFF; color: #000000; border: 1px solid grey; border-radius: 5px; "
        "text-align: center;}QProgressBar::chunk {background-color: #aa00ff; width: 10px; margin: 0.5px;}"));
    progress_bar->setValue(0);
    progress_bar->setFormat(kDownloadFormat);
    bar_checking_ = false;
    ui->horizontalLayout_5->addWidget(progress_bar, 1);
    progress_bar->show();
    cancel_button = new QPushButton(QStringLiteral("取消"), ui->bottom_frame);
    cancel_button->setCursor(Qt::PointingHandCursor);
    cancel_button->setStyleSheet(QStringLiteral("QPushButton {\n    background-color: rgb(140, 140, 140);\n"
                                                "    color: rgb(255, 255, 255);\n    border-radius: 10px;\n"
                                                "    padding: 4px 14px;\n}\n"
                                                "QPushButton:pressed {\n    background-color: rgb(110, 110, 110);\n}"
                                                "QPushButton:disabled {\n    background-color: rgb(200, 200, 200);\n}"));
    connect(cancel_button, &QPushButton::clicked, this, &UpdateDownloadWindow::cancel_download);
    ui->horizontalLayout_5->addSpacing(8);
    ui->horizontalLayout_5->addWidget(cancel_button);
    cancel_button->show();
}

void UpdateDownloadWindow::prompt_for_update(const QString& package_path)
{
    clear_layout();
    state_ = State::Prompt;
    button1 = new QPushButton(QStringLiteral("下次自动安装"), ui->bottom_frame);
    button1->setCursor(Qt::PointingHandCursor);
    connect(button1, &QPushButton::clicked, this, &QWidget::close);
    // The texts keep some room on both sides: without padding the longer one
    // touches the rounded edges.
    button1->setStyleSheet(QStringLiteral("QPushButton {\n    background-color: rgb(140, 140, 140);\n"
                                          "    color: rgb(255, 255, 255);\n    border-radius: 10px;\n"
                                          "    padding: 0px 16px;\n}\n"
                                          "QPushButton:pressed {\n    background-color: rgb(110, 110, 110);\n}"));
    button2 = new QPushButton(QStringLiteral("立即安装"), ui->bottom_frame);
    button2->setCursor(Qt::PointingHandCursor);
    connect(button2, &QPushButton::clicked, this, [this, package_path] { start_update(package_path); });
    button2->setStyleSheet(QStringLiteral("QPushButton {\n    background-color: rgb(170, 0, 255);\n"
                                          "    color: rgb(255, 255, 255);\n    border-radius: 10px;\n"
                                          "    padding: 0px 16px;\n}\n"
                                          "QPushButton:pressed {\n    background-color: rgb(100, 0, 200);\n}"));
    button1->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    button2->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    ui->horizontalLayout_5->addItem(prompt_spacer());
    ui->horizontalLayout_5->addWidget(button1);
    ui->horizontalLayout_5->addItem(prompt_spacer());
    ui->horizontalLayout_5->addWidget(button2);
    ui->horizontalLayout_5->addItem(prompt_spacer());
    button1->show();
    button2->show();
}

void UpdateDownloadWindow::show_offer()
{
    clear_layout();
    state_ = State::Offer;
    ui->horizontalLayout_5->addItem(prompt_spacer());
    ui->horizontalLayout_5->addWidget(ui->update);
    ui->horizontalLayout_5->addItem(prompt_spacer());
    ui->update->setEnabled(true);
    ui->update->show();
}

void UpdateDownloadWindow::start_update(const QString& package_path)
{
    if (state_ != State::Prompt || (button2 && !button2->isEnabled()))
        return;
    oriventa::console_line(package_path);
    if (!QFileInfo(package_path).isFile()) {
        // Gone since it was checked: it has to be fetched again.
        QPointer<UpdateDownloadWindow> self(this);
        ui_dialogs::warning(this, kWarningTitle, QStringLiteral("更新包已不存在，请重新下载：%1").arg(package_path));
        if (self)  // the box runs an event loop: the window may be gone
            show_offer();
        return;
    }
    QString error;
    const qint64 pid = settings.updater.start(package_path, &error);
    if (pid <= 0) {
        logger().error(QStringLiteral("start_update: ") + error);
        ui_dialogs::warning(this, kWarningTitle, error);
        return;
    }
    if (button2)
        button2->setEnabled(false);
    logger().info(QStringLiteral("start_update: the updater runs (process %1) with %2").arg(pid).arg(package_path));
    emit updater_started(pid);
}

void UpdateDownloadWindow::mousePressEvent(QMouseEvent* event)
{
    drag.press(*this, event);
}

void UpdateDownloadWindow::mouseReleaseEvent(QMouseEvent*)
{
    drag.release();
}

void UpdateDownloadWindow::mouseMoveEvent(QMouseEvent* event)
{
    drag.move(*this, event);
}
