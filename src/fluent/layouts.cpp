/*
 * Arranges child items in two ways and adds a frameless scroll area. One layout sets items side by
 * side at their hinted sizes and wraps them into rows; the other stacks them at full width. Each
 * owns its items and uses a single doLayout() both to measure and to place, so the reported height
 * agrees with the geometry applied later. Every change to the item list or spacing calls
 * invalidate() to drop cached sizes.
 */
#include "fluent/layouts.h"

#include "fluent/fluent_style_p.h"

#include <QWidget>

using namespace fluent_detail;

FlowLayout::FlowLayout(QWidget* parent, bool, bool) : QLayout(parent) {}

FlowLayout::~FlowLayout()
{
    // takeAt() returns null once the list is empty, which ends the loop. Deleting a widget's item
    // leaves the widget itself to its parent.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::setVerticalSpacing(int spacing)
{
    m_vSpacing = spacing;
    invalidate();
}

int FlowLayout::verticalSpacing() const
{
    return m_vSpacing;
}

void FlowLayout::setHorizontalSpacing(int spacing)
{
    m_hSpacing = spacing;
    invalidate();
}

int FlowLayout::horizontalSpacing() const
{
    return m_hSpacing;
}

void FlowLayout::setSpacing(int spacing)
{
    m_hSpacing = m_vSpacing = spacing;
    QLayout::setSpacing(spacing);
    invalidate();
}

// Deletes the layout items only: the widgets live on under their parent, and the caller decides
// whether to hide or delete them.
void FlowLayout::removeAllWidgets()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
    invalidate();
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    // Qt walks a layout by raising the index until it gets null, so an index past the end must
    // return null.
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    // Ownership passes to the caller, and later items move down one index.
    QLayoutItem* item = m_items.takeAt(index);
    invalidate();
    return item;
}

int FlowLayout::heightForWidth(int width) const
{
    return doLayout(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    // Width and height of the largest single item plus margins, since rows can wrap down to one
    // item each. The height for several rows comes from heightForWidth().
    QSize size;
    for (QLayoutItem* item : m_items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    doLayout(rect, true);
}

// Returns the total height including margins; items are moved only when `move` is set, and the
// height of `rect` plays no part.
int FlowLayout::doLayout(const QRect& rect, bool move) const
{
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    const Qt::Alignment vAlign = alignment() & Qt::AlignVertical_Mask;

    // Collect rows first so that each row can align its items vertically.
    struct Placed { QLayoutItem* item; int x; QSize size; };
    QList<QList<Placed>> rows;
    QList<int> rowHeights;
    int x = area.x();
    QList<Placed> row;
    int rowHeight = 0;
    for (QLayoutItem* item : m_items) {
        // Hidden widgets take neither space nor spacing. isHidden() differs from !isVisible() in
        // that children of a parent not yet shown still count.
        if (item->widget() && item->widget()->isHidden())
            continue;
        const QSize size = item->sizeHint();
        // QRect::right() is one less than the true edge, hence the + 1. In a 100 px area with
        // spacing 10, two 45 px items end exactly at 100 and share a row; a third wraps. The
        // isEmpty() test gives an item wider than the area its own row instead of leaving an empty
        // one before it.
        if (!row.isEmpty() && x + size.width() > area.right() + 1) {
            rows.append(row);
            rowHeights.append(rowHeight);
            row.clear();
            x = area.x();
            rowHeight = 0;
        }
        row.append({item, x, size});
        x += size.width() + m_hSpacing;
        rowHeight = qMax(rowHeight, size.height());
    }
    // The last row is not closed by a wrap, so it is added here.
    if (!row.isEmpty()) {
        rows.append(row);
        rowHeights.append(rowHeight);
    }

    int y = area.y();
    for (int r = 0; r < rows.size(); ++r) {
        const int h = rowHeights.at(r);
        if (move) {
            for (const Placed& p : rows.at(r)) {
                int dy = 0;
                // In a 30 px row a 20 px item moves down 5 px when centred and 10 px when bottom
                // aligned; otherwise it stays at the top.
                if (vAlign & Qt::AlignVCenter)
                    dy = (h - p.size.height()) / 2;
                else if (vAlign & Qt::AlignBottom)
                    dy = h - p.size.height();
                p.item->setGeometry(QRect(QPoint(p.x, y + dy), p.size));
            }
        }
        // Spacing goes only between rows: heights 30 and 20 with spacing 8 add up to 58.
        y += h + (r + 1 < rows.size() ? m_vSpacing : 0);
    }
    return y - rect.y() + m.bottom();
}

ExpandLayout::ExpandLayout(QWidget* parent) : QLayout(parent) {}

ExpandLayout::~ExpandLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void ExpandLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
    invalidate();
}

QLayoutItem* ExpandLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* ExpandLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem* item = m_items.takeAt(index);
    invalidate();
    return item;
}

int ExpandLayout::heightForWidth(int width) const
{
    return doLayout(QRect(0, 0, width, 0), false);
}

QSize ExpandLayout::minimumSize() const
{
    int w = 0;
    for (QLayoutItem* item : m_items)
        w = qMax(w, item->minimumSize().width());
    const QMargins m = contentsMargins();
    const int width = w + m.left() + m.right();
    // The height depends on the width, so it is measured at the current width when that exceeds
    // the minimum. Before the first setGeometry() the minimum width is used.
    return QSize(width, heightForWidth(qMax(width, geometry().width())));
}

QSize ExpandLayout::sizeHint() const
{
    return minimumSize();
}

void ExpandLayout::setGeometry(const QRect& rect)
{
    // Stores the rectangle that minimumSize() reads back through geometry().
    QLayout::setGeometry(rect);
    doLayout(rect, true);
}

int ExpandLayout::doLayout(const QRect& rect, bool move) const
{
    const QMargins m = contentsMargins();
    const int width = rect.width() - m.left() - m.right();
    int y = rect.y() + m.top();
    bool first = true;
    for (QLayoutItem* item : m_items) {
        if (item->widget() && item->widget()->isHidden())
            continue;
        if (!first)
            y += qMax(0, spacing());
        first = false;
        // Items whose height depends on width, such as wrapped text, are measured at the width
        // they will get. Spare height stays empty at the bottom.
        const int h = item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
        if (move)
            item->setGeometry(QRect(rect.x() + m.left(), y, width, h));
        y += h;
    }
    return y - rect.y() + m.bottom();
}

ScrollArea::ScrollArea(QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    applyKitStyle(this, KitSheet::ScrollArea);
    // Keeps the viewport from filling its own background over what lies behind it.
    viewport()->setAutoFillBackground(false);
}
