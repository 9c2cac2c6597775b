// The results page: its grid, the strips of query pictures and subject crops,
// and the handlers of their signals.
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/view_bridge.h"

#include "app/main_window.h"
#include "modules/folder_scanner/folder_image_message.h"
#include "modules/forms/main_form.h"
#include "modules/libs/log/console_line.h"
#include "modules/search_module/search/search_protocol.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/ui_manager/image_widgets/image_widget_show_left.h"

using namespace controller;
using oriventa::console_line;

namespace {

// Builds the results page and turns clicks on its two strips into grid contents. A click on a
// query picture stores its path in select_file and looks its results up in search_image_list;
// results found by crop also fill the crop strip, and the first crop's hits are shown. A click on
// a crop uses select_file to find the same entry again, so it depends on the query click before
// it. Signals that ask for a new search are passed on to search_images or send_search_request.
QString record_text(const QVariantMap& record)
{
    QStringList parts;
    for (auto it = record.begin(); it != record.end(); ++it)
        parts << it.key() + QStringLiteral(": ") + it.value().toString();
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// The pointer refers into the list itself and holds only until the list changes. If a path occurs
// twice, the first entry wins; an unknown path gives null.
const QueryPictureResults* entry_of(const SearchImageList& list, const QString& query)
{
    for (const QueryPictureResults& r : list)
        if (r.query_path == query)
            return &r;
    return nullptr;
}

} // namespace

void AppFunctions::init_image_show(MainWindow& window)
{
    oriventa::ScopedTiming timing("init_image_show");
    // An exception is logged and ends the set-up there: what was built before it stays, and the
    // later widgets and connections are missing.
    try {
        console_line(QStringLiteral("init_image_show start"));
        Ui_MainWindow& ui = *window.ui;
        MainWindow* w = &window;
        // This is the panel that the results details pane writes to; without it show_details
        // returns early.
        window.custom_frame_2 = std::make_unique<CustomFrame>(ui.gallery_image_label_2);
        view_bridge::make_swatch_row(window, DetailsView::Results);
        window.search_image_list.clear();

        auto* grid = new ImageWidgetPictureButton(&window, ui.search_result_show_frame, ui.datetime_show_frame,
                                                  ui.frame_page_show_frame, 170, true, 1000);
        window.image_show_right = grid;
        // The window is the connection's context object, so the connection ends with it and the
        // captured pointer is not used afterwards.
        QObject::connect(grid, &ImageWidgetPictureButton::gallerySearchPath, &window, [w](const QString& path) {
            guarded(QStringLiteral("gallery_search_image: "), [&] { gallery_search_image(*w, path); });
        });
        QObject::connect(grid, &ImageWidgetPictureButton::itemClickedPath, &window, [w](const QVariantMap& record) {
            // The view chooses the pane and the click counter, so a click here does not make a
            // read for the library pane stale.
            guarded(QStringLiteral("item_click_image: "), [&] { item_click_image(*w, DetailsView::Results, record); });
        });
        QObject::connect(grid, &ImageWidgetPictureButton::ReSearch, &window, [w](int value) {
            guarded(QStringLiteral("re_search_image: "), [&] { re_search_image(*w, value); });
        });
        // Sent from the export's worker thread: handled on the GUI thread.
        QObject::connect(
            grid, &ImageWidgetPictureButton::export_done, &window,
            [w](int copied, int failed) {
                guarded(QStringLiteral("export_images_done: "), [&] { export_images_done(*w, copied, failed); });
            },
            Qt::QueuedConnection);
        QObject::connect(grid, &ImageWidgetPictureButton::color_signal, &window, [w](const QString& color) {
            guarded(QStringLiteral("search_color_image: "), [&] { search_color_image(*w, color); });
        });

        auto* queries = new ImageWidgetShowLeft(&window, ui.image_search_srt_frame, 200);
        window.image_show_left = queries;
        // Both strips send the same signal; the separate handlers tell a query picture from a
        // crop.
        QObject::connect(queries, &ImageWidgetShowLeft::itemClickedPath, &window, [w](const QVariantMap& record) {
            guarded(QStringLiteral("get_current_label_path: "), [&] { get_current_label_path(*w, record); });
        });
        auto* crops = new ImageWidgetShowLeft(&window, ui.frame_image_search_mainBody, 40, false);
        window.image_show_left_mainBody = crops;
        QObject::connect(crops, &ImageWidgetShowLeft::itemClickedPath, &window, [w](const QVariantMap& record) {
            guarded(QStringLiteral("get_current_label_path_main_body: "),
                    [&] { get_current_label_path_main_body(*w, record); });
        });
        console_line(QStringLiteral("2"));
    } catch (const std::exception& e) {
        window.logger->error(QStringLiteral("init_image_show ") + error_text(e));
    }
}

void AppFunctions::get_current_label_path(MainWindow& window, const QVariantMap& record)
{
    if (record.isEmpty())
        return;
    console_line(record_text(record));
    // Stored before the lookup, so it changes even when no entry is found. The crop handler reads
    // it later.
    window.select_file = record.value(QStringLiteral("imagePath")).toString();
    const QueryPictureResults* entry = entry_of(window.search_image_list, window.select_file);
    // The list was emptied (a back button) since the strip was filled.
    if (!entry)
        return;
    // Stays empty when a search by crop found no crops; the grid is then filled with an empty
    // list.
    SearchHits hits;
    if (entry->by_crop) {
        if (!entry->crops.isEmpty()) {
            // No crop has been clicked yet, so the first one's hits stand in until the user
            // chooses.
            hits = entry->crops.first().second;
            console_line(QStringLiteral("First key: ") + entry->crops.first().first);
        }
        QList<view_bridge::StripEntry> crops;
        QStringList names;
        for (const auto& crop : entry->crops) {
            // The crop's path goes in as the strip entry's first part; the crop handler looks for
            // the clicked record's imagePath among these paths.
            crops.append({crop.first, update_time_text(crop.first)});
            names << crop.first;
        }
        console_line(QStringLiteral("show_image_in_windows [") + names.join(QStringLiteral(", ")) + QLatin1Char(']'));
        view_bridge::fill_crop_strip(window, crops);
        if (window.ui)
            window.ui->frame_image_search->show();
    } else {
        // A search by the whole picture has no crops, so the strip is hidden: otherwise the crops
        // of an earlier query would stay clickable.
        hits = entry->hits;
        if (window.ui)
            window.ui->frame_image_search->hide();
    }
    view_bridge::fill_result_grid(window, hits, search_kind::kImage);
}

void AppFunctions::get_current_label_path_main_body(MainWindow& window, const QVariantMap& record)
{
    if (record.isEmpty())
        return;
    console_line(record_text(record));
    const QString crop = record.value(QStringLiteral("imagePath")).toString();
    // If the entry or the crop is not found, the hits stay empty and the grid is filled with
    // nothing. The query handler differs: without an entry it returns and leaves the grid as it
    // is.
    SearchHits hits;
    if (const QueryPictureResults* entry = entry_of(window.search_image_list, window.select_file)) {
        for (const auto& c : entry->crops) {
            if (c.first == crop) {
                hits = c.second;
                break;
            }
        }
    }
    view_bridge::fill_result_grid(window, hits, search_kind::kImage);
}

void AppFunctions::gallery_search_image(MainWindow& window, const QString& path)
{
    search_images(window, QStringList{path});
}

// The value sent with the signal is not used. An empty last_search_kind is treated like "image";
// other kinds are sent again with their saved payload.
void AppFunctions::re_search_image(MainWindow& window, int)
{
    console_line(QStringLiteral("re_search_image"));
    // The search on display runs again with the parameters just changed,
    // whatever its kind.
    if (window.last_search_kind.isEmpty() || window.last_search_kind == QStringLiteral("image"))
        search_images(window);
    else
        send_search_request(window, window.last_search_kind, window.last_search_payload);
}

void AppFunctions::export_images_done(MainWindow& window, int copied, int failed)
{
    // Only the failures decide: with none, success is reported whatever the number copied. With 7
    // copied and 2 failed the warning reads "已导出 7 个，失败 2 个".
    if (failed == 0) {
        success_bar(window, QObject::tr("图片导出成功"), QString(), InfoBarPosition::TOP, 3000);
        return;
    }
    InfoBar::warning(QObject::tr("图片导出未完成"),
                     QStringLiteral("已导出 %1 个，失败 %2 个").arg(copied).arg(failed),
                     bar_options(&window, InfoBarPosition::TOP, -1));
}
