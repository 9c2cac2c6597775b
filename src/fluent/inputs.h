#pragma once
// Check box and compact spin box of the Fluent layer.

#include <QCheckBox>
#include <QSpinBox>

// Two- or three-state check box drawn in the layer's style.
class CheckBox : public QCheckBox
{
    Q_OBJECT
public:
    explicit CheckBox(QWidget* parent = nullptr);
    CheckBox(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

// Integer spin box with small up/down arrows at its right end.
class CompactSpinBox : public QSpinBox
{
    Q_OBJECT
public:
    explicit CompactSpinBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
