#include "app/main_window.h"

#include "app/update_recovery.h"
#include "fluent/fluent_icon.h"
#include "fluent/info_bar.h"
#include "fluent/message_box.h"
#include "fluent/theme.h"
#include "modules/app_functions/app_functions.h"
#include "modules/app_settings/app_settings.h"
#include "modules/db_manager/database_client.h"
#include "modules/folder_scan_time_consuming/count_images.h"
#include "modules/folder_scan_time_consuming/scan_folder.h"
#include "modules/folder_scan_time_consuming/scan_walk.h"
#include "modules/folder_scanner/folder_image_message.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/forms/main_form.h"
#include "modules/libs/download/download_model.h"
#include "modules/libs/download/model_source.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/search_module/search/search_handle.h"
#include "modules/settings/setting_change_value.h"
#include "modules/ui_manager/image_widgets/export_close.h"
#include "platform/file_manager.h"
#include "platform/file_primitives.h"
#include "modules/ui_manager/ui_functions/window_chrome.h"
#include "resources/resources_rc.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QRegularExpression>
#include <QShortcut>
#include <QSplashScreen>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Ui_MainWindow* widgets = nullptr;

using oriventa::console_line;

namespace {

// Model files the picture analysis and search cannot work without.
const QStringList kModelList = {QStringLiteral("img2_model.onnx"), QStringLiteral("img_model.onnx"),
                                QStringLiteral("txt_model.onnx")};

// Pasted pictures: a fresh id as 32 lower-case hex digits, ".png", and a
// text entry of the PNG that marks them as ours. The temporary folder may be
// any folder the user chose: a start that finds pictures an earlier run
// pasted and left removes those, never a user's file that merely has such a
// name (a picture named by its MD5, say).
const QRegularExpression& pasted_name()
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}\\.png$"));
    return re;
}
constexpr char kPastedMarkKey[] = "Oriventa";
constexpr char kPastedMarkText[] = "pasted query picture";

// Read from what its open found there (only a regular file, never through
// a link, never waiting on a pipe put at the name since the listing); the
// device and inode of what was read go to `read`.
bool is_pasted_picture(const QFileInfo& file, struct stat* read)
{
    if (!pasted_name().match(file.fileName()).hasMatch())
        return false;
    const files::Opened opened = files::open_regular(AT_FDCWD, QFile::encodeName(file.filePath()).constData(),
                                                     O_RDONLY, files::Links::Refuse);
    if (!opened)
        return false;
    *read = opened.st;
    FileImageReader reader(opened.fd.get(), file.filePath());
    return reader.reader->text(QLatin1String(kPastedMarkKey)) == QLatin1String(kPastedMarkText);
}

// A frame of the tools page that acts as a button.
class ClickableTile : public QObject {
public:
    ClickableTile(MainWindow& window, QFrame* frame, QString button_text)
        : QObject(frame), window_(window), frame_(frame), button_text_(std::move(button_text))
    {
        frame->setMouseTracking(true);
        frame->installEventFilter(this);
        // Its labels take no presses of their own: theirs reach the tile.
        for (QWidget* child : frame->findChildren<QWidget*>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != frame_ || event->type() != QEvent::MouseButtonPress)
            return QObject::eventFilter(watched, event);
        on_click(static_cast<QMouseEvent*>(event));
        return true;  // the press goes no further up
    }

private:
    void on_click(QMouseEvent* event)
    {
        if (event->button() != Qt::LeftButton)
            return;
        try {
            if (button_text_ == QLatin1String("camera"))
                new MessageBoxInfo(QStringLiteral("提示"), QStringLiteral("需要定制，找客服咨询"), &window_);
            else if (button_text_ == QLatin1String("face"))
                AppFunctions::open_face_window(window_);
        } catch (const std::exception& e) {
            window_.logger->error(QStringLiteral("on_click: ") + QString::fromUtf8(e.what()));
        }
    }

    MainWindow& window_;
    QFrame* frame_;
    QString button_text_;
};

// The maker's web pages: a build-time host with an environment override.
QUrl web_page(const QString& path)
{
#ifndef ORIVENTA_WEB_HOST
#define ORIVENTA_WEB_HOST "www.oriventa.invalid"
#endif
    QString host = qEnvironmentVariable("ORIVENTA_WEB_HOST", QStringLiteral(ORIVENTA_WEB_HOST));
    if (!host.contains(QStringLiteral("://")))
        host.prepend(QStringLiteral("https://"));
    return QUrl(host + path);
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui_MainWindow>()), logger(&::logger())
{
    init_form();
}

void MainWindow::init_form()
{
    // The form's icons and pictures resolve only while the bundle is registered.
    init_resources();
    // The window is dark by its own sheet; the kit's widgets in it (the
    // summary table and gauge, the buttons above the tree) take their colours
    // from the kit's theme, which is dark in this program. It must be so
    // before the first paint: the window is up before the summary page is
    // first filled, which sets it again.
    setTheme(Theme::DARK);
    ui->setupUi(this);
}

MainWindow::MainWindow(StartUp start)
    : QMainWindow(nullptr), ui(std::make_unique<Ui_MainWindow>()), logger(&::logger()), splash(start.splash)
{
    // No error leaves the constructor: a failed step ends the start-up with
    // its text, and what was built is torn down by the destructor.
    quit_on_close_ = true;
    try {
        init_form();
        setAcceptDrops(true);
        auto* paste = new QShortcut(QKeySequence(QStringLiteral("Ctrl+V")), this);
        connect(paste, &QShortcut::activated, this, &MainWindow::paste_image);
        sql = std::make_unique<KnowledgeBaseManager>();
        ui->pushButton_summary->setIcon(FluentIcon::HOME.icon());
        make_clickable(ui->face_frame, QStringLiteral("face"));
        make_clickable(ui->camera_frame, QStringLiteral("camera"));
        make_clickable(ui->image_big_frame, QStringLiteral("camera"));
        make_clickable(ui->koutu_frame, QStringLiteral("camera"));
        widgets = ui.get();
        Settings::ENABLE_CUSTOM_TITLE_BAR = true;
        setWindowTitle(QStringLiteral("Oriventa"));
        ui->creditsLabel->setText(Settings::CREDITS_LABEL);
        UIFunctions::uiDefinitions(*this);
        wire_buttons();
        show();
        UIFunctions::theme(*this, true);
        AppFunctions::setThemeHack(*this);
        if (!AppFunctions::init_Settings(*this)) {
            fail_start(QStringLiteral("数据文件夹创建失败，请联系客服寻求帮助"), true);
            return;
        }
        if (!setting_change_value)
            setting_change_value = &SettingChangeValueFactory::create_setting_change_value();
        purge_pasted_leftovers();
        AppFunctions::init_bottom_progress_frame(*this);
        AppFunctions::init_search_lineEdit(*this);
        AppFunctions::init_button_main_body(*this);
        AppFunctions::init_search_setting(*this);
        init_sql_setting();
        title_picture_show();
        AppFunctions::init_image_show(*this);
        init_tray();
        if (splash)
            splash->finish(this);
        QTimer::singleShot(3000, this, [this] {
            try {
                AppFunctions::check_version(*this, false, false);
            } catch (const std::exception& e) {
                logger->error(QStringLiteral("check_version: ") + QString::fromUtf8(e.what()));
            }
        });
        download_model();
        AppFunctions::init_folder_summary(*this, false);
        AppFunctions::showBottomTip(*this);
    } catch (const std::exception& e) {
        fail_start(QString::fromUtf8(e.what()));
    }
}

MainWindow::~MainWindow()
{
    shutdown_workers(kCloseWaitMs);
    if (widgets == ui.get())
        widgets = nullptr;
    // Windows opened from here without a parent would otherwise outlive the
    // main window and keep the process alive.
    for (const QPointer<QWidget>& window : std::as_const(owned_windows_))
        delete window.data();
}

void MainWindow::fail_start(const QString& error, bool shown)
{
    start_failed_ = true;
    start_error_ = error;
    start_error_shown_ = shown;
    if (splash)
        splash->close();
}

void MainWindow::own_window(QWidget* window)
{
    if (!window)
        return;
    owned_windows_.removeIf([](const QPointer<QWidget>& w) { return w.isNull(); });
    if (!owned_windows_.contains(window))
        owned_windows_.append(window);
}

void MainWindow::leave_picture_results()
{
    search_image_list.clear();
    if (ui && ui->stackedWidget && ui->picture_tree)
        ui->stackedWidget->setCurrentWidget(ui->picture_tree);
}

// ---- Start-up steps.

void MainWindow::init_sql_setting()
{
    oriventa::ScopedTiming timing("init_sql_setting");
    AppFunctions::init_add_category_process(*this);
}

void MainWindow::title_picture_show()
{
    if (!tree_init)
        return;
    try {
        AppFunctions::init_image_tree_widget(*this);
    } catch (const std::exception& e) {
        logger->error(QStringLiteral("title_picture_show: ") + QString::fromUtf8(e.what()));
    }
    QTimer::singleShot(100, this, [this] {
        try {
            AppFunctions::add_picture_from_setting(*this);
        } catch (const std::exception& e) {
            logger->error(QStringLiteral("title_picture_show2: ") + QString::fromUtf8(e.what()));
        }
        // Until now the form's own start page, the tools page, showed: whoever
        // waits on the start must not take that for the window's, so the
        // start page is drawn before the line goes out.
        if (!start_failed_) {
            repaint();
            console_line(QString::fromLatin1(kReadyLine));
            // The updater that started this version keeps it only on this word.
            tell_updater_window_ready();
        }
    });
}

void MainWindow::download_model()
{
    oriventa::ScopedTiming timing("download_model");
    const QString folder = model_source::model_folder();
    const QStringList missing = model_source::missing(kModelList, folder);
    const QStringList urls = model_source::urls(missing);
    if (!missing.isEmpty() && urls.isEmpty()) {
        // An empty address list here would read as "nothing is missing".
        const QString line = QStringLiteral("model files missing: %1; no model host is set (ORIVENTA_MODEL_HOST), "
                                            "so nothing is downloaded: place them in %2")
                                 .arg(missing.join(QStringLiteral(", ")), folder);
        console_line(line);
        logger->warning(QStringLiteral("download_model: ") + line);
    } else {
        QStringList quoted;
        for (const QString& url : urls)
            quoted.append(QLatin1Char('\'') + url + QLatin1Char('\''));
        console_line(QStringLiteral("model_urls [") + quoted.join(QStringLiteral(", ")) + QLatin1Char(']'));
    }
    if (missing.isEmpty())
        return;
    // One download per file: a dialog already fetching them is shown again.
    if (DownloadModel* running = DownloadModel::running_dialog(
            DownloadModel(QString(), urls, folder).target_paths())) {
        running->show();
        running->raise();
        return;
    }
    DownloadModel* dialog = DownloadModel::for_models(QString(), missing, folder);
    download_model1 = dialog;
    own_window(dialog);
    connect(dialog, &DownloadModel::download_success, this, [] { console_line(QString()); });
    dialog->setWindowModality(Qt::ApplicationModal);
    // The user can always close it: the program then goes on without those
    // models, and the close cancels the download.
    dialog->set_cancel_on_close(true);
    dialog->show();
    dialog->onButtonClicked();
}

void MainWindow::show_splash(const QString& file_name)
{
    auto* screen = new QSplashScreen(
        QPixmap(QStringLiteral(":/images/images/images/") + file_name + QStringLiteral(".png"))
            .scaled(200, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    screen->setAttribute(Qt::WA_DeleteOnClose);
    splash = screen;
    screen->show();
    QFont font = screen->font();
    font.setPixelSize(20);
    screen->setFont(font);
    screen->showMessage(QString(), Qt::AlignBottom | Qt::AlignHCenter);
}

// ---- Tray.

void MainWindow::init_tray()
{
    auto* icon = new QSystemTrayIcon(this);
    tray_icon = icon;
    icon->setIcon(QIcon(QStringLiteral(":/images/images/images/logo.png")));
    show_action = new QAction(QStringLiteral("打开主界面"), this);
    connect(show_action, &QAction::triggered, this, [this] {
        showNormal();
        raise();
        activateWindow();
    });
    update_picture_action = new QAction(QStringLiteral("更新全部图库"), this);
    connect(update_picture_action, &QAction::triggered, this, [this] {
        try {
            AppFunctions::update_all_pictures(*this);
        } catch (const std::exception& e) {
            logger->error(QStringLiteral("update_all_pictures: ") + QString::fromUtf8(e.what()));
        }
    });
    soft_update_action = new QAction(QStringLiteral("检查更新"), this);
    connect(soft_update_action, &QAction::triggered, this, [this] {
        try {
            AppFunctions::check_version(*this, true, true);
        } catch (const std::exception& e) {
            logger->error(QStringLiteral("check_version: ") + QString::fromUtf8(e.what()));
        }
    });
    quit_action = new QAction(QStringLiteral("退出Oriventa"), this);
    connect(quit_action, &QAction::triggered, this, [this] {
        quit_requested = true;
        close();
    });
    tray_menu = std::make_unique<QMenu>();
    tray_menu->addAction(show_action);
    tray_menu->addAction(update_picture_action);
    tray_menu->addAction(soft_update_action);
    tray_menu->addAction(quit_action);
    icon->setContextMenu(tray_menu.get());
    connect(icon, &QSystemTrayIcon::activated, this, &MainWindow::icon_activated);
    // Without a notification area (GNOME, a bare X server) there is nothing
    // to show the icon in: the program runs without it.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        icon->show();
}

void MainWindow::icon_activated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::DoubleClick)
        return;
    showNormal();
    raise();
    activateWindow();
}

bool MainWindow::hide_to_tray()
{
    // The settings' "隐藏到任务栏通知区域，不退出程序" (close_window 0) needs a
    // notification area to come back from; without one the close quits.
    if (quit_requested || !tray_icon || !tray_icon->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable() ||
        !setting_change_value)
        return false;
    try {
        const Json choice = setting_change_value->get_value("close_window");
        return (choice.is_number() && choice.get<double>() == 0) || (choice.is_boolean() && !choice.get<bool>());
    } catch (const std::exception&) {
        return false;
    }
}

// ---- Buttons and tiles.

void MainWindow::wire_buttons()
{
    Ui_MainWindow& u = *ui;
    for (QAbstractButton* button :
         {static_cast<QAbstractButton*>(u.title_tool), static_cast<QAbstractButton*>(u.add_images),
          static_cast<QAbstractButton*>(u.search_file), static_cast<QAbstractButton*>(u.add_picture_main_body),
          static_cast<QAbstractButton*>(u.scan_picture), static_cast<QAbstractButton*>(u.btn_setting),
          static_cast<QAbstractButton*>(u.tool_back), static_cast<QAbstractButton*>(u.btn_about),
          static_cast<QAbstractButton*>(u.check_update_btn), static_cast<QAbstractButton*>(u.btn_tutorial),
          static_cast<QAbstractButton*>(u.feedback), static_cast<QAbstractButton*>(u.contact_us),
          static_cast<QAbstractButton*>(u.pushButton_start), static_cast<QAbstractButton*>(u.pushButton_summary)})
        connect(button, &QAbstractButton::clicked, this, &MainWindow::buttonClick);
    connect(u.settingsTopBtn, &QPushButton::clicked, this, [this] { UIFunctions::toggleRightBox(*this, true); });
    connect(u.extraCloseColumnBtn, &QPushButton::clicked, this, &MainWindow::buttonClick);
}

void MainWindow::buttonClick()
{
    const QObject* button = sender();
    if (!button)
        return;
    const QString name = button->objectName();
    try {
        if (name == QLatin1String("extraCloseColumnBtn"))
            UIFunctions::toggleLeftBox(*this, true);
        if (name == QLatin1String("title_tool"))
            ui->stackedWidget->setCurrentWidget(ui->Tool);
        if (name == QLatin1String("search_file"))
            AppFunctions::add_images_search(*this);
        if (name == QLatin1String("add_images"))
            AppFunctions::add_images_search_from_show(*this);
        if (name == QLatin1String("add_picture_main_body"))
            AppFunctions::open_main_body_window(*this);
        if (name == QLatin1String("scan_picture"))
            AppFunctions::update_all_pictures(*this);
        if (name == QLatin1String("btn_setting")) {
            UIFunctions::toggleRightBox(*this, true);
            AppFunctions::open_setting_window(*this);
        }
        if (name == QLatin1String("tool_back"))
            leave_picture_results();
        if (name == QLatin1String("btn_about")) {
            UIFunctions::toggleRightBox(*this, true);
            AppFunctions::open_about(*this);
        }
        if (name == QLatin1String("check_update_btn")) {
            UIFunctions::toggleRightBox(*this, true);
            AppFunctions::check_version(*this, true, true);
        }
        if (name == QLatin1String("btn_tutorial")) {
            file_manager::open_url(web_page(QStringLiteral("/docs/first_init")));
            UIFunctions::toggleRightBox(*this, true);
        }
        if (name == QLatin1String("feedback") || name == QLatin1String("contact_us")) {
            file_manager::open_url(web_page(QStringLiteral("/contact-us")));
            UIFunctions::toggleRightBox(*this, true);
        }
        if (name == QLatin1String("pushButton_start"))
            AppFunctions::open_main_body_window(*this);
        if (name == QLatin1String("pushButton_summary"))
            AppFunctions::init_folder_summary(*this);
    } catch (const std::exception& e) {
        logger->error(QStringLiteral("buttonClick ") + name + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        return;
    }
    console_line(QStringLiteral("Button \"") + name + QStringLiteral("\" pressed!"));
}

void MainWindow::make_clickable(QFrame* frame, const QString& button_text)
{
    if (frame)
        new ClickableTile(*this, frame, button_text);
}

// ---- Drop and paste.

QStringList MainWindow::picture_paths(const QList<QUrl>& urls, bool must_exist)
{
    QStringList paths;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        if (must_exist && !info.isFile())
            continue;
        // The scanner's test, so drops, pastes, dialogs and scans agree.
        if (file_kind(info.fileName()) == FileKind::Image)
            paths.append(path);
    }
    return paths;
}

void MainWindow::notify_no_picture()
{
    InfoBarOptions options;
    options.parent = this;
    options.duration = 2000;
    InfoBar::warning(QStringLiteral("提示"), QStringLiteral("没有可以搜索的图片"), options);
}

void MainWindow::search_pictures(const QStringList& files, int sorted_id)
{
    if (files.isEmpty()) {
        notify_no_picture();
        return;
    }
    emit picture_search_started(files, sorted_id);
    AppFunctions::search_images(*this, files, sorted_id);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    // Only a drag that carries at least one picture file can be dropped.
    if (event->mimeData()->hasUrls() && !picture_paths(event->mimeData()->urls()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    const QStringList files = event->mimeData()->hasUrls() ? picture_paths(event->mimeData()->urls()) : QStringList();
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    search_pictures(files, -1);
}

void MainWindow::paste_image()
{
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data) {
        console_line(QStringLiteral("No image data or file path found in the clipboard."));
        return;
    }
    if (data->hasImage()) {
        const QPixmap pixmap = QApplication::clipboard()->pixmap();
        if (pixmap.isNull())
            return;
        const QString folder = setting_change_value ? setting_change_value->get_text("temp_folder") : QString();
        const QString path =
            folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".png");
        QImage picture = pixmap.toImage();
        picture.setText(QLatin1String(kPastedMarkKey), QLatin1String(kPastedMarkText));
        if (folder.isEmpty() || !QDir().mkpath(folder) || !picture.save(path, "PNG")) {
            QFile::remove(path);
            InfoBarOptions options;
            options.parent = this;
            options.duration = 3000;
            InfoBar::error(QStringLiteral("粘贴失败"), QStringLiteral("粘贴的图片无法保存：%1").arg(path), options);
            return;
        }
        pasted_files_.append(path);
        search_pictures({path}, -1);
        return;
    }
    if (data->hasUrls()) {
        search_pictures(picture_paths(data->urls()), 0);
        return;
    }
    console_line(QStringLiteral("No image data or file path found in the clipboard."));
}

void MainWindow::prune_pasted_files()
{
    // A pasted picture lives as long as it is one of the query pictures.
    for (auto it = pasted_files_.begin(); it != pasted_files_.end();) {
        if (all_files.contains(*it)) {
            ++it;
            continue;
        }
        QFile::remove(*it);
        it = pasted_files_.erase(it);
    }
}

void MainWindow::rebase_pasted_files(const QString& from, const QString& to)
{
    if (from.isEmpty() || to.isEmpty() || from == to)
        return;
    const QString prefix = from + QLatin1Char('/');
    for (QStringList* list : {&pasted_files_, &all_files})
        for (QString& path : *list)
            if (path.startsWith(prefix))
                path = to + QLatin1Char('/') + path.mid(prefix.size());
}

void MainWindow::purge_pasted_leftovers()
{
    // Pictures pasted in an earlier run that ended before removing them (a
    // crash, a kill); whatever else lies in the folder stays.
    if (!setting_change_value)
        return;
    const QString path = setting_change_value->get_text("temp_folder");
    const QDir folder(path);
    if (path.isEmpty() || !folder.exists())
        return;
    for (const QFileInfo& file : folder.entryInfoList(QDir::Files | QDir::NoSymLinks)) {
        struct stat read {};
        if (!is_pasted_picture(file, &read))
            continue;
        // Only the picture that was read goes, not what took its name since.
        const QByteArray name = QFile::encodeName(file.absoluteFilePath());
        struct stat now {};
        if (::lstat(name.constData(), &now) == 0 && now.st_dev == read.st_dev && now.st_ino == read.st_ino)
            ::unlink(name.constData());
    }
}

// ---- Window events.

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Paste)) {
        console_line(QStringLiteral("粘贴"));
        paste_image();
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        console_line(QStringLiteral("Key_Return"));
        try {
            AppFunctions::keyword_search(*this);
        } catch (const std::exception& e) {
            logger->error(QStringLiteral("keyword_search: ") + QString::fromUtf8(e.what()));
        }
    }
}

void MainWindow::mousePressEvent(QMouseEvent* event)
{
    dragPos = event->globalPosition().toPoint();
    if (event->buttons() == Qt::LeftButton) {
        ui->creditsLabel->setText(QString());
        console_line(QStringLiteral("Mouse click: LEFT CLICK"));
    }
    if (event->buttons() == Qt::RightButton)
        console_line(QStringLiteral("Mouse click: RIGHT CLICK"));
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    UIFunctions::resize_grips(*this);
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // The chrome's maximised look follows the window's real state, however
    // it changed (title button, tray, window manager).
    if (event->type() == QEvent::WindowStateChange && ui && ui->maximizeRestoreAppBtn)
        UIFunctions::follow_window_state(*this);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (hide_to_tray()) {
        event->ignore();
        hide();
        return;
    }
    // A running export of results holds the close until it is over, or until
    // the user quits at once (then told what was not copied).
    QPointer<MainWindow> self(this);
    if (export_close::hold_close(this, quit_by_signal, [self] {
            if (self)
                self->close();
        })) {
        event->ignore();
        return;
    }
    try {
        AppFunctions::stop_threads(*this);
    } catch (const std::exception& e) {
        logger->error(QStringLiteral("closeEvent: ") + QString::fromUtf8(e.what()));
    }
    hide();
    if (tray_icon)
        tray_icon->hide();
    // From here a start waits for this program to end instead of saying
    // that it is open.
    emit closing();
    shutdown_workers(kCloseWaitMs);
    QMainWindow::closeEvent(event);
    event->accept();
    // The program's main window closing ends the program, whatever else is open.
    if (quit_on_close_)
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void MainWindow::shutdown_workers(int timeout_ms)
{
    if (workers_ended_)
        return;
    workers_ended_ = true;
    const QDeadlineTimer deadline(timeout_ms);
    if (FolderScanner* scanner = add_folder_category_threads.data()) {
        scanner->stop_scan_folder();
        // The stopped job ends once its scan process has ended, after the
        // save process has committed its batch; a job that overruns the time
        // is ended with its processes when the scanner goes.
        QEventLoop loop;
        QTimer poll;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!scanner->add_folder_thread || scanner->add_folder_thread->is_over() || deadline.hasExpired())
                loop.quit();
        });
        poll.start(50);
        if (scanner->add_folder_thread && !scanner->add_folder_thread->is_over())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (scanner->parent() == this)
            delete scanner;
    }
    if (CountImageWorkerThread* counting = count_image_worker_thread.data()) {
        counting->stop();
        counting->wait(QDeadlineTimer(std::max<qint64>(2000, deadline.remainingTime())));
        if (counting->isFinished() && counting->parent() == this)
            delete counting;
    }
    if (Search* engine = search.data()) {
        engine->request_stop();
        if (engine->parent() == this)
            delete engine;
    }
    // Start-up pictures pasted for a search that is over.
    for (const QString& path : std::as_const(pasted_files_))
        QFile::remove(path);
    pasted_files_.clear();
}
