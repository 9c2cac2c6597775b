#include "modules/libs/ui/elided_label.h"

#include "modules/libs/ui/plain_tooltip.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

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

// The direction QLabel lays a plain text out in: the text's own, not the
// widget's.
Qt::LayoutDirection text_direction(const QString& text)
{
    return text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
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
        const Qt::Alignment align = QStyle::visualAlignment(text_direction(label->text()), label->alignment());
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

    // What the label shows of its text. Found again only when the text, the
    // width or the font changed: every paint and hover asks, and finding it
    // measures one candidate per break of the text.
    QString shown()
    {
        const QString whole = label_->text();
        if (whole.isEmpty())
            return whole;
        const int width = text_rect(label_).width();
        const QFont font = label_->font();
        if (!cached_ || whole != cached_text_ || width != cached_width_ || font != cached_font_) {
            cached_shown_ = elide_start_at_breaks(whole, label_->fontMetrics(), width);
            cached_text_ = whole;
            cached_width_ = width;
            cached_font_ = font;
            cached_ = true;
        }
        return cached_shown_;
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
        const QString cut = shown();
        if (cut == whole)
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
        const Qt::LayoutDirection direction = text_direction(whole);
        const int flags = int(QStyle::visualAlignment(direction, label_->alignment()))
                          | (direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
        label_->style()->drawItemText(&painter, text_rect(label_), flags, label_->palette(), label_->isEnabled(),
                                      cut, label_->foregroundRole());
        return true;
    }

    // The whole text of a cut one, shown as it stands.
    bool tooltip(QHelpEvent* help)
    {
        const QString whole = label_->text();
        if (shown() == whole)
            return false;
        return show_plain_tooltip(help, whole, label_, label_->rect(), TooltipLines::OneLineWhereRoom);
    }

    QLabel* label_;
    bool cached_ = false;
    QString cached_text_;
    int cached_width_ = 0;
    QFont cached_font_;
    QString cached_shown_;
};

ShowEndWhenCut* filter_of(const QLabel* label)
{
    // Only show_end_when_cut names a child so.
    return static_cast<ShowEndWhenCut*>(
        label->findChild<QObject*>(QString::fromLatin1(kFilterName), Qt::FindDirectChildrenOnly));
}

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
    if (!label || filter_of(label))
        return;
    // The cut text is painted as plain text, so the whole one is shown so
    // too: markup in a message (a folder's name) is text, cut or not.
    label->setTextFormat(Qt::PlainText);
    label->installEventFilter(new ShowEndWhenCut(label));
    label->update();
}

QString shown_text(const QLabel* label)
{
    if (!label)
        return {};
    ShowEndWhenCut* filter = filter_of(label);
    return filter ? filter->shown() : label->text();
}
