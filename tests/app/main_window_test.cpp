// The main window as the program builds it (the start-up constructor) and
// its own handlers: buttons and tiles, the tray's actions, drop and paste,
// window events and the model files at start.

#include "app/main_window.h"

#include "fluent/info_bar.h"
#include "modules/app_functions/app_functions.h"
#include "fluent/theme.h"
#include "fluent/message_box.h"
#include "modules/forms/main_form.h"
#include "modules/libs/download/download_model.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/settings/setting_change_value.h"
#include "modules/ui_manager/ui_functions/window_chrome.h"
#include "modules/workers/worker_process.h"
#include "platform/file_manager.h"

#include "download_server.h"
#include "env_var.h"
#include "swapped_name.h"
#include "temp_workdir.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QMimeData>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QSplashScreen>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The names the tests here use for a full set of models. A test that places the whole list starts
// without the download dialog; a test that leaves one out gets it as window->download_model1.
const QStringList kModels = {QStringLiteral("img2_model.onnx"), QStringLiteral("img_model.onnx"),
                             QStringLiteral("txt_model.onnx")};

// Runs each test against a real MainWindow in the working folder `work`. Whatever the start-up
// looks at (model files, environment variables, leftovers in the temporary folder) has to be in
// place before start(), because the constructor acts on it at once.
class MainWindowStart : public WorkDirTest {
protected:
    void SetUp() override
    {
        // An unset ORIVENTA_TEST_BIN_DIR reads as empty and would give /Oriventa at the root of
        // the file system, so the variable has to be set for the run.
        set_worker_program(qEnvironmentVariable("ORIVENTA_TEST_BIN_DIR") + QStringLiteral("/Oriventa"));
    }
    // The window is a local of the test body, so it is destroyed before this runs. A shutdown that
    // returns false fails the test.
    void TearDown() override { EXPECT_TRUE(BackgroundJobs::instance().shutdown(5000)); }

    // The files hold a few words of text and no model, so a test can rely on their names being
    // there and on nothing inside them.
    void place_models(const QStringList& names)
    {
        for (const QString& name : names)
            work.write(QStringLiteral("model/") + name, "stand-in model");
    }
    // Hands the window over to the caller, whose scope ends it. The check is an EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value; after a failed
    // start the test therefore goes on with the window it gets.
    std::unique_ptr<MainWindow> start(QSplashScreen* splash = nullptr)
    {
        auto window = std::make_unique<MainWindow>(MainWindow::StartUp{splash});
        EXPECT_FALSE(window->start_failed()) << window->start_error().toStdString();
        return window;
    }
    // Gives "title|content" for each bar at any depth below `parent`, since findChildren searches
    // recursively. A filter() on the result thus matches a text in either part.
    static QStringList bar_texts(QWidget* parent)
    {
        QStringList texts;
        for (InfoBar* bar : parent->findChildren<InfoBar*>())
            texts.append(bar->title() + QLatin1Char('|') + bar->content());
        return texts;
    }
};

TEST_F(MainWindowStart, BuildsShowsAndEndsTheSplash)
{
    place_models(kModels);
    // Declared before the window, so it is destroyed after it; the window never outlives the
    // splash it was given.
    QSplashScreen splash(QPixmap(QStringLiteral(":/images/images/start.png")).scaled(300, 300, Qt::KeepAspectRatio));
    splash.show();
    auto window = start(&splash);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(splash.isVisible()) << "the window ends the splash";
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Oriventa"));
    EXPECT_TRUE(window->ui->creditsLabel->text().isEmpty());
    EXPECT_TRUE(window->acceptDrops());
    // `widgets` is a pointer kept outside the window; after the start it has to point at this
    // window's form.
    EXPECT_EQ(widgets, window->ui.get());
    EXPECT_TRUE(window->sql);
    ASSERT_TRUE(window->tray_icon);
    // The expected value is asked from the platform, so the test holds on a desktop without a
    // notification area as well.
    EXPECT_EQ(window->tray_icon->isVisible(), QSystemTrayIcon::isSystemTrayAvailable());
    ASSERT_TRUE(window->tray_menu);
    QStringList entries;
    for (QAction* a : window->tray_menu->actions())
        entries.append(a->text());
    // The lists are compared whole, so the order of the entries counts too.
    EXPECT_EQ(entries, (QStringList{QStringLiteral("打开主界面"), QStringLiteral("更新全部图库"), QStringLiteral("检查更新"),
                                    QStringLiteral("退出Oriventa")}));
    EXPECT_TRUE(window->download_model1.isNull()) << "every model file is there";
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->left_grip);
}

TEST_F(MainWindowStart, MissingModelsWithoutAHostSayWhereToPutThem)
{
    // One of the three is present, so the messages below must name exactly the other two.
    place_models({QStringLiteral("img2_model.onnx")});
    work.write(QStringLiteral("model/img_model.onnx.part"), "half");   // a half download is no model
    QDir().mkpath(work.file(QStringLiteral("model/txt_model.onnx")));  // nor is a folder
    // Set before the window is made, since the start-up decides between downloading and only
    // telling the user where the files belong.
    EnvVar none("ORIVENTA_MODEL_HOST", "");
    // gtest allows one capture of the output at a time. The first ends right after the
    // constructor, to show what was not printed yet; the second covers the wait for the home page;
    // `out` joins both.
    testing::internal::CaptureStdout();
    auto window = start();
    // The ready line comes once the start page (the home page, for an empty
    // library) has replaced the form's tools page, not before.
    QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_EQ(window->ui->stackedWidget->currentWidget(), window->ui->Tool);
    EXPECT_FALSE(out.contains(QStringLiteral("main window ready"))) << "ready while the tools page shows";
    testing::internal::CaptureStdout();
    // qWaitFor runs the event loop, which is what lets the page change happen after the
    // constructor has returned. It gives up after ten seconds.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return window->ui->stackedWidget->currentWidget() == window->ui->page_home; }, 10000));
    out += QString::fromStdString(testing::internal::GetCapturedStdout());
    // Not an empty address list, which reads as "nothing is missing".
    EXPECT_FALSE(out.contains(QStringLiteral("model_urls []"))) << out.toStdString();
    // Looked for in the joined text, so it does not matter in which of the two stretches the
    // message was printed.
    EXPECT_TRUE(out.contains(QStringLiteral("model files missing: img_model.onnx, txt_model.onnx; no model host is set "
                                            "(ORIVENTA_MODEL_HOST), so nothing is downloaded: place them in ") +
                             work.file(QStringLiteral("model"))))
        << out.toStdString();
    // The newline in front demands that the text begins a line of its own and does not merely end
    // another message.
    EXPECT_TRUE(out.contains(QStringLiteral("\nmain window ready\n"))) << out.toStdString();
    ASSERT_TRUE(window->download_model1);
    DownloadModel& dialog = *window->download_model1;
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_FALSE(dialog.pushButton_close->isHidden()) << "the user can always close it";
    EXPECT_FALSE(dialog.has_source());
    // The dialog joins the names with the Chinese enumeration comma, the console message above
    // with a comma and a space.
    EXPECT_TRUE(dialog.label_2->text().contains(QStringLiteral("img_model.onnx、txt_model.onnx")));
    EXPECT_TRUE(dialog.label_2->text().contains(work.file(QStringLiteral("model"))));
    dialog.close();
    EXPECT_TRUE(window->isVisible()) << "the program goes on without the models";
}

TEST_F(MainWindowStart, MissingModelsAreDownloadedFromTheHost)
{
    place_models({QStringLiteral("img2_model.onnx"), QStringLiteral("img_model.onnx")});
    DownloadServer server;
    // The size is what the last file check compares: 5000 bytes under the final name mean that the
    // whole body arrived and did not stay in a partial file.
    server.set_content(QStringLiteral("txt_model.onnx"), QByteArray(5000, 't'));
    EnvVar host("ORIVENTA_MODEL_HOST", server.base().toUtf8());
    auto window = start();
    ASSERT_TRUE(window->download_model1);
    // A spy counts from the moment it is made, so it is attached right after the start and before
    // the event loop runs in wait().
    QSignalSpy done(window->download_model1.data(), &DownloadModel::download_success);
    ASSERT_TRUE(done.wait(20000));
    ASSERT_EQ(server.requests().size(), 1) << "only the missing file";
    EXPECT_EQ(server.requests().first().target, QByteArray("/models/oriventa/c_model/resolve/master/txt_model.onnx"));
    EXPECT_EQ(QFileInfo(work.file(QStringLiteral("model/txt_model.onnx"))).size(), 5000);
    // Polled, because the dialog may stay up for a while after the success signal before it closes
    // by itself.
    QTRY_VERIFY_WITH_TIMEOUT(!window->download_model1->isVisible(), 6000);
}

TEST_F(MainWindowStart, ButtonsReachTheirActions)
{
    place_models(kModels);
    auto window = start();
    Ui_MainWindow& ui = *window->ui;
    QList<QUrl> opened;
    // While this object lives, addresses go into `opened` and no browser starts. The list is
    // declared first, so it outlives the function that writes to it.
    file_manager::ScopedActions browser({{}, {}, [&](const QUrl& url) { opened.append(url); }});
    EnvVar web("ORIVENTA_WEB_HOST", "web.test");

    ui.title_tool->click();
    EXPECT_EQ(ui.stackedWidget->currentWidget(), ui.Tool);
    // Puts one entry into the list, as the check that the back button empties it would pass on an
    // empty list without any work done.
    window->search_image_list.append(QueryPictureResults{});
    ui.tool_back->click();
    EXPECT_TRUE(window->search_image_list.isEmpty());
    EXPECT_EQ(ui.stackedWidget->currentWidget(), ui.picture_tree);

    // Jumps the running animation to its end, so that the box has its final width when the next
    // round reads it. Without this a click would start from a width still on its way. It needs
    // window->group, which a click creates.
    auto settle = [&] {
        window->group->setCurrentTime(window->group->duration());
        QApplication::processEvents();
    };
    // The target depends on the width before the click: from 0 the box goes to 240, from any other
    // width to 0. Starting closed, the three clicks aim at 240, 0 and 240.
    for (QPushButton* button : {ui.btn_tutorial, ui.feedback, ui.contact_us}) {
        const int before = ui.extraRightBox->width();
        button->click();
        ASSERT_TRUE(window->group);
        EXPECT_EQ(window->right_box->endValue().toInt(), before == 0 ? 240 : 0)
            << "each click toggles the right box: " << button->objectName().toStdString() << " from " << before;
        settle();
    }
    // Compared in the order of the clicks: the tutorial has its own page, while the feedback and
    // contact buttons share one.
    EXPECT_EQ(opened, (QList<QUrl>{QUrl(QStringLiteral("https://web.test/docs/first_init")),
                                   QUrl(QStringLiteral("https://web.test/contact-us")),
                                   QUrl(QStringLiteral("https://web.test/contact-us"))}));

    // The title bar's menu button toggles the right box without the dispatch.
    const int width = ui.extraRightBox->width();
    // From here on only the end values of the animations are read, and these are set as soon as
    // the click returns, so nothing needs to settle.
    ui.settingsTopBtn->click();
    EXPECT_EQ(window->right_box->endValue().toInt(), width == 0 ? 240 : 0);
    ui.extraCloseColumnBtn->click();
    EXPECT_EQ(window->left_box->endValue().toInt(), 240);
}

TEST_F(MainWindowStart, ToolTilesTakeLeftPressesOnly)
{
    place_models(kModels);
    auto window = start();
    // Counts the message boxes that exist below the window at the time of the call, so a box has
    // to be deleted before a new one can be told from it.
    auto boxes = [&] { return window->findChildren<MessageBoxInfo*>().size(); };
    QTest::mouseClick(window->ui->camera_frame, Qt::RightButton);
    QTest::mouseClick(window->ui->koutu_frame, Qt::MiddleButton);
    EXPECT_EQ(boxes(), 0);
    QTest::mouseClick(window->ui->image_big_frame, Qt::LeftButton);
    ASSERT_EQ(boxes(), 1);
    MessageBoxInfo* box = window->findChildren<MessageBoxInfo*>().first();
    EXPECT_EQ(box->titleLabel->text(), QStringLiteral("提示"));
    EXPECT_EQ(box->contentLabel->text(), QStringLiteral("需要定制，找客服咨询"));
    // Deleting the box takes it out of the window's children and brings the count back to 0; the 1
    // expected at the end is then a new box.
    delete box;
    // A press on a tile's label acts like a press on the tile.
    QLabel* label = window->ui->camera_frame->findChild<QLabel*>();
    ASSERT_TRUE(label);
    // childAt returns null when no visible child lies at the point; the click then goes to the
    // frame itself.
    QWidget* under = window->ui->camera_frame->childAt(label->geometry().center());
    QTest::mouseClick(under ? under : window->ui->camera_frame, Qt::LeftButton, {}, label->geometry().center());
    QApplication::processEvents();
    EXPECT_EQ(boxes(), 1);
}

TEST_F(MainWindowStart, TrayActionsAndTheChromeFollowTheWindowState)
{
    place_models(kModels);
    auto window = start();
    window->showMaximized();
    // GLOBAL_STATE is the chrome's own note of whether the window is maximized. It has to change
    // together with the button's tip: true with "Restore" here, false with "Maximize" after the
    // double click.
    EXPECT_TRUE(GLOBAL_STATE);
    EXPECT_EQ(window->ui->maximizeRestoreAppBtn->toolTip(), QStringLiteral("Restore"));
    window->icon_activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isMaximized()) << "a single click does nothing";
    window->icon_activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window->isMaximized());
    EXPECT_FALSE(GLOBAL_STATE) << "the chrome follows the real state";
    EXPECT_EQ(window->ui->maximizeRestoreAppBtn->toolTip(), QStringLiteral("Maximize"));
    // Showing the window from the tray has to undo the minimized state as well, as a minimized
    // window still counts as visible to Qt.
    window->showMinimized();
    window->show_action->trigger();
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());

    window->quit_action->trigger();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->quit_requested);
}

// With "hide into the notification area" chosen, a close hides the window
// and keeps the program running where there is a tray; without one the close
// quits: the tray icon goes and the workers are ended.
TEST_F(MainWindowStart, CloseHidesIntoTheTrayOnlyWhenThereIsOne)
{
    place_models(kModels);
    auto window = start();
    ASSERT_NE(window->setting_change_value, nullptr) << "the start-up reads the settings";
    ASSERT_FALSE(window->add_folder_category_threads.isNull()) << "the start-up made the folder scanner";
    // 0 is the choice to hide into the notification area. It is set after the start, so the close
    // has to go by the value as it stands at that moment.
    SettingChangeValueFactory::create_setting_change_value().set_value("close_window", 0);
    // Read before the close, because a close that quits takes the icon away and the branch below
    // could no longer tell the two cases apart.
    const bool tray = window->tray_icon && window->tray_icon->isVisible();
    ASSERT_EQ(tray, QSystemTrayIcon::isSystemTrayAvailable());
    window->close();
    EXPECT_FALSE(window->isVisible());
    if (tray) {
        EXPECT_TRUE(window->tray_icon->isVisible()) << "hidden into the tray";
        EXPECT_FALSE(window->add_folder_category_threads.isNull()) << "the program runs on";
    } else {
        EXPECT_FALSE(window->tray_icon && window->tray_icon->isVisible()) << "without a tray the close quits";
        EXPECT_TRUE(window->add_folder_category_threads.isNull()) << "the close quits: the folder scanner has ended";
    }
}

// ---- Drop and paste.

QMimeData* urls_of(const QStringList& paths)
{
    // The caller owns the result: it either deletes it or passes it to the clipboard, which takes
    // ownership in setMimeData.
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls.append(p.contains(QStringLiteral("://")) ? QUrl(p) : QUrl::fromLocalFile(p));
    data->setUrls(urls);
    return data;
}

TEST_F(MainWindowStart, DropsSearchOnlyPictures)
{
    place_models(kModels);
    auto window = start();
    // The capital letters are deliberate input: the extension counts in any case. The files hold
    // plain words, so these rows are decided by name and kind of entry, not by picture data.
    const QString cat = work.write(QStringLiteral("in/cat.JPG"), "jpeg");
    const QString dog = work.write(QStringLiteral("in/dog.png"), "png");
    const QString notes = work.write(QStringLiteral("in/notes.txt"), "text");
    const QString steps = work.write(QStringLiteral("in/steps"), "no dot");
    const QString hidden = work.write(QStringLiteral("in/.jpg"), "dot first");
    const QString trailing = work.write(QStringLiteral("in/photo."), "dot last");
    QDir().mkpath(work.file(QStringLiteral("in/album.jpg")));
    struct Row {
        const char* name;
        QStringList paths;
        QStringList searched;  // empty: nothing searched, the drag refused
    };
    const Row rows[] = {
        {"a picture", {cat}, {cat}},
        {"notes.txt", {notes}, {}},
        {"a name without a dot", {steps}, {}},
        {"a name that is only an extension", {hidden}, {}},
        {"a name ending in a dot", {trailing}, {}},
        {"a folder named like a picture", {work.file(QStringLiteral("in/album.jpg"))}, {}},
        {"a web link", {QStringLiteral("https://example.org/cat.jpg")}, {}},
        {"a file that is gone", {work.file(QStringLiteral("in/gone.jpg"))}, {}},
        {"two pictures and a text file", {dog, notes, cat}, {dog, cat}},
    };
    QSignalSpy searches(window.get(), &MainWindow::picture_search_started);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        searches.clear();
        // Drag and drop events keep a bare pointer to the data, so it has to live until both
        // events of the row have been handled.
        std::unique_ptr<QMimeData> data(urls_of(row.paths));
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        EXPECT_EQ(enter.isAccepted(), !row.searched.isEmpty()) << "a drag without a picture is refused at entry";
        // sendEvent delivers the drop even where the entry was refused, which a real drag would
        // not do. The drop handler therefore has to filter the paths itself.
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &drop);
        if (row.searched.isEmpty()) {
            EXPECT_TRUE(searches.isEmpty()) << "never an empty or repeated search";
        } else {
            ASSERT_EQ(searches.size(), 1);
            // The order of the drop is kept and the other files fall out: dog, notes, cat gives
            // one search for dog and cat, not one search per picture.
            EXPECT_EQ(searches.first().at(0).toStringList(), row.searched);
            EXPECT_EQ(searches.first().at(1).toInt(), -1);
        }
    }
    // A text-only drag.
    QMimeData text;
    text.setText(QStringLiteral("cat"));
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &enter);
    EXPECT_FALSE(enter.isAccepted());
}

TEST_F(MainWindowStart, PastedPicturesAndFiles)
{
    place_models(kModels);
    auto window = start();
    ASSERT_TRUE(window->setting_change_value);
    const QString temp = window->setting_change_value->get_text("temp_folder");
    QSignalSpy searches(window.get(), &MainWindow::picture_search_started);
    QClipboard* clipboard = QApplication::clipboard();

    // A copied picture: one PNG in the temporary folder, searched with -1;
    // the file stays while it is a query picture, and goes once it is not.
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::red);
    clipboard->setImage(picture);
    QSize searched_size;
    // Reads the file during the signal, because it may be gone once paste_image() has returned.
    // The connection is removed afterwards, so that later pastes do not change the size noted
    // here.
    const auto read_it = QObject::connect(window.get(), &MainWindow::picture_search_started, window.get(),
                                 [&](const QStringList& files) { searched_size = QImage(files.value(0)).size(); });
    window->paste_image();
    QObject::disconnect(read_it);
    ASSERT_EQ(searches.size(), 1);
    const QString pasted = searches.first().at(0).toStringList().value(0);
    EXPECT_EQ(searches.first().at(1).toInt(), -1);
    EXPECT_EQ(searched_size, QSize(40, 30)) << "the search gets the saved picture";
    EXPECT_TRUE(pasted.startsWith(temp + QLatin1Char('/')));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/[0-9a-f]{32}\\.png$")).match(pasted).hasMatch());
    // Both outcomes are allowed, but they must agree: the file exists exactly when all_files still
    // lists it.
    EXPECT_EQ(QFileInfo::exists(pasted), window->all_files.contains(pasted))
        << "a pasted picture lives while it is a query picture";

    // Copied files: the pictures among them, searched with 0.
    const QString cat = work.write(QStringLiteral("in/cat.webp"), "webp");
    const QString notes = work.write(QStringLiteral("in/notes.txt"), "text");
    clipboard->setMimeData(urls_of({notes, cat}));
    searches.clear();
    window->paste_image();
    ASSERT_EQ(searches.size(), 1);
    EXPECT_EQ(searches.first().at(0).toStringList(), QStringList{cat});
    // Copied files carry 0 as the second argument, whereas the copied picture above and dropped
    // files carry -1.
    EXPECT_EQ(searches.first().at(1).toInt(), 0);
    EXPECT_EQ(QFileInfo::exists(pasted), window->all_files.contains(pasted))
        << "a pasted picture goes once it is no longer a query picture";

    // Nothing to search: no search, an information bar.
    for (QMimeData* data : {urls_of({notes}), new QMimeData}) {
        // The second round's data is still empty here and gets a plain text, so the loop covers
        // files without a picture and a clipboard without files.
        if (!data->hasUrls())
            data->setText(QStringLiteral("just text"));
        clipboard->setMimeData(data);
        searches.clear();
        window->paste_image();
        EXPECT_TRUE(searches.isEmpty());
    }
    EXPECT_FALSE(bar_texts(window.get()).filter(QStringLiteral("没有可以搜索的图片")).isEmpty());

    // A picture that cannot be saved is reported, not searched.
    work.write(QStringLiteral("blocker"), "a file");
    // `blocker` is a regular file, so no folder can be made below it and saving into this path is
    // bound to fail.
    window->setting_change_value->set_value("temp_folder", work.file(QStringLiteral("blocker/temp")).toStdString());
    clipboard->setImage(picture);
    searches.clear();
    window->paste_image();
    EXPECT_TRUE(searches.isEmpty());
    EXPECT_FALSE(bar_texts(window.get()).filter(QStringLiteral("粘贴失败")).isEmpty());
}

// Whichever way the next query pictures come (the file chooser, the camera,
// a drop), a pasted picture they replace goes.
TEST_F(MainWindowStart, APastedPictureGoesWhenAnyPictureSearchReplacesIt)
{
    place_models(kModels);
    auto window = start();
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QApplication::clipboard()->setImage(picture);
    QSignalSpy searches(window.get(), &MainWindow::picture_search_started);
    window->paste_image();
    ASSERT_EQ(searches.size(), 1);
    const QString pasted = searches.first().at(0).toStringList().value(0);
    // Without this the check after the second search would also pass if the file had vanished
    // right after the paste.
    ASSERT_TRUE(QFileInfo::exists(pasted));
    const QString chosen = work.write(QStringLiteral("in/chosen.png"), "png");
    AppFunctions::search_images(*window, {chosen}, 0);  // as the file chooser's picture search does
    EXPECT_FALSE(QFileInfo::exists(pasted)) << "a pasted picture stays in the temporary folder for good";
    // The new search replaces the list and does not add to it; the pasted path must not linger
    // there.
    EXPECT_EQ(window->all_files, QStringList{chosen});
}

// A start removes the pictures an earlier run pasted and left behind (it
// ended before its own clean-up); every other file of the temporary folder
// stays, a user's picture named like a pasted one (by its MD5) included.
TEST_F(MainWindowStart, LeftoverPastedPicturesArePurgedAtStart)
{
    place_models(kModels);
    SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
    const QString temp = settings.get_text("temp_folder");
    const QString leftover = temp + QStringLiteral("/0123456789abcdef0123456789abcdef.png");
    {
        // A pasted picture as the program writes it, kept under another name
        // before the window removes its own at the end.
        auto first = start();
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(Qt::green);
        QApplication::clipboard()->setImage(picture);
        QSignalSpy searches(first.get(), &MainWindow::picture_search_started);
        first->paste_image();
        ASSERT_EQ(searches.size(), 1);
        // Copies the bytes the program itself wrote, while its window still lives. The window ends
        // with this block, and the copy remains as a crashed run would leave it. QFile::copy fails
        // when the target exists, so the name must be free.
        ASSERT_TRUE(QFile::copy(searches.first().at(0).toStringList().value(0), leftover));
    }
    ASSERT_TRUE(QFileInfo::exists(leftover));
    QImage users(20, 20, QImage::Format_RGB32);
    users.fill(Qt::yellow);
    const QString named_by_md5 = temp + QStringLiteral("/9e107d9d372bb6826bd81d3542a419d6.png");
    // Same folder and same form of name as the leftover, 32 hexadecimal digits and .png, but saved
    // by the test. The clean-up has to tell the two apart by more than the name.
    ASSERT_TRUE(users.save(named_by_md5, "PNG"));
    // Three near misses: the right form of name with a foreign picture, a PNG with an ordinary
    // name, and a hexadecimal name that goes on after .png.
    const QStringList others = {named_by_md5, temp + QStringLiteral("/keep-me.png"),
                                temp + QStringLiteral("/fedcba9876543210fedcba9876543210.png.txt")};
    // The first path already holds a picture; the other two are created as empty files.
    for (const QString& path : others.mid(1)) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto window = start();
    EXPECT_FALSE(QFileInfo::exists(leftover)) << "a pasted picture left by an earlier run stays";
    for (const QString& path : others)
        EXPECT_TRUE(QFileInfo::exists(path)) << "a file of the user's went: " << path.toStdString();
}

// Another program swaps a named pipe and a user's picture named like a
// pasted one over one name, again and again: every start's clean-up reads
// what it opened there and goes on, never held in the pipe's open, and the
// user's picture stays.
TEST_F(MainWindowStart, APipeSwappedForALeftoverNeverHoldsTheStart)
{
    place_models(kModels);
    const QString temp = SettingChangeValueFactory::create_setting_change_value().get_text("temp_folder");
    QImage users(20, 20, QImage::Format_RGB32);
    users.fill(Qt::yellow);
    // Serves only to get the bytes of a valid PNG, which are then put under the contested name.
    const QString made = temp + QStringLiteral("/made.png");
    ASSERT_TRUE(users.save(made, "PNG"));
    QFile file(made);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    const QString named_by_md5 = temp + QStringLiteral("/9e107d9d372bb6826bd81d3542a419d6.png");
    SwappedName name(QFile::encodeName(named_by_md5).toStdString(), bytes.toStdString());
    ASSERT_TRUE(name.made());
    // Each round is a complete start and end of a window, as the window is destroyed when the
    // function returns.
    const SwappedName::Outcome got = name.read_repeatedly(60, [&] {
        auto window = start();
        return bool(window);
    });
    EXPECT_TRUE(got.ended) << "a start waits in the pipe after " << got.reads << " starts";
    EXPECT_EQ(got.reads, 60);
    EXPECT_EQ(got.good, 60);
    // Guards the test itself: without a single swap the sixty starts would have met no pipe
    // changing places and proved nothing.
    EXPECT_GT(name.swaps(), 0);
    name.stop();
    struct stat one {}, other {};
    // lstat looks at the entry without opening it, so a pipe under the name cannot block the test
    // here. The swapping is stopped first, so the two entries keep their places between the calls.
    ASSERT_EQ(::lstat(QFile::encodeName(named_by_md5).constData(), &one), 0);
    ASSERT_EQ(::lstat((QFile::encodeName(named_by_md5) + ".swapped").constData(), &other), 0);
    // Which of the two names holds the picture depends on the last swap, so a regular file under
    // either one will do.
    EXPECT_TRUE(S_ISREG(one.st_mode) || S_ISREG(other.st_mode)) << "the user's picture went";
}

TEST_F(MainWindowStart, MousePressRecordsTheDragStart)
{
    place_models(kModels);
    auto window = start();
    // A text is needed to see the difference: the right press must leave it, the left press clears
    // it.
    window->ui->creditsLabel->setText(QStringLiteral("credits"));
    QTest::mousePress(window.get(), Qt::RightButton, {}, QPoint(30, 40));
    EXPECT_EQ(window->dragPos, window->mapToGlobal(QPoint(30, 40)));
    EXPECT_EQ(window->ui->creditsLabel->text(), QStringLiteral("credits"));
    QTest::mouseRelease(window.get(), Qt::RightButton, {}, QPoint(30, 40));
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(60, 70));
    EXPECT_TRUE(window->ui->creditsLabel->text().isEmpty());
    // The position is kept in screen coordinates and differs from the first press, so a value left
    // over from the right button would be noticed.
    EXPECT_EQ(window->dragPos, window->mapToGlobal(QPoint(60, 70)));
}

TEST_F(MainWindowStart, ScreenshotsOfTheStartedWindowInBothKitThemes)
{
    place_models(kModels);
    auto window = start();
    window->resize(1290, 783);
    // The pictures go below ORIVENTA_BINARY_DIR; when it is unset the path becomes /test_artifacts
    // at the root.
    const QString artifacts = qEnvironmentVariable("ORIVENTA_BINARY_DIR") + QStringLiteral("/test_artifacts");
    QDir().mkpath(artifacts);
    for (const auto& [theme, name] : {std::pair{Theme::DARK, "dark"}, std::pair{Theme::LIGHT, "light"}}) {
        setTheme(theme);
        QTest::qWait(700);  // the start-up tip and the side boxes settle
        const QImage shot = window->grab().toImage();
        // grab() delivers device pixels: at a ratio of 2, a window of 1290 by 783 gives a picture
        // of 2580 by 1566.
        EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatio());
        EXPECT_TRUE(shot.save(artifacts + QStringLiteral("/main_window_started_%1.png").arg(QLatin1String(name))));
    }
    // The theme is set for the whole process, not for this window, so the light one must not stay
    // on for the tests that follow.
    setTheme(Theme::DARK);
}

} // namespace
