// Pictures of the window states the controller drives, for a person to look
// at: the results page with hits, the library page with a folder open, the
// summary page and the scan-progress strip (build/test_artifacts/controller_*).
#include "controller_test_support.h"

#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/search_module/search/search_protocol.h"
#include "modules/ui_manager/image_tree/image_tree_widget.h"
#include "modules/ui_manager/search_widgets/search_picture_line_edit.h"
#include "modules/ui_manager/ui_functions/window_chrome.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>

using namespace controller_test;

namespace {

QString save_shot(QWidget& widget, const QString& name)
{
    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/controller_") + name + QStringLiteral(".png");
    return widget.grab().save(path) ? path : QString();
}

class ControllerScreenshots : public ControllerTest {
protected:
    void SetUp() override
    {
        const QString index_folder = work.file(QStringLiteral("index"));
        QDir().mkpath(index_folder);
        SettingsManager::instance().set_value("data_index_folder", index_folder.toStdString());
        ControllerTest::SetUp();
        window->sql = std::make_unique<KnowledgeBaseManager>();
        UIFunctions::uiDefinitions(*window);
        UIFunctions::theme(*window, true);
        AppFunctions::setThemeHack(*window);
        AppFunctions::init_bottom_progress_frame(*window);
        AppFunctions::init_search_lineEdit(*window);
        AppFunctions::init_button_main_body(*window);
        AppFunctions::init_image_show(*window);
        AppFunctions::init_image_tree_widget(*window);
    }

    // A folder of coloured pictures with its row and file rows.
    QString library_folder(qint64 id, const QString& name, int pictures)
    {
        const QString path = resolve_folder_path(work.file(QStringLiteral("lib/") + name));
        QDir().mkpath(path);
        Json rows = Json::array();
        for (int i = 0; i < pictures; ++i) {
            QImage img(320, 240, QImage::Format_RGB888);
            img.fill(QColor::fromHsv((i * 37) % 360, 160, 200));
            QPainter p(&img);
            p.setBrush(QColor::fromHsv((i * 37 + 180) % 360, 200, 230));
            p.drawEllipse(60 + i * 7, 50, 150, 120);
            p.end();
            const QString file = path + QStringLiteral("/照片 %1.jpg").arg(i + 1);
            EXPECT_TRUE(img.save(file));
        }
        window->sql->insert_folder(id, path,
                                   Json{{"folder_path", path.toStdString()}, {"folder_id", id}, {"is_imageSearch", 1},
                                        {"is_ocr", true}, {"is_color", true}, {"image_storage_complete", 1}});
        return path;
    }
};

TEST_F(ControllerScreenshots, ResultsLibrarySummaryAndProgressStrip)
{
    const QString holiday = library_folder(1, QStringLiteral("假期 Photos.2020"), 14);
    library_folder(2, QStringLiteral("家庭"), 3);
    AppFunctions::add_picture_from_setting(*window);
    ASSERT_EQ(window->image_tree_widget->topLevelItemCount(), 2);
    // The counts the details panel and the summary page show.
    AppFunctions::count_folder_images(*window, {holiday});
    ASSERT_TRUE(wait_until([&] {
        const Json stored = window->sql->get_all_folder()[holiday.toStdString()];
        return stored.is_object() && stored.value("folder_info", Json::object()).value("image_total", Json()).is_number();
    }, 30000));

    // Results page: a description search answered with hits.
    SearchHits hits;
    for (int i = 0; i < 14; ++i) {
        SearchHit h;
        h.folder_path = holiday;
        h.folder_id = 1;
        h.path = holiday + QStringLiteral("/照片 %1.jpg").arg(i + 1);
        h.score = 0.9 - i * 0.01;
        hits.append(h);
    }
    window->search_picture_line_edit->setText(QStringLiteral("海边的日落"));
    window->search_requests.append({++window->search_request_id, QStringLiteral("description"), nullptr});
    window->last_search_kind = QStringLiteral("description");
    AppFunctions::process_result(*window, {QStringLiteral("description"), hits_to_cbor(hits).toVariant()}, 0);
    ASSERT_EQ(ui().stackedWidget->currentWidget(), ui().show);
    QTest::qWait(scaled_ms(1500));  // tiles are made off the GUI thread
    EXPECT_FALSE(save_shot(*window, QStringLiteral("results_page")).isEmpty());

    // Library page: a folder clicked in the tree.
    ui().stackedWidget->setCurrentWidget(ui().picture_tree);
    ui().stackedWidget_3->setCurrentWidget(ui().page_tree_show);
    QTreeWidgetItem* item = window->image_tree_widget->topLevelItem(0);
    window->image_tree_widget->setCurrentItem(item);
    emit window->image_tree_widget->itemClicked(item, 0);
    QTest::qWait(scaled_ms(1500));
    EXPECT_FALSE(save_shot(*window, QStringLiteral("library_page")).isEmpty());

    // Summary page.
    AppFunctions::init_folder_summary(*window, true);
    QTest::qWait(scaled_ms(300));
    EXPECT_EQ(ui().stackedWidget_3->currentWidget(), ui().page_summary);
    EXPECT_FALSE(save_shot(*window, QStringLiteral("summary_page")).isEmpty());

    // The scan-progress strip of a running job, with a video under way.
    AppFunctions::show_gallery_info(*window, {{QStringLiteral("processed_items"), 57},
                                              {QStringLiteral("processed_total_items"), 140},
                                              {QStringLiteral("title"), QStringLiteral("假期 Photos.2020")},
                                              {QStringLiteral("estimated_time_remaining"), 307},
                                              {QStringLiteral("type"), QStringLiteral("video")},
                                              {QStringLiteral("video_process"), 0.4},
                                              {QStringLiteral("video_path"), QStringLiteral("海边 <b>2020</b>.mp4")}});
    QTest::qWait(scaled_ms(200));
    EXPECT_FALSE(ui().frame_progress->isHidden());
    EXPECT_FALSE(save_shot(*window, QStringLiteral("progress_strip")).isEmpty());
    close_popups(*window);
}

// In the dark window a panel has no outline of its own: the edges of the
// title bar's boxes, the home page, the summary page and the bottom strip are
// as dark as the inside next to them (the platform style would draw them
// with its light palette).
TEST_F(ControllerScreenshots, PanelsDrawNoLightOutline)
{
    AppFunctions::add_picture_from_setting(*window);
    ASSERT_EQ(ui().stackedWidget->currentWidget(), ui().page_home);
    window->show();
    QTest::qWait(scaled_ms(200));
    const QImage home = window->grab().toImage();
    EXPECT_FALSE(save_shot(*window, QStringLiteral("home_page")).isEmpty());
    AppFunctions::init_folder_summary(*window, true);
    ui().stackedWidget->setCurrentWidget(ui().picture_tree);
    AppFunctions::show_gallery_info(*window, {{QStringLiteral("processed_items"), 3},
                                              {QStringLiteral("processed_total_items"), 9},
                                              {QStringLiteral("title"), QStringLiteral("photos")},
                                              {QStringLiteral("estimated_time_remaining"), 20}});
    QTest::qWait(scaled_ms(200));
    const QImage summary = window->grab().toImage();
    EXPECT_FALSE(save_shot(*window, QStringLiteral("summary_with_strip")).isEmpty());

    const qreal dpr = home.devicePixelRatio();
    const auto lightness_at = [&](const QImage& shot, QWidget* frame, int x, int y) {
        const QPoint p = frame->mapTo(window.get(), QPoint(x, y)) * dpr;
        return shot.pixelColor(p).lightness();
    };
    struct Case {
        const QImage* shot;
        QWidget* frame;
    };
    const Case cases[] = {{&home, ui().frame_2},     {&home, ui().titleRightInfo_3}, {&home, ui().frame_home},
                          {&home, ui().bottomBar},   {&summary, ui().frame_progress}};
    for (const Case& c : cases) {
        ASSERT_TRUE(c.frame);
        const int mid_y = c.frame->height() / 2;
        const int mid_x = c.frame->width() / 2;
        // Left and top edges against a point just inside.
        for (const auto& [edge, inside] : {std::pair{QPoint(0, mid_y), QPoint(4, mid_y)},
                                           std::pair{QPoint(mid_x, 0), QPoint(mid_x, 4)}}) {
            const int e = lightness_at(*c.shot, c.frame, edge.x(), edge.y());
            const int i = lightness_at(*c.shot, c.frame, inside.x(), inside.y());
            EXPECT_LT(e - i, 40) << c.frame->objectName().toStdString() << " edge " << edge.x() << "," << edge.y();
        }
    }
}

// What of a details pane's content lies outside what its scroll area shows
// (clipped, or reachable only by a scroll bar that is not there): the names
// of the widgets and how far they stick out.
QStringList cut_off(QWidget* pane)
{
    auto* area = pane->findChild<QScrollArea*>();
    if (!area || !area->widget())
        return {QStringLiteral("no scroll area")};
    QCoreApplication::processEvents();
    const QRect view = area->viewport()->rect();
    const bool scrolls = area->verticalScrollBar()->isVisible();
    QStringList out;
    for (QWidget* w : area->widget()->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(area) || (!qobject_cast<QLabel*>(w) && !qobject_cast<QPushButton*>(w)))
            continue;
        // The place in the scrolled content: scrolled to the top.
        const QRect r(w->mapTo(area->widget(), QPoint(0, 0)), w->size());
        QString text = w->objectName();
        if (auto* l = qobject_cast<QLabel*>(w))
            text += QLatin1Char(' ') + l->text();
        else if (auto* b = qobject_cast<QPushButton*>(w))
            text += QLatin1Char(' ') + b->text();
        // A one-line text needs its own width: a label may be given less.
        auto* label = qobject_cast<QLabel*>(w);
        const int needed = label && !label->wordWrap() && label->pixmap().isNull()
                               ? label->fontMetrics().horizontalAdvance(label->text()) + 2 * label->margin() - label->contentsRect().width()
                               : 0;
        if (r.right() > view.right() || r.left() < 0 || needed > 0)
            out << QStringLiteral("%1: right %2 of %3, text needs %4 more").arg(text).arg(r.right()).arg(view.right()).arg(needed);
        if (r.bottom() > area->widget()->height() - 1 || (!scrolls && r.bottom() > view.bottom()))
            out << QStringLiteral("%1: bottom %2 of %3").arg(text).arg(r.bottom()).arg(view.bottom());
    }
    return out;
}

// The details panes at the window's default size (the size the program
// opens at): the folder's rows and buttons and a picture's rows all show,
// nothing cut at the right or the bottom, no scroll bar across; a shorter
// window scrolls the folder's pane to its last button.
TEST_F(ControllerScreenshots, DetailsPanesFitTheDefaultWindow)
{
    const QString holiday = library_folder(1, QStringLiteral("假期 Photos.2020"), 3);
    AppFunctions::add_picture_from_setting(*window);
    AppFunctions::count_folder_images(*window, {holiday});
    ASSERT_TRUE(wait_until([&] {
        const Json stored = window->sql->get_all_folder()[holiday.toStdString()];
        return stored.is_object() && stored.value("folder_info", Json::object()).value("image_total", Json()).is_number();
    }, 30000));
    window->show();
    window->resize(1290, 783);  // the form's size, which the program opens at
    ui().stackedWidget->setCurrentWidget(ui().picture_tree);
    // A picture clicked first: its palette must not stay under the folder.
    AppFunctions::item_click_image(*window, AppFunctions::DetailsView::Library,
                                   {{QStringLiteral("imagePath"), holiday + QStringLiteral("/照片 1.jpg")},
                                    {QStringLiteral("folder_path"), holiday}, {QStringLiteral("folder_id"), 1}});
    QTest::qWait(scaled_ms(500));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    AppFunctions::show_folder_info_to_frame(*window, 1, holiday);
    QTest::qWait(scaled_ms(300));
    EXPECT_FALSE(save_shot(*window, QStringLiteral("details_folder")).isEmpty());
    EXPECT_TRUE(cut_off(ui().image_info_frame).isEmpty()) << cut_off(ui().image_info_frame).join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(ui().scrollArea_3->verticalScrollBar()->isVisible()) << "the pane scrolls at the default size";
    EXPECT_FALSE(ui().frame_color_tree->isVisible()) << "a folder shows an empty colour row";

    // A picture in the results pane.
    AppFunctions::item_click_image(*window, AppFunctions::DetailsView::Results,
                                   {{QStringLiteral("imagePath"), holiday + QStringLiteral("/照片 2.jpg")},
                                    {QStringLiteral("folder_path"), holiday}, {QStringLiteral("folder_id"), 1}});
    ui().stackedWidget->setCurrentWidget(ui().show);
    QTest::qWait(scaled_ms(500));
    EXPECT_FALSE(save_shot(*window, QStringLiteral("details_picture")).isEmpty());
    EXPECT_TRUE(cut_off(ui().frame_4).isEmpty()) << cut_off(ui().frame_4).join(QLatin1Char('\n')).toStdString();
    auto* results_area = ui().frame_4->findChild<QScrollArea*>();
    ASSERT_TRUE(results_area);
    EXPECT_FALSE(results_area->horizontalScrollBar()->isVisible()) << "a scroll bar across the picture's pane";
    EXPECT_FALSE(results_area->verticalScrollBar()->isVisible());

    // The smallest window: the folder's pane scrolls to its last button.
    ui().stackedWidget->setCurrentWidget(ui().picture_tree);
    window->resize(window->minimumSize());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    AppFunctions::show_folder_info_to_frame(*window, 1, holiday);
    QTest::qWait(scaled_ms(300));
    EXPECT_FALSE(save_shot(*window, QStringLiteral("details_folder_small_window")).isEmpty());
    EXPECT_TRUE(cut_off(ui().image_info_frame).isEmpty()) << cut_off(ui().image_info_frame).join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(ui().scrollArea_3->verticalScrollBar()->isVisible()) << "the smallest window cannot show the whole pane";
    close_popups(*window);
}

} // namespace
