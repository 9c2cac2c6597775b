#include "fluent/switch_buttonn.h"

#include <QMouseEvent>
#include <QPainter>

SwitchButtonn::SwitchButtonn(QWidget* parent) : QWidget(parent)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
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
    emit checkedChanged(*m_state);
}

void SwitchButtonn::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    // A pill as high as the widget allows, at most 25 pixels, centred.
    const qreal h = qMin<qreal>(height(), 25.0) - 2.0;
    const QRectF track(1.0, (height() - h) / 2.0, width() - 2.0, h);
    p.setPen(on ? Qt::NoPen : QPen(QColor(150, 150, 150), 1.0));
    p.setBrush(on ? QColor(161, 10, 255) : QColor(60, 64, 72));
    p.drawRoundedRect(track, h / 2.0, h / 2.0);
    const qreal d = h - 6.0;
    const qreal x = on ? track.right() - 3.0 - d : track.left() + 3.0;
    p.setPen(Qt::NoPen);
    p.setBrush(on ? QColor(Qt::white) : QColor(200, 200, 200));
    p.drawEllipse(QRectF(x, track.top() + 3.0, d, d));
}
