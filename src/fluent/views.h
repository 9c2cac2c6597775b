#pragma once
// List and table views of the Fluent layer.
//
// Both can select the row under a right click (setSelectRightClickedRow),
// so that a context menu acts on the row the user pointed at.

#include <QListWidget>
#include <QStyledItemDelegate>
#include <QTableWidget>

class ListWidget : public QListWidget
{
    Q_OBJECT
public:
    explicit ListWidget(QWidget* parent = nullptr);

    void setSelectRightClickedRow(bool enable) { m_selectRightClickedRow = enable; }
    bool isSelectRightClickedRow() const { return m_selectRightClickedRow; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool m_selectRightClickedRow = false;
};

// Delegate of GridTableWidget: paints row selection and hover itself and
// draws the cell text in the palette colour that initStyleOption() leaves
// in the option (QPalette::Text, or HighlightedText for selected rows), so
// a subclass can recolour cells by overriding initStyleOption().
class GridTableItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit GridTableItemDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The row under the pointer (-1: none); set by the table.
    void setHoverRow(int row) { m_hoverRow = row; }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    int m_hoverRow = -1;
};

// Table with row selection, a light grid and the layer's header look.
class GridTableWidget : public QTableWidget
{
    Q_OBJECT
public:
    explicit GridTableWidget(QWidget* parent = nullptr);

    void setSelectRightClickedRow(bool enable) { m_selectRightClickedRow = enable; }
    bool isSelectRightClickedRow() const { return m_selectRightClickedRow; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHoverRow(int row);
    bool m_selectRightClickedRow = false;
};
