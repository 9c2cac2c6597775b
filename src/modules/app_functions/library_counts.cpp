// The library tree filled at start, and the background counts of library
// folders, stored with the folders.
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/view_bridge.h"

#include "app/main_window.h"
#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/folder_scan_time_consuming/count_images.h"
#include "modules/forms/main_form.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/ui/background_jobs.h"

#include <QFileInfo>

using namespace controller;
using oriventa::console_line;

// Fills the tree from the stored folders and picks the page: picture_tree when there are records,
// page_home when there are none. Returning early for a missing database or ui leaves tree_init as
// it was; otherwise it is cleared once the tree is filled.
void AppFunctions::add_picture_from_setting(MainWindow& window)
{
    window.logger->debug(QStringLiteral("add_picture_from_setting"));
    if (!window.sql || !window.ui)
        return;
    const Json folders = window.sql->get_all_folder();
    if (!folders.empty()) {
        window.ui->stackedWidget->setCurrentWidget(window.ui->picture_tree);
        // This array sets the order in which folders enter the tree; each folder's own record sits
        // in the same object under its path.
        const auto list = folders.find("quenra_folder_list");
        if (list != folders.end() && list->is_array()) {
            for (const Json& path : *list) {
                if (!path.is_string())
                    continue;
                const auto entry = folders.find(path.get<std::string>());
                // The id becomes 0 when the path has no object record or folder_id is not an
                // integer; the folder still enters the tree.
                const qint64 id = entry != folders.end() && entry->is_object() && (*entry)["folder_id"].is_number_integer()
                                      ? (*entry)["folder_id"].get<qint64>()
                                      : 0;
                view_bridge::add_tree_folder(window, id, QString::fromStdString(path.get<std::string>()));
            }
        }
    } else {
        window.ui->stackedWidget->setCurrentWidget(window.ui->page_home);
    }
    window.tree_init = false;
}

// Starts a worker for the given folders and returns without waiting; each result comes back by
// signal to update_gallery_folder_info. Exceptions during the setup are logged and go no further.
void AppFunctions::count_folder_images(MainWindow& window, const QStringList& folder_need_count_list)
{
    try {
        console_line(QStringLiteral("count_folder_images_"));
        // Counts are written into the folder rows: not into a database being moved.
        if (refused_while_moving(window, false))
            return;
        auto* worker = new CountImageWorkerThread(folder_need_count_list);
        window.count_image_worker_thread = worker;
        // With the window as context object, the lambda runs in the window's thread even when the
        // worker emits from its own, and Qt drops the connection once the window is destroyed.
        QObject::connect(worker, &CountImageWorkerThread::finished_signal, &window,
                         [w = &window](const QString& folder_path, const QVariantMap& counts) {
                             guarded(QStringLiteral("update_gallery_folder_info: "),
                                     [&] { update_gallery_folder_info(*w, folder_path, counts); });
                         });
        QObject::connect(worker, &CountImageWorkerThread::count_failed, &window,
                         [w = &window](const QString& folder_path, const QString& error) {
                             w->logger->error(QStringLiteral("count_folder_images_: ") + folder_path
                                              + QStringLiteral(": ") + error);
                         });
        // The application owns the worker: it runs to its end (or is stopped
        // at shutdown) whatever happens to the request that started it.
        BackgroundJobs::instance().adopt_thread(worker, QString(), [worker] { worker->stop(); });
        // Started last, so the signals are connected and the stop callback is registered before a
        // count can arrive.
        worker->start();
    } catch (const std::exception& e) {
        window.logger->error(QStringLiteral("count_folder_images_: ") + error_text(e));
    }
}

void AppFunctions::update_gallery_folder_info(MainWindow& window, const QString& folder_path, const QVariantMap& counts)
{
    // Counts arrive some time after the request, so the folder may have left the disk by now; its
    // result is then dropped.
    if (folder_path == QStringLiteral("\\") || !QFileInfo::exists(folder_path) || !window.sql)
        return;
    const QString key = resolve_folder_path(folder_path);
    const Json folders = window.sql->get_all_folder();
    // The resolved path is tried first, then the path as the worker reported it. The UPDATE
    // matches on entry.key(), so it addresses the record found here, whichever spelling matched.
    auto entry = folders.find(key.toStdString());
    if (entry == folders.end())
        entry = folders.find(folder_path.toStdString());
    if (entry == folders.end() || !entry->is_object() || !entry->contains("folder_info"))
        return;
    Json folder_info = (*entry)["folder_info"];
    // The order must match the first three placeholders of the UPDATE, which takes values by
    // index.
    const char* keys[] = {"image_total", "inventory_image", "exception_image"};
    QVariantList values;
    for (const char* k : keys) {
        const QVariant v = counts.value(QString::fromLatin1(k));
        folder_info[k] = variant_to_json_value(v);
        // A count missing from the result stays an empty QVariant instead of turning into 0:
        // image_total 120 and inventory_image 0 with no exception_image give 120, 0 and empty.
        values << (v.isValid() ? QVariant(v.toLongLong()) : QVariant());
    }
    // The count columns are what the folder map and the panels show: the
    // recount goes into them and into the stored record in one statement.
    window.sql->execute_query_(
        QStringLiteral("UPDATE FolderBase SET image_total = ?, inventory_image = ?, exception_image = ?, "
                       "folder_info = ? WHERE folder_path = ?"),
        {values[0], values[1], values[2], QString::fromStdString(folder_info_json_text(folder_info)),
         QString::fromStdString(entry.key())},
        true);
}

// Reloads window.folder_dict, then hands the listed folders that have no usable count to
// count_folder_images in one batch.
void AppFunctions::multi_thread_init_gallery_info(MainWindow& window)
{
    oriventa::ScopedTiming timing("multi_thread_init_gallery_info");
    window.logger->info(QStringLiteral("init_gallery_info..."));
    if (!window.sql)
        return;
    window.folder_dict = window.sql->get_all_folder();
    QStringList to_count;
    const auto list = window.folder_dict.find("quenra_folder_list");
    if (list != window.folder_dict.end() && list->is_array()) {
        for (const Json& p : *list) {
            if (!p.is_string())
                continue;
            const QString path = QString::fromStdString(p.get<std::string>());
            if (path == QStringLiteral("\\") || path == QStringLiteral(":"))
                continue;
            // Indexing adds a null entry for a listed path without a record; that reads as no
            // counts, so the path is counted.
            const Json& entry = window.folder_dict[p.get<std::string>()];
            const Json info = entry.is_object() ? entry.value("folder_info", Json::object()) : Json::object();
            const Json inventory = info.is_object() ? info.value("inventory_image", Json()) : Json();
            // An inventory_image of 35 leaves the folder alone; a missing value, null or 0 queues
            // it. A folder whose count really is 0 is therefore queued again at the next call.
            if (inventory.is_null() || (inventory.is_number() && inventory.get<double>() == 0))
                to_count << path;
        }
    }
    if (!to_count.isEmpty())
        count_folder_images(window, to_count);
}
