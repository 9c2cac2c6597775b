#pragma once
// The main window's controller: a class of functions, never instantiated,
// whose first parameter is the main window. Everything the controller builds
// or remembers is a member of the main window; the handlers it connects keep
// the window (and use it as their context object, so they die with it).
//
// Every function runs on the GUI thread. No exception leaves a function that
// a signal, a timer or the main window calls: builders that can fail log the
// failure and leave their members null, and later handlers check them.

#include <QString>
#include <QStringList>
#include <QVariantMap>

class MainWindow;

class AppFunctions
{
public:
    AppFunctions() = delete;

    // ---- Frame and start-up.
    static void setThemeHack(MainWindow& window);
    // False when the data folder is unusable; the start-up then ends.
    static bool init_Settings(MainWindow& window);
    static void init_folder_summary(MainWindow& window, bool foce = true);
    static void showBottomTip(MainWindow& window);
    static void drag_window(MainWindow& window);

    // ---- Search requests.
    static void init_search_setting(MainWindow& window);
    static void keyword_search(MainWindow& window);
    // `sorted_id`: which query picture of the reply is shown first (0 the
    // first, -1 the last).
    static void search_images(MainWindow& window, const QStringList& files, int sorted_id = 0);
    static void add_images_search(MainWindow& window);
    static void add_images_search_from_show(MainWindow& window);
    static void open_camera_window(MainWindow& window);

    // ---- Results view, replies, search box and subject buttons.
    static void init_image_show(MainWindow& window);
    static void init_search_lineEdit(MainWindow& window);
    static void init_button_main_body(MainWindow& window);

    // ---- Scan progress strip.
    static void init_bottom_progress_frame(MainWindow& window);

    // ---- Library view, folder jobs, counts.
    static void init_image_tree_widget(MainWindow& window);
    static void init_add_category_process(MainWindow& window);
    static void open_main_body_window(MainWindow& window);
    static void scan_one_folder(MainWindow& window, const QString& folder_path);
    static void update_all_pictures(MainWindow& window);
    static void stop_threads(MainWindow& window);
    static void add_picture_from_setting(MainWindow& window);

    // ---- Windows opened on demand and the version check.
    static void open_setting_window(MainWindow& window);
    static void open_about(MainWindow& window);
    static void open_face_window(MainWindow& window);
    static void check_version(MainWindow& window, bool show_update_windows = false, bool need_update = false);
};
