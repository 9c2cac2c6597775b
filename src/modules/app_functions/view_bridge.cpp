#include "modules/app_functions/view_bridge.h"

#include "app/main_window.h"
#include "modules/app_functions/details_panes.h"
#include "modules/forms/main_form.h"
#include "modules/ui_manager/image_tree/image_tree_widget.h"
#include "modules/ui_manager/image_widgets/grid_records.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/ui_manager/image_widgets/image_widget_show_left.h"
#include "modules/libs/log/console_line.h"
#include "modules/ui_manager/search_widgets/color_button_frame.h"
#include "modules/ui_manager/search_widgets/search_picture_line_edit.h"
#include "modules/window_utils/maintenance/data_summary.h"
#include "modules/window_utils/popups/window_notify.h"
#include "modules/window_utils/search_tools/window_camera.h"

namespace view_bridge {

namespace {

QVariantList strip_records(const QList<StripEntry>& entries)
{
    QVariantList records;
    for (const StripEntry& e : entries)
        records.append(QVariantMap{{QStringLiteral("path"), e.path}, {QStringLiteral("update_time"), e.update_time}});
    return records;
}

} // namespace

void fill_result_grid(MainWindow& window, const SearchHits& hits, const QString& kind)
{
    // The details pane described a tile of the grid as it was: the new
    // hits have none chosen yet.
    details_panes::forget(window, AppFunctions::DetailsView::Results);
    ImageWidgetPictureButton* grid = window.image_show_right;
    if (!grid)
        return;
    const QVariantList records = hit_records(hits);
    if (grid->is_init)
        grid->update_table(records);
    else
        grid->init_table(records);
    grid->set_search_kind(kind);
}

void fill_query_strip(MainWindow& window, const QList<StripEntry>& entries)
{
    if (window.image_show_left)
        window.image_show_left->init_table(strip_records(entries));
}

void fill_crop_strip(MainWindow& window, const QList<StripEntry>& entries)
{
    if (window.image_show_left_mainBody)
        window.image_show_left_mainBody->init_table(strip_records(entries));
}

void make_swatch_row(MainWindow& window, AppFunctions::DetailsView view)
{
    if (!window.ui)
        return;
    const bool results = view == AppFunctions::DetailsView::Results;
    auto* row = new ColorButtonFrame(results ? window.ui->frame_color_show : window.ui->frame_color_tree);
    row->setParent(&window);
    (results ? window.color_buttons_frame_2 : window.color_buttons_frame) = row;
    // A swatch of a details pane only names its colour; searching by colour
    // is the filter bar's.
    QObject::connect(row, &ColorButtonFrame::select_color, &window,
                     [](const QString& color) { oriventa::console_line(color); });
}

void set_swatches(MainWindow& window, AppFunctions::DetailsView view, const Json& palette)
{
    ColorButtonFrame* row =
        view == AppFunctions::DetailsView::Results ? window.color_buttons_frame_2 : window.color_buttons_frame;
    if (!row)
        return;
    row->clear_widgets();
    if (!palette.is_null())
        row->set_color(palette);
    // The library pane's row keeps its height even when empty: without
    // colours (a folder, a picture without a palette) it takes none, and the
    // rows and buttons below move up into the window.
    if (view == AppFunctions::DetailsView::Library && window.ui)
        window.ui->frame_color_tree->setVisible(palette.is_array() && !palette.empty());
}

QString search_text(MainWindow& window)
{
    return window.search_picture_line_edit ? window.search_picture_line_edit->text() : QString();
}

QWidget* camera_button(MainWindow& window)
{
    return window.search_picture_line_edit ? window.search_picture_line_edit->editButton : nullptr;
}

void add_tree_folder(MainWindow& window, qint64 folder_id, const QString& folder_path)
{
    if (window.image_tree_widget)
        window.image_tree_widget->add_folder_picture(QVariant(folder_id), folder_path);
}

QStringList tree_folder_paths(MainWindow& window)
{
    return window.image_tree_widget ? window.image_tree_widget->folder_picture : QStringList();
}

void set_library_icon_size(MainWindow& window, int width, int height)
{
    if (window.image_widget_picture)
        window.image_widget_picture->set_icon_size(width, height);
}

void refill_summary(MainWindow& window)
{
    if (!window.ui)
        return;
    // The filler before is let go first: the new one takes over the page.
    delete window.data_summary.data();
    window.data_summary = new DataSummary(*window.ui, &window);
    window.data_summary->set_table_data();
}

void show_notify(MainWindow& window, const QString& title, const QString& content, int timeout)
{
    // One card serves every notice: a new one starts afresh.
    if (!window.window_notify) {
        auto* card = new WindowNotify();
        window.own_window(card);
        window.window_notify = card;
    }
    window.window_notify->show_notice(title, content, timeout);
}

void open_camera_window(MainWindow& window)
{
    auto* camera = new CameraWindow();
    camera->setAttribute(Qt::WA_DeleteOnClose);
    window.own_window(camera);
    window.camera_window = camera;
    MainWindow* w = &window;
    QObject::connect(camera, &CameraWindow::camera_search_image, &window, [w](const QStringList& paths) {
        AppFunctions::show_camera_search(*w, paths);
    });
    camera->show();
}

} // namespace view_bridge
