// Controller functions whose areas are still being built: they do nothing yet.
// Each one moves into the file of its area when that area lands.
#include "modules/app_functions/app_functions.h"

#include "app/main_window.h"

void AppFunctions::init_search_lineEdit(MainWindow& window) { window.search_state = QStringLiteral("description"); }
void AppFunctions::process_trigger(MainWindow&, QAction*) {}
void AppFunctions::init_button_main_body(MainWindow&) {}
void AppFunctions::clicked_main_body_button(MainWindow&, const QString&) {}
