#pragma once
// The main window's controller: a class of functions, never instantiated,
// whose first parameter is the main window. Everything the controller builds
// or remembers is a member of the main window; the handlers it connects keep
// the window (and use it as their context object, so they die with it).
//
// Every function runs on the GUI thread. No exception leaves a function that
// a signal, a timer or the main window calls: builders that can fail log the
// failure and leave their members null, and later handlers check them.

#include "modules/settings/setting_manager.h"  // Json

#include <QCborValue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class MainWindow;
class QAction;

class AppFunctions
{
public:
    AppFunctions() = delete;

    // The two panes that show a clicked file: the results page's and the
    // library page's (which also shows folders).
    enum class DetailsView { Results, Library };

    // ---- Frame and start-up.
    static void setThemeHack(MainWindow& window);
    // False when the data folder is unusable (missing, not a folder, not
    // writable): the user has been told in a box that was waited for, and
    // the start-up ends with a failure status.
    static bool init_Settings(MainWindow& window);
    static void init_folder_summary(MainWindow& window, bool foce = true);
    static void showBottomTip(MainWindow& window);
    static void drag_window(MainWindow& window);
    static void set_icon_size(MainWindow& window, int size, int size2);
    static void show_message(MainWindow& window, const QString& title, const QString& message);
    static void open_notify(MainWindow& window, const QString& title, const QString& content, int timeout);
    static void measure_import_time(const QString& module_name);

    // ---- Search requests.
    static void init_search_setting(MainWindow& window);
    static void keyword_search(MainWindow& window);
    // `files` empty: the query pictures of the last picture search again.
    // `sorted_id`: which query picture of the reply is shown first (0 the
    // first, -1 the last).
    static void search_images(MainWindow& window, const QStringList& files = {}, int sorted_id = 0);
    static void add_images_search(MainWindow& window);
    static void add_images_search_from_show(MainWindow& window);
    static QSet<qint64> get_selected_folder_id(MainWindow& window);
    static void open_camera_window(MainWindow& window);
    static void show_camera_search(MainWindow& window, const QStringList& file);
    // The colour search of both grids' filter bars ("#rrggbb").
    static void search_color_image(MainWindow& window, const QString& color);
    // Sends one request with a new request id and its own progress bar; the
    // bar of the request before is closed. False (with an error bar) when no
    // search engine can be made.
    static bool send_search_request(MainWindow& window, const QString& kind, const QCborValue& payload);

    // ---- Replies and the results page.
    static void process_result(MainWindow& window, const QVariantList& output_result);
    // The same with the number of requests the engine still waits for after
    // this reply (a request whose last reply this is no longer counts).
    static void process_result(MainWindow& window, const QVariantList& output_result, int pending_after);
    static void show_image_in_windows(MainWindow& window);
    static void image_show(MainWindow& window);
    static void init_image_show(MainWindow& window);
    static void get_current_label_path(MainWindow& window, const QVariantMap& record);
    static void get_current_label_path_main_body(MainWindow& window, const QVariantMap& record);
    static void gallery_search_image(MainWindow& window, const QString& path);
    static void re_search_image(MainWindow& window, int ignored = 1);
    static void export_images_done(MainWindow& window, int copied, int failed);

    // ---- Search box and subject buttons.
    static void init_search_lineEdit(MainWindow& window);
    static void process_trigger(MainWindow& window, QAction* action);
    static void init_button_main_body(MainWindow& window);
    static void clicked_main_body_button(MainWindow& window, const QString& key);

    // ---- Scan progress strip.
    static void init_bottom_progress_frame(MainWindow& window);
    static void show_gallery_info(MainWindow& window, const QVariantMap& record);
    static void updateContent(MainWindow& window, const QString& title, const QString& time_text, int percent);
    static void hide_progress_frame(MainWindow& window);
    // The strip's button: stops the running job, or after a stop resumes.
    static void start_button_clicked(MainWindow& window);

    // ---- Library view.
    static void init_image_tree_widget(MainWindow& window);
    static void push_gallery_info(MainWindow& window, const QString& folder_path);
    static void openInFolder(const QString& path);
    static void tree_scan_in_folder(MainWindow& window, const QString& folder_path);
    static void del_picture(MainWindow& window, const QString& folder_path);
    static void show_exception_image_table(MainWindow& window, const QString& folder_path);
    static void show_folder_info_msg(MainWindow& window, const QString& text);
    // Builds the library page's folder details again when they show a folder.
    static void refresh_folder_details(MainWindow& window);

    // ---- Folder jobs.
    static void init_add_category_process(MainWindow& window);
    static void show_progress_text(MainWindow& window, const QString& text);
    static void show_error_msg(MainWindow& window, const QString& text);
    static void open_main_body_window(MainWindow& window);
    static void get_main_body_info(MainWindow& window, const Json& recognition_params);
    static void add_folder_category(MainWindow& window, const Json& recognition_params);
    static void scan_one_folder(MainWindow& window, const QString& folder_path);
    static void update_all_pictures(MainWindow& window);
    static void stop_threads(MainWindow& window);
    // After a stop: the stopped folder's job again, or the next queued one.
    static void resume_scan(MainWindow& window);
    // A folder job is over (its processes have ended): the summary and the
    // folder details shown are read again, and after a normal end of a job
    // that had work the strip and the bottom bar say it is done, with the
    // folder's stored and failed files, and how many of its folders could
    // not be read (only when there were such).
    static void show_job_end(MainWindow& window, bool normal, const QString& folder_path,
                             int unreadable_folders = 0);
    // A retry of failed pictures ended: how many were read again, how many
    // still fail.
    static void show_retry_result(MainWindow& window, int retried, int still_failed);
    static void scan_gallery_tip(MainWindow& window);
    // Queues the rescan of every folder when the schedule says it is due
    // (no question asked); a running job puts it off to the next check.
    static void auto_update_gallery(MainWindow& window);

    // ---- A move of the data folder (settings window). Start-up installs the
    // functions below as the application's data users (with the folder jobs).
    static void install_data_users(MainWindow& window);
    // Why the data cannot move now (a folder job runs, a folder deletion is
    // queued or runs, a count runs), or "".
    static QString data_move_refusal(MainWindow& window);
    // Stops a running folder scan (waiting for its processes), ends the
    // search process and lets go of the clients that name files under the
    // data root; until the restart nothing starts them again. "" when all
    // are stopped, else why not.
    static QString stop_data_users(MainWindow& window);
    // New clients and a new search process on the folders the settings name now.
    static void restart_data_users(MainWindow& window);
    // True (telling the user when `tell`) while the data folder moves.
    static bool refused_while_moving(MainWindow& window, bool tell = true);

    // ---- Library counts and the tree.
    static void add_picture_from_setting(MainWindow& window);
    static void count_folder_images(MainWindow& window, const QStringList& folder_need_count_list);
    static void update_gallery_folder_info(MainWindow& window, const QString& folder_path, const QVariantMap& counts);
    static void multi_thread_init_gallery_info(MainWindow& window);

    // ---- Details panels.
    static void item_click_image(MainWindow& window, DetailsView view, const QVariantMap& record);
    // "复制路径".
    static void on_button_clicked(MainWindow& window, const QString& path);
    // "导出图片".
    static void on_button_clicked1(MainWindow& window, const QString& path);
    static void show_ocr_message(MainWindow& window, DetailsView view, const Json& ocr_results);
    static void show_folder_info_to_frame(MainWindow& window, int root, const QString& folder_path);

    // ---- Windows opened on demand and the version check.
    static void open_setting_window(MainWindow& window);
    static void open_about(MainWindow& window);
    static void open_latest_update(MainWindow& window);
    static void open_update_download(MainWindow& window, const Json& update_data);
    static void open_face_window(MainWindow& window);
    // Asks the update service without waiting; the answer is handled when it
    // comes (handle_version_reply).
    static void check_version(MainWindow& window, bool show_update_windows = false, bool need_update = true);
    static void handle_version_reply(MainWindow& window, const Json& result, bool show_update_windows,
                                     bool need_update);
};
