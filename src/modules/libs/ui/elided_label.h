#pragma once
// A status label narrower than some of its texts (the bottom bar's fixed
// 200 px label, say). While its text does not fit, the label shows the end
// of it behind "…", cut before a whole word or clause where one fits, so the
// counts at the end of a message stay readable; hovering it shows the whole
// text as its tooltip (as plain text). The label keeps its whole text:
// writers set it with setText as usual, and what shows follows every change
// of the text, the font and the width. For labels without word wrap; the
// label shows its text as plain text from then on.

#include <QString>

class QFontMetrics;
class QLabel;

// `text` when it fits `width` pixels; otherwise "…" and the longest end of it
// that fits and starts after a blank or a punctuation mark, else the end
// that fits cut anywhere.
QString elide_start_at_breaks(const QString& text, const QFontMetrics& metrics, int width);

// Makes `label` show the end of a text that does not fit, as above, and
// sets its text format to Qt::PlainText. Idempotent; the label owns what
// this installs.
void show_end_when_cut(QLabel* label);

// What the label shows now: its whole text, or the end that fits.
QString shown_text(const QLabel* label);
