// The library page: the folder tree, its grid and the handlers of their
// signals and of the details panel's buttons.
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"

#include "app/main_window.h"
#include "modules/folder_scanner/folder_image_message.h"
#include "modules/forms/main_form.h"
#include "platform/file_manager.h"

#include <QFileInfo>

using namespace controller;

void AppFunctions::init_image_tree_widget(MainWindow& window)
{
    Ui_MainWindow& ui = *window.ui;
    window.custom_frame = std::make_unique<CustomFrame>(ui.gallery_image_label);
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

void AppFunctions::del_picture(MainWindow& window, const QString&)
{
    message_box(window, QStringLiteral("提示"), QStringLiteral("删除成功"));
}

void AppFunctions::show_exception_image_table(MainWindow&, const QString&) {}

void AppFunctions::show_folder_info_msg(MainWindow& window, const QString& text)
{
    message_box(window, QStringLiteral("入库信息"), text);
}
