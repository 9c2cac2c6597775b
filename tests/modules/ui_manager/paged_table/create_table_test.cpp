// The paged table's own duties: holding the caller's list, the table set-up,
// hiding and showing, scrolling; with the older table's differing defaults.

#include "table_fixture.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>

namespace {

using Table = Recorder<ui_table::CreateTable>;
using OlderTable = Recorder<table_base::TableBase>;

// Exercises the paged table through its public fields and the widgets of a host form. A test
// builds a TableHost, wraps a table in Recorder, whose `fills` gains an entry for a page fill,
// calls init_table, update_table or table_hide, then compares fields, fills and widgets.
// Construction stores the arguments and builds nothing; the page bar's buttons and labels are used
// once init_table has run. Where both families go through the same steps, they are held by a
// PagedTableCore pointer, so one body serves both.
TEST(CreateTableTest, StartsWithTheDocumentedFields)
{
    TableHost host;
    Table table(&host.window, host.table, {QStringLiteral("a")}, host.frame);
    EXPECT_EQ(table.page_size, 300);
    EXPECT_EQ(table.current_page, 1);
    EXPECT_FALSE(table.is_init);
    EXPECT_FALSE(table.is_table);
    EXPECT_FALSE(table.hide);
    EXPECT_EQ(table.widget, &host.window);
    EXPECT_EQ(table.table_widget, host.table);
    EXPECT_EQ(table.turn_page_frame, host.frame);
    EXPECT_EQ(table.count_pages(), 0);
    EXPECT_EQ(host.frame->layout(), nullptr);  // builds no widget
    EXPECT_EQ(table.parent(), nullptr);

    // The two families start with opposite is_table and hide flags. Tests that want the column
    // set-up from the newer table therefore have to switch is_table on themselves.
    OlderTable older(&host.window, host.table, {}, host.frame);
    EXPECT_TRUE(older.is_table);
    EXPECT_TRUE(older.hide);
    EXPECT_EQ(older.page_size, 300);
}

// Compares buffer addresses, not contents. QList is implicitly shared, so an assigned list keeps
// pointing at the caller's data until someone detaches it; equal constData() pointers prove that
// neither field was copied or written to.
TEST(CreateTableTest, KeepsTheCallersListItself)
{
    TableHost host;
    Table table(&host.window, nullptr, {}, host.frame);
    const QVariantList list = numbers(1000);
    table.init_table(list);
    EXPECT_TRUE(table.is_init);
    EXPECT_EQ(table.image_info_list.constData(), list.constData());
    EXPECT_EQ(table.total_images.constData(), list.constData());
    // Has to be an ASSERT, because the next line indexes the first fill.
    ASSERT_EQ(table.fills.size(), 1u);
    EXPECT_EQ(table.fills[0].page, 1);

    const QVariantList second = numbers(5);
    table.update_table(second);
    EXPECT_EQ(table.image_info_list.constData(), second.constData());
    EXPECT_EQ(table.total_images.constData(), second.constData());
}

TEST(CreateTableTest, UpdateWhileAPageFurtherOnIsShown)
{
    TableHost host;
    Table table(&host.window, nullptr, {}, host.frame);
    // 1000 items at 300 a page make 4 pages, so two presses of next reach page 3 without touching
    // the end.
    table.init_table(numbers(1000));
    host.button(QStringLiteral("下一页>"))->click();
    host.button(QStringLiteral("下一页>"))->click();
    ASSERT_EQ(table.current_page, 3);
    table.fills.clear();
    // The new list is as long as the old one, so page 3 would still exist. Landing on page 1 shows
    // that update_table resets the page rather than clamping it.
    table.update_table(numbers(1000));
    ASSERT_EQ(table.fills.size(), 1u);
    EXPECT_EQ(table.fills[0].page, 1);
    EXPECT_EQ(table.curPageLabel->text(), QStringLiteral("1"));
}

TEST(CreateTableTest, TableSetUp)
{
    struct Case {
        bool older;
        QStringList titles;
        // Holds a width for the last column too, although the loop below stops one short of it:
        // three titles check 300 and 500, two titles check only 300.
        std::vector<int> widths;
    } cases[] = {
        {false, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, {300, 500, 100}},
        {false, {QStringLiteral("a"), QStringLiteral("b")}, {300, 500}},
        {true, {QStringLiteral("文件名"), QStringLiteral("文件路径"), QStringLiteral("文件异常信息")}, {300, 500, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.titles.join(u','));
        TableHost host;
        // Read before init_table, so that the older table can be compared with what the form had.
        const auto triggers = host.table->editTriggers();
        const auto scroll = host.table->horizontalScrollBarPolicy();
        std::unique_ptr<PagedTableCore> table;
        if (c.older) {
            table = std::make_unique<OlderTable>(&host.window, host.table, c.titles, host.frame);
        } else {
            table = std::make_unique<Table>(&host.window, host.table, c.titles, host.frame);
            // Must come before init_table, which does the column set-up and skips it while the
            // flag is false.
            table->is_table = true;
        }
        // An empty list is enough: headers and widths depend on the titles, not on the records.
        table->init_table({});
        QTableWidget* t = host.table;
        // Stops the case on a mismatch, since the loops below index the titles and widths by
        // column.
        ASSERT_EQ(t->columnCount(), c.titles.size());
        for (int i = 0; i < t->columnCount(); ++i)
            EXPECT_EQ(t->horizontalHeaderItem(i)->text(), c.titles[i]);
        // The last column stretches, so only the others keep their width.
        for (int i = 0; i + 1 < t->columnCount(); ++i)
            EXPECT_EQ(t->columnWidth(i), c.widths[static_cast<size_t>(i)]);
        EXPECT_TRUE(t->verticalHeader()->isHidden());
        EXPECT_FALSE(t->horizontalHeader()->isHidden());
        EXPECT_FALSE(t->showGrid());
        EXPECT_TRUE(t->horizontalHeader()->stretchLastSection());
        if (c.older) {  // leaves editing and the scroll bar as the form has them
            EXPECT_EQ(t->editTriggers(), triggers);
            EXPECT_EQ(t->horizontalScrollBarPolicy(), scroll);
        } else {
            EXPECT_EQ(t->editTriggers(), QAbstractItemView::NoEditTriggers);
            EXPECT_EQ(t->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        }
    }

    // Without is_table the table widget is left alone.
    TableHost host;
    const auto triggers = host.table->editTriggers();
    Table table(&host.window, host.table, {QStringLiteral("a")}, host.frame);
    // Three records still leave the widget with no columns, because is_table keeps its default of
    // false here.
    table.init_table(numbers(3));
    EXPECT_EQ(host.table->columnCount(), 0);
    EXPECT_EQ(host.table->editTriggers(), triggers);
    EXPECT_TRUE(host.table->showGrid());
}

TEST(CreateTableTest, HideAndShowTogether)
{
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "TableBase" : "CreateTable");
        TableHost host;
        // isVisible() is true only if the ancestors are shown as well, so the window has to be
        // shown before the checks below mean anything.
        host.window.show();
        std::unique_ptr<PagedTableCore> table;
        if (older)
            table = std::make_unique<OlderTable>(&host.window, host.table, QStringList{}, host.frame);
        else
            table = std::make_unique<Table>(&host.window, host.table, QStringList{}, host.frame);
        table->init_table(numbers(3));
        table->update_table(numbers(3));  // nothing hidden: nothing changes
        EXPECT_TRUE(host.table->isVisible());
        EXPECT_TRUE(host.frame->isVisible());
        table->table_hide();
        EXPECT_TRUE(table->hide);
        EXPECT_FALSE(host.table->isVisible());
        EXPECT_FALSE(host.frame->isVisible());
        // update_table is what brings both widgets back after table_hide; no separate table_show
        // is needed.
        table->update_table(numbers(4));
        EXPECT_TRUE(host.table->isVisible());
        EXPECT_TRUE(host.frame->isVisible());
        table->update_table(numbers(5));
        EXPECT_TRUE(host.table->isVisible());
        // The flag therefore does not tell whether the table is hidden now: here it is true while
        // both widgets are visible.
        EXPECT_TRUE(table->hide);  // stays set
    }
    // A grid gives no table widget: hiding acts on the frame alone.
    TableHost host;
    Table grid(&host.window, nullptr, {}, host.frame);
    // No expectation follows these calls. The test is that they return although the table widget
    // is null.
    grid.init_table(numbers(3));
    grid.table_hide();
    grid.table_show();
    grid.set_current_index(1);
}

TEST(CreateTableTest, ScrollsToARow)
{
    TableHost host;
    // Rows are added directly and init_table is never called: scrolling needs only the table
    // widget.
    host.table->setRowCount(100);
    host.table->setColumnCount(1);
    // Keeps the view far shorter than 100 rows, so that the scroll bar has a range to move in.
    host.window.resize(400, 300);
    host.window.show();
    Table table(&host.window, host.table, {}, host.frame);
    // The index counts from 1, so 40 puts row 39 at the top and 1 puts row 0 there.
    table.set_current_index(40);
    EXPECT_EQ(host.table->verticalScrollBar()->value(), 39);
    EXPECT_EQ(host.table->rowAt(0), 39);
    table.set_current_index(1);
    EXPECT_EQ(host.table->verticalScrollBar()->value(), 0);
}

TEST(CreateTableTest, BaseWithoutFillerIsAbstract)
{
    // The page filler has no default: a paged table that does not supply it
    // cannot be made, so "not implemented" cannot happen at run time.
    EXPECT_TRUE(std::is_abstract_v<ui_table::CreateTable>);
    EXPECT_TRUE(std::is_abstract_v<table_base::TableBase>);
    // The inner parentheses keep the preprocessor from splitting the macro argument at the
    // template's comma.
    EXPECT_FALSE((std::is_base_of_v<ui_table::CreateTable, table_base::TableBase>));
}

}  // namespace
