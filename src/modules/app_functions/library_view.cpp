// The library page: the folder tree, its grid and the handlers of their
// signals and of the details panel's buttons.
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/details_panes.h"

#include "app/main_window.h"
#include "modules/app_functions/view_bridge.h"
#include "modules/folder_scanner/folder_image_message.h"
#include "modules/db_manager/folder_path.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/libs/core/utils.h"
#include "modules/ui_manager/image_tree/image_tree_widget.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/ui_manager/search_widgets/category_button_sub.h"
#include "modules/window_utils/maintenance/exception_table_window.h"
#include "modules/window_utils/maintenance/folder_deletion.h"
#include "modules/forms/main_form.h"
#include "platform/file_manager.h"

#include <QFileInfo>

using namespace controller;

namespace {

// The tree's "在软件内删除文件夹" runs the deletion window (application-modal;
// the work itself belongs to the application and ends even when the window
// goes). A window the user closes while the worker runs is only hidden: it
// still hears the worker and reports the outcome, and goes once it has.
void delete_with_window(ImageTreeWidget& tree, const QString& folder_path,
                        std::function<void(bool ok, const QString& error)> done)
{
    auto* window = qobject_cast<MainWindow*>(tree.ui.data());
    auto* w = new ProcessWindowDel(window ? window->add_folder_category_threads.data() : nullptr, folder_path);
    w->setWindowModality(Qt::ApplicationModal);
    auto once = std::make_shared<std::function<void(bool, const QString&)>>(std::move(done));
    const auto report = [once, w](bool ok, const QString& error) {
        w->deleteLater();
        if (auto d = std::exchange(*once, {}))
            d(ok, error);
    };
    QObject::connect(w, &ProcessWindowDel::del_finished, &tree, [report](const QString&) { report(true, {}); });
    QObject::connect(w, &ProcessWindowDel::del_failed, &tree,
                     [report](const QString&, const QString& error) { report(false, error); });
    if (window)
        window->own_window(w);
    w->show();
}

// Nothing on screen goes on showing a folder that has left the library: a
// details pane that describes it or a file in it is emptied (the library
// page goes back to its summary), and the search-scope lists drop it.
void forget_deleted_folder(MainWindow& window, const QString& folder_path)
{
    if (folder_path.isEmpty())
        return;
    const QString folder = resolve_folder_path(folder_path);
    const auto within = [&](const QString& path) {
        if (path.isEmpty())
            return false;
        for (const QString& f : {folder_path, folder})
            if (path == f || is_subpath(path, f))
                return true;
        return false;
    };
    for (const AppFunctions::DetailsView view : {AppFunctions::DetailsView::Library, AppFunctions::DetailsView::Results}) {
        const details_panes::Pane pane = details_panes::pane(window, view);
        if (!pane.frame || !within(details_panes::subject(pane)))
            continue;
        // A click on the way to the pane is dropped too.
        ++window.details_click[view == AppFunctions::DetailsView::Results ? 0 : 1];
        details_panes::clear(window, view);
        if (view == AppFunctions::DetailsView::Library)
            window.ui->stackedWidget_3->setCurrentWidget(window.ui->page_summary);
    }
    if (window.ui && within(window.ui->creditsLabel->text()))
        window.ui->creditsLabel->clear();
    for (CategoryButtonSub* scope : window.findChildren<CategoryButtonSub*>())
        scope->update_menu();
}

} // namespace

void AppFunctions::init_image_tree_widget(MainWindow& window)
{
    Ui_MainWindow& ui = *window.ui;
    MainWindow* w = &window;
    window.custom_frame = std::make_unique<CustomFrame>(ui.gallery_image_label);
    view_bridge::make_swatch_row(window, DetailsView::Library);
    // A window too short for the pane scrolls it (its last buttons were cut
    // off, out of reach); the content then takes the width the bar leaves.
    ui.scrollArea_3->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ui.scrollAreaWidgetContents_3->setMinimumWidth(0);

    auto* grid = new ImageWidgetPictureButton(&window, ui.listWidget_frame_picture, ui.datetime_picture,
                                              ui.total_page_picture, 170, false);
    window.image_widget_picture = grid;
    QObject::connect(grid, &ImageWidgetPictureButton::gallerySearchPath, &window, [w](const QString& path) {
        guarded(QStringLiteral("gallery_search_image: "), [&] { gallery_search_image(*w, path); });
    });
    QObject::connect(grid, &ImageWidgetPictureButton::itemClickedPath, &window, [w](const QVariantMap& record) {
        guarded(QStringLiteral("item_click_image: "), [&] { item_click_image(*w, DetailsView::Library, record); });
    });
    QObject::connect(grid, &ImageWidgetPictureButton::ReSearch, &window, [w](int value) {
        guarded(QStringLiteral("re_search_image: "), [&] { re_search_image(*w, value); });
    });
    QObject::connect(grid, &ImageWidgetPictureButton::color_signal, &window, [w](const QString& color) {
        guarded(QStringLiteral("search_color_image: "), [&] { search_color_image(*w, color); });
    });
    // An export from the library grid is told too, failures above all.
    QObject::connect(
        grid, &ImageWidgetPictureButton::export_done, &window,
        [w](int copied, int failed) {
            guarded(QStringLiteral("export_images_done: "), [&] { export_images_done(*w, copied, failed); });
        },
        Qt::QueuedConnection);

    ImageTreeWidget::set_folder_deleter(&delete_with_window);
    auto* tree = new ImageTreeWidget(&window, ui.TreeWidget_frame_picture, grid);
    window.image_tree_widget = tree;
    QObject::connect(tree, &ImageTreeWidget::del_finished, &window, [w](const QString& path) {
        guarded(QStringLiteral("del_picture: "), [&] { del_picture(*w, path); });
    });
    QObject::connect(tree, &ImageTreeWidget::scan_folder, &window, [w](const QString& path) {
        guarded(QStringLiteral("tree_scan_in_folder: "), [&] { tree_scan_in_folder(*w, path); });
    });
    QObject::connect(tree, &ImageTreeWidget::show_folder_info, &window, [w](int root, const QString& path) {
        guarded(QStringLiteral("show_folder_info_to_frame: "), [&] { show_folder_info_to_frame(*w, root, path); });
    });
}

void AppFunctions::push_gallery_info(MainWindow& window, const QString& folder_path)
{
    message_box(window, QStringLiteral("提示"), QStringLiteral("正在后台扫描图库信息，请点击左侧的文件夹刷新查看扫描结果"));
    count_folder_images(window, QStringList{folder_path});
}

void AppFunctions::openInFolder(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    file_manager::show_item(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

void AppFunctions::tree_scan_in_folder(MainWindow& window, const QString& folder_path)
{
    scan_one_folder(window, folder_path);
}

void AppFunctions::del_picture(MainWindow& window, const QString& folder_path)
{
    forget_deleted_folder(window, folder_path);
    // The summary page listed the folder with its counts: it is read again,
    // so it no longer shows a folder that has left the library.
    init_folder_summary(window, false);
    message_box(window, QStringLiteral("提示"), QStringLiteral("删除成功"));
}

void AppFunctions::show_exception_image_table(MainWindow& window, const QString& folder_path)
{
    auto* table = new ExceptionTableWindow(folder_path);
    table->setAttribute(Qt::WA_DeleteOnClose);
    window.own_window(table);
    window.my_table_widget = table;
    table->setWindowModality(Qt::ApplicationModal);
    MainWindow* w = &window;
    // The retry belongs to the folder whose window this is.
    QObject::connect(table, &ExceptionTableWindow::exception_image_re_identify, &window,
                     [w, folder_path](const QStringList& paths) {
                         guarded(QStringLiteral("re_identify: "), [&] {
                             if (refused_while_moving(*w))
                                 return;
                             if (FolderScanner* scanner = w->add_folder_category_threads)
                                 scanner->scan_exception_images_in_library(folder_path, paths);
                         });
                     });
    table->show();
}

void AppFunctions::show_folder_info_msg(MainWindow& window, const QString& text)
{
    message_box(window, QStringLiteral("入库信息"), text);
}
