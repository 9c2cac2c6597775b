#pragma once
// Cell helpers shared by the row fillers of both table families.

#include <QString>
#include <QStringList>
#include <QVariant>

class QAbstractItemView;

// The cells of one row record, read by position: a list of texts (a
// QStringList, or a QVariantList of values that read as text).
inline QStringList row_cells(const QVariant& row) { return row.toStringList(); }

// The first `count` characters of `text`, counted as characters: a
// character outside the Basic Multilingual Plane (a surrogate pair) is one
// and is never split.
QString first_characters(const QString& text, qsizetype count);

// Item tooltips of `view` hold the whole cell text as data, and Qt would
// read a tooltip that looks like markup as rich text: a file named
// "<img src=...>.jpg" would be rendered instead of shown. This makes the
// view show every item tooltip as the plain text it holds. Idempotent.
void show_tooltips_as_plain_text(QAbstractItemView* view);
