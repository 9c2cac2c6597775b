// Pictures of the result page and of the library page with its tree, and of
// their item menus, for a person to look at: <build>/test_artifacts/
// grid_results_dark.png, grid_results_menu_dark.png, grid_library_dark.png and
// grid_library_menu_dark.png. The main window is always dark: the dark sheet
// the chrome gives it and the kit's dark theme. Each picture is checked as a
// person would: the dark ground, the tiles drawn, the bars' texts whole, the
// bars, grid and tree apart, the menu inside the window where it was asked for.

#include "app/main_window.h"
#include "fluent/theme.h"
#include "modules/forms/dark_css.h"
#include "modules/forms/main_form.h"
#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/settings/setting_change_value.h"
#include "modules/ui_manager/image_tree/image_tree_widget.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/ui_manager/image_widgets/image_widget_show_left.h"
#include "screen_checks.h"
#include "temp_workdir.h"

#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Paints a simple picture whose colours depend on `seed` alone, so each run draws the same
// library. The hue moves by 47 degrees a seed: seed 1 gives a sky of 47, seed 8 gives 376 % 360 =
// 16. As 47 and 360 share no factor, no two of the first 360 seeds get the same sky.
QImage scene(int w, int h, int seed)
{
    QImage image(w, h, QImage::Format_RGB888);
    QPainter p(&image);
    const QColor sky = QColor::fromHsv((seed * 47) % 360, 120, 230);
    p.fillRect(image.rect(), sky);
    p.setBrush(QColor::fromHsv((seed * 47 + 120) % 360, 200, 160));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(w / 3, h / 2), w / 5, w / 5);
    p.fillRect(QRect(0, h * 2 / 3, w, h / 3), QColor::fromHsv((seed * 47 + 200) % 360, 150, 120));
    return image;
}

// Shows `menu` at `global` over `window`, then saves the window with the menu
// painted where it stands: the menu stands inside the window, its entries
// drawn. Chooses nothing.
QAction* shoot_menu(QWidget& window, QMenu& menu, const QPoint& global, const QString& name)
{
    // `popup()` returns at once, where `exec()` would block until a choice is made; the wait after
    // it runs the event loop so that the menu is laid out and drawn before it is grabbed.
    menu.popup(global);
    QTest::qWait(150);
    // The grab holds only the window's own widgets. A menu is a top-level window of its own, so it
    // has to be painted in afterwards.
    QImage shot = window.grab().toImage();
    // The menu's position is in screen coordinates; mapped to the window it is also the place in
    // the shot, which starts at the window's top left corner.
    const QRect area(window.mapFromGlobal(menu.pos()), menu.size());
    {
        // The inner block ends the painter before the image is saved and examined.
        QPainter painter(&shot);
        painter.drawPixmap(area.topLeft(), menu.grab());
    }
    screen::save_picture(shot, name);
    EXPECT_TRUE(menu.isVisible());
    EXPECT_FALSE(menu.actions().isEmpty());
    EXPECT_TRUE(window.rect().contains(area)) << "the menu stands inside the window";
    EXPECT_TRUE(screen::has_detail(shot, area)) << "the menu's entries";
    menu.close();
    // A null action is how a menu runner reports that nothing was chosen, so no entry's action is
    // carried out.
    return nullptr;
}

// Builds a library of 24 pictures on disk, thumbnails for 20 of them and a result list naming all
// 24. The pictures are spread over the states a tile can be in: with a thumbnail, with a recorded
// error, without a thumbnail, changed, and gone.
class Screens : public WorkDirTest {
protected:
    void SetUp() override
    {
        // Set before the loop, which asks for thumbnail paths and saves to them; the folder lies
        // in the test's own work directory.
        SettingChangeValueFactory::create_setting_change_value().set_value(
            "thumbnail_folder", work.file(QStringLiteral("thumbs")).toStdString());
        library = work.file(QStringLiteral("相册"));
        // Also creates the library folder itself, as the parent. Both sub-folders stay empty and
        // are there for the tree to show.
        QDir().mkpath(library + QStringLiteral("/2023 夏天"));
        QDir().mkpath(library + QStringLiteral("/扫描件"));
        // Names that are hard to draw: spaces, Chinese text, an upper-case suffix, and `<`, `>`
        // and `&`, which rich text or a mnemonic would swallow.
        const QString names[] = {QStringLiteral("IMG_20240512_081233.jpg"), QStringLiteral("家庭聚会 合影.png"),
                                 QStringLiteral("<报价单> & 发票.png"), QStringLiteral("DSC00917.JPG"),
                                 QStringLiteral("旅行照片2023年夏天海边日落.jpg"), QStringLiteral("scan-0042.png")};
        for (int i = 0; i < 24; ++i) {
            // The number in front keeps the names distinct, as each of the six serves four times:
            // 1 and 7 both take the second name.
            const QString name = QStringLiteral("%1_%2").arg(i).arg(names[i % 6]);
            const QString file = library + QLatin1Char('/') + name;
            // Every third picture is upright (480x640), the others lie flat (640x400), so the
            // tiles have to fit both shapes.
            const QImage picture = scene(i % 3 == 0 ? 480 : 640, i % 3 == 0 ? 640 : 400, i);
            picture.save(file, name.endsWith(QStringLiteral("JPG")) ? "JPG" : nullptr);
            if (i % 6 != 5) {  // every sixth is still waiting for the scan
                // Pictures 3, 9, 15 and 21 carry an error text in their record, the others a null.
                Json data = {{"file_info", i % 6 == 3 ? Json("无法读取文件") : Json(nullptr)}, {"coord", "[]"}, {"file_path", file.toStdString()}};
                const QString thumb = get_thumbnail_path(1, library, file);
                // Keeps the proportions within 200x200: 640x400 becomes 200x125 and 480x640
                // becomes 150x200.
                save_jpeg_with_exif(picture.scaled(200, 200, Qt::KeepAspectRatio), thumb, make_exif_dict(picture, data));
            }
            QVariantMap hit{{QStringLiteral("path"), file},
                            {QStringLiteral("folder_path"), library},
                            {QStringLiteral("folder_id"), 1}};
            // Scores fall from 92.5 to 69.21 (92.5 - 17 * 1.37); the last six hits have none, so
            // tiles with and without a score are both drawn.
            if (i < 18)
                hit.insert(QStringLiteral("score"), 92.5 - i * 1.37);
            hits.append(hit);
        }
        // One changed and one gone since the scan.
        QFile f(hits.at(1).toMap().value(QStringLiteral("path")).toString());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Needs the file open. A whole day ahead is later than the thumbnail saved above, however
        // coarse the file system's times are.
        f.setFileTime(QDateTime::currentDateTime().addDays(1), QFileDevice::FileModificationTime);
        f.close();
        // Hit 7 stays in `hits` and keeps its thumbnail, only the picture goes. So the results
        // count 24 and the library listing 23.
        QFile::remove(hits.at(7).toMap().value(QStringLiteral("path")).toString());
    }

    QString library;
    // One map per picture in the order of creation, so an index here is also the picture's number
    // and seed.
    QVariantList hits;
};

}  // namespace

TEST_F(Screens, ResultsAndLibraryInTheDarkWindow)
{
    {
        const char* name = "dark";
        MainWindow window;
        window.ui->styleSheet->setStyleSheet(QString::fromUtf8(DARK_CSS));
        Ui_MainWindow& ui = *window.ui;
        auto* results = new ImageWidgetPictureButton(&window, ui.search_result_show_frame, ui.datetime_show_frame,
                                                     ui.frame_page_show_frame, 170, true, 1000);
        auto* queries = new ImageWidgetShowLeft(&window, ui.image_search_srt_frame, 200);
        auto* grid = new ImageWidgetPictureButton(&window, ui.listWidget_frame_picture, ui.datetime_picture,
                                                  ui.total_page_picture, 170, false);
        auto* tree = new ImageTreeWidget(&window, ui.TreeWidget_frame_picture, grid);
        // The id is the one the thumbnails and the hits were made with.
        tree->add_folder_picture(1, library);
        // This folder is never created, so the tree also has an item for a missing folder to show.
        tree->add_folder_picture(2, work.file(QStringLiteral("移动硬盘/照片")));

        window.resize(1280, 800);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        ui.stackedWidget->setCurrentWidget(ui.show);
        results->init_table(hits);
        queries->init_table({QVariantMap{{QStringLiteral("path"), hits.at(0).toMap().value(QStringLiteral("path"))}}});
        // The count alone is not enough: the tiles may all be there while the scan still runs, and
        // the shot would catch them half drawn.
        ASSERT_TRUE(QTest::qWaitFor([&] { return results->imageList->count() == 24 && !results->currently_scanning; },
                                    30000));
        results->imageList->item(2)->setSelected(true);
        QTest::qWait(100);
        const QImage shot = screen::save_shot(window, QStringLiteral("grid_results_%1").arg(QLatin1String(name)));
        EXPECT_TRUE(screen::has_background(shot, true, screen::area_in(*ui.frame_page_show_frame, window)));
        EXPECT_TRUE(screen::has_detail(shot, screen::area_in(*results->imageList, window))) << "the tiles";
        EXPECT_TRUE(screen::has_detail(shot, screen::area_in(*queries->imageList, window))) << "the query picture";
        EXPECT_TRUE(screen::texts_fit(*ui.datetime_show_frame));
        EXPECT_TRUE(screen::texts_fit(*ui.frame_page_show_frame));
        EXPECT_TRUE(screen::shown_apart(window, {ui.datetime_show_frame, results->imageList, ui.frame_page_show_frame,
                                                 queries->imageList}));

        // The item menu on the missing file's tile.
        const QRect missing = results->imageList->visualItemRect(results->imageList->item(7));
        // Takes the place of the menu's own run, so that `showContextMenu` comes back without a
        // person choosing. The item's rectangle is in viewport coordinates, hence the mapping
        // through the viewport. The lambda refers to locals of this block and must be taken out
        // again before they go.
        ImageListWidget::set_menu_runner([&](QMenu& menu, const QPoint&) {
            return shoot_menu(window, menu, results->imageList->viewport()->mapToGlobal(missing.center()),
                              QStringLiteral("grid_results_menu_%1").arg(QLatin1String(name)));
        });
        results->imageList->showContextMenu(missing.center());
        ImageListWidget::set_menu_runner({});

        ui.stackedWidget->setCurrentWidget(ui.picture_tree);
        ui.stackedWidget_3->setCurrentWidget(ui.page_tree_show);
        // Made before the click, so that a listing that ends quickly is not missed.
        QSignalSpy listed(tree, &ImageTreeWidget::listing_finished);
        tree->treeItemClicked(tree->topLevelItem(0), 0);
        ASSERT_TRUE(listed.wait(10000));
        // 24 pictures less the removed one; the two sub-folders go to the tree and do not count.
        ASSERT_TRUE(QTest::qWaitFor([&] { return grid->imageList->count() == 23 && !grid->currently_scanning; }, 30000));
        tree->setCurrentItem(tree->topLevelItem(0));
        QTest::qWait(100);
        const QImage library_shot = screen::save_shot(window, QStringLiteral("grid_library_%1").arg(QLatin1String(name)));
        EXPECT_TRUE(screen::has_background(library_shot, true, screen::area_in(*ui.total_page_picture, window)));
        EXPECT_TRUE(screen::has_background(library_shot, true, screen::area_in(*tree, window)));
        // Leaves out the lowest 300 pixels, so that the detail has to come from the upper part,
        // where the folder items stand.
        EXPECT_TRUE(screen::has_detail(library_shot, screen::area_in(*tree, window).adjusted(0, 0, 0, -300)))
            << "the folders";
        EXPECT_TRUE(screen::has_detail(library_shot, screen::area_in(*grid->imageList, window))) << "the tiles";
        EXPECT_TRUE(screen::texts_fit(*ui.datetime_picture));
        EXPECT_TRUE(screen::texts_fit(*ui.total_page_picture));
        EXPECT_TRUE(screen::shown_apart(window, {tree, ui.datetime_picture, grid->imageList, ui.total_page_picture}));

        // The library folder's menu.
        const QRect folder = tree->visualItemRect(tree->topLevelItem(0));
        ImageTreeWidget::set_menu_runner([&](QMenu& menu, const QPoint&) {
            return shoot_menu(window, menu, tree->viewport()->mapToGlobal(folder.center()),
                              QStringLiteral("grid_library_menu_%1").arg(QLatin1String(name)));
        });
        tree->tree_Widget_Item_fun(folder.center());
        ImageTreeWidget::set_menu_runner({});
    }
    // The theme is not tied to the window, which is already destroyed here; without this, tests
    // run later in the same process would start dark.
    setTheme(Theme::LIGHT);
}
