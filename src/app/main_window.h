#pragma once
// The main window: the application's one top-level window and the context
// object of the whole user interface. The chrome (UIFunctions), the window's
// own handlers and the controller (AppFunctions) all work on it; everything
// they create or remember is a member here, so that each of them can reach
// what another one built.
//
// Members that hold widgets or windows are QPointer: a builder that fails
// leaves its member null, and a window that is closed and deleted reads as
// null afterwards, so every later slot checks before use. Windows without a
// parent are owned by the window that opened them (see own_window()).
//
// The chrome and the controller, which are built with it, use this class
// through its members; its own methods are defined in the program's library
// oriventa_main_window. The views and windows below it never name it: they
// take a QWidget, the widgets they work on, or a narrow interface that it
// implements (ResultPageHost).

#include "app/main_window_types.h"
#include "modules/ui_manager/image_widgets/result_page_host.h"

#include <QCborValue>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUrl>

#include <memory>
#include <optional>

class Ui_MainWindow;
class CustomGrip;
class QGraphicsDropShadowEffect;
class QParallelAnimationGroup;
class QPropertyAnimation;
class QSizeGrip;
class QSplashScreen;
class QSystemTrayIcon;
class QHBoxLayout;
class QLabel;
class QAction;
class QFrame;
class QMenu;
class QTimer;

class KnowledgeBaseManager;
class Log;
class SettingChangeValue;
class Search;
class FolderScanner;
class CountImageWorkerThread;
class CustomFrame;

// Kit widgets.
class RoundMenu;
class DropDownPushButton;
class ToggleToolButton;
class FilledProgressBar;
class ProgressInfoBar;

// Views and windows of the user-interface areas.
class SearchPictureLineEdit;
class GetPictureSearchSettings;
class MainBodySelectButtonMain;
class ColorButtonFrame;
class ImageWidgetPictureButton;
class ImageWidgetShowLeft;
class ImageTreeWidget;
class DataSummary;
class ExceptionTableWindow;
class CameraWindow;
class FaceDetectWindow;
class addFolderGuide;
class SettingsWindow;
class AboutWindow;
class WindowNotify;
class UpdateWindow;
class UpdateDownloadWindow;
class DownloadModel;

// The form of the one main window, set while it is built (the button
// dispatch reads the form through it); null before.
extern Ui_MainWindow* widgets;

class MainWindow : public QMainWindow, public ResultPageHost
{
    Q_OBJECT
public:
    // Builds the form only: no controller step, no worker process. Tests of
    // single areas build the window this way and call the builders they need.
    explicit MainWindow(QWidget* parent = nullptr);

    // The program's start-up: builds the form, the database client, the
    // chrome and the buttons, shows the window, then runs the controller's
    // start-up steps in their fixed order (search process, folder scanner,
    // views, tray, update check, model files, summary, tip) and ends the
    // splash. A step that fails leaves start_failed() true with its text;
    // the window then stops building and the caller ends the program.
    struct StartUp {
        QSplashScreen* splash = nullptr;
    };
    explicit MainWindow(StartUp start);
    ~MainWindow() override;

    bool start_failed() const { return start_failed_; }
    QString start_error() const { return start_error_; }
    // The failed step has shown its own message already.
    bool start_error_shown() const { return start_error_shown_; }

    // A window without a parent, opened from this window: it is closed and
    // deleted when this window goes, and a replaced one is released with
    // deleteLater (never while it is still emitting).
    void own_window(QWidget* window);

    // The result pages' view of the window.
    QWidget* result_page_window() override { return this; }
    void leave_picture_results() override;

    // ---- Set by the main window before any controller function runs.
    // The form; every widget of the window is reached through it by object name.
    std::unique_ptr<Ui_MainWindow> ui;
    // The library database client of the user interface; null in a form-only window.
    std::unique_ptr<KnowledgeBaseManager> sql;
    Log* logger = nullptr;
    // True while start-up still has to build the library tree.
    bool tree_init = true;

    // ---- Window chrome (UIFunctions).
    // Global pointer position of the last mouse press on the window; the
    // title-bar drag moves the window by the distance from it.
    QPoint dragPos;
    // Created by UIFunctions::uiDefinitions; owned by the window through Qt.
    CustomGrip* left_grip = nullptr;
    CustomGrip* right_grip = nullptr;
    CustomGrip* top_grip = nullptr;
    CustomGrip* bottom_grip = nullptr;
    QGraphicsDropShadowEffect* shadow = nullptr;
    QSizeGrip* sizegrip = nullptr;
    // The side-box animation of the latest toggle (UIFunctions::start_box_animation).
    // The group owns both animations; a new toggle replaces all three.
    QPropertyAnimation* left_box = nullptr;
    QPropertyAnimation* right_box = nullptr;
    std::unique_ptr<QParallelAnimationGroup> group;

    // ---- Start-up and window (tray, drop and paste).
    QPointer<QSystemTrayIcon> tray_icon;
    std::unique_ptr<QMenu> tray_menu;
    QPointer<QAction> show_action;
    QPointer<QAction> update_picture_action;
    QPointer<QAction> soft_update_action;
    QPointer<QAction> quit_action;
    // The start-up's model-download dialog, when files were missing.
    QPointer<DownloadModel> download_model1;
    QPointer<QSplashScreen> splash;
    // A request to end the program (the tray's "退出Oriventa", SIGTERM): the
    // close then never hides into the tray.
    bool quit_requested = false;
    // The request came from a termination signal: nobody is there to answer
    // a box, so running exports are stopped rather than waited for.
    bool quit_by_signal = false;

    // Steps of the start-up and the window's own handlers.
    void init_sql_setting();
    void title_picture_show();
    void init_tray();
    void icon_activated(QSystemTrayIcon::ActivationReason reason);
    void download_model();
    void show_splash(const QString& file_name);
    void buttonClick();
    void make_clickable(QFrame* frame, const QString& button_text);
    void paste_image();

    // Ends every worker of the window on every exit path: asks the running
    // folder job to stop and waits up to `timeout_ms` for it (the save
    // process commits its batch), ends the counting thread and the search
    // process. Safe to call more than once; the destructor calls it.
    void shutdown_workers(int timeout_ms);
    // How long a close waits for a stopped folder job.
    static constexpr int kCloseWaitMs = 30000;
    // The standard-output line printed once a successful start has put up
    // its start page (the library or the home page, right after the
    // construction's event loop turn that replaces the form's tools page).
    static constexpr const char* kReadyLine = "main window ready";

    // Pictures among local paths (the scanner's extension test), in order.
    static QStringList picture_paths(const QList<QUrl>& urls, bool must_exist = true);

    // ---- Controller state (AppFunctions).
    SettingChangeValue* setting_change_value = nullptr;
    QPointer<DataSummary> data_summary;

    // Search.
    QPointer<Search> search;
    QPointer<ProgressInfoBar> infoBar;
    // Id of the newest search request on the window's side; a reply that
    // answers an older request is dropped.
    quint64 search_request_id = 0;
    // Requests sent whose last reply has not come yet, oldest first.
    QList<PendingSearchRequest> search_requests;
    // The last request sent (its kind and payload): what the results page
    // shows, run again when the grid's search parameters change.
    QString last_search_kind;
    QCborValue last_search_payload;
    QStringList all_files;
    int sorted_images_id = 0;
    Json folder_dict;
    QPointer<CameraWindow> camera_window;
    QPointer<SearchPictureLineEdit> search_picture_line_edit;
    QString search_state;
    QPointer<RoundMenu> menu;
    QPointer<DropDownPushButton> transparentDropDownPushButton;
    QPointer<QHBoxLayout> horizontalLayout_search2;
    QPointer<MainBodySelectButtonMain> main_body_select_button_main;
    QPointer<GetPictureSearchSettings> main_body_select_button_line;

    // Results page.
    QPointer<ImageWidgetPictureButton> image_show_right;
    QPointer<ImageWidgetShowLeft> image_show_left;
    QPointer<ImageWidgetShowLeft> image_show_left_mainBody;
    std::unique_ptr<CustomFrame> custom_frame_2;
    QPointer<ColorButtonFrame> color_buttons_frame_2;
    SearchImageList search_image_list;
    QString select_file;

    // Library page.
    QPointer<ImageWidgetPictureButton> image_widget_picture;
    QPointer<ImageTreeWidget> image_tree_widget;
    std::unique_ptr<CustomFrame> custom_frame;
    QPointer<ColorButtonFrame> color_buttons_frame;
    QPointer<ExceptionTableWindow> my_table_widget;

    // Details panels: the latest click of each pane (results, library); a
    // file read off the GUI thread for an older click is not shown.
    quint64 details_click[2] = {0, 0};

    // Folder jobs and counts.
    QPointer<FolderScanner> add_folder_category_threads;
    QPointer<addFolderGuide> add_folder_guide;
    QStringList folder_picture_list;
    QPointer<WindowNotify> window_notify;
    QPointer<CountImageWorkerThread> count_image_worker_thread;
    // A job error has been shown for the running job: its later errors go
    // to the log only.
    bool job_error_shown = false;
    // Depth of the scanner calls the user asked for right now: what the
    // scanner refuses then is always told.
    int scanner_user_requests = 0;
    // Checks hourly whether the scheduled rescan of the library is due.
    QPointer<QTimer> auto_scan_timer;
    // The data folder is being moved (settings window): nothing may start
    // the search process, a folder job or a count until it is over.
    bool data_relocating = false;
    // The temporary folder the settings named when the move began.
    QString moving_temp_folder;

    // A pasted picture (a file the window wrote into the temporary folder)
    // lives while it is one of the query pictures (`all_files`); every
    // change of them removes the others.
    void prune_pasted_files();
    // After a move of the data folders: the pasted pictures and the query
    // pictures that lay in `from` now lie in `to`.
    void rebase_pasted_files(const QString& from, const QString& to);

    // Scan-progress strip.
    QPointer<ToggleToolButton> start_button;
    QPointer<QLabel> title_label1;
    QPointer<QLabel> time_label2;
    QPointer<QLabel> video_path_label;
    QPointer<FilledProgressBar> progressBar;
    QPointer<FilledProgressBar> progressBar2;
    // The pending hide of the strip (after 100 % or a stop); a job that
    // starts cancels it.
    QPointer<QTimer> progress_hide_timer;
    // The hide of the strip 10 s after a stop (each stop starts it anew).
    QPointer<QTimer> stop_hide_timer;
    // The running job has shown its counts on the strip (a job that found
    // nothing new never does).
    bool job_progress_shown = false;
    // Set by a stop: the strip's button then resumes instead of stopping.
    bool scan_stopped = false;
    // The folder whose job the last stop ended ("" when none ran).
    QString stopped_folder_path;

    // Windows opened on demand.
    QPointer<SettingsWindow> settings_window;
    QPointer<AboutWindow> about_window;
    QPointer<UpdateWindow> update_window;
    QPointer<UpdateDownloadWindow> update_download_window;
    QPointer<FaceDetectWindow> face_detect_window;
    // The update service called this version unusable: everything but the
    // title bar's close is disabled and no search or job starts any more.
    bool version_broken = false;

signals:
    // A drop or a paste hands these pictures to the picture search.
    void picture_search_started(const QStringList& files, int sorted_id);
    // The window has closed for good: what follows only ends the workers.
    void closing();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void init_form();
    void wire_buttons();
    void fail_start(const QString& error, bool shown = false);
    // Starts a picture search with `files` (never an empty list).
    void search_pictures(const QStringList& files, int sorted_id);
    void notify_no_picture();
    void purge_pasted_leftovers();
    bool hide_to_tray();

    QList<QPointer<QWidget>> owned_windows_;
    QStringList pasted_files_;
    bool start_failed_ = false;
    bool start_error_shown_ = false;
    QString start_error_;
    bool workers_ended_ = false;
    // The program's window: its close ends the program.
    bool quit_on_close_ = false;
};
