/*
 * Keeps the point grabbed at the press under the pointer: pressed at (500, 300) on a dialog at
 * (480, 290), a move to (510, 300) puts it at (490, 290).
 */
#include "modules/window_utils/popups/frameless_drag.h"

#include <QMouseEvent>
#include <QWidget>

void FramelessDrag::press(QWidget& dialog, QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_flag = true;
    m_Position = event->globalPosition().toPoint() - dialog.pos();
    event->accept();
}

void FramelessDrag::move(QWidget& dialog, QMouseEvent* event)
{
    if (!m_flag || !m_Position)
        return;
    dialog.move(event->globalPosition().toPoint() - *m_Position);
    event->accept();
}

void FramelessDrag::release()
{
    m_flag = false;
}
