/*
 * Fills the form with the version text and passes press, move and release events to the drag
 * member, which moves the dialog in place of a title bar.
 */
#include "modules/window_utils/popups/window_about.h"

#include <QMouseEvent>

AboutWindow::AboutWindow(const QString& _version, QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
    // Taken after setupUi, so the size the form has by then is the one that stays.
    setFixedSize(size());
    setWindowFlags(Qt::FramelessWindowHint);
    version->setText(QStringLiteral("版本号 V") + _version);
    // The version comes from the program, but it is shown as text whatever
    // it holds.
    version->setTextFormat(Qt::PlainText);
    pushButton->setCursor(Qt::PointingHandCursor);
    pushButton->setStyleSheet(QStringLiteral("QPushButton:hover {\nbackground-color: rgb(255, 0, 0);}"));
    pushButton->setIconSize(QSize(20, 20));
}

void AboutWindow::mousePressEvent(QMouseEvent* event)
{
    drag.press(*this, event);
}

void AboutWindow::mouseReleaseEvent(QMouseEvent*)
{
    drag.release();
}

void AboutWindow::mouseMoveEvent(QMouseEvent* event)
{
    drag.move(*this, event);
}
