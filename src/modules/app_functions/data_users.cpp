// What a move of the data root (settings window) needs of the running
// window: why the data cannot move now, stopping whatever holds files under
// the root, and starting it again on the folders the settings name after the
// move (the new ones, or the old ones when the move failed).
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"

#include "app/main_window.h"
#include "fluent/info_bar.h"
#include "modules/db_manager/database_client.h"
#include "modules/folder_scan_time_consuming/count_images.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/search_module/search/search_handle.h"
#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/maintenance/data_summary.h"
#include "modules/window_utils/maintenance/folder_deletion.h"
#include "modules/window_utils/settings_window/relocation_host.h"

#include <QPointer>

#include <utility>

using namespace controller;

namespace {
// Longest wait for a stopped scan before a move of the data gives up.
constexpr int kDataUserStopMs = 60000;
} // namespace

QString AppFunctions::data_move_refusal(MainWindow& window)
{
    if (const FolderScanner* scanner = window.add_folder_category_threads; scanner && scanner->currently_scanning)
        return QStringLiteral("正在扫描文件夹，请等扫描结束（或停止扫描）后再迁移数据");
    if (TaskThread::any_pending())
        return QStringLiteral("正在删除文件夹，请等删除完成后再迁移数据");
    // A recount writes the folder rows: it would write into the database
    // being copied.
    if (window.count_image_worker_thread && window.count_image_worker_thread->isRunning())
        return QStringLiteral("正在统计文件夹中的文件，请稍后再迁移数据");
    return {};
}

QString AppFunctions::stop_data_users(MainWindow& window)
{
    window.data_relocating = true;
    // A scan writes the library database, its index files and thumbnails:
    // it ends before anything moves (jobs still queued wait, as after any
    // stop, and nothing starts them while the data move).
    if (FolderScanner* scanner = window.add_folder_category_threads; scanner && scanner->currently_scanning) {
        scanner->stop_scan_folder();
        if (scanner->add_folder_thread && !scanner->add_folder_thread->is_over() &&
            !scanner->add_folder_thread->wait_for_processes(kDataUserStopMs)) {
            window.logger->error(QStringLiteral("stop_data_users: the folder scan did not end"));
            return QStringLiteral("文件夹扫描未能停止，请稍后再迁移数据");
        }
    }
    // The search process keeps the indexes and the database open: it ends
    // here (the engine's teardown waits for it). Requests still waiting are
    // answered by nobody now, so their bars go.
    for (const PendingSearchRequest& request : std::as_const(window.search_requests))
        if (request.bar)
            request.bar->close();
    window.search_requests.clear();
    if (window.infoBar)
        window.infoBar->close();
    delete window.search.data();
    // The summary page's client names the old database file.
    delete window.data_summary.data();
    // Pasted query pictures move with the temporary folder.
    window.moving_temp_folder = window.setting_change_value ? window.setting_change_value->get_text("temp_folder")
                                                            : QString();
    window.logger->info(QStringLiteral("data users stopped for a move of the data folder"));
    return {};
}

void AppFunctions::restart_data_users(MainWindow& window)
{
    window.data_relocating = false;
    // Every client of the window names its database file when it is made:
    // new ones read the folders the settings name now.
    guarded(QStringLiteral("restart_data_users: "), [&] {
        window.sql = std::make_unique<KnowledgeBaseManager>();
        if (FolderScanner* scanner = window.add_folder_category_threads)
            scanner->sql = KnowledgeBaseManager();
    });
    if (!window.search)
        init_search_setting(window);
    init_folder_summary(window, false);
    const QString old_temp = std::exchange(window.moving_temp_folder, QString());
    if (window.setting_change_value)
        window.rebase_pasted_files(old_temp, window.setting_change_value->get_text("temp_folder"));
    window.logger->info(QStringLiteral("data users started again"));
}

bool AppFunctions::refused_while_moving(MainWindow& window, bool tell)
{
    if (!window.data_relocating)
        return false;
    if (tell)
        message_box(window, QStringLiteral("提示"), QStringLiteral("数据正在迁移中，请等待完成"));
    return true;
}

void AppFunctions::install_data_users(MainWindow& window)
{
    QPointer<MainWindow> w(&window);
    relocation::DataUsers users;
    users.busy = [w]() -> QString { return w ? data_move_refusal(*w) : QString(); };
    users.stop = [w]() -> QString { return w ? stop_data_users(*w) : QString(); };
    users.restart = [w] {
        if (w)
            restart_data_users(*w);
    };
    // The hold is the flag the scheduled rescan and the counts look at.
    users.hold = [w](bool on) {
        if (w)
            w->data_relocating = on;
    };
    users.tell = [w](const QString& title, const QString& text) {
        if (w)
            message_box(*w, title, text);
    };
    relocation::install_data_users(std::move(users));
}
