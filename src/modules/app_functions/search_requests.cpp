// Search requests: the search engine on the main window, and the user's
// pictures, texts and colours turned into requests. Every request gets an id
// on the window's side and its own progress bar; the replies find their
// request again in process_result (search_replies.cpp).
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/view_bridge.h"

#include "app/main_window.h"
#include "modules/app_settings/app_settings.h"
#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/search_module/search/search_handle.h"
#include "modules/search_module/search/search_protocol.h"
#include "modules/settings/setting_change_value.h"

#include <QCborArray>
#include <QDir>
#include <QStandardPaths>

using namespace controller;
using oriventa::console_line;

namespace {

const QString kEngineFailed = QStringLiteral("搜索进程启动失败，请重试");

QString desktop_folder()
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    return !desktop.isEmpty() && QFileInfo(desktop).isDir() ? desktop : QDir::homePath();
}

QStringList choose_pictures(MainWindow& window)
{
    return ui_dialogs::open_files(&window, QStringLiteral("选择图片搜索"), desktop_folder(),
                                  QStringLiteral("图片文件 (%1);").arg(Settings::ALLOWED_IMAGE_FORMATS));
}

} // namespace

void AppFunctions::init_search_setting(MainWindow& window)
{
    try {
        window.logger->info(QStringLiteral("init_search_setting search初始化开始..."));
        window.infoBar = nullptr;
        auto engine = std::make_unique<Search>(&window);
        // The window owns the engine: it goes (and ends its process) with it.
        engine->setParent(&window);
        Search* raw = engine.release();
        window.search = raw;
        QObject::connect(raw, &Search::output_updated, &window, [w = &window](const QVariantList& reply) {
            guarded(QStringLiteral("process_result: "), [&] { process_result(*w, reply); });
        });
    } catch (const std::exception& e) {
        window.logger->error(QStringLiteral("init_search_setting search初始化失败: ") + error_text(e));
    }
}

bool AppFunctions::send_search_request(MainWindow& window, const QString& kind, const QCborValue& payload)
{
    if (window.version_broken || refused_while_moving(window))
        return false;
    if (!window.search)
        init_search_setting(window);
    if (!window.search) {
        error_bar(window, QStringLiteral("错误"), kEngineFailed, InfoBarPosition::BOTTOM, -1);
        return false;
    }
    // A newer request takes the place of the one before on screen: its bar
    // goes, and its reply will be dropped when it comes.
    if (window.infoBar)
        window.infoBar->close();
    const quint64 id = ++window.search_request_id;
    window.search->add_data(kind, payload);
    window.infoBar = window.search->current_bar();
    window.search_requests.append(PendingSearchRequest{id, kind, window.infoBar});
    window.last_search_kind = kind;
    window.last_search_payload = payload;
    return true;
}

void AppFunctions::search_images(MainWindow& window, const QStringList& files, int sorted_id)
{
    if (!files.isEmpty()) {
        window.all_files = files;
        // Whichever way the new query pictures came (a paste, a drop, the
        // file chooser, the camera), pasted ones left behind go.
        window.prune_pasted_files();
    }
    const QStringList pictures = window.all_files;
    // Nothing to search with (no picture search yet): no request, no bar.
    if (pictures.isEmpty())
        return;
    window.sorted_images_id = sorted_id;
    QCborArray list;
    for (const QString& p : pictures)
        list.append(p);
    send_search_request(window, search_kind::kImage, list);
}

void AppFunctions::keyword_search(MainWindow& window)
{
    if (!window.search)
        init_search_setting(window);
    const QString text = view_bridge::search_text(window);
    if (text.isEmpty() || text == QStringLiteral(" "))
        return;
    const QString kind = window.search_state.isEmpty() ? search_kind::kDescription : window.search_state;
    send_search_request(window, kind, text);
}

void AppFunctions::add_images_search(MainWindow& window)
{
    const QStringList files = choose_pictures(window);
    if (files.isEmpty())
        return;
    window.search_image_list.clear();
    search_images(window, files, 0);
}

void AppFunctions::add_images_search_from_show(MainWindow& window)
{
    const QStringList files = choose_pictures(window);
    if (files.isEmpty())
        return;
    search_images(window, files, -1);
}

QSet<qint64> AppFunctions::get_selected_folder_id(MainWindow& window)
{
    QSet<qint64> ids;
    if (!window.sql)
        return ids;
    window.folder_dict = window.sql->get_all_folder();
    SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
    const Json scope = settings.get_value("selected_search_folder_list");
    console_line(QStringLiteral("selected_search_folder ") + QString::fromStdString(scope.dump()));
    if (!scope.is_array())
        return ids;
    for (const Json& entry : scope) {
        if (!entry.is_string())
            continue;
        const std::string key = resolve_folder_path(QString::fromStdString(entry.get<std::string>())).toStdString();
        const auto it = window.folder_dict.find(key);
        if (it == window.folder_dict.end() || !it->is_object())
            continue;
        const Json id = it->value("folder_id", Json());
        if (id.is_number_integer() && id.get<qint64>() != 0)
            ids.insert(id.get<qint64>());
    }
    return ids;
}

void AppFunctions::open_camera_window(MainWindow& window)
{
    view_bridge::open_camera_window(window);
}

void AppFunctions::show_camera_search(MainWindow& window, const QStringList& file)
{
    search_images(window, file, 0);
}

void AppFunctions::search_color_image(MainWindow& window, const QString& color)
{
    console_line(QStringLiteral("search_color_image ") + color);
    send_search_request(window, search_kind::kColor, color);
}
