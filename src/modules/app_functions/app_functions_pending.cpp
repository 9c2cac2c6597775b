// Controller functions whose areas are still being built: they do nothing yet.
// Each one moves into the file of its area when that area lands.
#include "modules/app_functions/app_functions.h"

#include "app/main_window.h"

void AppFunctions::setThemeHack(MainWindow&) {}
bool AppFunctions::init_Settings(MainWindow&) { return true; }
void AppFunctions::init_folder_summary(MainWindow&, bool) {}
void AppFunctions::showBottomTip(MainWindow&) {}
void AppFunctions::drag_window(MainWindow&) {}
void AppFunctions::init_search_setting(MainWindow&) {}
void AppFunctions::keyword_search(MainWindow&) {}
void AppFunctions::search_images(MainWindow&, const QStringList&, int) {}
void AppFunctions::add_images_search(MainWindow&) {}
void AppFunctions::add_images_search_from_show(MainWindow&) {}
void AppFunctions::open_camera_window(MainWindow&) {}
void AppFunctions::init_image_show(MainWindow&) {}
void AppFunctions::init_search_lineEdit(MainWindow&) {}
void AppFunctions::init_button_main_body(MainWindow&) {}
void AppFunctions::init_bottom_progress_frame(MainWindow&) {}
void AppFunctions::init_image_tree_widget(MainWindow&) {}
void AppFunctions::init_add_category_process(MainWindow&) {}
void AppFunctions::open_main_body_window(MainWindow&) {}
void AppFunctions::scan_one_folder(MainWindow&, const QString&) {}
void AppFunctions::update_all_pictures(MainWindow&) {}
void AppFunctions::stop_threads(MainWindow&) {}
void AppFunctions::add_picture_from_setting(MainWindow&) {}
void AppFunctions::open_setting_window(MainWindow&) {}
void AppFunctions::open_about(MainWindow&) {}
void AppFunctions::open_face_window(MainWindow&) {}
void AppFunctions::check_version(MainWindow&, bool, bool) {}
