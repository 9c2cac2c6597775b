// The failed-pictures rows on the older paged table, used the way the
// failed-pictures window uses them.

#include "table_fixture.h"

#include <QHeaderView>
#include <QSignalSpy>

namespace {

// The column count follows from this list: three titles, three columns.
const QStringList kTitles{QStringLiteral("文件名"), QStringLiteral("文件路径"), QStringLiteral("文件异常信息")};

// Rows as the window builds them from the failed-file rows.
QVariantList failed_rows(qsizetype count)
{
    QVariantList rows;
    for (qsizetype i = 0; i < count; ++i)
        rows.append(QStringList{QStringLiteral("img_%1.jpg").arg(i), QStringLiteral("相册/2024/img_%1.jpg").arg(i),
                                QStringLiteral("cannot identify image file %1").arg(i)});
    return rows;
}

// Members are built in this order and destroyed in reverse, so host and window exist before ctp
// receives their pointers and outlive it.
struct FailedTable : ::testing::Test {
    TableHost host;
    QObject window;
    table_base::CreateTablePicture ctp{&window, host.table, kTitles, host.frame};
};

TEST_F(FailedTable, ColumnsAndTitlesComeFromTheTitleList)
{
    QSignalSpy pages(&ctp, &PagedTableCore::send_msg);
    ctp.init_table({});
    ASSERT_EQ(host.table->columnCount(), 3);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(host.table->horizontalHeaderItem(c)->text(), kTitles[c]);
    EXPECT_EQ(host.table->rowCount(), 0);
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(pages.at(0).at(0).toInt(), 1);
    // An empty list has 0 pages while the current page still reads 1.
    EXPECT_EQ(ctp.totalPage->text(), QStringLiteral("0"));
    EXPECT_EQ(ctp.total_len->text(), QStringLiteral("0"));
    EXPECT_EQ(ctp.curPageLabel->text(), QStringLiteral("1"));
    // A search without a hit: no rows, the headers stay.
    ctp.update_table({});
    EXPECT_EQ(host.table->columnCount(), 3);
    EXPECT_EQ(host.table->horizontalHeaderItem(2)->text(), kTitles[2]);
}

TEST_F(FailedTable, PagesOfThreeHundredRows)
{
    // With 300 rows a page, page 2 starts at position 300 and page 3 at 600: 301 rows leave one
    // row, img_300, for page 2, and 650 leave 650 - 600 = 50 for page 3.
    struct Case {
        qsizetype rows;
        int page;
        int shown;
        QString first;
    } cases[] = {
        {300, 1, 300, QStringLiteral("img_0.jpg")},
        {301, 1, 300, QStringLiteral("img_0.jpg")},
        {301, 2, 1, QStringLiteral("img_300.jpg")},
        {650, 3, 50, QStringLiteral("img_600.jpg")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        // Hides the fixture's host of the same name, so each case starts with a fresh table and an
        // empty frame for the page bar.
        TableHost host;
        table_base::CreateTablePicture table(&window, host.table, kTitles, host.frame);
        table.init_table(failed_rows(c.rows));
        if (c.page > 1) {
            table.skipPageEdit->setText(QString::number(c.page));
            host.button(QStringLiteral("确定"))->click();
        }
        EXPECT_EQ(host.table->rowCount(), c.shown);
        EXPECT_EQ(cell_text(host.table, 0, 0), c.first);
    }
}

TEST_F(FailedTable, CellsAreWholeWithTheirTextAsTooltip)
{
    // 7 x 40 = 280 characters of folders and 27 x 30 = 810 of error text, well past the 40 at
    // which the other picture table cuts.
    const QString long_path = QStringLiteral("很长的文件夹/").repeated(40) + QStringLiteral("<b>x</b>.png");
    const QString long_info = QStringLiteral("cannot identify image file ").repeated(30);
    ctp.init_table({QStringList{QStringLiteral("<b>x</b>.png"), long_path, long_info}});
    const QString expected[] = {QStringLiteral("<b>x</b>.png"), long_path, long_info};
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(cell_text(host.table, 0, c), expected[c]);
        EXPECT_EQ(host.table->item(0, c)->toolTip(), expected[c]);
        // A default item is editable, and the table leaves it so.
        EXPECT_EQ(host.table->item(0, c)->flags(), QTableWidgetItem().flags());
    }
}

TEST_F(FailedTable, EveryFillRestoresWidthsAndReplacesTheRows)
{
    ctp.init_table(failed_rows(5));
    host.table->setColumnWidth(0, 40);
    host.table->setColumnWidth(1, 41);
    // A cell edited through the table's own triggers: the list still holds
    // the stored text and the next fill shows it again.
    host.table->item(1, 0)->setText(QStringLiteral("edited"));
    // Jumping to the page already shown still refills it; if it were skipped as no change, the
    // widths and the edited text would stay.
    ctp.skipPageEdit->setText(QStringLiteral("1"));
    host.button(QStringLiteral("确定"))->click();  // the same page again
    EXPECT_EQ(host.table->columnWidth(0), 150);
    EXPECT_EQ(host.table->columnWidth(1), 300);
    EXPECT_EQ(host.table->rowCount(), 5);
    EXPECT_EQ(cell_text(host.table, 1, 0), QStringLiteral("img_1.jpg"));
    EXPECT_EQ(ctp.image_info_list.at(1).toStringList().at(0), QStringLiteral("img_1.jpg"));
}

TEST_F(FailedTable, SearchesReplaceTheRowsAndShowTheTableAgain)
{
    // isVisible() is true only while the ancestors are shown too, so without this the checks below
    // would fail even for a table that is shown again.
    host.window.show();
    ctp.init_table(failed_rows(800));
    // Three blanks are the label's text when it has no note to show.
    EXPECT_EQ(ctp.processed_image_label->text(), QStringLiteral("   "));
    ctp.table_hide();
    ctp.update_table(failed_rows(800));  // exactly 800: no note for this table
    EXPECT_EQ(ctp.processed_image_label->text(), QStringLiteral("   "));
    EXPECT_TRUE(host.table->isVisible());
    EXPECT_TRUE(host.frame->isVisible());
    ctp.update_table(failed_rows(2));
    EXPECT_EQ(host.table->rowCount(), 2);
    EXPECT_EQ(ctp.totalPage->text(), QStringLiteral("1"));
}

}  // namespace
