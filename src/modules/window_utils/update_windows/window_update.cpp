/*
 * Sets up the form once in the constructor, then hands mouse presses, moves and releases to the
 * drag helper, because a frameless window has no title bar to move it by.
 */
#include "modules/window_utils/update_windows/window_update.h"

#include <QMouseEvent>

UpdateWindow::UpdateWindow(const QString& version_, QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
    setFixedSize(size());
    setWindowFlags(Qt::FramelessWindowHint);
    version->setTextFormat(Qt::PlainText);
    version->setText(QStringLiteral("Windows客户端 ") + version_ + QStringLiteral("版本"));
}

void UpdateWindow::mousePressEvent(QMouseEvent* event)
{
    drag.press(*this, event);
}

void UpdateWindow::mouseReleaseEvent(QMouseEvent*)
{
    drag.release();
}

void UpdateWindow::mouseMoveEvent(QMouseEvent* event)
{
    drag.move(*this, event);
}
