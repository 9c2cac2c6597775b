// The result page: relays, going back, the date filter; and the query
// picture lists.

#include "grid_fixture.h"

#include "app/main_window.h"
#include "modules/forms/main_form.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/ui_manager/image_widgets/image_widget_show_left.h"
#include "modules/ui_manager/search_widgets/add_date_button.h"
#include "modules/ui_manager/search_widgets/date_select_frame.h"
#include "modules/ui_manager/search_widgets/search_param_button.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>

using namespace gridtest;

namespace {

// Start of a range that lies before the date of each picture here, written in the same form day()
// produces so that both can serve as the ends of one range.
const QString kAll = QStringLiteral("1900-01-01 00:00:00");

// Builds the page on the frames of a real MainWindow, so that the tests can also check what it
// does to the window's stacked pages and query list. Filtering and loading end asynchronously:
// call idle() after each change and before reading shown() or the labels.
class ResultPage : public GridTest {
protected:
    void SetUp() override
    {
        GridTest::SetUp();
        Ui_MainWindow& ui = *window.ui;
        // The last argument is the page size: three items per page keeps the expected lists short
        // and gives five hits a second page.
        page = new ImageWidgetPictureButton(&window, ui.search_result_show_frame, ui.datetime_show_frame,
                                            ui.frame_page_show_frame, 170, true, 3);
    }
    // Runs while the window member still exists, so the page goes before the frames it was built
    // on. If the page is already gone, the QPointer gives null and the delete does nothing.
    void TearDown() override { delete page.data(); }

    // Both flags have to be down, since a date filter and the loading of a page are separate
    // pieces of work. The result is false after 20 seconds, which is why callers wrap it in
    // ASSERT_TRUE.
    bool idle()
    {
        return QTest::qWaitFor([this] { return !page->currently_scanning && !page->filtering(); }, 20000);
    }
    // Names of the items on the current page only, in row order, read from their records and not
    // from the captions.
    QStringList shown() const
    {
        QStringList names;
        for (int i = 0; i < page->imageList->count(); ++i)
            names.append(QFileInfo(ImageListWidget::record_of(page->imageList->item(i))
                                       .value(QStringLiteral("imagePath"))
                                       .toString())
                             .completeBaseName());
        return names;
    }
    // Pictures d0…d<n-1>, d<i> modified on day 1 + i of May 2024 at 12:00.
    QVariantList dated(int n)
    {
        QVariantList hits = pictures(n, QStringLiteral("d"));
        // d0 falls on 1 May and d6 on 7 May. More than 31 pictures would run past the end of the
        // month and give invalid dates.
        for (int i = 0; i < n; ++i)
            set_mtime(hits.at(i).toMap().value(QStringLiteral("path")).toString(),
                      QDateTime(QDate(2024, 5, 1 + i), QTime(12, 0)));
        return hits;
    }
    // Pads the day to two digits: day(2, "00:00:00") gives "2024-05-02 00:00:00".
    static QString day(int d, const char* time) { return QStringLiteral("2024-05-%1 %2").arg(d, 2, 10, QLatin1Char('0')).arg(QLatin1String(time)); }

    MainWindow window;
    QPointer<ImageWidgetPictureButton> page;
};

}  // namespace

TEST_F(ResultPage, RelaysAndGoingBack)
{
    QSignalSpy clicked(page.data(), &ImageWidgetPictureButton::itemClickedPath);
    QSignalSpy gallery(page.data(), &ImageWidgetPictureButton::gallerySearchPath);
    QSignalSpy research(page.data(), &ImageWidgetPictureButton::ReSearch);
    page->init_table(pictures(2));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(page->is_init);
    // The list's signals are emitted by hand, so only the wiring from the list to the page is
    // tested, without a mouse or a menu.
    emit page->imageList->itemClickedSignal({{QStringLiteral("imagePath"), QStringLiteral("/x.png")}});
    ASSERT_EQ(clicked.count(), 1);
    emit page->imageList->itemGallerySearch(QStringLiteral("/x.png"));
    ASSERT_EQ(gallery.count(), 1);
    EXPECT_EQ(gallery.at(0).at(0).toString(), QStringLiteral("/x.png"));
    page->re_select_search_param(5);
    page->re_select_folder(QStringLiteral("/l"));
    ASSERT_EQ(research.count(), 2);
    // The first argument is 1 although 5 was handed in; a receiver must not take it for the chosen
    // parameter.
    EXPECT_EQ(research.at(0).at(0).toInt(), 1);

    QueryPictureResults r;
    r.query_path = QStringLiteral("/q.png");
    window.search_image_list = {r};
    // Starting from another page with one query in the list makes both effects of going back
    // visible: the list is emptied and the stack changes.
    window.ui->stackedWidget->setCurrentWidget(window.ui->page_home);
    page->back_to_search();
    EXPECT_TRUE(window.search_image_list.isEmpty());
    EXPECT_EQ(window.ui->stackedWidget->currentWidget(), window.ui->picture_tree);
    EXPECT_EQ(page->imageList->count(), 2);  // the grid keeps its items
}

// The filter bar's choices reach the page's handlers and signals.
TEST_F(ResultPage, FilterBar)
{
    page->init_table(dated(3));
    ASSERT_TRUE(idle());
    DateSelectFrame* bar = page->date_select_frame;
    ASSERT_NE(bar, nullptr);
    // isHidden reads the button's own state. isVisible would also be false just because the window
    // around it is not on view, and this test never shows the window.
    EXPECT_FALSE(bar->back_btn->isHidden());
    EXPECT_FALSE(bar->export_all_btn->isHidden());

    QSignalSpy colour(page.data(), &ImageWidgetPictureButton::color_signal);
    QSignalSpy research(page.data(), &ImageWidgetPictureButton::ReSearch);
    emit bar->color_signal(QStringLiteral("#12ab34"));
    ASSERT_EQ(colour.count(), 1);
    EXPECT_EQ(colour.at(0).at(0).toString(), QStringLiteral("#12ab34"));
    emit bar->search_param(3);
    EXPECT_EQ(research.count(), 1);
    // Of the three pictures only d1, dated 2 May at noon, lies within this day.
    emit bar->select_day(day(2, "00:00:00"), day(2, "23:59:59"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), QStringList{QStringLiteral("d1")});
    QueryPictureResults r;
    r.query_path = QStringLiteral("/q.png");
    window.search_image_list = {r};
    emit bar->back();
    EXPECT_TRUE(window.search_image_list.isEmpty());
    EXPECT_EQ(window.ui->stackedWidget->currentWidget(), window.ui->picture_tree);

    // The library page's bar has no back, parameter or export button.
    Ui_MainWindow& ui = *window.ui;
    // Without a page size argument the default of 40 applies, and false instead of true leaves the
    // three buttons hidden.
    ImageWidgetPictureButton library(&window, ui.listWidget_frame_picture, ui.datetime_picture, ui.total_page_picture,
                                     170, false);
    EXPECT_EQ(library.page_size, 40);
    library.init_table({});
    ASSERT_NE(library.date_select_frame, nullptr);
    EXPECT_TRUE(library.date_select_frame->back_btn->isHidden());
    EXPECT_TRUE(library.date_select_frame->export_all_btn->isHidden());
    EXPECT_TRUE(library.date_select_frame->search_param_button->isHidden());
}

TEST_F(ResultPage, DateFilter)
{
    const QVariantList hits = dated(7);
    page->init_table(hits);
    ASSERT_TRUE(idle());
    EXPECT_EQ(page->total_len->text(), QStringLiteral("7"));

    // Both ends count, to the second.
    QDir().mkpath(folder);
    // d3 is dated 4 May 12:00:00, exactly the end of this range, and is kept. The next range ends
    // one second earlier and loses it.
    page->print_date(day(2, "00:00:00"), day(4, "12:00:00"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("d1"), QStringLiteral("d2"), QStringLiteral("d3")}));
    page->print_date(day(2, "00:00:00"), day(4, "11:59:59"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("d1"), QStringLiteral("d2")}));

    // Filtering twice equals filtering once with the second range; pages
    // move within the kept hits, and the bar counts them.
    page->print_date(day(1, "00:00:00"), day(31, "23:59:59"));
    ASSERT_TRUE(idle());
    // Keeps d2 to d6. The range 2 to 4 May had dropped d4 to d6, so each filter has to start from
    // the full list and not from what the last one left. Five hits at three per page make two
    // pages.
    page->print_date(day(3, "00:00:00"), day(7, "23:59:59"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("d2"), QStringLiteral("d3"), QStringLiteral("d4")}));
    EXPECT_EQ(page->total_len->text(), QStringLiteral("5"));
    EXPECT_EQ(page->totalPage->text(), QStringLiteral("2"));
    page->button_clicked_page(QStringLiteral("下一页>"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("d5"), QStringLiteral("d6")}));

    // A file gone since the search is left out; the others stay.
    QFile::remove(hits.at(3).toMap().value(QStringLiteral("path")).toString());
    // The page stood at 2 before this call, yet d2, d4 and d5 are the first three of the four hits
    // left: a filter goes back to the first page.
    page->print_date(day(3, "00:00:00"), day(7, "23:59:59"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("d2"), QStringLiteral("d4"), QStringLiteral("d5")}));

    // A new list keeps the range; "全部" brings every hit back.
    page->update_table(dated(7));
    ASSERT_TRUE(idle());
    EXPECT_EQ(page->total_len->text(), QStringLiteral("5"));
    page->print_date(kAll, day(31, "23:59:59"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(page->total_len->text(), QStringLiteral("7"));
    EXPECT_EQ(page->current_page, 1);
}

// A range chosen while an earlier filter still runs: only the later one shows.
TEST_F(ResultPage, ALaterFilterWins)
{
    page->init_table(dated(5));
    ASSERT_TRUE(idle());
    // Made after the first load has settled, so that it counts nothing but the two filters below.
    QSignalSpy applied(page.data(), &ImageWidgetPictureButton::date_filter_applied);
    page->print_date(day(1, "00:00:00"), day(1, "23:59:59"));
    // The test runs no event loop between the two calls, so the second range arrives before a
    // queued result of the first could be handled.
    page->print_date(day(5, "00:00:00"), day(5, "23:59:59"));
    ASSERT_TRUE(applied.wait(10000));
    ASSERT_TRUE(idle());
    // Gives a late result of the first filter time to turn up; without the wait the count of 1
    // could be read too early.
    QTest::qWait(50);
    EXPECT_EQ(applied.count(), 1);
    EXPECT_EQ(shown(), QStringList{QStringLiteral("d4")});
}

TEST_F(ResultPage, QueryPictureLists)
{
    Ui_MainWindow& ui = *window.ui;
    ImageWidgetShowLeft left(&window, ui.image_search_srt_frame, 200);
    // So large a page size puts a whole query list on one page, which suits a list without a page
    // bar.
    EXPECT_EQ(left.page_size, 100000);
    QSignalSpy clicked(&left, &ImageWidgetShowLeft::itemClickedPath);

    QVariantList first;
    // The records carry a path and nothing else, hence the null folder_id in the click checked at
    // the end.
    for (int i = 0; i < 20; ++i)
        first.append(QVariantMap{{QStringLiteral("path"),
                                  save_picture(work.file(QStringLiteral("q/old%1.png").arg(i)), solid(60, 60, Qt::red))}});
    QVariantList second;
    for (const QColor c : {QColor(Qt::green), QColor(Qt::blue), QColor(Qt::yellow)})
        second.append(QVariantMap{{QStringLiteral("path"),
                                   save_picture(work.file(QStringLiteral("q/%1.png").arg(c.name().mid(1))), solid(60, 60, c))}});

    // Five milliseconds per record stretch the 20 old pictures to about 100 ms, so the second list
    // comes in while the first is still loading.
    ImageWidgetPicture::set_record_hook([](int) { QThread::msleep(5); });
    left.init_table(first);
    ASSERT_TRUE(QTest::qWaitFor([&left] { return left.imageList->count() >= 2; }, 10000));
    left.init_table(second);
    // The hook is static and shared by all grids, so it is taken out before it can slow down other
    // tests.
    ImageWidgetPicture::set_record_hook({});
    ASSERT_TRUE(QTest::qWaitFor([&left] { return left.threadpool()->activeThreadCount() == 0; }, 10000));
    // An idle pool only means that the workers are done; this runs the event loop so that what
    // they posted to the grid arrives before the count.
    QTest::qWait(50);
    ASSERT_EQ(left.imageList->count(), 3);
    for (int i = 0; i < 3; ++i) {
        QListWidgetItem* item = left.imageList->item(i);
        EXPECT_TRUE(item->text().isEmpty());
        EXPECT_EQ(ImageListWidget::record_of(item).value(QStringLiteral("imagePath")),
                  second.at(i).toMap().value(QStringLiteral("path")));
    }
    // The pixel is the middle of the 200 pixel tile. Row 1 must be blue, so the tile itself and
    // not just the record comes from the new list.
    EXPECT_TRUE(near(left.imageList->item(1)->icon().pixmap(200, 200).toImage().pixelColor(100, 100), Qt::blue, 10));
    left.imageList->handleItemClicked(left.imageList->item(2));
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toMap().value(QStringLiteral("imagePath")), second.at(2).toMap().value(QStringLiteral("path")));
    EXPECT_TRUE(clicked.at(0).at(0).toMap().value(QStringLiteral("folder_id")).isNull());
    EXPECT_EQ(ui.image_search_srt_frame->findChildren<QLabel*>().size(), 0);  // no page bar
}
