/*
 * Checks the filter bar that DateSelectFrame lays out inside a host frame: which controls stand in
 * the row for either value of its page flag, how clicks on them come out as signals of the bar,
 * and how a picked colour becomes a colour name. The tests build the bar in a bare QFrame, drive
 * its child controls directly, and read the results from the host's layout or from signal spies
 * connected before the clicks. The colour dialog is replaced by a hook, so the test runs without a
 * person answering it.
 */
#include "widgets_fixture.h"

#include "fluent/buttons.h"
#include "fluent/round_menu.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/ui_manager/search_widgets/add_date_button.h"
#include "modules/ui_manager/search_widgets/category_button_sub.h"
#include "modules/ui_manager/search_widgets/date_select_frame.h"
#include "modules/ui_manager/search_widgets/search_param_button.h"

#include <QHBoxLayout>
#include <QSignalSpy>
#include <QTest>

namespace {

class FilterBarTest : public WidgetsTest
{
protected:
    // Texts of the row's visible widgets, left to right, with "|" for the stretch.
    static QStringList visible_row(QFrame& host)
    {
        QStringList row;
        QLayout* layout = host.layout();
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            // A stretch is a spacer item and has no widget, so it must be noted here; the widget
            // test below would drop it from the row.
            if (item->spacerItem()) {
                row.append(QStringLiteral("|"));
                continue;
            }
            QWidget* w = item->widget();
            // isHidden() asks about the widget itself and not whether its ancestors are on screen,
            // so a control counts as present even before the host is shown.
            if (!w || w->isHidden())
                continue;
            // The specific types are tried before QAbstractButton. The top-k and date buttons are
            // abstract buttons as well and would otherwise be listed by their caption. A widget
            // that matches none of the casts is left out of the row.
            if (qobject_cast<DateSelectFrame*>(w))
                row.append(QStringLiteral("bar"));
            else if (qobject_cast<CategoryButtonSub*>(w))
                row.append(QStringLiteral("scope"));
            else if (qobject_cast<SearchParamButton*>(w))
                row.append(QStringLiteral("top-k"));
            else if (qobject_cast<AddDateButton*>(w))
                row.append(QStringLiteral("date"));
            else if (auto* b = qobject_cast<QAbstractButton*>(w))
                row.append(b->text());
        }
        return row;
    }
};

}  // namespace

TEST_F(FilterBarTest, RowOnEachPage)
{
    struct Case {
        bool search_page;
        QStringList row;
    };
    const Case cases[] = {
        {true,
         {QStringLiteral("bar"), QStringLiteral("返回"), QStringLiteral("scope"), QStringLiteral("top-k"),
          QStringLiteral("颜色搜索"), QStringLiteral("date"), QStringLiteral("|"), QStringLiteral("全部导出")}},
        {false,
         {QStringLiteral("bar"), QStringLiteral("scope"), QStringLiteral("颜色搜索"), QStringLiteral("date"),
          QStringLiteral("|")}},
    };
    for (const Case& c : cases) {
        QFrame host;
        auto* bar = new DateSelectFrame(&host, c.search_page);
        // The size is set and the host shown before anything is measured, because the layout gives
        // its widgets their real geometry only when it is activated.
        host.resize(1000, 40);
        host.show();
        EXPECT_EQ(visible_row(host), c.row) << "search page: " << c.search_page;
        EXPECT_EQ(bar->parentWidget(), &host) << "the host frame owns the bar";
        // The row's layout belongs to the host, and a layout makes its widgets children of the
        // widget it manages. The button's parent is therefore the host and not the bar.
        EXPECT_EQ(bar->add_date_button->parentWidget(), &host);
        auto* layout = static_cast<QHBoxLayout*>(host.layout());
        EXPECT_EQ(layout->spacing(), 6);
        EXPECT_EQ(layout->contentsMargins(), QMargins());
        if (c.search_page) {
            const QRect exportRect = bar->export_all_btn->geometry();
            // QRect::right() is left + width - 1, so a button flush with the edge of a host 1000
            // wide ends at 999; the check accepts 998 or more.
            EXPECT_GE(exportRect.right(), host.width() - 2) << "the stretch holds export at the right end";
        }
    }
}

TEST_F(FilterBarTest, RelaysItsControls)
{
    QFrame host;
    auto* bar = new DateSelectFrame(&host, true);
    QSignalSpy back(bar, &DateSelectFrame::back);
    QSignalSpy all(bar, &DateSelectFrame::all);
    QSignalSpy day(bar, &DateSelectFrame::select_day);
    QSignalSpy param(bar, &DateSelectFrame::search_param);
    QSignalSpy folder(bar, &DateSelectFrame::select_folder);
    QSignalSpy body(bar, &DateSelectFrame::main_body_select_value);

    bar->back_btn->click();
    bar->export_all_btn->click();
    ASSERT_TRUE(trigger_menu_entry(bar->add_date_button->rmenu, QStringLiteral("全部")));
    // Nothing sets a top-k value first, so this click reports the one the widget starts with,
    // which the check below expects to be 1.
    bar->search_param_button->top_k_widget->button_box->click();
    EXPECT_EQ(back.count(), 1);
    EXPECT_TRUE(back.at(0).isEmpty());
    EXPECT_EQ(all.count(), 1);
    // This is an ASSERT because the next line reads the first recorded signal, which must exist.
    ASSERT_EQ(day.count(), 1);
    EXPECT_EQ(day.at(0).at(0).toString(), QStringLiteral("1900-01-01 00:00:00"));
    ASSERT_EQ(param.count(), 1);
    EXPECT_EQ(param.at(0).at(0).toInt(), 1);

    // A change of scope starts nothing through the bar.
    bar->category_button_sub->setSelectedIndexes({});
    // The signal is raised by hand because setting the selection from code does not report it;
    // together the two lines stand for a user's change.
    emit bar->category_button_sub->selectedIndexesChanged({});
    EXPECT_EQ(folder.count(), 0);
    EXPECT_EQ(body.count(), 0);
}

TEST_F(FilterBarTest, ColourDialog)
{
    QFrame host;
    auto* bar = new DateSelectFrame(&host, false);
    QSignalSpy spy(bar, &DateSelectFrame::color_signal);
    QList<QColor> initials;
    QColor answer;
    ui_dialogs::Hooks hooks;
    // The hook captures answer by reference, so it returns whatever was assigned just before the
    // click. It also records the colour the dialog would have opened with.
    hooks.color = [&](const QColor& initial, QWidget*, const QString&) {
        initials.append(initial);
        return answer;
    };
    ui_dialogs::ScopedHooks scoped(hooks);

    answer = QColor(Qt::white);
    bar->search_color_button->click();
    answer = QColor(255, 0, 0, 128);  // no alpha part in the name
    bar->search_color_button->click();
    answer = QColor();  // cancelled
    bar->search_color_button->click();

    // Three openings give two signals: the invalid QColor of the third stands for a cancelled
    // dialog and is not passed on. The initial colours below still number three, since the hook
    // runs for the cancelled opening too.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("#ffffff"));
    EXPECT_EQ(spy.at(1).at(0).toString(), QStringLiteral("#ff0000"));
    ASSERT_EQ(initials.size(), 3);
    for (const QColor& initial : initials)
        EXPECT_EQ(initial, QColor(Qt::white)) << "every opening starts at white";
}
