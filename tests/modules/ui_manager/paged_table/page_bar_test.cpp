// The page bar and the paging rules, run on both table families: they page
// alike and differ only in their look.

#include "table_fixture.h"

#include <QLineEdit>

namespace {

// Runs the same paging checks on both table families, with TypeParam naming the family. A test
// calls make for a fresh form and table, moves with go_to, acts with press, which clicks the bar's
// real buttons, and then reads the page, labels and recorded fills. make and go_to both clear the
// fills, so what is recorded afterwards belongs to the step under test. The fixture is a dependent
// base class, which is why tests reach its members through this->.
template <class Table>
class PageBarTest : public ::testing::Test {
protected:
    // Declared before the table so that it is destroyed after it: the table holds pointers to the
    // host's widgets.
    std::unique_ptr<TableHost> host;
    std::unique_ptr<Recorder<Table>> table;

    // A new owner form and table holding `items` numbers, on page 1.
    void make(qsizetype items, int page_size = 300)
    {
        // Drops the old table while its host still exists; replacing the host first would leave
        // the table with dangling pointers.
        table.reset();
        host = std::make_unique<TableHost>();
        table = std::make_unique<Recorder<Table>>(&host->window, host->table, QStringList{QStringLiteral("a")},
                                                  host->frame);
        // Set before init_table, so that the first page and the page count already use it.
        table->page_size = page_size;
        table->init_table(numbers(items));
        table->fills.clear();
    }
    QString page_label() const { return table->curPageLabel->text(); }
    // Types `text` into the jump box (as set programmatically, the validator
    // does not stop it) and presses a button; returns the console output.
    std::string press(const QString& button, const QString& typed = QString())
    {
        // Tests for null, not empty: the default argument leaves the box as it is, while an empty
        // but non-null string is still written into it.
        if (!typed.isNull())
            table->skipPageEdit->setText(typed);
        // Starts right before the click, so the returned text holds only what the press itself
        // printed.
        testing::internal::CaptureStdout();
        host->button(button)->click();
        return testing::internal::GetCapturedStdout();
    }
    // The page must exist, as a jump past the end is clamped: with 30 items at 10 a page, go_to(4)
    // would land on 3 and fail. A failed ASSERT leaves only this helper, and the calling test
    // carries on.
    void go_to(int page)
    {
        press(QStringLiteral("确定"), QString::number(page));
        ASSERT_EQ(table->current_page, page);
        table->fills.clear();
    }
};

using Families = ::testing::Types<ui_table::CreateTable, table_base::TableBase>;
TYPED_TEST_SUITE(PageBarTest, Families);

TYPED_TEST(PageBarTest, PageCountFollowsTheListLength)
{
    // Page counts round up at the default size of 300: 300 items fit on 1 page, 301 need 2, and an
    // empty list has 0 pages, not 1.
    struct Case {
        qsizetype items;
        qsizetype pages;
    } cases[] = {{0, 0}, {1, 1}, {300, 1}, {301, 2}, {600, 2}, {601, 3}};
    for (const Case& c : cases) {
        TableHost host;
        Recorder<TypeParam> table(&host.window, host.table, {}, host.frame);
        table.init_table(numbers(c.items));
        EXPECT_EQ(table.count_pages(), c.pages) << c.items;
        EXPECT_EQ(table.count_data_len(), c.items);
        EXPECT_EQ(table.totalPage->text(), QString::number(c.pages));
        EXPECT_EQ(table.total_len->text(), QString::number(c.items));
    }
}

TYPED_TEST(PageBarTest, ButtonsAndTypedPagesAtTheEdges)
{
    const QString prev = QStringLiteral("<上一页"), next = QStringLiteral("下一页>"), jump = QStringLiteral("确定");
    const QString none;  // nothing typed
    // A jump is clamped to the page count, and a number below 1 becomes page 1. With 30 items, 99
    // gives page 3 and -3 gives page 1. With an empty list the count is 0, so 5 gives page 0,
    // while 0 and -3 still give 1. Numbers too large for an int are clamped by their sign instead
    // of being rejected.
    struct Case {
        const char* name;
        qsizetype items;  // page size 10
        int start;
        QString button;
        QString typed;
        int page;           // current_page afterwards
        QString label;      // current-page label afterwards
        // Next and previous fill nothing when they cannot move, but a jump to the page already on
        // show fills it again.
        int filled;         // page filled, or -1 for no fill
        // Printed even when next or previous cannot move; a confirm without a valid number prints
        // nothing.
        bool console_line;  // "Button ... pressed!"
        // False only where the typed text is not a number, since that text stays in the box. Next
        // and previous also clear a typed number without using it.
        bool box_emptied;
    } cases[] = {
        {"empty list, next", 0, 1, next, QStringLiteral("7"), 1, QStringLiteral("1"), -1, true, true},
        {"empty list, previous", 0, 1, prev, none, 1, QStringLiteral("1"), -1, true, true},
        {"empty list, jump to 5", 0, 1, jump, QStringLiteral("5"), 0, QStringLiteral("0"), 0, true, true},
        {"empty list, jump to 0", 0, 1, jump, QStringLiteral("0"), 1, QStringLiteral("1"), 1, true, true},
        {"empty list, jump to -3", 0, 1, jump, QStringLiteral("-3"), 1, QStringLiteral("1"), 1, true, true},
        {"one item, next", 1, 1, next, none, 1, QStringLiteral("1"), -1, true, true},
        {"exactly a page, next", 10, 1, next, none, 1, QStringLiteral("1"), -1, true, true},
        {"a page and one, next", 11, 1, next, none, 2, QStringLiteral("2"), 2, true, true},
        {"last page, next", 30, 3, next, QStringLiteral("2"), 3, QStringLiteral("3"), -1, true, true},
        {"last page, jump past the end", 30, 3, jump, QStringLiteral("99"), 3, QStringLiteral("3"), 3, true, true},
        {"first page, previous", 30, 1, prev, QStringLiteral("2"), 1, QStringLiteral("1"), -1, true, true},
        {"page 2, previous", 30, 2, prev, none, 1, QStringLiteral("1"), 1, true, true},
        {"page 2, jump to 2 refills", 30, 2, jump, QStringLiteral("2"), 2, QStringLiteral("2"), 2, true, true},
        {"jump to 0", 30, 2, jump, QStringLiteral("0"), 1, QStringLiteral("1"), 1, true, true},
        {"jump to a negative page", 30, 2, jump, QStringLiteral("-3"), 1, QStringLiteral("1"), 1, true, true},
        {"jump with a plus sign", 30, 1, jump, QStringLiteral("+3"), 3, QStringLiteral("3"), 3, true, true},
        {"jump to a huge page", 30, 1, jump, QStringLiteral("99999999999999999999999"), 3, QStringLiteral("3"), 3,
         true, true},
        {"jump to a huge negative page", 30, 3, jump, QStringLiteral("-99999999999999999999999"), 1,
         QStringLiteral("1"), 1, true, true},
        {"jump to 2^31", 30, 1, jump, QStringLiteral("2147483648"), 3, QStringLiteral("3"), 3, true, true},
        {"confirm an empty box", 30, 2, jump, QStringLiteral(""), 2, QStringLiteral("2"), -1, false, true},
        {"confirm a lone sign", 30, 2, jump, QStringLiteral("-"), 2, QStringLiteral("2"), -1, false, false},
        {"confirm text", 30, 2, jump, QStringLiteral("abc"), 2, QStringLiteral("2"), -1, false, false},
        {"confirm a number with text", 30, 2, jump, QStringLiteral("3页"), 2, QStringLiteral("2"), -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, so no typed text or page carries over from the one before.
        this->make(c.items, 10);
        if (c.start != 1)
            this->go_to(c.start);
        const std::string out = this->press(c.button, c.typed);
        EXPECT_EQ(this->table->current_page, c.page);
        EXPECT_EQ(this->page_label(), c.label);
        // Compares with less than zero because 0 is a real value here: the page filled by a jump
        // in an empty list.
        if (c.filled < 0) {
            EXPECT_TRUE(this->table->fills.empty());
        } else {
            ASSERT_EQ(this->table->fills.size(), 1u);
            EXPECT_EQ(this->table->fills[0].page, c.filled);
        }
        // The line quotes the button's own text. The comparison is exact, so any further output
        // during the press fails the case.
        const std::string line = "Button \"" + c.button.toStdString() + "\" pressed!\n";
        EXPECT_EQ(out, c.console_line ? line : std::string());
        EXPECT_EQ(this->table->skipPageEdit->text().isEmpty(), c.box_emptied);
        // Presses never touch the page and item counts.
        EXPECT_EQ(this->table->totalPage->text(), QString::number(this->table->count_pages()));
        EXPECT_EQ(this->table->total_len->text(), QString::number(c.items));
    }
}

TYPED_TEST(PageBarTest, AnEmptyPageIsFilledAsNoRows)
{
    this->make(0, 10);
    this->press(QStringLiteral("确定"), QStringLiteral("5"));
    ASSERT_EQ(this->table->fills.size(), 1u);
    // Page 0 goes through the filler like other pages, so its range has to be empty rather than
    // start before the list.
    EXPECT_EQ(this->table->fills[0].range.size(), 0);
    // From page 0, next stays on 0 and previous returns to 1.
    this->press(QStringLiteral("下一页>"));
    EXPECT_EQ(this->table->current_page, 0);
    // Previous moves up from 0 to 1 here, as 1 is its lower bound even when there are no pages.
    this->press(QStringLiteral("<上一页"));
    EXPECT_EQ(this->table->current_page, 1);
}

TYPED_TEST(PageBarTest, PagesCoverTheListInOrder)
{
    // 25 items at 10 a page split into 0 to 9, 10 to 19 and 20 to 24.
    this->make(25, 10);
    this->go_to(3);
    // Pages count from 1 and the right end is exclusive. The last page is cut at the list's
    // length, 25, instead of running on to 30.
    EXPECT_EQ(page_range(3, 10, 25).left, 20);
    EXPECT_EQ(page_range(3, 10, 25).right, 25);
    this->press(QStringLiteral("<上一页"));
    ASSERT_EQ(this->table->fills.size(), 1u);
    EXPECT_EQ(this->table->fills[0].range.left, 10);
    EXPECT_EQ(this->table->fills[0].range.right, 20);
}

// Contrasts the two ways to replace a list: update_table goes back to page 1, reload_table stays
// on the current page as far as the new list allows.
TYPED_TEST(PageBarTest, NewListWhileALaterPageIsShown)
{
    this->make(50, 10);
    this->go_to(4);
    this->table->skipPageEdit->setText(QStringLiteral("2"));  // typed, not confirmed
    // 15 items make 2 pages, so page 4, on show until now, no longer exists.
    this->table->update_table(numbers(15));
    EXPECT_EQ(this->table->current_page, 1);
    EXPECT_EQ(this->page_label(), QStringLiteral("1"));
    ASSERT_EQ(this->table->fills.size(), 1u);
    EXPECT_EQ(this->table->fills[0].page, 1);
    EXPECT_EQ(this->table->totalPage->text(), QStringLiteral("2"));
    EXPECT_EQ(this->table->total_len->text(), QStringLiteral("15"));
    // A typed number survives a new list.
    EXPECT_EQ(this->table->skipPageEdit->text(), QStringLiteral("2"));

    // An edited list keeps the page on show, or the new last page.
    struct Case {
        int on_page;
        qsizetype items;
        int page;
    } cases[] = {{2, 15, 2}, {2, 11, 2}, {2, 10, 1}, {2, 0, 1}, {1, 30, 1}};
    // Each case starts from 20 items, which is 2 pages. With 11 items page 2 survives; with 10
    // only page 1 is left. An empty list gives page 1, unlike a jump in an empty list, which gives
    // page 0.
    for (const Case& c : cases) {
        this->make(20, 10);
        this->go_to(c.on_page);
        this->table->reload_table(numbers(c.items));
        EXPECT_EQ(this->table->current_page, c.page) << c.items;
        EXPECT_EQ(this->page_label(), QString::number(c.page));
        EXPECT_EQ(this->table->totalPage->text(), QString::number(this->table->count_pages()));
        // One fill is expected in every case, even when the page number does not change or the
        // list is empty.
        ASSERT_EQ(this->table->fills.size(), 1u);
        EXPECT_EQ(this->table->fills[0].page, c.page);
    }
}

TYPED_TEST(PageBarTest, BarLayout)
{
    // 650 items at 300 a page give the 3 pages, and the total of 650, expected in the texts below.
    this->make(650);
    const QStringList texts = this->host->bar_texts();
    const bool older = std::is_same_v<TypeParam, table_base::TableBase>;
    // Listed in layout order. The families differ only in two runs of blanks: the one before the
    // item total and the label at the end.
    const QStringList expected{QStringLiteral("共 "),  QStringLiteral("3"),
                               QStringLiteral(" 页"),  QStringLiteral("<上一页"),
                               QStringLiteral("1"),    QStringLiteral("下一页>"),
                               QStringLiteral("跳到"), QStringLiteral("[box]"),
                               QStringLiteral("页"),   QStringLiteral("确定"),
                               older ? QStringLiteral("     ") : QStringLiteral("   "),
                               QStringLiteral("650"),  QStringLiteral(" 张图片"),
                               QStringLiteral("[spacer]"),
                               older ? QStringLiteral("   ") : QStringLiteral(" ")};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(this->host->frame->layout()->contentsMargins(), QMargins(20, 6, 0, 0));
    QLineEdit* box = this->table->skipPageEdit;
    EXPECT_EQ(box->placeholderText(), QStringLiteral("请输入页码"));
    EXPECT_EQ(box->maximumSize(), QSize(100, 30));
    ASSERT_NE(box->validator(), nullptr);
    for (const char* name : {"<上一页", "下一页>", "确定"})
        EXPECT_EQ(this->host->button(QString::fromUtf8(name))->cursor().shape(), Qt::PointingHandCursor);
    // Index 13 is the place of the spacer in the expected list above, so a widget added before it
    // shifts this number as well.
    auto* spacer = this->host->frame->layout()->itemAt(13)->spacerItem();
    ASSERT_NE(spacer, nullptr);
    EXPECT_EQ(spacer->sizeHint(), QSize(40, 20));
    EXPECT_EQ(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    // These four stay null even after the bar is built, so code must not reach the buttons through
    // them; the tests look buttons up by their text.
    EXPECT_EQ(this->table->prePage, nullptr);
    EXPECT_EQ(this->table->nextPage, nullptr);
    EXPECT_EQ(this->table->confirmSkipBtn, nullptr);
    EXPECT_EQ(this->table->total_page, nullptr);
}

// Only the newer table rewrites this label in update_table; the older one keeps its three blanks
// whatever the flag says.
TYPED_TEST(PageBarTest, NoteLabel)
{
    const bool older = std::is_same_v<TypeParam, table_base::TableBase>;
    const QString start = older ? QStringLiteral("   ") : QStringLiteral(" ");
    const QString note = QStringLiteral("(预显示800张图片，点击文件夹刷新获取全部图片)");
    this->make(800);
    EXPECT_EQ(this->table->processed_image_label->text(), start);  // the first build writes no note
    // The note follows the partial-listing flag, not the list's length.
    struct Case {
        // The cases run in order on one table. 799 items with the flag get the note and 800
        // without it do not; the last case shows that a note already on display is removed again.
        qsizetype items;
        bool partial;
        QString text;
    } cases[] = {{800, false, older ? start : QString()},
                 {800, true, older ? start : note},
                 {799, true, older ? start : note},
                 {801, false, older ? start : QString()}};
    for (const Case& c : cases) {
        // Set before update_table, which reads the flag when it writes the label.
        this->table->partial_listing = c.partial;
        this->table->update_table(numbers(c.items));
        EXPECT_EQ(this->table->processed_image_label->text(), c.text) << c.items << " " << c.partial;
    }
    this->table->partial_listing = false;
    // Both families write the same text here. A count of 0 gives a single blank, even for the
    // older table, which started with three.
    this->table->update_precessed_image_label(12);
    EXPECT_EQ(this->table->processed_image_label->text(), QStringLiteral("已处理 12 张图片"));
    this->table->update_precessed_image_label(0);
    EXPECT_EQ(this->table->processed_image_label->text(), QStringLiteral(" "));
}

}  // namespace
