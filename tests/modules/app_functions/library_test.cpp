// The library page as the controller builds it: the tree filled at start,
// the tree's and grid's signals reaching their handlers, the failed-files
// window's retry, and folder counts stored where the panels read them.
#include "controller_test_support.h"

#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/folder_scan_time_consuming/count_images.h"
#include "modules/folder_scanner/folder_image_message.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/ui_manager/image_tree/image_tree_widget.h"
#include "modules/ui_manager/search_widgets/category_button_sub.h"
#include "modules/window_utils/maintenance/exception_table_window.h"
#include "modules/window_utils/maintenance/folder_deletion.h"

#include <QApplication>
#include <QPushButton>

#include <QImage>

using namespace controller_test;

namespace {

class LibraryTest : public ControllerTest {
protected:
    void SetUp() override
    {
        const QString index_folder = work.file(QStringLiteral("index"));
        QDir().mkpath(index_folder);
        SettingsManager::instance().set_value("data_index_folder", index_folder.toStdString());
        ControllerTest::SetUp();
        window->sql = std::make_unique<KnowledgeBaseManager>();
    }

    // A library folder with `pictures` pictures on disk and its row.
    QString library_folder(qint64 id, const QString& name, int pictures)
    {
        const QString path = resolve_folder_path(work.file(QStringLiteral("lib/") + name));
        QDir().mkpath(path);
        for (int i = 0; i < pictures; ++i) {
            QImage img(8, 8, QImage::Format_RGB888);
            img.fill(Qt::blue);
            EXPECT_TRUE(img.save(path + QStringLiteral("/p%1.png").arg(i)));
        }
        // Imported completely: the start-up's resumption of unfinished
        // imports (a zero-time timer) leaves it alone.
        window->sql->insert_folder(id, path,
                                   Json{{"folder_path", path.toStdString()}, {"folder_id", id}, {"is_face", true},
                                        {"image_storage_complete", 1}});
        return path;
    }

    Json stored(const QString& path) { return window->sql->get_all_folder()[path.toStdString()]; }
};

TEST_F(LibraryTest, AnEmptyLibraryStartsOnTheHomePage)
{
    AppFunctions::init_image_tree_widget(*window);
    ASSERT_TRUE(window->image_tree_widget);
    AppFunctions::add_picture_from_setting(*window);
    EXPECT_EQ(ui().stackedWidget->currentWidget(), ui().page_home);
    EXPECT_FALSE(window->tree_init);
    EXPECT_EQ(window->image_tree_widget->topLevelItemCount(), 0);
}

TEST_F(LibraryTest, TheTreeIsFilledAndItsSignalsReachTheirHandlers)
{
    const QString a = library_folder(1, QStringLiteral("a"), 2);
    const QString b = library_folder(2, QStringLiteral("b"), 0);
    QDir(b).removeRecursively();  // gone from the disk: still listed
    AppFunctions::init_image_tree_widget(*window);
    AppFunctions::init_add_category_process(*window);
    AppFunctions::add_picture_from_setting(*window);
    EXPECT_EQ(ui().stackedWidget->currentWidget(), ui().picture_tree);
    ImageTreeWidget& tree = *window->image_tree_widget;
    EXPECT_EQ(tree.folder_picture, (QStringList{a, b}));
    ASSERT_EQ(tree.topLevelItemCount(), 2);
    EXPECT_TRUE(tree.topLevelItem(1)->text(0).endsWith(QStringLiteral("不存在")));

    // A folder clicked in the tree: its details.
    emit tree.show_folder_info(1, a);
    EXPECT_EQ(ui().image_info_label->text(), QStringLiteral("文件夹信息"));
    EXPECT_EQ(ui().creditsLabel->text(), a);
    // A finished deletion: told, and the summary no longer lists the folder.
    const auto summary_lists = [&](const QString& name) {
        for (int r = 0; r < ui().tableView->rowCount(); ++r)
            if (QTableWidgetItem* item = ui().tableView->item(r, 0); item && item->text() == name)
                return true;
        return false;
    };
    AppFunctions::init_folder_summary(*window, false);
    ASSERT_TRUE(summary_lists(QStringLiteral("b")));
    window->sql->del_folder(b);
    emit tree.del_finished(b);
    EXPECT_EQ(boxes(*window, QStringLiteral("提示")).size(), 1);
    EXPECT_FALSE(summary_lists(QStringLiteral("b")));
    EXPECT_TRUE(summary_lists(QStringLiteral("a")));
    // The tree's rescan reaches the scanner (which is busy: the job waits).
    FolderScanner& scanner = *window->add_folder_category_threads;
    scanner.currently_scanning = true;
    emit tree.scan_folder(a);
    ASSERT_EQ(scanner.folder_queue.size(), 1u);
    EXPECT_EQ(scanner.folder_queue.front()["scan_or_in"], "scan");
    EXPECT_EQ(ui().stackedWidget_3->currentWidget(), ui().page_summary);

    // The failed-files window retries exactly the files it lists, for its folder.
    AppFunctions::show_exception_image_table(*window, a);
    ASSERT_TRUE(window->my_table_widget);
    EXPECT_EQ(window->my_table_widget->windowModality(), Qt::ApplicationModal);
    emit window->my_table_widget->exception_image_re_identify({a + QStringLiteral("/p0.png")});
    ASSERT_EQ(scanner.folder_queue.size(), 2u);
    EXPECT_EQ(scanner.folder_queue.back()["scan_or_in"], "exception");
    EXPECT_EQ(scanner.folder_queue.back()["exception_image_list"], Json::array({(a + QStringLiteral("/p0.png")).toStdString()}));
    scanner.folder_queue.clear();
    scanner.currently_scanning = false;
}

// A deletion through the tree's menu, whose window the user closes at once:
// the deletion is still told and the folder leaves every view that showed
// it (the tree, the folder's details with its buttons, the search scopes).
TEST_F(LibraryTest, ADeletedFolderLeavesEveryViewAlsoWhenItsWindowIsClosed)
{
    const QString gone = library_folder(1, QStringLiteral("lib"), 1);
    const QString kept = library_folder(2, QStringLiteral("keep"), 1);
    SettingsManager::instance().set_value("selected_search_folder_list",
                                          Json::array({gone.toStdString(), kept.toStdString()}));
    AppFunctions::init_image_tree_widget(*window);
    AppFunctions::init_add_category_process(*window);
    AppFunctions::add_picture_from_setting(*window);
    ImageTreeWidget& tree = *window->image_tree_widget;
    ASSERT_TRUE(tree.library_item(gone));
    const auto panel_buttons = [&] {
        QStringList texts;
        for (QPushButton* b : ui().gallery_image_label->findChildren<QPushButton*>())
            texts << b->text();
        return texts;
    };
    // The folder clicked: its details with their buttons, and its pictures
    // under the filter bar with the search scope.
    tree.treeItemClicked(tree.library_item(gone), 0);
    ASSERT_TRUE(wait_until([&] { return !window->findChildren<CategoryButtonSub*>().isEmpty(); }));
    const QList<CategoryButtonSub*> scopes = window->findChildren<CategoryButtonSub*>();
    for (CategoryButtonSub* scope : scopes)
        ASSERT_TRUE(scope->toolTip().contains(QStringLiteral("lib"))) << scope->toolTip().toStdString();
    ASSERT_TRUE(panel_buttons().contains(QStringLiteral("更新文件夹")));
    EXPECT_EQ(ui().stackedWidget_3->currentWidget(), ui().page_tree_show);

    ui_dialogs::Hooks hooks;
    hooks.delayed_question = [](QWidget*, const QString&, const QString&, int) { return QMessageBox::Yes; };
    const ui_dialogs::ScopedHooks answer(hooks);
    tree.delete_folder(tree.library_item(gone));
    QPointer<ProcessWindowDel> deletion;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<ProcessWindowDel*>(w))
            deletion = d;
    ASSERT_TRUE(deletion);
    deletion->close();  // by hand, while its worker runs

    const auto told = [&] {
        for (MessageBoxInfo* box : boxes(*window, QStringLiteral("提示")))
            if (box->contentLabel->text() == QStringLiteral("删除成功"))
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until(told, scaled_ms(60000))) << "the deletion was never told";
    EXPECT_FALSE(tree.library_item(gone));
    EXPECT_TRUE(tree.library_item(kept));
    EXPECT_TRUE(wait_until([&] { return deletion.isNull(); })) << "the closed window stays for good";

    EXPECT_FALSE(panel_buttons().contains(QStringLiteral("更新文件夹")));
    EXPECT_EQ(ui().stackedWidget_3->currentWidget(), ui().page_summary);
    EXPECT_FALSE(ui().creditsLabel->text().contains(QStringLiteral("lib")));
    for (CategoryButtonSub* scope : scopes) {
        EXPECT_FALSE(scope->toolTip().contains(QStringLiteral("lib"))) << scope->toolTip().toStdString();
        EXPECT_TRUE(scope->toolTip().contains(QStringLiteral("keep"))) << scope->toolTip().toStdString();
    }
}

TEST_F(LibraryTest, RecountsAreStoredWhereThePanelReadsThem)
{
    const QString a = library_folder(1, QStringLiteral("a"), 3);
    const QString b = library_folder(2, QStringLiteral("b"), 2);
    AppFunctions::init_image_tree_widget(*window);
    // Two requests at once: two workers, each delivers its folders.
    AppFunctions::count_folder_images(*window, {a});
    QPointer<CountImageWorkerThread> first = window->count_image_worker_thread;
    AppFunctions::count_folder_images(*window, {a, b});
    EXPECT_NE(window->count_image_worker_thread.data(), first.data());
    ASSERT_TRUE(wait_until([&] { return BackgroundJobs::instance().running() == 0; }, 60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(stored(a)["folder_info"]["image_total"], 3);
    EXPECT_EQ(stored(b)["folder_info"]["image_total"], 2);
    EXPECT_EQ(stored(b)["folder_info"]["inventory_image"], 0);
    // The job options of the record stay.
    EXPECT_EQ(stored(a)["folder_info"]["is_face"], true);
    // What the folder panel shows after the recount.
    emit window->image_tree_widget->show_folder_info(1, a);
    EXPECT_EQ(ui().image_info_label->text(), QStringLiteral("文件夹信息"));
    bool found = false;
    for (QLabel* label : ui().gallery_image_label->findChildren<QLabel*>())
        found |= label->text() == QStringLiteral("3");
    EXPECT_TRUE(found);

    // Unknown or missing folders store nothing.
    AppFunctions::update_gallery_folder_info(*window, work.file(QStringLiteral("lib")), {{QStringLiteral("image_total"), 9}});
    AppFunctions::update_gallery_folder_info(*window, QStringLiteral("\\"), {{QStringLiteral("image_total"), 9}});
    EXPECT_EQ(stored(a)["folder_info"]["image_total"], 3);

    // Every folder counted already: no worker.
    window->sql->update_folder_count_info(Json{{"folder_path", b.toStdString()}, {"image_total", 2}, {"inventory_image", 2}});
    window->sql->update_folder_count_info(Json{{"folder_path", a.toStdString()}, {"image_total", 3}, {"inventory_image", 3}});
    QPointer<CountImageWorkerThread> last = window->count_image_worker_thread;
    AppFunctions::multi_thread_init_gallery_info(*window);
    EXPECT_EQ(window->count_image_worker_thread.data(), last.data());
}

} // namespace
