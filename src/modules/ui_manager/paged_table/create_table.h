#pragma once
// The paged table of the view modules and its three row tables (namespace
// ui_table; the files are not named ui_*, which AUTOUIC takes for forms).
//
// CreateTable is the base of the paged views (the result grid derives from
// it and fills its own view); the row tables fill a QTableWidget with one
// row per record and a show and a delete button in the last cell of each
// row. Their buttons call the owner (the `ui` argument), which implements
// the actions interface of its table class.
//
// A button's click reaches the owner through the event queue, never while
// the button is still emitting: the owner may well refill the table, which
// deletes that button. The click carries the record of the row it belongs to,
// taken when the row was filled, so the owner gets the right record even if
// the page changed before the click was delivered.

#include "modules/libs/table_base/paged_table_core.h"

#include <QVariant>

namespace ui_table {

// The row a button belongs to: its record and its position in the list it
// was shown from.
struct TableRow {
    QVariant record;
    qsizetype index = -1;
};

// Callbacks of the owner of a CreateTableAdd.
class AddRowActions {
public:
    virtual ~AddRowActions() = default;
    virtual void delete_button_add(const TableRow& row) = 0;
    virtual void show_button_add(const TableRow& row) = 0;
};

// Callbacks of the owner of a CreateTableDel.
class DelRowActions {
public:
    virtual ~DelRowActions() = default;
    virtual void delete_button_del(const TableRow& row) = 0;
    virtual void show_button_del(const TableRow& row) = 0;
};

// Callbacks of the owner of a ui_table::CreateTablePicture.
class PictureRowActions {
public:
    virtual ~PictureRowActions() = default;
    virtual void delete_button_picture(const TableRow& row) = 0;
    virtual void show_button_picture(const TableRow& row) = 0;
};

class CreateTable : public PagedTableCore {
    Q_OBJECT
public:
    CreateTable(QObject* ui, QTableWidget* table_widget, const QStringList& title_list, QFrame* turn_page_frame);

protected:
    // The cell with the show and delete buttons of data row `index`, calling
    // the owner's `Actions`. Null, with an error logged, when the owner does
    // not implement `Actions`.
    template <class Actions>
    QWidget* row_buttons(qsizetype index, void (Actions::*delete_action)(const TableRow&),
                         void (Actions::*show_action)(const TableRow&));

private:
    // Delivers `call` to the owner through the event queue.
    void post_to_owner(std::function<void(QObject* owner)> call);
};

// Three text columns (cells 0 to 2 of each row) and the button cell in
// column 3. The table needs at least 4 columns.
class CreateTableAdd : public CreateTable {
    Q_OBJECT
public:
    using CreateTable::CreateTable;
    void add_table_contents() override;
};

// As CreateTableAdd, with the owner's DelRowActions.
class CreateTableDel : public CreateTable {
    Q_OBJECT
public:
    using CreateTable::CreateTable;
    void add_table_contents() override;
};

// Seven fixed-width columns: cells 0 to 4 of each row (cell 2 cut to 40
// characters with "...", whole in its tooltip), "正常", and the button cell.
class CreateTablePicture : public CreateTable {
    Q_OBJECT
public:
    using CreateTable::CreateTable;
    void add_table_contents() override;
};

}  // namespace ui_table
