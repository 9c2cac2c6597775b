/*
 * Draws a row of numbered or iconed steps joined by lines. The bar holds the current index, and
 * refreshStates() derives each item's state from it; an item paints only its own circle and label,
 * while the bar paints the connecting lines between the circles. A click on an item just emits its
 * index: addStep() connects nothing to it, so the owner links clicked() to setCurrentStep() if
 * clicks should move the bar.
 */
#include "fluent/step_progress_bar.h"

#include "fluent/fluent_icon.h"
#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

using namespace fluent_detail;

StepItem::StepItem(int index, const QString& text, const QIcon& icon, QWidget* parent)
    : QWidget(parent), m_index(index), m_text(text), m_icon(icon)
{
    setFluentFont(this, 13);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    repaintOnThemeChange(this);
}

void StepItem::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    update();
}

QSize StepItem::sizeHint() const
{
    // The 8 is the 2 pixels above the circle plus the 6 between circle and label; 4 more remain
    // below the text. paintEvent() and circleCentre() rely on the same offsets.
    return QSize(qMax(80, fontMetrics().horizontalAdvance(m_text) + 16), kCircle + 8 + fontMetrics().height() + 4);
}

QPointF StepItem::circleCentre() const
{
    // The bar also uses this point to place its lines, so moving the circle moves them too.
    return QPointF(width() / 2.0, 2 + kCircle / 2.0);
}

void StepItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Tokens& t = tokens();
    const QPointF c = circleCentre();
    const QRectF circle(c.x() - kCircle / 2.0, c.y() - kCircle / 2.0, kCircle, kCircle);

    if (m_state == State::Pending) {
        painter.setPen(QPen(m_hover ? t.accentHover : t.textDisabled, 1.5));
        painter.setBrush(m_hover ? t.subtleHover : t.layerBg);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_state == State::Current ? (m_hover ? t.accentHover : t.accent) : t.accentPressed);
    }
    // Pulled in by half of the 1.5 pixel pen so the outline stays inside the circle's square.
    painter.drawEllipse(circle.adjusted(0.75, 0.75, -0.75, -0.75));

    const QRectF glyph(c.x() - 8, c.y() - 8, 16, 16);
    // A finished step shows the check mark in place of its own icon or number.
    if (m_state == State::Done) {
        FluentIcon::ACCEPT.icon(Theme::DARK).paint(&painter, glyph.toRect());
    } else if (!m_icon.isNull() && m_state == State::Current) {
        // Any icon drawn white on the accent circle.
        const qreal dpr = devicePixelRatioF();
        // Rendered at the screen's pixel density, for example 32 × 32 at a ratio of 2, then drawn
        // into the 16 × 16 glyph area so it stays sharp.
        QImage tinted = m_icon.pixmap(QSize(16, 16) * dpr).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter tint(&tinted);
        // SourceIn keeps the icon's alpha and replaces its colours, so the fill recolours only the
        // icon's shape.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(tinted.rect(), t.textOnAccent);
        tint.end();
        painter.drawImage(glyph, tinted);
    } else if (!m_icon.isNull()) {
        m_icon.paint(&painter, glyph.toRect());
    } else {
        painter.setPen(m_state == State::Current ? t.textOnAccent : t.textSecondary);
        painter.drawText(circle, Qt::AlignCenter, QString::number(m_index + 1));
    }

    QFont f = font();
    f.setWeight(m_state == State::Current ? QFont::DemiBold : QFont::Normal);
    painter.setFont(f);
    painter.setPen(m_state == State::Pending ? t.textSecondary : t.text);
    const QRectF textRect(0, circle.bottom() + 6, width(), height() - circle.bottom() - 6);
    painter.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop,
                     QFontMetrics(f).elidedText(m_text, Qt::ElideRight, width()));
}

void StepItem::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_pressed = true;
    event->accept();
}

void StepItem::mouseReleaseEvent(QMouseEvent* event)
{
    const bool wasPressed = m_pressed;
    // Any button's release ends the press, and it is cleared before the signal goes out. A left
    // press dragged off the item and released there does not count as a click.
    m_pressed = false;
    if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked(m_index);
    event->accept();
}

void StepItem::enterEvent(QEnterEvent* event)
{
    m_hover = true;
    update();
    QWidget::enterEvent(event);
}

void StepItem::leaveEvent(QEvent* event)
{
    m_hover = false;
    update();
    QWidget::leaveEvent(event);
}

StepProgressBar::StepProgressBar(QWidget* parent) : QWidget(parent), m_layout(new QHBoxLayout(this))
{
    m_layout->setContentsMargins(8, 6, 8, 6);
    m_layout->setSpacing(0);
    repaintOnThemeChange(this);
}

StepItem* StepProgressBar::addStep(const QString& text, const QIcon& icon)
{
    // The size before appending is the zero-based index of the new step.
    auto* item = new StepItem(int(m_items.size()), text, icon, this);
    m_items.append(item);
    m_layout->addWidget(item);
    // Gives the new item its state at once, as a step may be added when a current one is already
    // set.
    refreshStates();
    return item;
}

void StepProgressBar::setCurrentStep(int index)
{
    // -1 is allowed and means no current step, which leaves all items pending. Out-of-range or
    // unchanged indexes return without a signal.
    if (index < -1 || index >= m_items.size() || index == m_current)
        return;
    m_current = index;
    refreshStates();
    emit currentStepChanged(index);
}

void StepProgressBar::refreshStates()
{
    for (StepItem* item : m_items) {
        const int i = item->index();
        // With four steps and current index 2, items 0 and 1 are done, 2 is current and 3 is
        // pending.
        item->setState(i < m_current ? StepItem::State::Done
                                     : (i == m_current ? StepItem::State::Current : StepItem::State::Pending));
    }
    // The items repaint themselves, but the line colours belong to the bar and depend on the index
    // too.
    update();
}

void StepProgressBar::paintEvent(QPaintEvent*)
{
    if (m_items.size() < 2)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Tokens& t = tokens();
    // Lines begin and end 6 pixels outside the circles.
    const qreal gap = StepItem::kCircle / 2.0 + 6;
    for (int i = 0; i + 1 < m_items.size(); ++i) {
        // Centres are in item coordinates and must be mapped to the bar's own before drawing.
        const QPointF a = m_items.at(i)->mapTo(this, m_items.at(i)->circleCentre().toPoint());
        const QPointF b = m_items.at(i + 1)->mapTo(this, m_items.at(i + 1)->circleCentre().toPoint());
        // Lines up to the current step take the accent: with current index 2, those from 0 and 1
        // are coloured and the one from 2 is not.
        painter.setPen(QPen(i < m_current ? t.accent : t.textDisabled, 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(a.x() + gap, a.y()), QPointF(b.x() - gap, b.y()));
    }
}
