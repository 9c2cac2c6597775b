/*
 * One page of records is laid out in a QTableWidget, a row for each with text cells and a button
 * cell, and button clicks are routed to the owner. Each fill starts with begin_page(), which
 * empties the view and returns the slice of the list to show; then each row gets its texts and,
 * last, its buttons from row_buttons(). A click passes through post_to_owner(), so the owner acts
 * after the button's signal has returned. A record with too few cells, or an owner without the
 * needed interface, ends the fill early and leaves the remaining rows empty.
 */
#include "modules/ui_manager/paged_table/create_table.h"

#include "modules/libs/log/logger.h"
#include "modules/libs/table_base/table_cells.h"

#include <QMetaObject>

#include <exception>
#include <typeinfo>
#include <utility>

namespace ui_table {

namespace {

PagedTableCore::Look create_table_look()
{
    return PagedTableCore::Look{};
}

// Starts a page fill of a row table: clears the old page, announces the
// page, sizes the table to the new one and returns it.
PageRange begin_page(CreateTable& table, QTableWidget& view)
{
    // This also deletes the old rows' button widgets, which is why a click must not refill the
    // table while its button is still emitting.
    view.clearContents();
    emit table.send_msg(table.current_page);
    const PageRange page = page_range(table.current_page, table.page_size, table.image_info_list.size());
    // The rows must exist before the fill, as QTableWidget does not place items in rows beyond its
    // row count.
    view.setRowCount(static_cast<int>(page.size()));
    return page;
}

// Guards the cells.at() calls of the fills, which need a valid position. Extra cells are accepted
// and ignored; `index` counts in the whole list, not on the page.
bool has_cells(const QStringList& cells, qsizetype needed, qsizetype index)
{
    if (cells.size() >= needed)
        return true;
    logger().error(QStringLiteral("add_table_contents row %1 has %2 cells, %3 needed")
                       .arg(index)
                       .arg(cells.size())
                       .arg(needed));
    return false;
}

// The loop shared by the tables with three text columns. `make_buttons` is where they differ: it
// picks the owner interface the buttons call.
void fill_three_columns(CreateTable& table, QWidget* (*make_buttons)(CreateTable&, qsizetype))
{
    QTableWidget* view = table.table_widget;
    if (!view)
        return;
    const PageRange page = begin_page(table, *view);
    const QVariantList& rows = std::as_const(table.image_info_list);
    for (qsizetype i = 0; i < page.size(); ++i) {
        // `index` finds the record and `row` the place in the view: with page.left at 40, the
        // third pass puts record 42 in row 2.
        const qsizetype index = page.left + i;
        const QStringList cells = row_cells(rows.at(index));
        if (!has_cells(cells, 3, index))
            return;
        const int row = static_cast<int>(i);
        for (int column = 0; column < 3; ++column)
            view->setItem(row, column, new QTableWidgetItem(cells.at(column)));
        QWidget* buttons = make_buttons(table, index);
        // The owner is the same for every row, so going on would only log the same error again.
        if (!buttons)
            return;
        view->setCellWidget(row, 3, buttons);
    }
}

}  // namespace

CreateTable::CreateTable(QObject* ui, QTableWidget* table_widget, const QStringList& title_list,
                         QFrame* turn_page_frame)
    : PagedTableCore(ui, table_widget, title_list, turn_page_frame, create_table_look())
{
}

void CreateTable::post_to_owner(std::function<void(QObject* owner)> call)
{
    QPointer<QObject> owner = widget;
    // Queued on this table, so a call still pending when the table is destroyed is dropped. The
    // owner can go separately and has its own guarded pointer.
    QMetaObject::invokeMethod(
        this,
        [owner, call = std::move(call)] {
            if (!owner)
                return;  // the owner went away before the click was delivered
            // Exceptions must not travel through Qt's event loop, so whatever the owner's callback
            // throws ends here in the log.
            try {
                call(owner);
            } catch (const std::exception& e) {
                logger().exception(e);
            } catch (...) {
                logger().error("row button callback unknown error");
            }
        },
        Qt::QueuedConnection);
}

template <class Actions>
QWidget* CreateTable::row_buttons(qsizetype index, void (Actions::*delete_action)(const TableRow&),
                                  void (Actions::*show_action)(const TableRow&))
{
    // The owner is held as a QObject, so its class must also derive from Actions for this cast to
    // succeed. Testing it during the fill reports a mismatch before anyone clicks.
    if (!dynamic_cast<Actions*>(widget.data())) {
        logger().error(QStringLiteral("add_table_contents the owner has no callbacks for ") +
                       QString::fromUtf8(metaObject()->className()));
        return nullptr;
    }
    const TableRow row{std::as_const(image_info_list).at(index), index};
    QPointer<CreateTable> self(this);
    // Builds the click handler for one action. It holds its own copy of the row, so it does not
    // depend on the list staying unchanged.
    auto bind = [self, row](void (Actions::*action)(const TableRow&)) {
        return [self, row, action] {
            if (!self)
                return;
            self->post_to_owner([row, action](QObject* owner) {
                // The owner's callbacks are looked up when the click arrives.
                if (auto* actions = dynamic_cast<Actions*>(owner))
                    (actions->*action)(row);
            });
        };
    };
    // Delete comes first, then show. Both handlers have the same type, so swapping them would
    // still compile.
    return show_delete_button(bind(delete_action), bind(show_action));
}

void CreateTableAdd::add_table_contents()
{
    fill_three_columns(*this, [](CreateTable& table, qsizetype index) {
        // The cast holds because fill_three_columns() hands back the very table it was given, here
        // *this.
        return static_cast<CreateTableAdd&>(table).row_buttons(index, &AddRowActions::delete_button_add,
                                                                &AddRowActions::show_button_add);
    });
}

void CreateTableDel::add_table_contents()
{
    fill_three_columns(*this, [](CreateTable& table, qsizetype index) {
        return static_cast<CreateTableDel&>(table).row_buttons(index, &DelRowActions::delete_button_del,
                                                                &DelRowActions::show_button_del);
    });
}

void CreateTablePicture::add_table_contents()
{
    QTableWidget* view = table_widget;
    if (!view)
        return;
    // One width for each of the seven columns, applied again on every fill, so widths changed by
    // hand last until the next page.
    const int widths[] = {110, 150, 300, 100, 100, 100, 100};
    for (int column = 0; column < 7; ++column)
        view->setColumnWidth(column, widths[column]);
    const PageRange page = begin_page(*this, *view);
    // Qt shows tooltip text that looks like HTML as rich text, and the tooltips set below are raw
    // record text.
    show_tooltips_as_plain_text(view);
    const QVariantList& rows = std::as_const(image_info_list);
    for (qsizetype i = 0; i < page.size(); ++i) {
        const qsizetype index = page.left + i;
        const QStringList cells = row_cells(rows.at(index));
        // Five cells serve seven columns: column 5 holds a fixed text and column 6 the buttons.
        if (!has_cells(cells, 5, index))
            return;
        const int row = static_cast<int>(i);
        auto* cut = new QTableWidgetItem(first_characters(cells.at(2), 40) + QStringLiteral("..."));
        // The column shows at most the first 40 characters of this cell, so the tooltip carries
        // all of it.
        cut->setToolTip(cells.at(2));
        view->setItem(row, 0, new QTableWidgetItem(cells.at(0)));
        view->setItem(row, 1, new QTableWidgetItem(cells.at(1)));
        view->setItem(row, 2, cut);
        view->setItem(row, 3, new QTableWidgetItem(cells.at(3)));
        view->setItem(row, 4, new QTableWidgetItem(cells.at(4)));
        view->setItem(row, 5, new QTableWidgetItem(QStringLiteral("正常")));
        QWidget* buttons =
            row_buttons(index, &PictureRowActions::delete_button_picture, &PictureRowActions::show_button_picture);
        if (!buttons)
            return;
        view->setCellWidget(row, 6, buttons);
    }
}

}  // namespace ui_table
