#include "modules/app_functions/view_bridge.h"

#include "app/main_window.h"

namespace view_bridge {

void fill_result_grid(MainWindow&, const SearchHits&) {}
void fill_query_strip(MainWindow&, const QList<StripEntry>&) {}
void fill_crop_strip(MainWindow&, const QList<StripEntry>&) {}
void set_swatches(MainWindow&, AppFunctions::DetailsView, const Json&) {}
QString search_text(MainWindow&) { return {}; }
QWidget* camera_button(MainWindow&) { return nullptr; }
void add_tree_folder(MainWindow&, qint64, const QString&) {}
QStringList tree_folder_paths(MainWindow&) { return {}; }
void set_library_icon_size(MainWindow&, int, int) {}
void refill_summary(MainWindow&) {}
void show_notify(MainWindow&, const QString&, const QString&, int) {}
void open_camera_window(MainWindow&) {}

} // namespace view_bridge
