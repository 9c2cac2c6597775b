#pragma once
// The older paged table and the failed-pictures rows it shows.
//
// TableBase pages like ui_table::CreateTable and has the same fields, page
// bar and operations, with its own defaults: it always sets up its table
// (is_table) and shows table and bar again on every update_table (hide),
// leaves the table's edit triggers and horizontal scroll bar as the form has
// them, spaces its page bar a little wider and writes no partial-listing
// note.

#include "modules/libs/table_base/paged_table_core.h"

namespace table_base {

class TableBase : public PagedTableCore {
    Q_OBJECT
public:
    TableBase(QObject* ui, QTableWidget* table_widget, const QStringList& title_list, QFrame* turn_page_frame);
};

// Failed-pictures rows: a matrix of texts, one row per file with its name,
// its path in the library folder and its failure text, each shown whole and
// carrying its whole text as tooltip.
class CreateTablePicture : public TableBase {
    Q_OBJECT
public:
    using TableBase::TableBase;

    void add_table_contents() override;
};

}  // namespace table_base
