/*
 * Draws a check box entirely by hand, and draws chevrons over a spin box that Qt has already
 * painted. The check box reads its colours from the theme tokens at each repaint, so a theme
 * change needs no stored state updated. Its size hint and its painting rest on the same box and
 * gap constants and must change together. The spin box asks the style where its two buttons are
 * and paints on top of them.
 */
#include "fluent/inputs.h"

#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionSpinBox>

using namespace fluent_detail;

namespace {
constexpr int kBox = 18;
constexpr int kGap = 8;
}  // namespace

CheckBox::CheckBox(QWidget* parent) : QCheckBox(parent)
{
    setFluentFont(this, 14);
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint on mouse enter and leave, which keeps the underMouse() colours in
    // paintEvent() current.
    setAttribute(Qt::WA_Hover);
    repaintOnThemeChange(this);
}

CheckBox::CheckBox(const QString& text, QWidget* parent) : CheckBox(parent)
{
    setText(text);
}

QSize CheckBox::sizeHint() const
{
    // The 2 extra pixels cover the inset of the painted box: a 50 px text gives 18 + 2 + 8 + 50 =
    // 78, and paintEvent() then has 51 px for it, so nothing is elided.
    int w = kBox + 2;
    if (!text().isEmpty())
        w += kGap + fontMetrics().horizontalAdvance(text());
    return QSize(w, qMax(kBox + 4, fontMetrics().height() + 4));
}

// Accepts clicks on the whole widget, since the style's own click area need not match the
// hand-drawn geometry.
bool CheckBox::hitButton(const QPoint& pos) const
{
    return rect().contains(pos);
}

void CheckBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Tokens& t = tokens();
    // The half-pixel offsets centre the 1 px outline on whole pixels, which keeps it sharp under
    // antialiasing. At height 22 the box starts at (1.5, 2.5) and is 17 px wide.
    const QRectF box(1.5, (height() - kBox) / 2.0 + 0.5, kBox - 1, kBox - 1);
    const Qt::CheckState state = checkState();
    const bool hover = underMouse();
    if (state == Qt::Unchecked) {
        painter.setPen(QPen(isEnabled() ? t.trackOff : t.textDisabled, 1));
        painter.setBrush(hover ? t.subtleHover : t.controlBg);
    } else {
        painter.setPen(Qt::NoPen);
        // Disabled wins over pressed, and pressed over hover; the partly checked state shares this
        // fill.
        painter.setBrush(!isEnabled() ? t.accentDisabled : (isDown() ? t.accentPressed : (hover ? t.accentHover : t.accent)));
    }
    painter.drawRoundedRect(box, 4.5, 4.5);

    QPen mark(t.textOnAccent, 1.7);
    mark.setCapStyle(Qt::RoundCap);
    mark.setJoinStyle(Qt::RoundJoin);
    painter.setPen(mark);
    painter.setBrush(Qt::NoBrush);
    if (state == Qt::Checked) {
        QPainterPath path;
        path.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
        path.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
        path.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.32);
        painter.drawPath(path);
    } else if (state == Qt::PartiallyChecked) {
        painter.drawLine(QPointF(box.left() + 5, box.center().y()), QPointF(box.right() - 5, box.center().y()));
    }

    if (!text().isEmpty()) {
        painter.setPen(isEnabled() ? t.text : t.textDisabled);
        const QRectF textRect(box.right() + kGap, 0, width() - box.right() - kGap, height());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(text(), Qt::ElideRight, int(textRect.width())));
    }
}

CompactSpinBox::CompactSpinBox(QWidget* parent) : QSpinBox(parent)
{
    setFluentFont(this, 14);
    applyKitStyle(this, KitSheet::SpinBox);
}

void CompactSpinBox::paintEvent(QPaintEvent* event)
{
    QSpinBox::paintEvent(event);
    QStyleOptionSpinBox option;
    // Filled from the current state, so the chevrons follow the button areas as the widget
    // resizes.
    initStyleOption(&option);
    const QRect up = style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, this);
    const QRect down = style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxDown, this);
    QPainter painter(this);
    const QColor color = isEnabled() ? tokens().textSecondary : tokens().textDisabled;
    // Up arrow: the down chevron turned over.
    painter.save();
    const QRectF upRect = QRectF(up).adjusted(0, 2, 0, 2);
    // Rotates about the centre of the shifted rectangle, so the chevron turns over in place.
    painter.translate(upRect.center());
    painter.rotate(180);
    painter.translate(-upRect.center());
    paintChevron(painter, QRectF(upRect.center().x() - 6, upRect.center().y() - 6, 12, 12), color);
    // Drops the rotation; otherwise the down chevron would be turned as well.
    painter.restore();
    const QRectF downRect = QRectF(down).adjusted(0, -2, 0, -2);
    paintChevron(painter, QRectF(downRect.center().x() - 6, downRect.center().y() - 6, 12, 12), color);
}
