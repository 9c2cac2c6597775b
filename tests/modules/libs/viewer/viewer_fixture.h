#pragma once
// Helpers of the picture viewer tests: mouse events with exact buttons, and
// test pictures written to the working folder.

#include "modules/libs/viewer/qt_image_viewer.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

inline void send_mouse(QtImageViewer& view, QEvent::Type type, QPoint pos, Qt::MouseButton button,
                       Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* port = view.viewport();
    QMouseEvent event(type, QPointF(pos), QPointF(port->mapToGlobal(pos)), button, buttons, modifiers);
    QApplication::sendEvent(port, &event);
}

// Press, a few moves and a release of one button.
inline void drag(QtImageViewer& view, Qt::MouseButton button, QPoint from, QPoint to)
{
    send_mouse(view, QEvent::MouseButtonPress, from, button, button);
    for (int step = 1; step <= 4; ++step)
        send_mouse(view, QEvent::MouseMove, from + (to - from) * step / 4, Qt::NoButton, button);
    send_mouse(view, QEvent::MouseButtonRelease, to, button, Qt::NoButton);
}

// One wheel step at a viewport point; `dy` > 0 turns the wheel away from the user.
inline bool send_wheel(QtImageViewer& view, QPoint pos, int dy, int dx = 0)
{
    QWidget* port = view.viewport();
    QWheelEvent event(QPointF(pos), QPointF(port->mapToGlobal(pos)), QPoint(), QPoint(dx, dy), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    event.setAccepted(false);
    QApplication::sendEvent(port, &event);
    return event.isAccepted();
}

// A picture with a gradient and a few shapes, so that zoom and scale show.
inline QImage test_picture(int width, int height, QColor tint = QColor(70, 130, 180))
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, tint);
    gradient.setColorAt(1, tint.darker(250));
    p.fillRect(image.rect(), gradient);
    p.setPen(QPen(Qt::white, std::max(1, width / 200)));
    for (int i = 1; i < 8; ++i)
        p.drawEllipse(QPoint(width / 2, height / 2), width * i / 16, height * i / 16);
    return image;
}

inline bool rect_near(const QRectF& a, const QRectF& b, double eps = 1e-6)
{
    return std::abs(a.x() - b.x()) < eps && std::abs(a.y() - b.y()) < eps && std::abs(a.width() - b.width()) < eps
           && std::abs(a.height() - b.height()) < eps;
}

inline std::string rect_text(const QRectF& r)
{
    return QStringLiteral("(%1, %2, %3, %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}
