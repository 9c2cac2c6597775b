// The library tree: folder items, listings and their cache, the menu and the
// deletion.

#include "app/main_window.h"
#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/maintenance/folder_deletion.h"
#include "modules/forms/main_form.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/ui_manager/image_tree/folder_listing.h"
#include "modules/ui_manager/image_tree/image_tree_widget.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "platform/file_manager.h"
#include "temp_workdir.h"
#include "time_scale.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Tree : public WorkDirTest {
protected:
    void SetUp() override
    {
        Ui_MainWindow& ui = *window.ui;
        grid = new ImageWidgetPictureButton(&window, ui.listWidget_frame_picture, ui.datetime_picture,
                                            ui.total_page_picture, 170, false);
        tree = new ImageTreeWidget(&window, ui.TreeWidget_frame_picture, grid);
        library = work.file(QStringLiteral("library"));
        QDir().mkpath(library);
        warnings.clear();
    }
    void TearDown() override
    {
        ImageTreeWidget::set_folder_deleter({});
        ImageTreeWidget::set_menu_runner({});
        delete tree.data();
        delete grid.data();
    }

    // Empty files (a fast way to get many entries).
    static void touch_files(const QString& dir, const QString& pattern, int count)
    {
        QDir().mkpath(dir);
        for (int i = 0; i < count; ++i) {
            const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + pattern.arg(i));
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    // Waits until the grid shows a list of `count` files and is idle.
    bool grid_shows(qsizetype count)
    {
        return QTest::qWaitFor([&] { return grid->total_images.size() == count && !grid->currently_scanning; }, scaled_ms(30000));
    }
    QStringList children_of(QTreeWidgetItem* item) const
    {
        QStringList names;
        for (int i = 0; i < item->childCount(); ++i)
            names.append(item->child(i)->text(0));
        names.sort();
        return names;
    }
    QStringList menu_of(QTreeWidgetItem* item, const QString& choose = {})
    {
        QStringList texts;
        ImageTreeWidget::set_menu_runner([&](QMenu& menu, const QPoint&) -> QAction* {
            QAction* chosen = nullptr;
            for (QAction* action : menu.actions()) {
                texts.append(action->text());
                if (action->text() == choose)
                    chosen = action;
            }
            return chosen;
        });
        tree->scrollToItem(item);
        tree->tree_Widget_Item_fun(tree->visualItemRect(item).center());
        return texts;
    }

    MainWindow window;
    QPointer<ImageWidgetPictureButton> grid;
    QPointer<ImageTreeWidget> tree;
    QString library;
    QStringList warnings;
    ui_dialogs::ScopedHooks hooks{{.message = [this](QWidget*, QMessageBox::Icon, const QString&, const QString& text) {
                                       warnings.append(text);
                                   },
                                   .delayed_question = [](QWidget*, const QString&, const QString&, int count) {
                                       EXPECT_EQ(count, 5);
                                       return QMessageBox::Yes;
                                   }}};
};

}  // namespace

TEST_F(Tree, FolderItems)
{
    const QString other = work.file(QStringLiteral("其他 图片"));
    QDir().mkpath(other);
    const QString link = work.file(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(library, link));

    tree->add_folder_picture(1, library);
    tree->add_folder_picture(1, library);
    tree->add_folder_picture(1, link + QStringLiteral("/"));  // the same folder, by its canonical path
    tree->add_folder_picture(2, work.file(QStringLiteral("gone")));
    tree->add_folder_picture(3, other);
    tree->add_folder_picture(4, QStringLiteral("/"));
    tree->add_folder_picture(5, QString());
    ASSERT_EQ(tree->topLevelItemCount(), 4);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("library"));
    EXPECT_EQ(tree->topLevelItem(1)->text(0), QStringLiteral("gone  不存在"));
    EXPECT_EQ(tree->topLevelItem(2)->text(0), QStringLiteral("其他 图片"));
    EXPECT_EQ(tree->topLevelItem(3)->text(0), QStringLiteral("/"));
    EXPECT_EQ(tree->folder_picture, (QStringList{library, work.file(QStringLiteral("gone")), other, QStringLiteral("/")}));
    EXPECT_EQ(ImageTreeWidget::item_folder_id(tree->topLevelItem(2)), QStringLiteral("3"));
    EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
    EXPECT_TRUE(tree->isHeaderHidden());
    EXPECT_EQ(window.ui->TreeWidget_frame_picture->layout()->indexOf(tree), 0);
}

TEST_F(Tree, ListingAndCache)
{
    touch_files(library, QStringLiteral("IMG_%1.JPEG"), 1000);
    touch_files(library, QStringLiteral("note_%1.txt"), 5);
    touch_files(library, QStringLiteral("scan_png%1"), 1);
    QDir().mkpath(library + QStringLiteral("/旅行"));
    QDir().mkpath(library + QStringLiteral("/album.jpg"));  // a folder, whatever its name
    tree->add_folder_picture(1, library);
    QTreeWidgetItem* top = tree->topLevelItem(0);
    QSignalSpy info(tree.data(), &ImageTreeWidget::show_folder_info);
    QSignalSpy finished(tree.data(), &ImageTreeWidget::listing_finished);

    tree->treeItemClicked(top, 0);
    ASSERT_EQ(info.count(), 1);
    EXPECT_EQ(info.at(0).at(0).toInt(), 1);
    EXPECT_EQ(info.at(0).at(1).toString(), library);
    // The first 800 show while the folder is read; the bar says so.
    ASSERT_TRUE(grid_shows(800));
    EXPECT_TRUE(grid->partial_listing);
    EXPECT_EQ(grid->processed_image_label->text(), QStringLiteral("(预显示800张图片，点击文件夹刷新获取全部图片)"));
    ASSERT_TRUE(finished.count() == 1 || finished.wait(scaled_ms(30000)));
    EXPECT_EQ(grid->total_images.size(), 800);  // the grid is not refreshed
    EXPECT_EQ(children_of(top), (QStringList{QStringLiteral("album.jpg"), QStringLiteral("旅行")}));
    EXPECT_EQ(tree->image_list_dict.value(library).image_list_picture.size(), 1000);

    // The next click shows all of it from the cache, without a listing.
    tree->treeItemClicked(top, 0);
    ASSERT_TRUE(grid_shows(1000));
    EXPECT_FALSE(grid->partial_listing);
    EXPECT_TRUE(grid->processed_image_label->text().isEmpty());
    QTest::qWait(50);
    EXPECT_EQ(finished.count(), 1);
    const QVariantMap record = grid->total_images.at(0).toMap();
    EXPECT_EQ(record.value(QStringLiteral("folder_path")).toString(), library);
    EXPECT_EQ(record.value(QStringLiteral("folder_id")).toLongLong(), 1);

    // A sub-folder: reported with 0, listed in full at once (few files).
    QTreeWidgetItem* sub = nullptr;
    for (int i = 0; i < top->childCount(); ++i)
        if (top->child(i)->text(0) == QStringLiteral("旅行"))
            sub = top->child(i);
    ASSERT_NE(sub, nullptr);
    touch_files(library + QStringLiteral("/旅行"), QStringLiteral("v%1.mp4"), 3);
    tree->treeItemClicked(sub, 0);
    EXPECT_EQ(info.last().at(0).toInt(), 0);
    ASSERT_TRUE(grid_shows(3));
    EXPECT_FALSE(grid->partial_listing);
    EXPECT_EQ(ImageTreeWidget::item_folder_path(sub), library);

    // A change in the folder lists it anew; new sub-folders only get items.
    QDir().mkpath(library + QStringLiteral("/新"));
    tree->treeItemClicked(top, 0);
    ASSERT_TRUE(finished.wait(scaled_ms(30000)));
    EXPECT_EQ(children_of(top), (QStringList{QStringLiteral("album.jpg"), QStringLiteral("新"), QStringLiteral("旅行")}));
}

// A picture added right after a look, within the same second as the
// folder's last change, shows at the next click: the cache judges the folder
// by its exact time, and on a file system that keeps whole seconds a time in
// the second of the listing does not count as settled. An unchanged folder
// is still shown from the cache.
TEST_F(Tree, AChangeWithinTheSecondOfTheLastListingIsSeen)
{
    struct Row {
        const char* name;
        bool whole_seconds;  // the folder's times are set as such a file system keeps them
        int age_s;           // how long before the listing the folder last changed (whole seconds)
        bool add_picture;
        bool listed_again;
    };
    const Row rows[] = {
        {"a picture added within the second of the listing", false, 0, true, true},
        {"a picture added within the second, times of whole seconds", true, 0, true, true},
        {"unchanged since the listing", false, 0, false, false},
        {"unchanged, times of whole seconds an hour old", true, 3600, false, false},
    };
    const auto set_folder_time = [](const QString& dir, qint64 seconds) {
        timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(dir).constData(), times, 0), 0);
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool same_second = false;
        // A second that turns between the listing and the new picture makes
        // the row's case another: it is tried again from a fresh second.
        for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
            const QString dir = work.file(QStringLiteral("row%1").arg(++n));
            // Early in a second, so that the listing and the new picture
            // fall in it.
            while (QDateTime::currentDateTime().time().msec() > 100)
                QThread::msleep(5);
            touch_files(dir, QStringLiteral("a%1.png"), 1);
            if (row.whole_seconds)
                set_folder_time(dir, QDateTime::currentSecsSinceEpoch() - row.age_s);
            const int top_index = tree->topLevelItemCount();
            tree->add_folder_picture(n, dir);
            QTreeWidgetItem* top = tree->topLevelItem(top_index);
            QSignalSpy finished(tree.data(), &ImageTreeWidget::listing_finished);
            tree->treeItemClicked(top, 0);
            ASSERT_TRUE(finished.wait(scaled_ms(10000)));
            ASSERT_TRUE(grid_shows(1));
            const QString listed_time = tree->image_list_dict.value(dir).update_time;
            if (row.add_picture) {
                QThread::msleep(20);  // past the clock's tick: a time of its own
                touch_files(dir, QStringLiteral("b%1.png"), 1);
                if (row.whole_seconds)
                    set_folder_time(dir, QDateTime::currentSecsSinceEpoch() - row.age_s);
            }
            same_second = get_update_time(dir) == listed_time;
            if (!same_second)
                continue;
            tree->treeItemClicked(top, 0);
            if (row.listed_again) {
                EXPECT_TRUE(finished.wait(scaled_ms(10000))) << "the folder was not listed again";
                EXPECT_TRUE(grid_shows(2)) << "the new picture does not show";
            } else {
                EXPECT_TRUE(grid_shows(1));
                QTest::qWait(200);
                EXPECT_EQ(finished.count(), 1) << "an unchanged folder was listed again";
            }
        }
        EXPECT_TRUE(same_second) << "no attempt kept the listing and the change within one second";
    }
}

TEST_F(Tree, FoldersThatCannotBeListed)
{
    tree->add_folder_picture(1, library);
    QDir().rmdir(library);
    tree->treeItemClicked(tree->topLevelItem(0), 0);
    ASSERT_EQ(warnings, QStringList{QStringLiteral("library 文件夹不存在")});

    // Something that exists but cannot be listed as a folder.
    work.write(QStringLiteral("library"), "not a folder");
    tree->treeItemClicked(tree->topLevelItem(0), 0);
    ASSERT_TRUE(QTest::qWaitFor([this] { return warnings.size() == 2; }, scaled_ms(10000)));
    EXPECT_TRUE(warnings.at(1).startsWith(QStringLiteral("library 文件夹无法读取："))) << warnings.at(1).toStdString();
    EXPECT_TRUE(grid->total_images.isEmpty());
    EXPECT_FALSE(tree->image_list_dict.contains(library));
}

// A folder of 100,000 entries of which none is a picture: listed off the GUI
// thread, the grid gets an empty, complete listing.
TEST_F(Tree, ListsAFolderOfManyOtherFiles)
{
    touch_files(library, QStringLiteral("data_%1.bin"), 100000);
    touch_files(library, QStringLiteral("only.png%1"), 1);
    tree->add_folder_picture(1, library);
    QSignalSpy finished(tree.data(), &ImageTreeWidget::listing_finished);
    grid->init_table({});
    tree->treeItemClicked(tree->topLevelItem(0), 0);
    ASSERT_TRUE(finished.wait(scaled_ms(60000)));
    EXPECT_TRUE(grid->total_images.isEmpty());
    EXPECT_FALSE(grid->partial_listing);
    EXPECT_TRUE(tree->image_list_dict.contains(library));
}

TEST_F(Tree, MenuOnLibraryFoldersOnly)
{
    QDir().mkpath(library + QStringLiteral("/sub"));
    tree->add_folder_picture(1, library);
    QSignalSpy finished(tree.data(), &ImageTreeWidget::listing_finished);
    tree->treeItemClicked(tree->topLevelItem(0), 0);
    ASSERT_TRUE(finished.wait(scaled_ms(10000)));
    QTreeWidgetItem* top = tree->topLevelItem(0);
    ASSERT_EQ(top->childCount(), 1);
    EXPECT_TRUE(menu_of(top->child(0)).isEmpty());
    EXPECT_EQ(menu_of(top), (QStringList{QStringLiteral("更新可搜索图片"), QStringLiteral("更新文件夹"),
                                         QStringLiteral("在资源管理器中打开"), QStringLiteral("在软件内删除文件夹")}));

    QSignalSpy scan(tree.data(), &ImageTreeWidget::scan_folder);
    QSignalSpy index(tree.data(), &ImageTreeWidget::make_new_index);
    menu_of(top, QStringLiteral("更新文件夹"));
    menu_of(top, QStringLiteral("更新可搜索图片"));
    ASSERT_EQ(scan.count(), 1);
    EXPECT_EQ(scan.at(0).at(0).toString(), library);
    EXPECT_EQ(index.count(), 1);
    QStringList shown;
    file_manager::ScopedActions recorder({[&shown](const QString& p) { shown.append(p); }, {}, {}});
    menu_of(top, QStringLiteral("在资源管理器中打开"));
    EXPECT_EQ(shown, QStringList{library});
}

TEST_F(Tree, DeleteAndAddAgain)
{
    QDir().mkpath(library + QStringLiteral("/sub"));
    touch_files(library, QStringLiteral("a%1.png"), 3);
    const QString inner = library + QStringLiteral("/sub");
    tree->add_folder_picture(1, library);
    tree->add_folder_picture(2, inner);  // a library folder inside another
    QSignalSpy finished(tree.data(), &ImageTreeWidget::listing_finished);
    tree->treeItemClicked(tree->topLevelItem(0), 0);
    ASSERT_TRUE(finished.wait(scaled_ms(10000)));
    ASSERT_TRUE(grid_shows(3));

    // The deletion reports later; until then the item stays, disabled.
    std::function<void(bool, const QString&)> report;
    QString deleted;
    ImageTreeWidget::set_folder_deleter([&](ImageTreeWidget&, const QString& path, auto done) {
        deleted = path;
        report = done;
    });
    QSignalSpy del_finished(tree.data(), &ImageTreeWidget::del_finished);
    QSignalSpy del_failed(tree.data(), &ImageTreeWidget::del_failed);
    menu_of(tree->topLevelItem(0), QStringLiteral("在软件内删除文件夹"));
    EXPECT_EQ(deleted, library);
    EXPECT_EQ(grid->total_images.size(), 0);  // the grid was emptied at once
    EXPECT_TRUE(tree->topLevelItem(0)->isDisabled());

    // A failure puts the item back and says why (the deletion window only
    // closes).
    report(false, QStringLiteral("磁盘只读"));
    EXPECT_FALSE(tree->topLevelItem(0)->isDisabled());
    EXPECT_EQ(del_failed.count(), 1);
    EXPECT_EQ(tree->folder_picture.size(), 2);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !warnings.isEmpty(); }, scaled_ms(5000)));
    EXPECT_EQ(warnings, QStringList{QStringLiteral("删除 %1 的图库数据失败：磁盘只读\n可以再次删除。").arg(library)});
    warnings.clear();

    // Again, now it succeeds: item, listing and sub-folder paths are gone.
    menu_of(tree->topLevelItem(0), QStringLiteral("在软件内删除文件夹"));
    report(true, {});
    ASSERT_EQ(del_finished.count(), 1);
    EXPECT_EQ(del_finished.at(0).at(0).toString(), library);
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(ImageTreeWidget::item_path(tree->topLevelItem(0)), inner);
    EXPECT_EQ(tree->folder_picture, QStringList{inner});
    EXPECT_FALSE(tree->image_list_dict.contains(library));
    EXPECT_TRUE(tree->file_path.isEmpty());

    // Added again, it lists its sub-folders again.
    tree->add_folder_picture(1, library);
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    tree->treeItemClicked(tree->topLevelItem(1), 0);
    ASSERT_TRUE(finished.wait(scaled_ms(10000)));
    EXPECT_EQ(tree->topLevelItem(1)->childCount(), 1);

    // The inner library folder, deleted from its sub-folder item under the
    // outer one, removes its own top-level item (found by canonical path).
    QTreeWidgetItem* sub_item = tree->topLevelItem(1)->child(0);
    EXPECT_EQ(menu_of(sub_item).size(), 4);
    menu_of(sub_item, QStringLiteral("在软件内删除文件夹"));
    EXPECT_EQ(deleted, inner);
    report(true, {});
    EXPECT_EQ(tree->folder_picture, QStringList{library});
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(ImageTreeWidget::item_path(tree->topLevelItem(0)), library);
}

// Through the real deletion window, on a library whose database knows the
// folder: rows, thumbnails and index file go; the item leaves the tree only
// then.
TEST_F(Tree, DeletionWindowRemovesTheFolderData)
{
    KnowledgeBaseManager sql;
    sql.insert_folder(7, library, Json::object());
    const QString thumbs = QString::fromStdString(
        SettingChangeValueFactory::create_setting_change_value().get_value("thumbnail_folder").get<std::string>());
    const QString index_dir = QString::fromStdString(
        SettingChangeValueFactory::create_setting_change_value().get_value("data_index_folder").get<std::string>());
    ASSERT_TRUE(QDir().mkpath(thumbs + QStringLiteral("/7/sub")));
    const QString index_file = index_dir + QStringLiteral("/7.index");
    QFile(index_file).open(QIODevice::WriteOnly);
    tree->add_folder_picture(7, library);
    QSignalSpy finished(tree.data(), &ImageTreeWidget::del_finished);
    menu_of(tree->topLevelItem(0), QStringLiteral("在软件内删除文件夹"));
    ASSERT_TRUE(tree->process_window_del);
    EXPECT_EQ(tree->process_window_del->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(tree->topLevelItemCount(), 1);  // until the deletion reports
    ASSERT_TRUE(finished.wait(scaled_ms(60000)));
    EXPECT_EQ(finished.at(0).at(0).toString(), library);
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_FALSE(sql.get_folder_id(library).has_value());
    EXPECT_FALSE(QFileInfo::exists(thumbs + QStringLiteral("/7")));
    EXPECT_FALSE(QFileInfo::exists(index_file));
    EXPECT_TRUE(QFileInfo::exists(library));  // the pictures themselves stay
}

TEST_F(Tree, NoDeletionWithoutConfirmation)
{
    tree->add_folder_picture(1, library);
    bool started = false;
    ImageTreeWidget::set_folder_deleter([&](ImageTreeWidget&, const QString&, auto) { started = true; });
    ui_dialogs::ScopedHooks no({.delayed_question = [](QWidget*, const QString&, const QString&, int) {
        return QMessageBox::No;
    }});
    menu_of(tree->topLevelItem(0), QStringLiteral("在软件内删除文件夹"));
    EXPECT_FALSE(started);
    EXPECT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_FALSE(tree->topLevelItem(0)->isDisabled());
}

TEST(FolderListing, MatchesTheExtensionAfterTheLastDot)
{
    struct Row {
        const char* name;
        bool listed;
    } rows[] = {{"a.jpg", true}, {"IMG_1.JPEG", true}, {"clip.Mp4", true}, {"scan_png", false},
                {"x.png.txt", false}, {"archive.tar.webp", true}, {".png", false}, {"noext", false}};
    for (const Row& r : rows)
        EXPECT_EQ(is_listed_name(QString::fromUtf8(r.name)), r.listed) << r.name;
}
