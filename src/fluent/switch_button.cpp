/*
 * Implements an on/off switch that paints its own track, knob and text. A left click or the space
 * key ends in setChecked(), which updates the state, moves the knob, changes the text and then
 * emits the signal. The animation writes m_knob, and paintEvent() turns that fraction into a
 * position. Colours follow m_checked at once, while the knob slides after it.
 */
#include "fluent/switch_button.h"

#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>
#include <QVariantAnimation>

using namespace fluent_detail;

namespace {
// indicatorRect() and sizeHint() share these sizes and must agree on the 2px margin at each side
// of the indicator.
constexpr int kIndicatorWidth = 40;
constexpr int kIndicatorHeight = 20;
constexpr int kSpacing = 10;
}  // namespace

SwitchButton::SwitchButton(QWidget* parent, IndicatorPosition position)
    : QWidget(parent),
      m_onText(QStringLiteral("开")),
      m_offText(QStringLiteral("关")),
      m_position(position),
      m_animation(new QVariantAnimation(this))
{
    m_text = m_offText;
    setFluentFont(this, 14);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_animation->setDuration(120);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_knob = v.toReal();
        update();
    });
    repaintOnThemeChange(this);
}

// Replaces just the text shown now. The on and off texts keep their defaults, so the first
// setChecked(true) shows the on text instead.
SwitchButton::SwitchButton(const QString& text, QWidget* parent, IndicatorPosition position)
    : SwitchButton(parent, position)
{
    setText(text);
}

void SwitchButton::setChecked(bool checked)
{
    if (checked == m_checked)
        return;
    m_checked = checked;
    m_animation->stop();
    // Starts from where the knob is now, so a switch reversed halfway, say at 0.6, runs from 0.6
    // back to 0 without a jump. A hidden switch skips the slide and sets the end value directly.
    m_animation->setStartValue(m_knob);
    m_animation->setEndValue(checked ? 1.0 : 0.0);
    if (isVisible())
        m_animation->start();
    else
        m_knob = checked ? 1.0 : 0.0;
    // The text changes before the signal goes out, so a text that a handler sets with setText() is
    // not overwritten.
    showStateText();
    emit checkedChanged(checked);
}

void SwitchButton::setText(const QString& text)
{
    m_text = text;
    // The size policy is fixed and sizeHint() depends on the text, so the layout must be told or
    // it keeps the old width.
    updateGeometry();
    update();
}

void SwitchButton::setOnText(const QString& text)
{
    m_onText = text;
    showStateText();
}

void SwitchButton::setOffText(const QString& text)
{
    m_offText = text;
    showStateText();
}

void SwitchButton::showStateText()
{
    setText(m_checked ? m_onText : m_offText);
}

void SwitchButton::setIndicatorPosition(IndicatorPosition position)
{
    m_position = position;
    update();
}

// A text 14px wide gives 40 + 4 + 10 + 14 = 68; without text the width is 44.
QSize SwitchButton::sizeHint() const
{
    int w = kIndicatorWidth + 4;
    if (!m_text.isEmpty())
        w += kSpacing + fontMetrics().horizontalAdvance(m_text);
    return QSize(w, qMax(kIndicatorHeight + 8, fontMetrics().height() + 4));
}

QRectF SwitchButton::indicatorRect() const
{
    const qreal y = (height() - kIndicatorHeight) / 2.0;
    const qreal x = m_position == IndicatorPosition::LEFT ? 2.0 : width() - kIndicatorWidth - 2.0;
    return QRectF(x, y, kIndicatorWidth, kIndicatorHeight);
}

void SwitchButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Lets a style sheet set on the switch paint its background.
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);

    painter.setRenderHint(QPainter::Antialiasing);
    const Tokens& t = tokens();
    // The half-pixel inset puts the 1px outline on pixel centres. At x = 2 the track spans 2.5 to
    // 41.5 with radius 9.5, so the knob centre moves from 12 to 32, and m_knob 0.5 puts it at 22.
    const QRectF track = indicatorRect().adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    const bool on = m_checked;
    if (!isEnabled()) {
        painter.setPen(QPen(t.textDisabled, 1));
        painter.setBrush(on ? t.accentDisabled : Qt::transparent);
    } else if (on) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_pressed ? t.accentPressed : (m_hover ? t.accentHover : t.accent));
    } else {
        painter.setPen(QPen(t.trackOff, 1));
        painter.setBrush(m_hover ? t.subtleHover : Qt::transparent);
    }
    painter.drawRoundedRect(track, radius, radius);

    const qreal knobR = (m_pressed ? 7.0 : (m_hover ? 6.5 : 6.0));
    const qreal left = track.left() + radius;
    const qreal right = track.right() - radius;
    const QPointF centre(left + (right - left) * m_knob, track.center().y());
    painter.setPen(Qt::NoPen);
    painter.setBrush(!isEnabled() ? t.textDisabled : (on ? t.knobOn : t.knobOff));
    painter.drawEllipse(centre, knobR, knobR);

    if (!m_text.isEmpty()) {
        painter.setPen(isEnabled() ? t.text : t.textDisabled);
        // The text gets what the indicator and the gap leave over; if the widget is narrower than
        // its hint, the text is elided, and qMax keeps that width from going negative.
        QRectF textRect = rect();
        if (m_position == IndicatorPosition::LEFT)
            textRect.setLeft(indicatorRect().right() + kSpacing);
        else
            textRect.setRight(indicatorRect().left() - kSpacing);
        const Qt::Alignment align =
            Qt::AlignVCenter | (m_position == IndicatorPosition::LEFT ? Qt::AlignLeft : Qt::AlignRight);
        painter.drawText(textRect, align,
                         fontMetrics().elidedText(m_text, Qt::ElideRight, qMax(0, int(textRect.width()))));
    }
}

void SwitchButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        update();
    }
    event->accept();
}

// The press only arms the switch; it toggles if the left button is released inside, so dragging
// off before letting go cancels the click.
void SwitchButton::mouseReleaseEvent(QMouseEvent* event)
{
    const bool wasPressed = m_pressed;
    m_pressed = false;
    update();
    if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        toggleChecked();
    event->accept();
}

void SwitchButton::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space) {
        toggleChecked();
        event->accept();
        return;
    }
    // Other keys go to the base class, so parents can still handle them.
    QWidget::keyPressEvent(event);
}

void SwitchButton::enterEvent(QEnterEvent* event)
{
    m_hover = true;
    update();
    QWidget::enterEvent(event);
}

void SwitchButton::leaveEvent(QEvent* event)
{
    m_hover = false;
    update();
    QWidget::leaveEvent(event);
}
