#pragma once
// Tooltips that show a plain text exactly as it stands: a name or message
// with '<' or '&' in it is text, never markup.

#include <QRect>
#include <QString>

class QHelpEvent;
class QWidget;

enum class TooltipLines {
    Wrapped,           // a paragraph, broken at the tooltip's width
    OneLineWhereRoom,  // one line where the screen has room for it, else a paragraph
};

// Answers the tooltip event `help` of `widget` with `text`, kept while the
// pointer stays within `rect` (in `widget`'s coordinates). An empty text
// hides a tooltip already shown and asks for none. Always true: the event
// is handled.
bool show_plain_tooltip(QHelpEvent* help, const QString& text, QWidget* widget, const QRect& rect,
                        TooltipLines lines = TooltipLines::Wrapped);
