/*
 * Pages a list of records through a table and drives the bar of labels and buttons below it.
 * init_table, update_table and reload_table store a list, settle current_page and then run the
 * subclass's add_table_contents through fill_page, which reads both. A click on the bar goes to
 * button_clicked_page, which moves current_page within the count from count_pages, sets the page
 * label and refills. The table, frame and bar widgets belong to the form and are held in
 * QPointers, so they are tested for null before use.
 */
#include "modules/libs/table_base/paged_table_core.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "resources/resources_rc.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QIntValidator>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpacerItem>

#include <algorithm>
#include <exception>
#include <limits>

namespace {

// These texts are both the button captions and the keys that button_clicked_page compares, so the
// two uses have to stay identical.
const QString kPrevious = QStringLiteral("<上一页");
const QString kNext = QStringLiteral("下一页>");
const QString kJump = QStringLiteral("确定");

QLabel* bar_label(const QString& text)
{
    // Created without a parent; adding it to the frame's layout hands it to the frame.
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* bar_button(const QString& text)
{
    auto* button = new QPushButton(text);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QPushButton* cell_button(const QString& name, const QString& icon_path)
{
    auto* button = new QPushButton;
    button->setObjectName(name);
    // Equal minimum and maximum sizes fix the button at 15 by 20 pixels whatever the layout
    // offers.
    button->setMinimumSize(15, 20);
    button->setMaximumSize(15, 20);
    button->setStyleSheet(QStringLiteral("border:none;"));
    button->setCursor(Qt::PointingHandCursor);
    // A picture missing from the resources leaves the button without one.
    QIcon icon;
    icon.addFile(icon_path, QSize(), QIcon::Normal, QIcon::Off);
    button->setIcon(icon);
    return button;
}

// A button callback runs inside the event loop: a failure is logged there.
void run_callback(const std::function<void()>& call)
{
    // An empty std::function would throw std::bad_function_call when called, so a button without a
    // callback just does nothing.
    if (!call)
        return;
    try {
        call();
    } catch (const std::exception& e) {
        logger().exception(e);
    } catch (...) {
        logger().error("show_delete_button unknown error");
    }
}

}  // namespace

// With 45 items and 20 per page there are (45 + 19) / 20 = 3 pages: page 3 gives [40, 45), because
// the right end is cut to the count, and page 4 fails the test 3 >= 3 and gives an empty range.
PageRange page_range(qint64 current_page, qint64 page_size, qsizetype count)
{
    if (current_page < 1 || page_size < 1 || count <= 0)
        return {};
    // (current_page - 1) * page_size >= count is tested by division, so a
    // huge page number cannot overflow the product.
    if (current_page - 1 >= (count + page_size - 1) / page_size)
        return {};
    const qint64 left = (current_page - 1) * page_size;
    const qint64 right = std::min<qint64>(left + page_size, count);
    return {static_cast<qsizetype>(left), static_cast<qsizetype>(right)};
}

// The QObject base gets no parent, so the ui object does not delete this one; it is only
// remembered in widget. No list is stored and no filler runs here, since the subclass part is not
// built yet.
PagedTableCore::PagedTableCore(QObject* ui, QTableWidget* table_widget_, const QStringList& title_list_,
                               QFrame* turn_page_frame_, const Look& look)
    : QObject(nullptr),
      page_size(Settings::PAGE_SIZE),
      is_table(look.is_table),
      hide(look.hide),
      widget(ui),
      table_widget(table_widget_),
      title_list(title_list_),
      turn_page_frame(turn_page_frame_),
      look_(look)
{
}

PagedTableCore::~PagedTableCore() = default;

// Rounds up: 45 items at 20 per page give 2 full pages plus 1 for the remainder. The result has to
// agree with page_range, or the bar would offer pages that the filler shows empty.
qsizetype PagedTableCore::count_pages() const
{
    const qsizetype count = count_data_len();
    if (page_size < 1 || count == 0)
        return 0;
    return count / page_size + (count % page_size ? 1 : 0);
}

// An exception from the filler stops here, so callers go on to refresh the bar even when the page
// was only partly filled.
void PagedTableCore::fill_page()
{
    try {
        add_table_contents();
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("add_table_contents ") + QString::fromUtf8(e.what()));
    } catch (...) {
        logger().error("add_table_contents unknown error");
    }
}

// The columns are set up before the fill so that the filler finds them, and the bar comes last
// because it shows counts of the stored list. current_page is not reset, unlike in update_table.
void PagedTableCore::init_table(const QVariantList& list)
{
    image_info_list = list;
    total_images = list;
    if (is_table)
        init_table_widget();
    fill_page();
    turn_page_ui();
    is_init = true;
}

void PagedTableCore::update_table(const QVariantList& list)
{
    // Set before fill_page, because the filler takes the page to show from current_page.
    current_page = 1;
    image_info_list = list;
    total_images = list;
    fill_page();
    set_total_page();
    if (hide)
        table_show();
}

// If page 3 of 41 items is on show at 20 per page and one item goes, 40 items leave 2 pages and
// page 2 is shown. An empty list gives 0 pages, but the page is held at 1.
void PagedTableCore::reload_table(const QVariantList& list)
{
    image_info_list = list;
    total_images = list;
    const qsizetype pages = count_pages();
    if (current_page > pages)
        current_page = static_cast<int>(std::max<qsizetype>(pages, 1));
    // A jump on an empty list leaves current_page at 0, which the check above does not catch; this
    // brings it back to page 1 once there are items again.
    if (current_page < 1)
        current_page = 1;
    fill_page();
    set_total_page();
    if (hide)
        table_show();
}

void PagedTableCore::table_hide()
{
    if (table_widget)
        table_widget->hide();
    if (turn_page_frame)
        turn_page_frame->hide();
    // Makes the next update_table or reload_table show the table and bar again. table_show leaves
    // the flag set, so later updates keep showing them.
    hide = true;
}

void PagedTableCore::table_show()
{
    if (table_widget)
        table_widget->show();
    if (turn_page_frame)
        turn_page_frame->show();
}

void PagedTableCore::set_current_index(int row)
{
    // The scroll bar counts from 0, so row 1 becomes position 0. This relies on the view scrolling
    // per item, where one bar position is one row.
    if (table_widget)
        table_widget->verticalScrollBar()->setSliderPosition(row - 1);
}

void PagedTableCore::init_table_widget()
{
    QTableWidget* table = table_widget;
    if (!table)
        return;
    if (look_.lock_table)
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setVisible(true);
    if (look_.lock_table)
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setShowGrid(false);
    // The last column takes whatever width the others leave free.
    table->horizontalHeader()->setStretchLastSection(true);
    // The column count has to come before the labels, since labels are only applied to columns
    // that exist.
    table->setColumnCount(static_cast<int>(title_list.size()));
    table->setHorizontalHeaderLabels(title_list);
    // Widths for the first three columns whatever the count; a width given
    // to a column that does not exist has no effect.
    const int widths[] = {300, 500, 100};
    for (int column = 0; column < 3; ++column) {
        if (column < table->columnCount())
            table->setColumnWidth(column, widths[column]);
    }
}

void PagedTableCore::turn_page_ui()
{
    QFrame* frame = turn_page_frame;
    if (!frame)
        return;
    // totalPage doubles as the sign that the bar was built. As a QPointer it turns null again if
    // the label is destroyed.
    if (totalPage) {
        // The bar is already there: bring its texts up to date instead of
        // building a second one.
        set_total_page();
        return;
    }
    if (frame->layout()) {
        logger().error("turn_page_ui the page frame already has a layout");
        return;
    }
    // Constructed on the frame, the layout installs itself there, and the widgets added below
    // become children of the frame and are deleted with it.
    auto* layout = new QHBoxLayout(frame);

    auto* pages_label = bar_label(QString::number(count_pages()));
    auto* previous = bar_button(kPrevious);
    auto* current = bar_label(QStringLiteral("1"));
    auto* next = bar_button(kNext);
    auto* jump_box = new QLineEdit;
    jump_box->setPlaceholderText(QStringLiteral("请输入页码"));
    // The validator is a child of the edit box and goes with it. It still lets unfinished input
    // such as a lone sign through, so the click handler checks the text again.
    jump_box->setValidator(new QIntValidator(jump_box));
    jump_box->setMaximumSize(100, 30);
    auto* jump = bar_button(kJump);
    auto* count_label = bar_label(QString::number(count_data_len()));
    auto* note = bar_label(look_.note_start);

    layout->addWidget(bar_label(QStringLiteral("共 ")));
    layout->addWidget(pages_label);
    layout->addWidget(bar_label(QStringLiteral(" 页")));
    layout->addWidget(previous);
    layout->addWidget(current);
    layout->addWidget(next);
    layout->addWidget(bar_label(QStringLiteral("跳到")));
    layout->addWidget(jump_box);
    layout->addWidget(bar_label(QStringLiteral("页")));
    layout->addWidget(jump);
    layout->addWidget(bar_label(look_.count_gap));
    layout->addWidget(count_label);
    layout->addWidget(bar_label(QStringLiteral(" 张图片")));
    layout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    layout->addWidget(note);
    layout->setContentsMargins(20, 6, 0, 0);

    for (QPushButton* button : {previous, next, jump}) {
        const QString name = button->text();
        // The caption is captured by value and tells the shared handler which button was clicked.
        // With this as context object, the connection ends when the pager is destroyed.
        connect(button, &QPushButton::clicked, this, [this, name] { button_clicked_page(name); });
    }

    // From here on set_total_page, set_page_label and update_precessed_image_label can reach the
    // bar; until these pointers are set they skip it.
    totalPage = pages_label;
    total_len = count_label;
    curPageLabel = current;
    skipPageEdit = jump_box;
    processed_image_label = note;
}

void PagedTableCore::set_page_label(qint64 page)
{
    if (curPageLabel)
        curPageLabel->setText(QString::number(page));
}

// Steps or jumps to another page, told by the caption. At page 1 the previous button only resets
// the label, and at the last page the next button undoes its step, so neither refills the table. A
// jump is clamped to the existing pages and does refill, even if the page stays the same.
void PagedTableCore::button_clicked_page(const QString& btnName)
{
    const qsizetype total = count_pages();
    if (btnName == kPrevious) {
        if (skipPageEdit)
            skipPageEdit->clear();
        current_page -= 1;
        if (current_page < 1) {
            set_page_label(1);
            current_page = 1;
        } else {
            set_page_label(current_page);
            fill_page();
        }
    } else if (btnName == kNext) {
        if (skipPageEdit)
            skipPageEdit->clear();
        current_page += 1;
        if (current_page <= total) {
            set_page_label(current_page);
            fill_page();
        } else {
            current_page -= 1;
        }
    } else if (btnName == kJump) {
        const QString text = skipPageEdit ? skipPageEdit->text() : QString();
        if (text.isEmpty())
            return;
        // Whole numbers only; a lone sign (let through while typing) and any
        // other text end the handler without a trace. Digits beyond the
        // 64-bit range are still a page past the end, or below page 1.
        static const QRegularExpression whole_number(QStringLiteral("^\\s*([+-]?)([0-9]+)\\s*$"));
        const QRegularExpressionMatch match = whole_number.match(text);
        if (!match.hasMatch())
            return;
        bool ok = false;
        // The pattern has admitted only an optional sign and digits, so a failed conversion means
        // a number out of range. It is replaced by the limit on its side, and the clamping below
        // then picks the last or the first page.
        qint64 page = match.captured(0).trimmed().toLongLong(&ok);
        if (!ok) {
            page = match.captured(1) == QStringLiteral("-") ? std::numeric_limits<qint64>::min()
                                                            : std::numeric_limits<qint64>::max();
        }
        // With 3 pages, typing 2 opens page 2, 9 opens page 3, and 0 or -4 opens page 1. With an
        // empty list total is 0, so a positive number leads to page 0, which page_range treats as
        // empty.
        if (page >= 1 && page <= total) {
            set_page_label(page);
            skipPageEdit->clear();
            current_page = static_cast<int>(page);
        } else if (page > total) {
            set_page_label(total);
            skipPageEdit->clear();
            current_page = static_cast<int>(total);
        } else {
            set_page_label(1);
            skipPageEdit->clear();
            current_page = 1;
        }
        fill_page();
    }
    // Also reached when the page did not change; only the early returns for empty or non-numeric
    // jump text skip it.
    oriventa::console_line(QStringLiteral("Button \"") + btnName + QStringLiteral("\" pressed!"));
}

// Reads the stored list and current_page, so it has to run after both are settled. Despite its
// name it refreshes the current page label and the note as well as the totals.
void PagedTableCore::set_total_page()
{
    if (totalPage)
        totalPage->setText(QString::number(count_pages()));
    if (total_len)
        total_len->setText(QString::number(count_data_len()));
    set_page_label(current_page);
    // When the look turns the listing note off, the label keeps its starting text or the processed
    // count. Otherwise each refresh overwrites a count written by update_precessed_image_label.
    if (look_.listing_note && processed_image_label) {
        processed_image_label->setText(partial_listing
                                           ? QStringLiteral("(预显示800张图片，点击文件夹刷新获取全部图片)")
                                           : QString());
    }
}

void PagedTableCore::update_precessed_image_label(qint64 num)
{
    if (!processed_image_label)
        return;
    // Zero blanks the note with a single space instead of reporting 0 pictures.
    processed_image_label->setText(num != 0 ? QStringLiteral("已处理 ") + QString::number(num) +
                                                  QStringLiteral(" 张图片")
                                            : QStringLiteral(" "));
}

// The returned cell has no parent, so the caller owns it until it is put into a table. Each
// connection uses its own button as context, so the stored callback is dropped with the button.
QWidget* PagedTableCore::show_delete_button(std::function<void()> delete_button, std::function<void()> show_button)
{
    init_resources();  // the buttons' icons
    auto* cell = new QWidget;
    auto* show = cell_button(QStringLiteral("show_"), QStringLiteral(":/icons/images/icons/cil-magnifying-glass.png"));
    auto* remove = cell_button(QStringLiteral("delete_"), QStringLiteral(":/icons/images/icons/cil-x-circle.png"));
    auto* layout = new QHBoxLayout;
    layout->addWidget(show);
    layout->addWidget(remove);
    cell->setLayout(layout);
    connect(remove, &QPushButton::clicked, remove, [call = std::move(delete_button)] { run_callback(call); });
    connect(show, &QPushButton::clicked, show, [call = std::move(show_button)] { run_callback(call); });
    return cell;
}
