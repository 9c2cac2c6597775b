#pragma once
// What the controller asks of the views and windows that other parts of the
// user interface build (grid, strips, tree, search box, summary page,
// notification card, camera window). Each call checks the member it uses:
// a view whose builder failed is simply not there.

#include "modules/app_functions/app_functions.h"
#include "modules/search_module/search/search_hit.h"

#include <QList>
#include <QString>
#include <QStringList>

class MainWindow;
class QWidget;

namespace view_bridge {

// One item of the query-picture strip or the crop strip.
struct StripEntry {
    QString path;
    QString update_time;
};

// The results grid: the first fill builds its filter and page bars, every
// later one goes back to page 1; the results' details pane is emptied (a
// click still being read is dropped). `kind`: the search the hits come from.
void fill_result_grid(MainWindow& window, const SearchHits& hits, const QString& kind);
void fill_query_strip(MainWindow& window, const QList<StripEntry>& entries);
void fill_crop_strip(MainWindow& window, const QList<StripEntry>& entries);

// The swatch row of a details pane, made on its form frame.
void make_swatch_row(MainWindow& window, AppFunctions::DetailsView view);
// The colour swatches of a details pane (a null palette: none).
void set_swatches(MainWindow& window, AppFunctions::DetailsView view, const Json& palette);

// The search box's text and its camera button.
QString search_text(MainWindow& window);
QWidget* camera_button(MainWindow& window);

// The library tree.
void add_tree_folder(MainWindow& window, qint64 folder_id, const QString& folder_path);
QStringList tree_folder_paths(MainWindow& window);
void set_library_icon_size(MainWindow& window, int width, int height);

// A new filler of the library summary page (refills it).
void refill_summary(MainWindow& window);

void show_notify(MainWindow& window, const QString& title, const QString& content, int timeout);
void open_camera_window(MainWindow& window);

} // namespace view_bridge
