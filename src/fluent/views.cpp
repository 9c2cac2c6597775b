/*
 * Provides a list and a table in the layer's style, both of which handle a right click themselves
 * so that it does not disturb the selection. The table finds the row under the pointer and passes
 * it to its delegate, then repaints; the delegate draws the hover and selection backgrounds cell
 * by cell, so that they read as one band across the row.
 */
#include "fluent/views.h"

#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>

using namespace fluent_detail;

ListWidget::ListWidget(QWidget* parent) : QListWidget(parent)
{
    setFluentFont(this, 14);
    applyKitStyle(this, KitSheet::ListView);
    setMouseTracking(true);
}

void ListWidget::mousePressEvent(QMouseEvent* event)
{
    // A right click leaves the selection alone unless asked to select the
    // row; the context-menu request follows as usual either way.
    if (event->button() == Qt::RightButton) {
        // A click on empty space gives an invalid index and leaves the selection as it is,
        // whatever the setting.
        const QModelIndex index = indexAt(event->position().toPoint());
        if (m_selectRightClickedRow && index.isValid())
            setCurrentIndex(index);
        event->accept();
        return;
    }
    QListWidget::mousePressEvent(event);
}

GridTableItemDelegate::GridTableItemDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// Runs after the base class has read the item's data, so these colours and this font replace an
// item's own. Selected text gets the normal text colour because the selection fill is painted by
// this delegate.
void GridTableItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    const Tokens& t = tokens();
    option->palette.setColor(QPalette::Text, t.text);
    option->palette.setColor(QPalette::HighlightedText, t.text);
    option->font = getFont(13);
}

// Paints background and text without calling the base class, so icons, check boxes and focus
// frames are not drawn.
void GridTableItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const Tokens& t = tokens();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const bool selected = opt.state & QStyle::State_Selected;
    // Each cell compares its row with the hovered one; -1 matches none. Selection takes precedence
    // over hover.
    if (selected || index.row() == m_hoverRow) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(selected ? t.controlHover : t.subtleHover);
        painter->drawRect(opt.rect);
        if (selected && index.column() == 0) {
            // Accent mark at the start of a selected row.
            painter->setBrush(t.accent);
            // In a cell 38 high starting at y 0 the centre is 18, so the mark runs from 10 to 26.
            const QRectF mark(opt.rect.left() + 2, opt.rect.center().y() - 8, 3, 16);
            painter->drawRoundedRect(mark, 1.5, 1.5);
        }
    }
    painter->setFont(opt.font);
    painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    // The text begins at 10, clear of the mark, which ends at 2 + 3 = 5. The insets of 10 and 8
    // are the 18 px that sizeHint() adds to the width.
    const QRect textRect = opt.rect.adjusted(10, 0, -8, 0);
    // An alignment without a horizontal part falls back to left.
    const Qt::Alignment align = opt.displayAlignment & Qt::AlignHorizontal_Mask ? opt.displayAlignment
                                                                               : (Qt::AlignLeft | Qt::AlignVCenter);
    painter->drawText(textRect, int(align | Qt::AlignVCenter),
                      QFontMetrics(opt.font).elidedText(opt.text, opt.textElideMode, textRect.width()));
    painter->restore();
}

QSize GridTableItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(qMax(size.height(), 36));
    size.setWidth(size.width() + 18);
    return size;
}

GridTableWidget::GridTableWidget(QWidget* parent) : QTableWidget(parent)
{
    setFluentFont(this, 13);
    applyKitStyle(this, KitSheet::TableView);
    // A view does not own its delegate; the parent passed here deletes it with the table.
    setItemDelegate(new GridTableItemDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setShowGrid(false);
    // Without tracking, move events arrive only while a button is held and hovering would go
    // unnoticed.
    setMouseTracking(true);
    verticalHeader()->setDefaultSectionSize(38);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void GridTableWidget::setHoverRow(int row)
{
    // A delegate of another type is simply not told the row.
    if (auto* delegate = qobject_cast<GridTableItemDelegate*>(itemDelegate()))
        delegate->setHoverRow(row);
    // Repaints everything visible, as both the old and the new row change in all their columns.
    viewport()->update();
}

void GridTableWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (m_selectRightClickedRow && index.isValid())
            selectRow(index.row());
        event->accept();
        return;
    }
    QTableWidget::mousePressEvent(event);
}

void GridTableWidget::mouseMoveEvent(QMouseEvent* event)
{
    // Below the last row the index is invalid and its row is -1, which clears the highlight.
    setHoverRow(indexAt(event->position().toPoint()).row());
    QTableWidget::mouseMoveEvent(event);
}

void GridTableWidget::leaveEvent(QEvent* event)
{
    // No move event follows once the pointer is outside, so the highlight has to be cleared here.
    setHoverRow(-1);
    QTableWidget::leaveEvent(event);
}
