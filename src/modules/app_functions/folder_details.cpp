// The folder details panel of the library page: a clicked folder's picture,
// name, counts and recognition options, with its action buttons.
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/details_panes.h"
#include "modules/app_functions/view_bridge.h"

#include "app/main_window.h"
#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/forms/main_form.h"

#include <QFileInfo>
#include <QLabel>
#include <QPixmap>

using namespace controller;
using details_panes::item;

// Fills the library page's pane for one folder. A root other than 0 adds the stored counts and the
// library actions; 0 leaves the date and the copy and open buttons. The path goes into
// creditsLabel, from which refresh_folder_details reads it back. window.ui must be set before the
// call.
void AppFunctions::show_folder_info_to_frame(MainWindow& window, int root, const QString& folder_path)
{
    const details_panes::Pane pane = details_panes::pane(window, DetailsView::Library);
    if (!pane.frame)
        return;
    Ui_MainWindow& ui = *window.ui;
    ui.stackedWidget_3->setCurrentWidget(ui.page_tree_show);
    ui.creditsLabel->setText(folder_path);
    details_panes::set_subject(pane, folder_path);
    pane.frame->setFixedWidth(200);
    const QString name = display_name(folder_path, true);
    // Tested ahead of the panel, so a folder gone from disk is reported even when the pane has no
    // panel. The caption set here is not the one refresh_folder_details looks for, so later
    // refreshes leave this notice alone.
    if (!QFileInfo::exists(folder_path)) {
        window.logger->error(folder_path + QStringLiteral(" 路径不存在"));
        // Nothing of an earlier click stays beside the name of this one.
        if (pane.panel)
            pane.panel->clear_widgets();
        pane.picture->clear();
        details_panes::set_name(pane, name);
        pane.caption->setText(QStringLiteral("不存在"));
        return;
    }
    if (!pane.panel)
        return;
    CustomFrame& panel = *pane.panel;
    panel.clear_widgets();
    const QPixmap folder_picture(QStringLiteral(":/images/images/images/folder.png"));
    // Scaling fits the picture into 170 by 170 and keeps its shape: 340 by 170 becomes 170 by 85.
    // A null pixmap is passed on as it is, since QPixmap::scaled only warns about one.
    pane.picture->setPixmap(folder_picture.isNull()
                                ? folder_picture
                                : folder_picture.scaled(170, 170, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    details_panes::set_name(pane, name);
    // refresh_folder_details compares the caption with this exact text, so both literals must
    // change together.
    pane.caption->setText(QStringLiteral("文件夹信息"));
    // A folder has no colours: a picture clicked before leaves none behind.
    view_bridge::set_swatches(window, DetailsView::Library, Json());
    const QString update_time = update_time_text(folder_path).left(16);

    MainWindow* w = &window;
    const QString label = QStringLiteral("label");
    // Clicks come after this function has returned, so each lambda holds its own copy of the path
    // and a pointer to the window, not references to locals. prefix stays a bare pointer, so pass
    // string literals.
    const auto action = [w, folder_path](const char* prefix, void (*handler)(MainWindow&, const QString&)) {
        return [w, folder_path, prefix, handler] {
            guarded(QString::fromLatin1(prefix), [&] { handler(*w, folder_path); });
        };
    };
    std::vector<std::pair<QString, std::function<void()>>> buttons;
    if (root != 0) {
        // Without a database the summary is built from an empty object. The lookup uses the
        // resolved path, while the pane keeps showing the path it was given.
        const Json folders = window.sql ? window.sql->get_all_folder() : Json::object();
        const FolderInfoSummary summary = get_folder_info(folders, resolve_folder_path(folder_path));
        // Copied because the button's callback outlives summary; the pointers in rows are read
        // before it goes out of scope.
        const QString text = summary.text;
        panel.add_row({item(label, QStringLiteral("入库信息：")),
                       item(QStringLiteral("underline_button"), QStringLiteral("查看"),
                            [w, text] { guarded(QStringLiteral("show_folder_info_msg: "),
                                                [&] { show_folder_info_msg(*w, text); }); })});
        const std::pair<const char*, const Json*> rows[] = {
            {"图片总数：", &summary.image_total},     {"已识别图片：", &summary.inventory_image},
            {"可搜索图片：", &summary.indexed_image}, {"待识别图片：", &summary.pending_image},
            {"异常图片：", &summary.exception_image},
        };
        for (const auto& [caption, value] : rows)
            panel.add_row({item(label, QString::fromUtf8(caption)), item(label, json_value_text(*value))});
        panel.add_row({item(label, QStringLiteral("修改日期：")), item(label, update_time)});
        buttons = {
            {QStringLiteral("查看异常图片"), action("show_exception_image_table: ", &show_exception_image_table)},
            {QStringLiteral("复制路径"), action("on_button_clicked: ", &on_button_clicked)},
            {QStringLiteral("刷新文件夹信息"), action("push_gallery_info: ", &push_gallery_info)},
            {QStringLiteral("更新文件夹"), action("tree_scan_in_folder: ", &tree_scan_in_folder)},
            {QStringLiteral("在资源管理器中打开"),
             [folder_path] { guarded(QStringLiteral("openInFolder: "), [&] { openInFolder(folder_path); }); }},
        };
    } else {
        panel.add_row({item(label, QStringLiteral("修改日期：")), item(label, update_time)});
        buttons = {
            {QStringLiteral("复制路径"), action("on_button_clicked: ", &on_button_clicked)},
            {QStringLiteral("在资源管理器中打开"),
             [folder_path] { guarded(QStringLiteral("openInFolder: "), [&] { openInFolder(folder_path); }); }},
        };
    }
    for (const auto& [text, callback] : buttons)
        panel.add_widget(QStringLiteral("button"), text, nullptr, callback);
    panel.add_widget(QStringLiteral("vspace"));
}

// Redraws the pane from current data; show_job_end calls it when a job ends. It acts only while a
// folder is already shown on that page, so it does not pull the user away from another one.
void AppFunctions::refresh_folder_details(MainWindow& window)
{
    if (!window.ui)
        return;
    const details_panes::Pane pane = details_panes::pane(window, DetailsView::Library);
    // The pane shows a folder when its caption says so; the bottom bar holds
    // the folder's path then.
    if (!pane.caption || pane.caption->text() != QStringLiteral("文件夹信息")
        || window.ui->stackedWidget_3->currentWidget() != window.ui->page_tree_show)
        return;
    const QString folder_path = window.ui->creditsLabel->text();
    if (folder_path.isEmpty())
        return;
    // Looked up afresh, and decided by an id being present, not by its value. A folder first shown
    // with root 0 and since added to the library gains its counts and extra buttons here.
    const bool root = window.sql && window.sql->get_folder_id(folder_path);
    show_folder_info_to_frame(window, root ? 1 : 0, folder_path);
}
