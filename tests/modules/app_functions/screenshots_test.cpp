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
    QTest::qWait(1500);  // tiles are made off the GUI thread
    EXPECT_FALSE(save_shot(*window, QStringLiteral("results_page")).isEmpty());

    // Library page: a folder clicked in the tree.
    ui().stackedWidget->setCurrentWidget(ui().picture_tree);
    ui().stackedWidget_3->setCurrentWidget(ui().page_tree_show);
    QTreeWidgetItem* item = window->image_tree_widget->topLevelItem(0);
    window->image_tree_widget->setCurrentItem(item);
    emit window->image_tree_widget->itemClicked(item, 0);
    QTest::qWait(1500);
    EXPECT_FALSE(save_shot(*window, QStringLiteral("library_page")).isEmpty());

    // Summary page.
    AppFunctions::init_folder_summary(*window, true);
    QTest::qWait(300);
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
    QTest::qWait(200);
    EXPECT_FALSE(ui().frame_progress->isHidden());
    EXPECT_FALSE(save_shot(*window, QStringLiteral("progress_strip")).isEmpty());
    close_popups(*window);
}

} // namespace
