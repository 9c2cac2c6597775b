/*
 * Fills a three-column table with the current page of text rows, on top of the paging engine in
 * PagedTableCore. The base class stores the list and page number and then calls
 * add_table_contents, which works out the page's range and writes one item per cell.
 */
#include "modules/libs/table_base/table_base.h"

#include "modules/libs/log/logger.h"
#include "modules/libs/table_base/table_cells.h"

#include <utility>

namespace table_base {

namespace {

// A free function, because the look is needed as an argument for the base class before any member
// of TableBase exists.
PagedTableCore::Look older_look()
{
    PagedTableCore::Look look;
    look.is_table = true;
    look.hide = true;
    look.lock_table = false;
    look.count_gap = QStringLiteral("     ");
    look.note_start = QStringLiteral("   ");
    look.listing_note = false;
    return look;
}

}  // namespace

TableBase::TableBase(QObject* ui, QTableWidget* table_widget, const QStringList& title_list, QFrame* turn_page_frame)
    : PagedTableCore(ui, table_widget, title_list, turn_page_frame, older_look())
{
}

void CreateTablePicture::add_table_contents()
{
    QTableWidget* table = table_widget;
    if (!table)
        return;
    table->clearContents();
    const int widths[] = {150, 300, 300};
    for (int column = 0; column < 3; ++column)
        table->setColumnWidth(column, widths[column]);
    emit send_msg(current_page);
    const PageRange page = page_range(current_page, page_size, image_info_list.size());
    // An empty page range sets the row count to 0, so no rows of the previous page remain.
    table->setRowCount(static_cast<int>(page.size()));
    show_tooltips_as_plain_text(table);

    const QVariantList& rows = std::as_const(image_info_list);
    for (qsizetype i = 0; i < page.size(); ++i) {
        const QStringList cells = row_cells(rows.at(page.left + i));
        // A short row ends the fill before its missing cells are read. Earlier rows stay filled,
        // and this row and those after it stay blank, since the row count is already set.
        if (cells.size() < 3) {
            logger().error(QStringLiteral("add_table_contents row %1 has %2 cells, 3 needed")
                               .arg(page.left + i)
                               .arg(cells.size()));
            return;
        }
        const int row = static_cast<int>(i);
        for (int column = 0; column < 3; ++column) {
            auto* item = new QTableWidgetItem(cells.at(column));
            item->setToolTip(cells.at(column));
            // The table takes ownership of the item and deletes it when it is cleared or replaced.
            table->setItem(row, column, item);
        }
    }
}

}  // namespace table_base
