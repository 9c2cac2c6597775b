// The row tables with show and delete buttons: their pages, their cells and
// the owner's callbacks.

#include "table_fixture.h"

#include "temp_workdir.h"

#include <QHelpEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

namespace {

using ui_table::TableRow;

// An owner with all three callback pairs; records every call. Its delete
// callbacks remove the row from the list and hand the table the new list.
struct Owner : QObject, ui_table::AddRowActions, ui_table::DelRowActions, ui_table::PictureRowActions {
    // The values are copied out of the row, so a test can still compare them after the table has
    // changed page, taken another list or gone.
    struct Call {
        QString action;
        QVariant record;
        qsizetype index;
    };
    std::vector<Call> calls;
    PagedTableCore* table = nullptr;
    bool delete_removes = false;

    // All six callbacks end here. The action text doubles as the switch: "delete_add",
    // "delete_del" and "delete_picture" start with "delete" and may change the list, while the
    // "show_" ones are just recorded.
    void record(const char* action, const TableRow& row)
    {
        calls.push_back({QString::fromLatin1(action), row.record, row.index});
        if (delete_removes && QByteArray(action).startsWith("delete") && table) {
            QVariantList list = table->image_info_list;
            // The row is taken out only if the position still holds the same record, as the list
            // may have changed since the click. For a position past the end, value() gives an
            // invalid QVariant, where at() would assert in a debug build.
            if (list.value(row.index) == row.record)
                list.removeAt(row.index);
            table->reload_table(list);
        }
    }
    void delete_button_add(const TableRow& row) override { record("delete_add", row); }
    void show_button_add(const TableRow& row) override { record("show_add", row); }
    void delete_button_del(const TableRow& row) override { record("delete_del", row); }
    void show_button_del(const TableRow& row) override { record("show_del", row); }
    void delete_button_picture(const TableRow& row) override { record("delete_picture", row); }
    void show_button_picture(const TableRow& row) override { record("show_picture", row); }
};

// Null when the cell has no widget or the widget has no button of that name. The tests click the
// result directly, so they ask for rows that the fill has reached.
QPushButton* row_button(QTableWidget* table, int row, int column, const char* name)
{
    QWidget* cell = table->cellWidget(row, column);
    return cell ? cell->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
}

// The table has more columns than a row has cells: Add and Del put 3 cells and a button column
// into 4, Picture puts 5 cells, a status column and the buttons into 7. Columns count from 0, so
// the buttons sit at 3 and 6.
struct Kind {
    const char* name;
    int columns;        // columns the table needs
    int cells;          // cells each row needs
    int button_column;  // column of the button cell
    const char* show;
    const char* del;
};
// The order counts: tests take Add as kKinds[0], Del as kKinds[1] and Picture as kKinds[2].
const Kind kKinds[] = {
    {"CreateTableAdd", 4, 3, 3, "show_add", "delete_add"},
    {"CreateTableDel", 4, 3, 3, "show_del", "delete_del"},
    {"CreateTablePicture", 7, 5, 6, "show_picture", "delete_picture"},
};

// The owner goes in as a plain QObject, so one without callbacks is accepted here and shows up at
// the fill. The table works on the widgets of host, so declare host and owner before the result,
// which is then destroyed first. A name other than the first two gives the picture table.
std::unique_ptr<ui_table::CreateTable> make_table(const Kind& kind, QObject* owner, TableHost& host)
{
    QStringList titles;
    for (int i = 0; i < kind.columns; ++i)
        titles << QStringLiteral("t%1").arg(i);
    std::unique_ptr<ui_table::CreateTable> table;
    const QString name = QString::fromLatin1(kind.name);
    if (name == QStringLiteral("CreateTableAdd"))
        table = std::make_unique<ui_table::CreateTableAdd>(owner, host.table, titles, host.frame);
    else if (name == QStringLiteral("CreateTableDel"))
        table = std::make_unique<ui_table::CreateTableDel>(owner, host.table, titles, host.frame);
    else
        table = std::make_unique<ui_table::CreateTablePicture>(owner, host.table, titles, host.frame);
    table->is_table = true;
    return table;
}

TEST(RowTablesTest, PagesOfRows)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        TableHost host;
        Owner owner;
        auto table = make_table(kind, &owner, host);
        table->page_size = 3;
        // The spy is connected before init_table, or the announcement of page 1 would be missed
        // and the count below would be 0.
        QSignalSpy pages(table.get(), &PagedTableCore::send_msg);

        table->init_table({});  // empty: no rows, the page still announced
        EXPECT_EQ(host.table->rowCount(), 0);
        ASSERT_EQ(pages.size(), 1);
        EXPECT_EQ(pages.at(0).at(0).toInt(), 1);
        EXPECT_EQ(host.table->columnCount(), kind.columns);

        table->update_table(text_rows(7, kind.cells));
        EXPECT_EQ(host.table->rowCount(), 3);
        // Typing a number and pressing the button jumps the way a user does, through the page bar;
        // page 3 starts at position 6 and has 1 of the 7 rows.
        table->skipPageEdit->setText(QStringLiteral("3"));
        host.button(QStringLiteral("确定"))->click();  // a last page shorter than page_size
        EXPECT_EQ(pages.last().at(0).toInt(), 3);
        ASSERT_EQ(host.table->rowCount(), 1);
        EXPECT_EQ(cell_text(host.table, 0, 0), QStringLiteral("r6c0"));  // data row 3 x (3 - 1)
        EXPECT_EQ(cell_text(host.table, 0, 1), QStringLiteral("r6c1"));
        EXPECT_NE(host.table->cellWidget(0, kind.button_column), nullptr);

        // Setting the field by hand goes round the page bar. Page 9 would start at 3 x (9 - 1) =
        // 24, far beyond the 7 rows, and the fill must clear the table rather than keep the row of
        // page 3.
        table->current_page = 9;  // past the end: a page of no rows
        table->add_table_contents();
        EXPECT_EQ(host.table->rowCount(), 0);
    }
}

TEST(RowTablesTest, AddAndDelShowTheSameRows)
{
    const QVariantList rows = text_rows(5, 3);
    QStringList shown[2];
    for (int k = 0; k < 2; ++k) {
        TableHost host;
        Owner owner;
        auto table = make_table(kKinds[k], &owner, host);
        table->init_table(rows);
        for (int r = 0; r < host.table->rowCount(); ++r)
            for (int c = 0; c < 3; ++c)
                shown[k] << cell_text(host.table, r, c);
    }
    EXPECT_EQ(shown[0], shown[1]);
    // 5 rows of 3 cells. Without this, two tables that showed nothing would compare equal.
    EXPECT_EQ(shown[0].size(), 15);
}

TEST(RowTablesTest, PictureRowsCutTheThirdCell)
{
    // Exactly at the limit of 40 characters: nothing is lost, yet the dots are still added, as
    // they are for a short or an empty cell.
    const QString forty = QString(40, u'长');
    // U+1F600 is one character of two UTF-16 units: the cut never splits it.
    const QString emoji = QString(39, u'a') + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("bc");
    // The cut counts characters, not UTF-16 units: 39 letters and the emoji are 40 characters in
    // 41 units and stay whole, and only "bc" is dropped.
    struct Case {
        QString cell;
        QString shown;
    } cases[] = {
        {QStringLiteral("short name.jpg"), QStringLiteral("short name.jpg...")},
        {forty, forty + QStringLiteral("...")},
        {forty + QStringLiteral("X"), forty + QStringLiteral("...")},
        {emoji, QString(39, u'a') + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("...")},
        {QString(), QStringLiteral("...")},
    };
    TableHost host;
    Owner owner;
    auto table = make_table(kKinds[2], &owner, host);
    // Each row carries a sixth cell, one more than the table needs; it is not shown, and column 5
    // gets a fixed text instead.
    QVariantList rows;
    for (const Case& c : cases)
        rows.append(QStringList{QStringLiteral("a"), QStringLiteral("b"), c.cell, QStringLiteral("d"),
                                QStringLiteral("e"), QStringLiteral("异常")});
    table->init_table(rows);
    for (int r = 0; r < static_cast<int>(std::size(cases)); ++r) {
        EXPECT_EQ(cell_text(host.table, r, 2), cases[r].shown) << r;
        // The tooltip keeps the uncut cell, which lets a user read a name that was shortened.
        EXPECT_EQ(host.table->item(r, 2)->toolTip(), cases[r].cell) << r;
        EXPECT_EQ(cell_text(host.table, r, 5), QStringLiteral("正常"));  // whatever the data holds
        EXPECT_EQ(cell_text(host.table, r, 4), QStringLiteral("e"));
        EXPECT_TRUE(host.table->item(r, 0)->toolTip().isEmpty());
    }
    // Widths are set on every fill, so a resized column returns.
    const int widths[] = {110, 150, 300, 100, 100, 100};
    host.table->setColumnWidth(1, 33);
    table->add_table_contents();
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(host.table->columnWidth(c), widths[c]) << c;
}

TEST(RowTablesTest, ButtonCells)
{
    TableHost host;
    Owner owner;
    auto table = make_table(kKinds[0], &owner, host);
    table->init_table(text_rows(2, 3));
    for (int r = 0; r < 2; ++r) {
        QWidget* cell = host.table->cellWidget(r, 3);
        ASSERT_NE(cell, nullptr);
        const auto buttons = cell->findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), 2);
        auto* layout = qobject_cast<QHBoxLayout*>(cell->layout());
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->itemAt(0)->widget()->objectName(), QStringLiteral("show_"));
        EXPECT_EQ(layout->itemAt(1)->widget()->objectName(), QStringLiteral("delete_"));
        for (QPushButton* b : buttons) {
            EXPECT_TRUE(b->text().isEmpty());
            EXPECT_EQ(b->minimumSize(), QSize(15, 20));
            EXPECT_EQ(b->maximumSize(), QSize(15, 20));
            EXPECT_EQ(b->styleSheet(), QStringLiteral("border:none;"));
            EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
            // An icon whose picture cannot be loaded yields a null pixmap, so this fails when the
            // resource is not linked in or its path has changed.
            EXPECT_FALSE(b->icon().pixmap(15, 15).isNull());  // drawn from the resource bundle
        }
    }
}

TEST(RowTablesTest, EachButtonCallsItsOwnCallbackWithItsRow)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        TableHost host;
        Owner owner;
        auto table = make_table(kind, &owner, host);
        const QVariantList rows = text_rows(8, kind.cells);
        table->page_size = 5;
        table->init_table(rows);
        row_button(host.table, 1, kind.button_column, "show_")->click();
        row_button(host.table, 3, kind.button_column, "delete_")->click();
        // Delivered through the event queue, after the button's own signal.
        EXPECT_TRUE(owner.calls.empty());
        QCoreApplication::processEvents();
        ASSERT_EQ(owner.calls.size(), 2u);
        EXPECT_EQ(owner.calls[0].action, QString::fromLatin1(kind.show));
        EXPECT_EQ(owner.calls[0].record, rows.at(1));
        EXPECT_EQ(owner.calls[0].index, 1);
        EXPECT_EQ(owner.calls[1].action, QString::fromLatin1(kind.del));
        EXPECT_EQ(owner.calls[1].record, rows.at(3));
    }
}

TEST(RowTablesTest, PendingClickKeepsItsRowAcrossAPageChange)
{
    TableHost host;
    Owner owner;
    auto table = make_table(kKinds[1], &owner, host);
    const QVariantList rows = text_rows(8, 3);
    table->page_size = 5;
    table->init_table(rows);
    row_button(host.table, 2, 3, "delete_")->click();
    host.button(QStringLiteral("下一页>"))->click();  // page 2 replaces the rows before delivery
    ASSERT_EQ(cell_text(host.table, 0, 0), QStringLiteral("r5c0"));
    QCoreApplication::processEvents();
    ASSERT_EQ(owner.calls.size(), 1u);
    EXPECT_EQ(owner.calls[0].record, rows.at(2));
    EXPECT_EQ(owner.calls[0].index, 2);

    // Also when the list itself was replaced in between.
    owner.calls.clear();
    // Page 2 is showing, so table row 1 is position 5 + 1 = 6.
    row_button(host.table, 1, 3, "show_")->click();
    // The new list has just two rows, so position 6 no longer exists in it; the record must come
    // from the row kept with the click.
    table->update_table(text_rows(2, 3));
    QCoreApplication::processEvents();
    ASSERT_EQ(owner.calls.size(), 1u);
    EXPECT_EQ(owner.calls[0].record, rows.at(6));

    // A click whose table went away before delivery is dropped quietly.
    owner.calls.clear();
    row_button(host.table, 0, 3, "show_")->click();
    table.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(owner.calls.empty());
}

TEST(RowTablesTest, DeletingTheLastRowOfTheLastPageShowsThePageBefore)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        TableHost host;
        Owner owner;
        owner.delete_removes = true;
        auto table = make_table(kind, &owner, host);
        owner.table = table.get();
        table->page_size = 3;
        const QVariantList rows = text_rows(7, kind.cells);
        table->init_table(rows);
        table->skipPageEdit->setText(QStringLiteral("3"));
        host.button(QStringLiteral("确定"))->click();
        ASSERT_EQ(host.table->rowCount(), 1);
        host.window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window));

        // A real click: the refill deletes the very button that was pressed.
        QTest::mouseClick(row_button(host.table, 0, kind.button_column, "delete_"), Qt::LeftButton);
        QCoreApplication::processEvents();
        // 6 rows at 3 a page fill 2 pages, so page 3 is gone and the table steps back to page 2
        // with r3, r4 and r5.
        EXPECT_EQ(table->current_page, 2);
        EXPECT_EQ(table->curPageLabel->text(), QStringLiteral("2"));
        EXPECT_EQ(table->totalPage->text(), QStringLiteral("2"));
        EXPECT_EQ(table->total_len->text(), QStringLiteral("6"));
        EXPECT_EQ(host.table->rowCount(), 3);
        EXPECT_EQ(cell_text(host.table, 2, 0), QStringLiteral("r5c0"));

        // A row in the middle: the page stays and the rows move up.
        row_button(host.table, 0, kind.button_column, "delete_")->click();
        QCoreApplication::processEvents();
        // Row 0 of page 2 was r3, at position 3 of 6. Five rows still need two pages, so r4 and r5
        // are left on this one.
        EXPECT_EQ(table->current_page, 2);
        EXPECT_EQ(cell_text(host.table, 0, 0), QStringLiteral("r4c0"));
        EXPECT_EQ(host.table->rowCount(), 2);
    }
}

TEST(RowTablesTest, BadRowsAndOwnersEndTheFillWithoutHarm)
{
    TempWorkDir work;
    // A short row ends the fill at that row; the rows before stay.
    TableHost host;
    Owner owner;
    auto table = make_table(kKinds[0], &owner, host);
    QVariantList rows = text_rows(4, 3);
    rows[2] = QStringList{QStringLiteral("only one")};
    table->init_table(rows);
    // The table has the rows of the whole page although the fill stopped at row 2; rows 2 and 3
    // are there but empty.
    EXPECT_EQ(host.table->rowCount(), 4);
    EXPECT_EQ(cell_text(host.table, 1, 0), QStringLiteral("r1c0"));
    EXPECT_NE(host.table->cellWidget(1, 3), nullptr);
    EXPECT_EQ(host.table->item(2, 0), nullptr);
    EXPECT_EQ(host.table->item(3, 0), nullptr);
    EXPECT_EQ(host.table->cellWidget(2, 3), nullptr);
    // Over a full page, the rows not reached keep no button of the page
    // before, which would act on a record no longer shown.
    table->update_table(text_rows(4, 3));
    // Proves that row 3 had a button before the broken list arrives, so that the null checks after
    // it mean the button was removed.
    ASSERT_NE(host.table->cellWidget(3, 3), nullptr);
    table->update_table(rows);
    EXPECT_NE(host.table->cellWidget(1, 3), nullptr);
    EXPECT_EQ(host.table->cellWidget(2, 3), nullptr);
    EXPECT_EQ(host.table->cellWidget(3, 3), nullptr);

    // An owner without the callbacks: the first row's texts, no button cell.
    TableHost other;
    // Implements none of the callback interfaces. The fill still writes the first row's texts,
    // then stops before its button cell and does not reach row 1.
    QObject stranger;
    auto orphan = make_table(kKinds[2], &stranger, other);
    orphan->init_table(text_rows(3, 5));
    EXPECT_EQ(cell_text(other.table, 0, 0), QStringLiteral("r0c0"));
    EXPECT_EQ(other.table->cellWidget(0, 6), nullptr);
    EXPECT_EQ(other.table->item(1, 0), nullptr);
    EXPECT_NE(orphan->totalPage, nullptr);  // the bar is built all the same

    const QString log = work.log_lines().join(u'\n');
    EXPECT_TRUE(log.contains(QStringLiteral("ERROR | add_table_contents row 2 has 1 cells, 3 needed"))) << log;
    EXPECT_TRUE(log.contains(QStringLiteral("ERROR | add_table_contents the owner has no callbacks"))) << log;
}

TEST(RowTablesTest, CellTextsAndTooltipsArePlainText)
{
    // Tags, an ampersand and quotes: text like this would change or vanish if it were treated as
    // HTML.
    const QString markup = QStringLiteral("<img src=\"x\"><b>粗体</b> & <a href=\"y\">链接</a>.jpg");
    TableHost host;
    host.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window));
    Owner owner;
    auto table = make_table(kKinds[2], &owner, host);
    table->init_table(QVariantList{QStringList{markup, markup, markup, markup, markup}});
    EXPECT_EQ(cell_text(host.table, 0, 0), markup);
    EXPECT_EQ(host.table->item(0, 2)->toolTip(), markup);

    // The tooltip shown is the text as it stands, not rendered markup.
    QWidget* viewport = host.table->viewport();
    const QPoint at = host.table->visualItemRect(host.table->item(0, 2)).center();
    QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
    QCoreApplication::sendEvent(viewport, &help);
    ASSERT_TRUE(QToolTip::isVisible());
    // QToolTip::text() may hold escaped text. Reading it as HTML and taking the plain text gives
    // what a user sees; raw markup would lose its tags here and the comparison would fail.
    QTextDocument shown;
    shown.setHtml(QToolTip::text());
    EXPECT_EQ(shown.toPlainText(), markup);
    // The tooltip is shared by the whole program; hiding it keeps it out of later tests.
    QToolTip::hideText();
}

}  // namespace
