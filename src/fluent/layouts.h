#pragma once
// Layouts and the scroll area of the Fluent layer.

#include <QLayout>
#include <QScrollArea>

// Lays widgets out left to right and wraps to new rows. Items of a row are
// placed by the layout's vertical alignment within the row's height.
class FlowLayout : public QLayout
{
    Q_OBJECT
public:
    // `needAni` and `isTight` are accepted for form compatibility; items
    // move without animation and hidden items never take space.
    explicit FlowLayout(QWidget* parent = nullptr, bool needAni = false, bool isTight = false);
    ~FlowLayout() override;

    void setVerticalSpacing(int spacing);
    int verticalSpacing() const;
    void setHorizontalSpacing(int spacing);
    int horizontalSpacing() const;
    void setSpacing(int spacing) override;
    // Removes every item; widgets are kept (not deleted).
    void removeAllWidgets();

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int doLayout(const QRect& rect, bool move) const;
    QList<QLayoutItem*> m_items;
    int m_hSpacing = 10;
    int m_vSpacing = 10;
};

// Stacks widgets top to bottom, each at its preferred height, and nothing
// stretches: the parent grows with its content (for scrolled setting pages).
class ExpandLayout : public QLayout
{
    Q_OBJECT
public:
    explicit ExpandLayout(QWidget* parent = nullptr);
    ~ExpandLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return Qt::Vertical; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int doLayout(const QRect& rect, bool move) const;
    QList<QLayoutItem*> m_items;
};

// Frameless, transparent scroll area whose viewport margins can be set by
// its owner.
class ScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    explicit ScrollArea(QWidget* parent = nullptr);
    using QScrollArea::setViewportMargins;
};
