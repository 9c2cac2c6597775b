#pragma once
// The row of colour dots that shows the palette recorded for one picture, on
// a host frame of the main window. Not a widget itself: it installs a centred
// layout on the frame it is given and puts one 5 x 5 dot per colour into it.
// A click on a dot emits the dot's colour name ("#rrggbb").

#include "modules/settings/setting_manager.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>

class QFrame;
class QHBoxLayout;

class ColorButtonFrame : public QObject
{
    Q_OBJECT
public:
    explicit ColorButtonFrame(QFrame* frame);

    // Adds one dot per colour of the palette (a thumbnail record's "palette":
    // a list of [red, green, blue]) behind the dots already shown. Null, an
    // empty list or anything that is not a list adds nothing.
    void set_color(const Json& colors);
    void set_color(const QList<QColor>& colors);
    // Empties the row; the dots are deleted when control returns to the
    // event loop.
    void clear_widgets();

    // The palette's colours as they will be shown: each entry must be a list
    // of three numbers; values are taken as integers and held to 0-255, and
    // entries of any other shape are skipped. The palette comes from a file's
    // metadata and ends up in a style sheet, so nothing else gets through.
    static QList<QColor> parse_palette(const Json& colors);

    QPointer<QFrame> frame;
    // Installed on the frame, which owns it; null without a frame.
    QPointer<QHBoxLayout> layout;

public slots:
    void send_select_color(const QColor& color);

signals:
    void select_color(const QString& color);
};
