#include "modules/libs/ui/plain_tooltip.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QScreen>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

bool show_plain_tooltip(QHelpEvent* help, const QString& text, QWidget* widget, const QRect& rect, TooltipLines lines)
{
    if (text.isEmpty()) {
        QToolTip::hideText();
        help->ignore();
        return true;
    }
    // A tooltip breaks rich text into a narrow column: a status message is
    // kept on one line where the screen has room for it.
    const QScreen* screen = widget->screen();
    const bool one_line = lines == TooltipLines::OneLineWhereRoom
                          && (!screen || QFontMetrics(QToolTip::font()).horizontalAdvance(text)
                                             < screen->availableGeometry().width() * 3 / 4);
    const QString html = one_line ? QStringLiteral("<p style=\"white-space:nowrap\">") + text.toHtmlEscaped()
                                        + QStringLiteral("</p>")
                                  : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
    QToolTip::showText(help->globalPos(), html, widget, rect);
    return true;
}
