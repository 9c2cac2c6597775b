#include "modules/libs/ui/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextDocument>
#include <QToolTip>

namespace {

constexpr const char* kFilterName = "show_end_when_cut";
const QString kEllipsis = QStringLiteral("…");

// Where a cut may start: after a clause's punctuation, or after a blank
// that is not followed by a number (a count belongs to the word before it:
// "成功 4" is never cut into "…4").
bool cut_may_start_at(const QString& text, qsizetype i)
{
    static const QString punctuation = QStringLiteral("：，、；。:,;");
    const QChar before = text.at(i - 1);
    const QChar at = text.at(i);
    if (at.isSpace())
        return false;
    if (punctuation.contains(before))
        return true;
    return before.isSpace() && !at.isDigit();
}

// The rectangle QLabel lays a plain text out in.
QRect text_rect(const QLabel* label)
{
    const int margin = label->margin();
    QRect rect = label->contentsRect().adjusted(margin, margin, -margin, -margin);
    int indent = label->indent();
    if (indent < 0 && label->frameWidth() > 0)
        indent = label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - margin;
    if (indent > 0) {
        const Qt::Alignment align = QStyle::visualAlignment(label->layoutDirection(), label->alignment());
        if (align & Qt::AlignLeft)
            rect.setLeft(rect.left() + indent);
        if (align & Qt::AlignRight)
            rect.setRight(rect.right() - indent);
        if (align & Qt::AlignTop)
            rect.setTop(rect.top() + indent);
        if (align & Qt::AlignBottom)
            rect.setBottom(rect.bottom() - indent);
    }
    return rect;
}

class ShowEndWhenCut : public QObject {
public:
    explicit ShowEndWhenCut(QLabel* label) : QObject(label), label_(label)
    {
        setObjectName(QString::fromLatin1(kFilterName));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != label_)
            return false;
        if (event->type() == QEvent::Paint)
            return paint();
        if (event->type() == QEvent::ToolTip)
            return tooltip(static_cast<QHelpEvent*>(event));
        return false;
    }

private:
    // Paints the cut text as QLabel paints a plain text; a text that fits is
    // left to the label.
    bool paint()
    {
        const QString whole = label_->text();
        const QString shown = shown_text(label_);
        if (shown == whole)
            return false;
        QPainter painter(label_);
        QStyleOptionFrame frame;
        frame.initFrom(label_);
        frame.rect = label_->frameRect();
        frame.frameShape = label_->frameShape();
        frame.lineWidth = label_->lineWidth();
        frame.midLineWidth = label_->midLineWidth();
        if (label_->frameShadow() == QFrame::Sunken)
            frame.state |= QStyle::State_Sunken;
        else if (label_->frameShadow() == QFrame::Raised)
            frame.state |= QStyle::State_Raised;
        label_->style()->drawControl(QStyle::CE_ShapedFrame, &frame, &painter, label_);
        const Qt::LayoutDirection direction = whole.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
        const int flags = int(QStyle::visualAlignment(direction, label_->alignment()))
                          | (direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
        label_->style()->drawItemText(&painter, text_rect(label_), flags, label_->palette(), label_->isEnabled(),
                                      shown, label_->foregroundRole());
        return true;
    }

    // The whole text of a cut one, shown as it stands.
    bool tooltip(QHelpEvent* help)
    {
        const QString whole = label_->text();
        if (shown_text(label_) == whole)
            return false;
        // Escaped, and on one line where the screen has room for it: the
        // tooltip would break a status message into a narrow column.
        const QScreen* screen = label_->screen();
        const bool fits = !screen || QFontMetrics(QToolTip::font()).horizontalAdvance(whole)
                                         < screen->availableGeometry().width() * 3 / 4;
        const QString html = fits ? QStringLiteral("<p style=\"white-space:nowrap\">") + whole.toHtmlEscaped()
                                        + QStringLiteral("</p>")
                                  : Qt::convertFromPlainText(whole, Qt::WhiteSpaceNormal);
        QToolTip::showText(help->globalPos(), html, label_, label_->rect());
        return true;
    }

    QLabel* label_;
};

}  // namespace

QString elide_start_at_breaks(const QString& text, const QFontMetrics& metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (!cut_may_start_at(text, i))
            continue;
        const QString candidate = kEllipsis + text.mid(i);
        if (metrics.horizontalAdvance(candidate) <= width)
            return candidate;
    }
    return metrics.elidedText(text, Qt::ElideLeft, width);
}

void show_end_when_cut(QLabel* label)
{
    if (!label || label->findChild<QObject*>(QString::fromLatin1(kFilterName), Qt::FindDirectChildrenOnly))
        return;
    label->installEventFilter(new ShowEndWhenCut(label));
    label->update();
}

QString shown_text(const QLabel* label)
{
    if (!label)
        return {};
    const QString whole = label->text();
    if (whole.isEmpty() || !label->findChild<QObject*>(QString::fromLatin1(kFilterName), Qt::FindDirectChildrenOnly))
        return whole;
    return elide_start_at_breaks(whole, label->fontMetrics(), text_rect(label).width());
}
