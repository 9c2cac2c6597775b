/*
 * Paints the progress displays by hand from the theme's colours. Each widget turns its value into
 * a share of its range, clamped to 0..1 or 0..100, and draws that share as a bar or an arc.
 * Setters only store state and ask for a repaint, so the paint handlers decide what is visible.
 * The moving forms are driven by 16 ms timers that advance a phase or an angle, which the next
 * paint reads.
 */
#include "fluent/progress.h"

#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

using namespace fluent_detail;

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent), m_busyTimer(new QTimer(this))
{
    setTextVisible(false);
    setValue(0);
    m_busyTimer->setInterval(16);
    connect(m_busyTimer, &QTimer::timeout, this, [this] {
        // A pass takes 84 ticks, since 84 × 0.012 = 1.008 exceeds 1 and restarts the phase: about
        // 1.3 seconds at 16 ms per tick.
        m_phase += 0.012;
        if (m_phase > 1.0)
            m_phase = 0.0;
        update();
    });
    repaintOnThemeChange(this);
}

void ProgressBar::setCustomBarColor(const QColor& light, const QColor& dark)
{
    m_barLight = light;
    m_barDark = dark;
    update();
}

void ProgressBar::setCustomBackgroundColor(const QColor& light, const QColor& dark)
{
    m_bgLight = light;
    m_bgDark = dark;
    update();
}

// A custom colour counts only for the theme it was given for. An invalid QColor, also the initial
// value, selects the theme colour, so passing QColor() undoes a custom one.
QColor ProgressBar::barColor() const
{
    const QColor custom = isDarkTheme() ? m_barDark : m_barLight;
    if (custom.isValid())
        return custom;
    return isEnabled() ? tokens().accent : tokens().textDisabled;
}

QColor ProgressBar::backgroundColor() const
{
    const QColor custom = isDarkTheme() ? m_bgDark : m_bgLight;
    return custom.isValid() ? custom : tokens().controlBorderBottom;
}

QSize ProgressBar::sizeHint() const
{
    return QSize(100, 4);
}

QSize ProgressBar::minimumSizeHint() const
{
    return QSize(1, 2);
}

void ProgressBar::showEvent(QShowEvent* event)
{
    QProgressBar::showEvent(event);
    // Started whatever the range is; the first paint of a plain ProgressBar stops it again if the
    // bar is not busy.
    m_busyTimer->start();
}

void ProgressBar::hideEvent(QHideEvent* event)
{
    m_busyTimer->stop();
    QProgressBar::hideEvent(event);
}

void ProgressBar::paintEvent(QPaintEvent*)
{
    // The range can change while the bar is on screen, so each paint brings the timer in line with
    // it. The isVisible() test keeps a render of a hidden bar from starting the timer.
    if (!isBusy())
        m_busyTimer->stop();
    else if (!m_busyTimer->isActive() && isVisible())
        m_busyTimer->start();

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The bar is at most 4 pixels high and centred: a height of 10 gives h = 4, y = 3 and a corner
    // radius of 2.
    const qreal h = qMin<qreal>(height(), 4.0);
    const qreal y = (height() - h) / 2.0;
    const qreal r = h / 2.0;
    // Track: a hairline in the middle.
    painter.setPen(Qt::NoPen);
    painter.setBrush(backgroundColor());
    painter.drawRoundedRect(QRectF(0, y + h / 2 - 0.5, width(), 1), 0.5, 0.5);

    painter.setBrush(barColor());
    if (isBusy()) {
        const qreal seg = width() * 0.35;
        // The segment enters from beyond the left edge and leaves past the right one. At width 100
        // it is 35 wide and x runs from -35 at phase 0 through 32.5 at 0.5 to 100 at 1.
        const qreal x = -seg + (width() + seg) * m_phase;
        painter.setClipRect(rect());
        painter.drawRoundedRect(QRectF(x, y, seg, h), r, r);
        return;
    }
    const qreal span = maximum() - minimum();
    // After QProgressBar::reset() the value lies below the minimum, so the lower bound matters; an
    // empty range gives 0 instead of dividing by zero. For 0..200 and value 50 the share is 0.25.
    const qreal share = span > 0 ? qBound<qreal>(0.0, (value() - minimum()) / span, 1.0) : 0.0;
    if (share > 0)
        painter.drawRoundedRect(QRectF(0, y, width() * share, h), r, r);
}

FilledProgressBar::FilledProgressBar(QWidget* parent) : ProgressBar(parent)
{
    setCustomBackgroundColor(QColor(0, 0, 0, 28), QColor(255, 255, 255, 28));
}

void FilledProgressBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    const qreal r = area.height() / 2.0;
    QPainterPath clip;
    clip.addRoundedRect(area, r, r);
    // The clip alone gives the strip its round ends; the fills are plain rectangles, so the
    // leading edge of a part-filled bar is straight.
    painter.setClipPath(clip);
    painter.fillRect(area, backgroundColor());
    const qreal span = maximum() - minimum();
    if (isBusy()) {
        const qreal seg = width() * 0.35;
        painter.fillRect(QRectF(-seg + (width() + seg) * busyPhase(), 0, seg, height()), barColor());
        return;
    }
    const qreal share = span > 0 ? qBound<qreal>(0.0, (value() - minimum()) / span, 1.0) : 0.0;
    if (share > 0)
        painter.fillRect(QRectF(0, 0, area.width() * share, area.height()), barColor());
}

ProgressPushButton::ProgressPushButton(QWidget* parent) : PrimaryPushButton(parent), m_spinTimer(new QTimer(this))
{
    init();
}

ProgressPushButton::ProgressPushButton(const QString& text, QWidget* parent)
    : PrimaryPushButton(text, parent), m_spinTimer(new QTimer(this))
{
    init();
}

void ProgressPushButton::init()
{
    m_spinTimer->setInterval(16);
    connect(m_spinTimer, &QTimer::timeout, this, [this] {
        // Six degrees per tick make a full turn in 60 ticks, just under a second; the modulo keeps
        // the angle in 0..359.
        m_angle = (m_angle + 6) % 360;
        update();
    });
}

void ProgressPushButton::load()
{
    m_state = State::Loading;
    m_spinTimer->start();
    update();
}

void ProgressPushButton::run()
{
    // The value is left alone, so one set during loading shows at once here. Only reset() returns
    // it to 0.
    m_state = State::Running;
    m_spinTimer->stop();
    update();
}

void ProgressPushButton::setProgressValue(int value)
{
    m_value = qBound(0, value, 100);
    update();
}

void ProgressPushButton::reset()
{
    m_state = State::Normal;
    m_value = 0;
    m_spinTimer->stop();
    update();
}

void ProgressPushButton::paintEvent(QPaintEvent* event)
{
    // Outside the normal state the base class does not paint, so the button's text and icon give
    // way to the ring.
    if (m_state == State::Normal) {
        PrimaryPushButton::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Tokens& t = tokens();
    painter.setPen(Qt::NoPen);
    painter.setBrush(t.accentPressed);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);

    const qreal d = qMin(18, height() - 10);
    const QRectF ring(width() / 2.0 - d / 2, height() / 2.0 - d / 2, d, d);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(255, 255, 255, 70), 2.5));
    painter.drawEllipse(ring);
    QPen pen(t.textOnAccent, 2.5);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    if (m_state == State::Loading)
        painter.drawArc(ring, (90 - m_angle) * 16, -100 * 16);
    else if (m_value > 0)
        painter.drawArc(ring, 90 * 16, -int(360 * 16 * m_value / 100.0));
}

RadialGauge::RadialGauge(QWidget* parent) : QWidget(parent)
{
    setFluentFont(this, 20, QFont::DemiBold);
    repaintOnThemeChange(this);
}

void RadialGauge::setRange(int minimum, int maximum)
{
    m_min = minimum;
    m_max = qMax(minimum, maximum);
    // Clamps the old value to the new bounds, which must be stored first. With value 80,
    // setRange(0, 50) moves it to 50 and emits valueChanged(50); a value still in range emits
    // nothing.
    setValue(m_value);
    update();
}

void RadialGauge::setValue(int value)
{
    const int clamped = qBound(m_min, value, m_max);
    // Compares after clamping, so repeated values beyond the limit emit only once.
    if (clamped == m_value)
        return;
    m_value = clamped;
    update();
    emit valueChanged(clamped);
}

void RadialGauge::setTextVisible(bool visible)
{
    m_textVisible = visible;
    update();
}

void RadialGauge::setStrokeWidth(int width)
{
    m_stroke = qMax(1, width);
    update();
}

qreal RadialGauge::ratio() const
{
    // Widened to 64 bits because the distance between two ints may not fit in an int.
    const qint64 span = qint64(m_max) - m_min;
    return span > 0 ? qBound<qreal>(0.0, qreal(qint64(m_value) - m_min) / span, 1.0) : 0.0;
}

void RadialGauge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Tokens& t = tokens();
    // The pen is centred on the arc's line, so half the stroke lies outside it on each side. At
    // 150 × 150 with stroke 10 the side is 138.
    const qreal side = qMin(width(), height()) - m_stroke - 2;
    if (side <= 0)
        return;
    const QRectF arc(width() / 2.0 - side / 2, height() / 2.0 - side / 2, side, side);
    // The arc starts at the lower left (225°) and runs 270° clockwise to the lower right, leaving
    // a 90° gap at the bottom. A ratio of 0.5 ends exactly at the top.
    constexpr int start = 225 * 16;
    constexpr int sweep = -270 * 16;
    QPen pen(t.controlBorderBottom, m_stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawArc(arc, start, sweep);
    const qreal share = ratio();
    if (share > 0) {
        pen.setColor(t.accent);
        painter.setPen(pen);
        painter.drawArc(arc, start, int(sweep * share));
    }
    if (m_textVisible) {
        painter.setPen(t.text);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, QString::number(m_value));
    }
}
