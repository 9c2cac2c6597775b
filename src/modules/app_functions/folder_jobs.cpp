// Folder jobs: the folder scanner on the main window, folders added from the
// wizard, rescans of one or all folders (also on the schedule the settings
// window sets), stopping and resuming the running job.
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/view_bridge.h"

#include "app/main_window.h"
#include "fluent/buttons.h"
#include "fluent/fluent_icon.h"
#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/window_utils/add_folder_guide/window_add_folder_guide.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/forms/main_form.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/settings/setting_change_value.h"

#include <QDateTime>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <utility>

using namespace controller;
using oriventa::console_line;

namespace {

constexpr int kRescanCheckMs = 60 * 60 * 1000;

// Marks the scanner calls the user made: their refusals are always shown,
// while a running job shows one error at most.
class UserRequest {
public:
    explicit UserRequest(MainWindow& window) : window_(window) { ++window_.scanner_user_requests; }
    ~UserRequest() { --window_.scanner_user_requests; }
    UserRequest(const UserRequest&) = delete;
    UserRequest& operator=(const UserRequest&) = delete;

private:
    MainWindow& window_;
};

bool job_running(const FolderScanner& scanner)
{
    return scanner.add_folder_thread && !scanner.add_folder_thread->is_over();
}

// Whether the job that ends takes up an import that was cut short (stopped
// with the strip's button, or ended with the program): a rescan of a folder
// whose import had not completed when the job was made. Such a job ends as
// the import, with its result, even when everything was stored before.
bool takes_up_an_import(const FolderScanner* scanner, const QString& folder_path)
{
    if (!scanner || !scanner->add_folder_thread)
        return false;
    const Json& job = scanner->add_folder_thread->recognition_param();
    if (json_text(job, "scan_or_in") != QStringLiteral("scan") || json_text(job, "folder_path") != folder_path)
        return false;
    const auto complete = job.find("image_storage_complete");
    if (complete == job.end() || complete->is_null())
        return true;
    if (complete->is_boolean())
        return !complete->get<bool>();
    return complete->is_number() && complete->get<double>() == 0;
}

qint64 number_setting(const Json& value, qint64 fallback)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return qint64(value.get<double>());
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        bool ok = false;
        const qint64 v = QString::fromStdString(value.get<std::string>()).toLongLong(&ok);
        return ok ? v : fallback;
    }
    return fallback;
}

} // namespace

void AppFunctions::init_add_category_process(MainWindow& window)
{
    try {
        auto* scanner = new FolderScanner(&window);
        window.add_folder_category_threads = scanner;
        QObject::connect(scanner, &FolderScanner::add_folder_process, &window, [w = &window](const QVariantMap& record) {
            guarded(QStringLiteral("show_gallery_info: "), [&] { show_gallery_info(*w, record); });
        });
        QObject::connect(scanner, &FolderScanner::scan_folder_tips, &window, [w = &window](const QString& text) {
            guarded(QStringLiteral("show_progress_text: "), [&] { show_progress_text(*w, text); });
        });
        QObject::connect(scanner, &FolderScanner::folder_scan_error_msg, &window, [w = &window](const QString& text) {
            guarded(QStringLiteral("show_error_msg: "), [&] { show_error_msg(*w, text); });
        });
        QObject::connect(scanner, &FolderScanner::job_ended, &window,
                         [w = &window](bool normal, const QString& folder_path, int unreadable_folders) {
                             guarded(QStringLiteral("show_job_end: "),
                                     [&] { show_job_end(*w, normal, folder_path, unreadable_folders); });
                         });
        QObject::connect(scanner, &FolderScanner::exception_retry_finished, &window,
                         [w = &window](const QString&, int retried, int still_failed) {
                             guarded(QStringLiteral("show_retry_result: "),
                                     [&] { show_retry_result(*w, retried, still_failed); });
                         });

        // Imports that a closed or crashed program cut short go on, then the
        // rescan schedule is looked at, now and every hour.
        QTimer::singleShot(0, scanner, [w = &window, scanner] {
            guarded(QStringLiteral("resume_unfinished_imports: "), [&] {
                const int resumed = scanner->resume_unfinished_imports();
                if (resumed > 0)
                    w->logger->info(QStringLiteral("%1 unfinished imports go on").arg(resumed));
                auto_update_gallery(*w);
            });
        });
        auto* timer = new QTimer(&window);
        timer->setInterval(kRescanCheckMs);
        QObject::connect(timer, &QTimer::timeout, &window, [w = &window] {
            guarded(QStringLiteral("auto_update_gallery: "), [&] { auto_update_gallery(*w); });
        });
        timer->start();
        window.auto_scan_timer = timer;
        // A move of the data folder from the settings window stops and
        // restarts what this window keeps open under it.
        install_data_users(window);
    } catch (const std::exception& e) {
        window.logger->error(QStringLiteral("init_add_category_process ") + error_text(e));
    }
}

void AppFunctions::show_progress_text(MainWindow& window, const QString& text)
{
    // A job starts: whatever hide was pending is off, and a stop is over.
    if (window.progress_hide_timer)
        window.progress_hide_timer->stop();
    window.scan_stopped = false;
    window.stopped_folder_path.clear();
    window.job_error_shown = false;
    window.job_progress_shown = false;
    if (window.stop_hide_timer)
        window.stop_hide_timer->stop();
    if (window.start_button)
        window.start_button->setIcon(FluentIcon::PAUSE_BOLD.icon());
    if (!window.ui)
        return;
    // The strip and the bar under "概况" go together: the hide pending from
    // the job before is off, and a job that finds nothing to do shows
    // neither again.
    window.ui->frame_progress->hide();
    window.ui->ProgressBar_summary->hide();
    window.ui->version->setText(text);
}

void AppFunctions::show_error_msg(MainWindow& window, const QString& text)
{
    const FolderScanner* scanner = window.add_folder_category_threads;
    const bool from_job = window.scanner_user_requests == 0 && scanner && job_running(*scanner);
    if (from_job) {
        if (window.job_error_shown) {
            window.logger->error(QStringLiteral("folder job error: ") + text);
            return;
        }
        window.job_error_shown = true;
    }
    message_box(window, QStringLiteral("错误"), text);
}

void AppFunctions::open_main_body_window(MainWindow& window)
{
    if (window.version_broken)
        return;
    // A client of its own: the wizard reads the library as it is now.
    const KnowledgeBaseManager library;
    const Json folders = library.get_all_folder();
    QStringList keys;
    for (auto it = folders.begin(); it != folders.end(); ++it)
        keys << QString::fromStdString(it.key());
    window.folder_picture_list = keys;

    // New ids come from the scanner's one allocator; paths it already has
    // (stored or queued) are refused in the wizard.
    auto* guide = new addFolderGuide(keys, nullptr, addFolderGuide::gate_for(window.add_folder_category_threads));
    guide->setAttribute(Qt::WA_DeleteOnClose);
    window.own_window(guide);
    window.add_folder_guide = guide;
    MainWindow* w = &window;
    QObject::connect(guide, &addFolderGuide::add_folder_signal, &window, [w](const RecognitionParamList& records) {
        guarded(QStringLiteral("get_main_body_info: "), [&] {
            Json list = Json::array();
            for (const Json& r : records)
                list.push_back(r);
            get_main_body_info(*w, list);
        });
    });
    // A parentless dialog is centred on the screen, wherever the main window
    // stands (at its default place the wizard then hangs past the window's
    // right and bottom edges): it stands centred on the main window instead,
    // kept inside the screen's free area.
    guide->move(centred_within(window.frameGeometry(), guide->frameGeometry().size(),
                               window.screen() ? window.screen()->availableGeometry() : QRect()));
    guide->show();
}

void AppFunctions::get_main_body_info(MainWindow& window, const Json& recognition_params)
{
    console_line(QStringLiteral("get_main_body_info recognition_param: ") + QString::fromStdString(recognition_params.dump()));
    add_folder_category(window, recognition_params);
    if (window.ui)
        window.ui->stackedWidget->setCurrentWidget(window.ui->picture_tree);
    init_folder_summary(window, true);
}

void AppFunctions::add_folder_category(MainWindow& window, const Json& recognition_params)
{
    if (window.version_broken || refused_while_moving(window))
        return;
    console_line(QStringLiteral("folder_picture [") + view_bridge::tree_folder_paths(window).join(QStringLiteral(", "))
                 + QLatin1Char(']'));
    if (!recognition_params.is_array())
        return;
    for (const Json& record : recognition_params) {
        const QString folder_path = json_text(record, "folder_path");
        if (folder_path.isEmpty()) {
            message_box(window, QStringLiteral("提示"), QStringLiteral("文件夹为空"));
            continue;
        }
        FolderScanner* scanner = window.add_folder_category_threads;
        if (!scanner) {
            message_box(window, QStringLiteral("错误"), QStringLiteral("文件夹扫描没有启动，无法添加文件夹"));
            return;
        }
        UserRequest user(window);
        // Refused paths (already in the library or queued, missing) are told
        // by the scanner; only a queued folder enters the tree, under the id
        // it was queued with.
        const qint64 folder_id = scanner->add_folder_to_library(record);
        if (folder_id > 0)
            view_bridge::add_tree_folder(window, folder_id, resolve_folder_path(folder_path));
    }
}

void AppFunctions::scan_one_folder(MainWindow& window, const QString& folder_path)
{
    if (window.version_broken || refused_while_moving(window))
        return;
    if (FolderScanner* scanner = window.add_folder_category_threads) {
        UserRequest user(window);
        scanner->scan_one_folder(folder_path);
    }
    init_folder_summary(window, true);
}

void AppFunctions::update_all_pictures(MainWindow& window)
{
    if (window.version_broken || refused_while_moving(window))
        return;
    const auto answer = ui_dialogs::question(&window, QStringLiteral("扫描"), QStringLiteral("你确定要更新全部文件夹吗?"),
                                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (FolderScanner* scanner = window.add_folder_category_threads) {
        UserRequest user(window);
        scanner->scan_all_folder();
    }
    init_folder_summary(window, true);
}

void AppFunctions::stop_threads(MainWindow& window)
{
    if (window.start_button)
        window.start_button->setIcon(FluentIcon::PLAY_SOLID.icon());
    FolderScanner* scanner = window.add_folder_category_threads;
    if (scanner) {
        if (job_running(*scanner))
            window.stopped_folder_path = json_text(scanner->add_folder_thread->recognition_param(), "folder_path");
        scanner->stop_scan_folder();
    }
    window.scan_stopped = true;
    window.job_progress_shown = false;
    if (window.progress_hide_timer)
        window.progress_hide_timer->stop();
    if (window.stop_hide_timer)
        window.stop_hide_timer->start();
}

void AppFunctions::show_job_end(MainWindow& window, bool normal, const QString& folder_path, int unreadable_folders)
{
    // The job changed the folder's counts: what shows them is read again.
    init_folder_summary(window, false);
    refresh_folder_details(window);
    const bool had_work = std::exchange(window.job_progress_shown, false);
    if (!normal || !window.ui || !window.sql)
        return;
    // Folders that could not be read: their pictures were left out, which
    // the end of the job says (the log names them and why).
    const QString left_out = unreadable_folders > 0
                                 ? QStringLiteral("，无法读取的文件夹 %1").arg(unreadable_folders)
                                 : QString();
    if (!had_work && !takes_up_an_import(window.add_folder_category_threads, folder_path)) {
        if (!left_out.isEmpty())
            window.ui->version->setText(QStringLiteral("扫描完成，没有找到新文件") + left_out);
        return;
    }
    // The folder's files as stored now: analysed, and failed.
    qint64 stored = 0, failed = 0;
    if (const auto id = window.sql->get_folder_id(folder_path)) {
        if (const auto rows = window.sql->execute_query_(
                QStringLiteral("SELECT status, COUNT(DISTINCT file_path) FROM FileBase WHERE folder_id = ? GROUP BY status"),
                {*id}, false, true))
            for (const DbRow& row : *rows)
                (row.value(0).toInt() == 1 ? failed : stored) += row.value(1).toLongLong();
    }
    const QString name = folder_display_name(folder_path);
    const QString done = QStringLiteral("扫描完成：成功 %1，失败 %2").arg(stored).arg(failed) + left_out;
    updateContent(window, name, done, 100);
    if (window.progressBar2)
        window.progressBar2->hide();
    if (window.video_path_label)
        window.video_path_label->hide();
    window.ui->frame_progress->show();
    window.ui->ProgressBar_summary->show();
    // The strip goes a while later; the bottom bar keeps saying it until the
    // next job starts.
    if (window.progress_hide_timer)
        window.progress_hide_timer->start(5000);
    window.ui->version->setText(name + QLatin1Char(' ') + done);
}

void AppFunctions::show_retry_result(MainWindow& window, int retried, int still_failed)
{
    const QString text = still_failed == 0
                             ? QStringLiteral("已重新识别 %1 个文件，全部识别成功").arg(retried)
                             : QStringLiteral("已重新识别 %1 个文件，其中 %2 个仍然识别失败").arg(retried).arg(still_failed);
    message_box(window, QStringLiteral("重新识别异常图片"), text);
}

void AppFunctions::resume_scan(MainWindow& window)
{
    window.scan_stopped = false;
    if (window.start_button)
        window.start_button->setIcon(FluentIcon::PAUSE_BOLD.icon());
    FolderScanner* scanner = window.add_folder_category_threads;
    if (!scanner || window.version_broken || refused_while_moving(window))
        return;
    const QString stopped = std::exchange(window.stopped_folder_path, QString());
    UserRequest user(window);
    if (!stopped.isEmpty() && scanner->sql.get_folder_id(stopped)) {
        // A rescan goes on where the stopped job left off: what is stored is
        // skipped. The jobs that waited follow when it ends.
        scanner->scan_one_folder(stopped);
        return;
    }
    if (scanner->folder_queue.empty())
        return;
    Json next = std::move(scanner->folder_queue.front());
    scanner->folder_queue.pop_front();
    // An import's folder row was stored when it was queued: it goes on as a
    // rescan of that row.
    if (json_text(next, "scan_or_in") == QStringLiteral("in"))
        next["scan_or_in"] = "scan";
    scanner->add_folder_to_library(std::move(next));
}

void AppFunctions::scan_gallery_tip(MainWindow& window)
{
    // Seconds until the next scheduled rescan stand in for the reminder's
    // delay: the reminder comes when the library is due.
    SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
    const Json next = settings.get_value("NEXT_SCAN_TIME");
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const double total_time = next.is_number() ? next.get<double>() - now : 0.0;
    console_line(QStringLiteral("total_time %1").arg(total_time));
    const qint64 delay_ms = total_time > 0 ? qint64(std::min(total_time * 1000.0, double(INT_MAX))) : 1000;
    QTimer::singleShot(int(delay_ms), &window, [w = &window] {
        open_notify(*w, QStringLiteral("提示"), QStringLiteral("很久没有更新图库了，更新图库吧!"), 120000);
    });
}

void AppFunctions::auto_update_gallery(MainWindow& window)
{
    SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
    const qint64 scan = number_setting(settings.get_value("SCAN"), 1);
    // An interval below one hour would rescan at every check.
    const qint64 scan_time = std::max<qint64>(1, number_setting(settings.get_value("SCAN_TIME"), 24));
    Json next = settings.get_value("NEXT_SCAN_TIME");
    const double now = double(QDateTime::currentSecsSinceEpoch());
    const double following = now + double(scan_time) * 3600.0;
    if (!next.is_number()) {
        next = following;
        settings.set_value("NEXT_SCAN_TIME", next);
    }
    if (scan == 0 || next.get<double>() > now) {
        console_line(QStringLiteral("no update"));
        return;
    }
    FolderScanner* scanner = window.add_folder_category_threads;
    if (!scanner || window.version_broken)
        return;
    if (scanner->currently_scanning || refused_while_moving(window, false)) {
        // Due, but a job runs: the next check tries again.
        console_line(QStringLiteral("update deferred: a folder job is running"));
        return;
    }
    console_line(QStringLiteral("update"));
    settings.set_value("NEXT_SCAN_TIME", following);
    scanner->scan_all_folder();
    init_folder_summary(window, false);
}
