// The paged grid's loading passes: pages, superseded pages and lists, the
// end of a failing pass, and the grid going away while a pass runs.

#include "grid_fixture.h"

#include "app/main_window.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"
#include "modules/ui_manager/image_widgets/image_widget_picture.h"

#include <QFrame>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <stdexcept>

using namespace gridtest;

namespace {

class PagedGrid : public GridTest {
protected:
    void SetUp() override
    {
        GridTest::SetUp();
        grid = new ImageWidgetPicture(&window, &frame, &bar);
    }
    void TearDown() override
    {
        ImageWidgetPicture::set_record_hook({});
        set_tile_render_hook({});
        delete grid.data();
    }

    // Waits until the grid has no pass running and nothing waiting.
    bool idle(int ms = 20000)
    {
        return QTest::qWaitFor([this] { return !grid->currently_scanning; }, ms);
    }
    QStringList shown() const
    {
        QStringList paths;
        for (int i = 0; i < grid->imageList->count(); ++i)
            paths.append(ImageListWidget::record_of(grid->imageList->item(i)).value(QStringLiteral("imagePath")).toString());
        return paths;
    }
    static QStringList paths_of(const QVariantList& hits)
    {
        QStringList paths;
        for (const QVariant& h : hits)
            paths.append(h.toMap().value(QStringLiteral("path")).toString());
        return paths;
    }

    MainWindow window;
    QFrame frame;
    QFrame bar;
    QPointer<ImageWidgetPicture> grid;
};

}  // namespace

TEST_F(PagedGrid, PagesOfTheList)
{
    const QVariantList hits = pictures(25, QStringLiteral("p"), true);
    grid->page_size = 10;
    grid->init_table(hits);
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), paths_of(hits.mid(0, 10)));
    EXPECT_EQ(grid->imageList->item(3)->text(), QStringLiteral("p3"));
    grid->current_page = 3;
    grid->add_table_contents();
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), paths_of(hits.mid(20)));

    // An empty list: the pass ends at once and the grid is empty.
    QSignalSpy ended(grid.data(), &ImageWidgetPicture::pass_finished);
    grid->update_table({});
    ASSERT_TRUE(ended.wait(5000));
    EXPECT_FALSE(grid->currently_scanning);
    EXPECT_EQ(grid->imageList->count(), 0);

    grid->set_icon_size(120, 120);
    EXPECT_EQ(grid->imageList->iconSize(), QSize(120, 120));
}

TEST_F(PagedGrid, OnlyThePageAskedForLastIsLoaded)
{
    const QVariantList hits = pictures(40);
    grid->page_size = 10;
    std::atomic<int> prepared{0};
    // Page 1 holds after its first two records until the turns are made, so
    // its pass is surely still running then, however loaded the machine.
    std::atomic<bool> turned{false};
    ImageWidgetPicture::set_record_hook([&prepared, &turned](int index) {
        ++prepared;
        for (int i = 0; index >= 2 && !turned.load() && i < 1000; ++i)
            QThread::msleep(10);
        QThread::msleep(15);
    });
    QSignalSpy ended(grid.data(), &ImageWidgetPicture::pass_finished);
    grid->init_table(hits);
    ASSERT_TRUE(QTest::qWaitFor([this] { return grid->imageList->count() >= 2; }, 10000));
    // Three turns while page 1 loads: each empties the grid at once.
    for (int page = 2; page <= 4; ++page) {
        grid->button_clicked_page(QStringLiteral("下一页>"));
        EXPECT_EQ(grid->imageList->count(), 0);
        EXPECT_TRUE(grid->currently_scanning);
    }
    turned.store(true);
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), paths_of(hits.mid(30, 10)));
    // Two passes in all: page 1 (stopped) and page 4.
    EXPECT_EQ(ended.count(), 2);
    EXPECT_LE(prepared.load(), 20);  // pages 2 and 3 never loaded
}

TEST_F(PagedGrid, ANewListNeverShowsItemsOfTheOldOne)
{
    const QVariantList old_hits = pictures(30, QStringLiteral("old"));
    const QVariantList new_hits = pictures(5, QStringLiteral("new"));
    ImageWidgetPicture::set_record_hook([](int) { QThread::msleep(5); });
    grid->init_table(old_hits);
    ASSERT_TRUE(QTest::qWaitFor([this] { return grid->imageList->count() >= 3; }, 10000));
    grid->update_table(new_hits);
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), paths_of(new_hits));
}

TEST_F(PagedGrid, AFailingPassStillEndsAndTheWaitingPageLoads)
{
    const QVariantList hits = pictures(12);
    grid->page_size = 6;
    ImageWidgetPicture::set_record_hook([](int index) {
        QThread::msleep(10);
        if (index == 2)
            throw std::runtime_error("boom");
    });
    QSignalSpy ended(grid.data(), &ImageWidgetPicture::pass_finished);
    grid->init_table(hits);
    ASSERT_TRUE(ended.wait(10000));
    EXPECT_FALSE(grid->currently_scanning);
    EXPECT_EQ(shown(), paths_of(hits.mid(0, 2)));  // the items made before the failure stay

    // A failure while the next page waits: that page still loads after it.
    ImageWidgetPicture::set_record_hook([](int index) {
        QThread::msleep(30);
        if (index == 1)
            throw std::runtime_error("boom");
    });
    grid->current_page = 1;
    grid->add_table_contents();
    ImageWidgetPicture::set_record_hook({});
    grid->button_clicked_page(QStringLiteral("下一页>"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), paths_of(hits.mid(6, 6)));
}

TEST_F(PagedGrid, SelectionIsForgottenOnANewPage)
{
    const QVariantList hits = pictures(4);
    grid->page_size = 2;
    grid->init_table(hits);
    ASSERT_TRUE(idle());
    grid->imageList->item(0)->setSelected(true);
    grid->imageList->item(1)->setSelected(true);
    ASSERT_EQ(grid->select_image_paths.size(), 2);
    EXPECT_TRUE(QFileInfo(grid->select_image_paths.at(0)).isAbsolute());
    grid->button_clicked_page(QStringLiteral("下一页>"));
    EXPECT_TRUE(grid->select_image_paths.isEmpty());
}

// The grid goes while a pass runs (the main window closes): the pass stops at
// its next record, the destructor waits for it, and nothing reaches the gone
// grid.
TEST_F(PagedGrid, GoingAwayStopsAndWaitsForThePass)
{
    const QVariantList hits = pictures(30);
    std::atomic<int> prepared{0};
    ImageWidgetPicture::set_record_hook([&prepared](int) {
        ++prepared;
        QThread::msleep(20);
    });
    grid->init_table(hits);
    ASSERT_TRUE(QTest::qWaitFor([&prepared] { return prepared.load() >= 2; }, 10000));
    QPointer<ImageListWidget> list = grid->imageList;
    delete grid.data();
    const int at_close = prepared.load();
    QTest::qWait(100);  // posted records and the end are dropped with the grid
    EXPECT_LE(prepared.load(), at_close);
    EXPECT_LT(at_close, 30);
    EXPECT_TRUE(list);  // the widget is the frame's
    ASSERT_TRUE(list);
    EXPECT_LT(list->count(), 30);
}

// Closing the main window ends the grid with it.
TEST_F(PagedGrid, TheGridIsAChildOfTheMainWindow)
{
    EXPECT_EQ(grid->parent(), &window);
    auto* other = new MainWindow;
    QPointer<ImageWidgetPicture> owned = new ImageWidgetPicture(other, nullptr, nullptr);
    owned->init_table(pictures(3, QStringLiteral("q")));
    delete other;
    EXPECT_FALSE(owned);
}

// Tiles past the first screen are rendered when they come into view.
TEST_F(PagedGrid, TilesFurtherDownAreRenderedWhenSeen)
{
    grid->page_size = 100;
    QVariantList hits;
    for (int i = 0; i < 90; ++i) {
        const QString file = save_picture(folder + QStringLiteral("/t%1.png").arg(i), solid(40, 30, Qt::gray));
        index(file, Json::object(), i == 89 ? QColor(Qt::magenta) : QColor(Qt::darkCyan));
        hits.append(hit(file));
    }
    frame.resize(600, 400);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    grid->init_table(hits);
    ASSERT_TRUE(idle());
    QListWidgetItem* last = grid->imageList->item(89);
    grid->imageList->scrollToItem(last);
    auto shows_magenta = [&] {
        const QImage shot = grid->imageList->viewport()->grab(grid->imageList->visualItemRect(last)).toImage();
        for (int y = 0; y < shot.height(); y += 4)
            for (int x = 0; x < shot.width(); x += 4)
                if (near(shot.pixelColor(x, y), Qt::magenta, 30))
                    return true;
        return false;
    };
    EXPECT_TRUE(QTest::qWaitFor(shows_magenta, 10000));
}

// A record whose tile cannot be rendered makes no item, whether its tile comes
// with the record (the first screen of a page) or when it is first painted.
TEST_F(PagedGrid, ATileThatCannotBeRenderedMakesNoItem)
{
    grid->page_size = 100;
    QVariantList hits;
    QStringList paths;
    for (int i = 0; i < 90; ++i) {
        const QString file = save_picture(folder + QStringLiteral("/r%1.png").arg(i), solid(40, 30, Qt::gray));
        index(file);
        hits.append(hit(file));
        paths.append(file);
    }
    const QStringList failing = {paths.at(3), paths.at(80)};
    set_tile_render_hook([failing](const ItemDict& item) { return !failing.contains(item.imagePath); });
    frame.resize(600, 400);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    grid->init_table(hits);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(shown().contains(failing.first()));
    ASSERT_EQ(grid->imageList->count(), 89);
    // Scrolling to it paints it; its tile fails and the item goes.
    const qsizetype row = shown().indexOf(failing.last());
    ASSERT_GE(row, 64);
    grid->imageList->scrollToItem(grid->imageList->item(int(row)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return grid->imageList->count() == 88; }, 10000))
        << grid->imageList->count() << " items";
    QStringList expected = paths;
    expected.removeAll(failing.at(0));
    expected.removeAll(failing.at(1));
    EXPECT_TRUE(shown() == expected);
    int logged = 0;
    for (const QString& line : work.log_lines())
        logged += line.contains(QStringLiteral("addImageItem: ")) ? 1 : 0;
    EXPECT_EQ(logged, 2);
}
