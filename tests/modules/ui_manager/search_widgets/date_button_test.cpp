/*
 * Checks the date button through both of its inputs, the menu and the calendar window. A preset
 * entry is turned into a start and an end text by preset_range and sent through select_day, after
 * which the button's text names it. The custom entry toggles the calendar window instead: two
 * clicks on days, written to the start and end fields, make a range that is sent the same way and
 * closes the window. A first click is remembered while the window is hidden.
 */
#include "widgets_fixture.h"

#include "fluent/round_menu.h"
#include "modules/ui_manager/search_widgets/add_date_button.h"

#include <QCalendarWidget>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextCharFormat>
#include <QWindow>

namespace {

class DateButtonTest : public WidgetsTest
{
protected:
    // One click on `day` in the calendar window.
    static void click_day(AddDateButton& button, const QDate& day)
    {
        // setSelectedDate does not emit clicked(), which QCalendarWidget sends for mouse clicks,
        // so the signal is emitted by hand after the selection.
        button.date_picker->setSelectedDate(day);
        emit button.date_picker->clicked(day);
    }
};

const QString kFmt = QStringLiteral("yyyy-MM-dd HH:mm:ss");

}  // namespace

TEST_F(DateButtonTest, PresetRanges)
{
    struct Case {
        const char* entry;
        const char* now;
        const char* start;
        const char* end;
    };
    // A preset of several days starts that many days before today: 7 days from 2024-03-01 go back
    // over February 29 to 2024-02-23. The end is the last second of the current day even for 昨日,
    // and a label that matches no entry gets the 1900 start of 全部.
    const Case cases[] = {
        {"全部", "2024-06-10 08:00:00", "1900-01-01 00:00:00", "2024-06-10 23:59:59"},
        {"今日", "2024-06-10 00:00:01", "2024-06-10 00:00:00", "2024-06-10 23:59:59"},
        {"今日", "2024-06-10 23:59:59", "2024-06-10 00:00:00", "2024-06-10 23:59:59"},
        {"昨日", "2024-06-10 12:00:00", "2024-06-09 00:00:00", "2024-06-10 23:59:59"},
        {"最近 7 日", "2024-03-01 12:00:00", "2024-02-23 00:00:00", "2024-03-01 23:59:59"},  // leap year
        {"最近 30 日", "2025-01-15 09:30:00", "2024-12-16 00:00:00", "2025-01-15 23:59:59"},
        {"最近 90 日", "2024-06-10 12:00:00", "2024-03-12 00:00:00", "2024-06-10 23:59:59"},
        {"最近 365 日", "2024-06-10 12:00:00", "2023-06-11 00:00:00", "2024-06-10 23:59:59"},
        // Labels match as whole texts, blanks included.
        {"最近7日", "2024-06-10 12:00:00", "1900-01-01 00:00:00", "2024-06-10 23:59:59"},
    };
    for (const Case& c : cases) {
        // The time is passed in rather than read from the clock, so the expected texts hold on
        // whatever day the test runs.
        const QDateTime now = QDateTime::fromString(QString::fromUtf8(c.now), kFmt);
        const auto [start, end] = AddDateButton::preset_range(QString::fromUtf8(c.entry), now);
        EXPECT_EQ(start, QString::fromUtf8(c.start)) << c.entry << " at " << c.now;
        EXPECT_EQ(end, QString::fromUtf8(c.end)) << c.entry << " at " << c.now;
    }
}

TEST_F(DateButtonTest, MenuEntriesEmitBeforeTheTextChanges)
{
    AddDateButton button;
    EXPECT_EQ(button.text(), QStringLiteral("图片日期  "));
    EXPECT_EQ(button.objectName(), QStringLiteral("图片日期"));
    QStringList labels;
    for (QAction* action : button.rmenu->actions())
        labels.append(action->text());
    EXPECT_EQ(labels, AddDateButton::kMenuEntries);

    QSignalSpy spy(&button, &AddDateButton::select_day);
    // Filled in while the signal is being delivered, so it holds the text a listener would read
    // then: the one from before the choice.
    QString text_when_heard;
    QObject::connect(&button, &AddDateButton::select_day, &button, [&] { text_when_heard = button.text(); });
    ASSERT_TRUE(trigger_menu_entry(button.rmenu, QStringLiteral("全部")));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("1900-01-01 00:00:00"));
    EXPECT_EQ(spy.at(0).at(1).toString(),
              QDateTime(QDate::currentDate(), QTime(23, 59, 59)).toString(kFmt));
    EXPECT_EQ(text_when_heard, QStringLiteral("图片日期  "));
    EXPECT_EQ(button.text(), QStringLiteral("图片日期:全部  "));

    ASSERT_TRUE(trigger_menu_entry(button.rmenu, QStringLiteral("今日")));
    EXPECT_EQ(spy.at(1).at(0).toString(), QDateTime(QDate::currentDate(), QTime(0, 0)).toString(kFmt));
    EXPECT_EQ(button.text(), QStringLiteral("图片日期:今日  "));

    // The custom entry only shows or hides the calendar window.
    ASSERT_TRUE(trigger_menu_entry(button.rmenu, AddDateButton::kCustomRange));
    EXPECT_TRUE(button.date_widget->isVisible());
    EXPECT_EQ(button.date_widget->windowTitle(), QStringLiteral("选择日期"));
    ASSERT_TRUE(trigger_menu_entry(button.rmenu, AddDateButton::kCustomRange));
    EXPECT_FALSE(button.date_widget->isVisible());
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(button.text(), QStringLiteral("图片日期:今日  "));
}

TEST_F(DateButtonTest, CustomRangeWithTwoClicks)
{
    AddDateButton button;
    QSignalSpy spy(&button, &AddDateButton::select_day);
    const QDate today = QDate::currentDate();
    const QDate a = today.addDays(-20);
    const QDate b = today.addDays(-5);

    // Second click before the first: ordered range, fields rewritten in order.
    button.btn5_clicked();
    click_day(button, b);
    // One day is not a range yet: nothing is sent and the window stays open.
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(button.date_widget->isVisible());
    click_day(button, a);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), a.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00"));
    EXPECT_EQ(spy.at(0).at(1).toString(), b.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 23:59:59"));
    EXPECT_EQ(button.start_date_edit->text(), a.toString(QStringLiteral("yyyy-MM-dd")));
    EXPECT_EQ(button.end_date_edit->text(), b.toString(QStringLiteral("yyyy-MM-dd")));
    EXPECT_FALSE(button.date_widget->isVisible());
    EXPECT_EQ(button.text(), QStringLiteral("图片日期:%1 ~ %2  ")
                                 .arg(a.toString(QStringLiteral("yyyy-MM-dd")), b.toString(QStringLiteral("yyyy-MM-dd"))));

    // One click, then the window hidden and shown again: the next click completes.
    button.btn5_clicked();
    click_day(button, a);
    // Hides the window, and the next call shows it again, with the first click still remembered.
    button.btn5_clicked();
    button.btn5_clicked();
    // A preset in between neither closes the window nor resets the first click.
    ASSERT_TRUE(trigger_menu_entry(button.rmenu, QStringLiteral("昨日")));
    EXPECT_TRUE(button.date_widget->isVisible());
    click_day(button, a);
    // The range from before, the preset 昨日 and this range make 3.
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.at(2).at(0).toString().left(10), spy.at(2).at(1).toString().left(10))
        << "two clicks on the same day give that one day";

    // A start field edited into no date drops the range; the next click starts anew.
    button.btn5_clicked();
    click_day(button, a);
    button.start_date_edit->setText(QStringLiteral("not a date"));
    // The start is read back from its field at the second click, so the edited text leaves no
    // valid range to send.
    click_day(button, b);
    EXPECT_EQ(spy.count(), 3);
    EXPECT_TRUE(button.date_widget->isVisible());
    // The value while a first click is awaited: the dropped range has reset the pair although the
    // window stayed open.
    EXPECT_EQ(button.click_first, 1);
    click_day(button, a);
    EXPECT_EQ(button.start_date_edit->text(), a.toString(QStringLiteral("yyyy-MM-dd")));
    EXPECT_EQ(spy.count(), 3);
}

TEST_F(DateButtonTest, LatestSelectableDayFollowsTheClockWhenShown)
{
    AddDateButton button;
    button.date_picker->setMaximumDate(QDate::currentDate().addDays(-3));  // as if built three days ago
    button.btn5_clicked();
    EXPECT_EQ(button.date_picker->maximumDate(), QDate::currentDate());
    // The days that cannot be picked look it, on this page and the next one
    // shown; the days up to today keep their look.
    const QDate today = QDate::currentDate();
    // The first pass is the current month, where days after today have a foreground colour of
    // their own; the second is the month before, where no day may have one.
    for (int step = 0; step < 2; ++step) {
        const QDate first(button.date_picker->yearShown(), button.date_picker->monthShown(), 1);
        for (QDate day = first; day.month() == first.month(); day = day.addDays(1))
            EXPECT_EQ(button.date_picker->dateTextFormat(day).hasProperty(QTextFormat::ForegroundBrush), day > today)
                << day.toString(Qt::ISODate).toStdString();
        // addMonths carries over the year, so in January this gives December of the year before.
        button.date_picker->setCurrentPage(today.addMonths(-1).year(), today.addMonths(-1).month());
    }
}

TEST_F(DateButtonTest, CalendarWindowStaysWithTheProgramWindow)
{
    QWidget window;
    auto* button = new AddDateButton(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    button->btn5_clicked();
    ASSERT_TRUE(button->date_widget->isVisible());
    // A widget has a window handle only once its native window exists, so this is checked after
    // showing and before the transient parent is read.
    ASSERT_NE(button->date_widget->windowHandle(), nullptr);
    // The transient parent ties the calendar to the program window, which lets the window system
    // keep it above that window.
    EXPECT_EQ(button->date_widget->windowHandle()->transientParent(), window.windowHandle());
    button->btn5_clicked();
    EXPECT_FALSE(button->date_widget->isVisible());
}
