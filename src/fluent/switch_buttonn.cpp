/*
 * Paints a small pill-shaped switch with a knob and a one-character label, without animation. A
 * mouse press flips m_state, asks for a repaint and emits checkedChanged(), whereas setChecked()
 * changes the state silently. Painting takes the state from isChecked().
 */
#include "fluent/switch_buttonn.h"

#include <QMouseEvent>
#include <QPainter>

SwitchButtonn::SwitchButtonn(QWidget* parent) : QWidget(parent)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    // Leaves the corners outside the rounded body see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(50, 25);
}

void SwitchButtonn::setChecked(bool checked)
{
    m_state = checked;
    update();
}

void SwitchButtonn::mousePressEvent(QMouseEvent* event)
{
    m_state = !isChecked();
    event->accept();
    update();
    // m_state was assigned above, so it holds a value here, and handlers already see the new
    // state.
    emit checkedChanged(*m_state);
}

void SwitchButtonn::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    // Every measure follows the height the layout gives the switch.
    const int w = width();
    const int h = height();
    // The knob keeps 3px free above and below. At 50 x 25 it is 19 wide and starts at x = 28 when
    // on and x = 3 when off.
    const int d = h - 6;
    QFont font = this->font();  // fontconfig's default family stands in for Arial
    font.setPixelSize(qMax(1, h / 3));
    p.setFont(font);
    const bool on = isChecked();
    if (on) {
        p.setPen(Qt::NoPen);
        QBrush brush(QColor(0xa1, 0x0a, 0xff));
        p.setBrush(brush);
        p.drawRoundedRect(QRect(0, 0, w, h), h / 2, h / 2, Qt::AbsoluteSize);
        p.setPen(Qt::NoPen);
        brush.setColor(QColor(0xff, 0xff, 0xff));
        p.setBrush(brush);
        p.drawRoundedRect(QRect(w - 3 - d, 3, d, d), d / 2, d / 2, Qt::AbsoluteSize);
        p.setPen(QPen(QColor(0xff, 0xff, 0xff), 1));
        p.setBrush(Qt::NoBrush);
        p.drawText(QRect(h / 3, int(h / 3.5), 50, 20), Qt::AlignLeft, QStringLiteral("开"));
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x52, 0x55, 0x55));
        p.drawRoundedRect(QRect(0, 0, w, h), h / 2, h / 2, Qt::AbsoluteSize);
        QPen grey(QColor(0x99, 0x99, 0x99));
        grey.setWidth(1);
        p.setPen(grey);
        // The brush is still the body's grey, so the knob appears as an outlined ring.
        p.drawRoundedRect(QRect(3, 3, d, d), d / 2, d / 2, Qt::AbsoluteSize);
        p.setBrush(Qt::NoBrush);
        p.drawText(QRect(w / 2, int(h / 3.5), 50, 20), Qt::AlignLeft, QStringLiteral("关"));
    }
}
