/*
 * Slides a notice card in and out of the primary screen by animating its pos property.
 * show_notice() resets what is left from the last notice and starts the slide in together with a
 * repeating timer; timer ticks, the close button and the pointer leaving all lead to
 * closeAnimation(), which either holds the card or slides it out. isShow tells onAnimationEnd()
 * which slide has ended, and only the slide out hides the card and emits SignalClosed. The
 * constructor just prepares the card and does not show it.
 */
#include "modules/window_utils/popups/window_notify.h"

#include "modules/libs/log/console_line.h"

#include <algorithm>

#include <QEnterEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

using oriventa::console_line;

namespace {

QString py_bool(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

// The close button's white cross, drawn: there is no symbol font to take it
// from on every desktop.
QIcon close_cross_icon(qreal device_pixel_ratio)
{
    const int side = 10;
    // At a device pixel ratio of 2 the pixmap has 20 x 20 pixels, yet the lines below are drawn in
    // 10 x 10 coordinates, because the ratio is set before the painter opens.
    QPixmap pixmap(QSize(side, side) * device_pixel_ratio);
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(1, 1), QPointF(side - 1, side - 1));
    painter.drawLine(QPointF(side - 1, 1), QPointF(1, side - 1));
    painter.end();
    return QIcon(pixmap);
}

} // namespace

WindowNotify::WindowNotify(const QString& title, const QString& content, int timeout, QWidget* parent)
    : QWidget(parent)
{
    setupUi(this);
    setObjectName(QStringLiteral("NotifyForm"));
    // Notices may carry names from outside (folders, files): shown as typed.
    labelTitle->setTextFormat(Qt::PlainText);
    labelContent->setTextFormat(Qt::PlainText);
    buttonClose->setIcon(close_cross_icon(devicePixelRatioF()));
    buttonClose->setIconSize(QSize(10, 10));
    setTitle(title).setContent(content);
    _timeout = timeout;
    _init();
}

void WindowNotify::_init()
{
    setWindowFlags(Qt::Tool | Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    connect(buttonClose, &QPushButton::clicked, this, &WindowNotify::onClose);
    connect(buttonView, &QPushButton::clicked, this, &WindowNotify::onView);
    isShow = true;
    _timeouted = false;

    _desktop = QGuiApplication::primaryScreen();
    if (_desktop) {
        const QRect full = _desktop->geometry();
        const QRect available = _desktop->availableGeometry();
        // With a 1920 x 1080 screen, 1040 of its height available, and a card of 300 x 150, the
        // slide runs from (1615, 1080) to (1615, 885).
        _startPos = QPoint(full.width() - width() - 5, full.height());
        _endPos = QPoint(full.width() - width() - 5, available.height() - height() - 5);
    }
    move(_startPos);

    animation = new QPropertyAnimation(this, QByteArrayLiteral("pos"), this);
    connect(animation, &QPropertyAnimation::finished, this, &WindowNotify::onAnimationEnd);
    animation->setDuration(kSlideMs);

    // Left repeating, so a card held at one tick is tried again at the next.
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &WindowNotify::closeAnimation);

    close_click_delay_ = new QTimer(this);
    close_click_delay_->setSingleShot(true);
    close_click_delay_->setInterval(100);
    connect(close_click_delay_, &QTimer::timeout, this, &WindowNotify::closeAnimation);
    leave_delay_ = new QTimer(this);
    leave_delay_->setSingleShot(true);
    leave_delay_->setInterval(1000);
    connect(leave_delay_, &QTimer::timeout, this, &WindowNotify::closeAnimation);
}

WindowNotify& WindowNotify::setTitle(const QString& title)
{
    if (!title.isEmpty())
        labelTitle->setText(title);
    return *this;
}

QString WindowNotify::title() const
{
    return labelTitle->text();
}

WindowNotify& WindowNotify::setContent(const QString& content)
{
    if (!content.isEmpty())
        labelContent->setText(content);
    return *this;
}

QString WindowNotify::content() const
{
    return labelContent->text();
}

WindowNotify& WindowNotify::setTimeout(int timeout)
{
    _timeout = timeout;
    return *this;
}

int WindowNotify::close_interval() const
{
    // A time-out of 800 gives 1500, one of 5000 stays; a 1000 ms slide out begun by a tick thus
    // ends before the next tick.
    return std::max(_timeout, kShortestInterval);
}

void WindowNotify::show_notice(const QString& title, const QString& content, int timeout)
{
    _timer->stop();
    close_click_delay_->stop();
    leave_delay_->stop();
    _timeouted = false;
    hide();
    // showAnimation() starts from the current position, so the card must be back below the screen
    // first.
    move(_startPos);
    QWidget::show();
    setTitle(title).setContent(content).setTimeout(timeout);
    showAnimation();
}

void WindowNotify::showAnimation()
{
    console_line(QStringLiteral("showAnimation isShow = True"));
    isShow = true;
    animation->stop();
    animation->setStartValue(pos());
    animation->setEndValue(_endPos);
    animation->start();
    _timer->start(close_interval());
}

void WindowNotify::closeAnimation()
{
    console_line(QStringLiteral("closeAnimation hasFocus ") + py_bool(hasFocus()));
    // Focus means the card is held: the mark lets leaveEvent() start the final delay. If the
    // pointer is back before that delay ends, the focus is found here again and the card stays.
    if (hasFocus()) {
        _timeouted = true;
        return;
    }
    isShow = false;
    animation->stop();
    animation->setStartValue(pos());
    animation->setEndValue(_startPos);
    animation->start();
}

void WindowNotify::onAnimationEnd()
{
    console_line(QStringLiteral("onAnimationEnd isShow ") + py_bool(isShow));
    if (isShow)
        return;
    console_line(QStringLiteral("onAnimationEnd close()"));
    close();
    console_line(QStringLiteral("onAnimationEnd stop timer"));
    // The timers stop before the signal, so a slot that calls show_notice() directly keeps the
    // timer it starts.
    _timer->stop();
    close_click_delay_->stop();
    leave_delay_->stop();
    console_line(QStringLiteral("onAnimationEnd close and emit signal"));
    emit SignalClosed();
}

void WindowNotify::onClose()
{
    console_line(QStringLiteral("onClose"));
    // Already cleared here, so a slide in that ends within the 100 ms closes the card at once.
    isShow = false;
    close_click_delay_->start();
}

void WindowNotify::onView()
{
    console_line(QStringLiteral("onView"));
}

void WindowNotify::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    console_line(QStringLiteral("enterEvent setFocus Qt.MouseFocusReason"));
    setFocus(Qt::MouseFocusReason);
}

void WindowNotify::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    console_line(QStringLiteral("leaveEvent clearFocus"));
    clearFocus();
    if (_timeouted)
        leave_delay_->start();
}
