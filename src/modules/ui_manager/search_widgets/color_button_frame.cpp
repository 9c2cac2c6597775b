/*
 * Turns a recorded palette into a row of small buttons and reports the colour of the one clicked.
 * JSON passes through parse_palette() and channel() before a button is made, and each button's
 * click goes through send_select_color() to the select_color signal. Since set_color() appends,
 * clear_widgets() has to run first when another picture's palette is to replace the row.
 */
#include "modules/ui_manager/search_widgets/color_button_frame.h"

#include "modules/libs/log/console_line.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>

#include <cmath>

namespace {

// Drops the fraction, then limits the range: 12.9 gives 12, -3 gives 0 and 300 gives 255.
std::optional<int> channel(const Json& value)
{
    double number = 0;
    if (value.is_number_integer())
        number = double(value.get<std::int64_t>());
    else if (value.is_number_unsigned())
        number = double(value.get<std::uint64_t>());
    else if (value.is_number_float())
        number = value.get<double>();
    else
        return std::nullopt;
    // NaN would pass through clamp unchanged, and converting it to int is undefined.
    if (!std::isfinite(number))
        return std::nullopt;
    return int(std::clamp(std::trunc(number), 0.0, 255.0));
}

}  // namespace

ColorButtonFrame::ColorButtonFrame(QFrame* frame) : QObject(nullptr), frame(frame)
{
    if (!frame)
        return;
    layout = new QHBoxLayout;
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(1);
    layout->setContentsMargins(0, 0, 0, 0);
    frame->setLayout(layout);
}

QList<QColor> ColorButtonFrame::parse_palette(const Json& colors)
{
    QList<QColor> parsed;
    if (!colors.is_array())
        return parsed;
    for (const Json& entry : colors) {
        if (!entry.is_array() || entry.size() != 3)
            continue;
        const std::optional<int> r = channel(entry[0]);
        const std::optional<int> g = channel(entry[1]);
        const std::optional<int> b = channel(entry[2]);
        if (r && g && b)
            parsed.append(QColor(*r, *g, *b));
    }
    return parsed;
}

void ColorButtonFrame::set_color(const Json& colors)
{
    set_color(parse_palette(colors));
}

void ColorButtonFrame::set_color(const QList<QColor>& colors)
{
    // Both pointers turn null when the host frame is destroyed, so a late call does nothing.
    if (!frame || !layout)
        return;
    for (const QColor& color : colors) {
        auto* dot = new QPushButton(frame);
        dot->setText(QString());
        dot->setStyleSheet(QStringLiteral("QPushButton{background-color: rgba(%1, %2, %3, 255); border: none; "
                                          "border-radius: 5px;} QPushButton:hover{border: 1px solid white;}")
                               .arg(color.red())
                               .arg(color.green())
                               .arg(color.blue()));
        dot->setMinimumSize(5, 5);
        dot->setMaximumSize(5, 5);
        dot->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        dot->setToolTip(color.name());
        dot->setCursor(Qt::PointingHandCursor);
        // The colour is captured by value because the loop's reference is gone by the time of a
        // click.
        connect(dot, &QPushButton::clicked, this, [this, color] { send_select_color(color); });
        layout->addWidget(dot);
    }
}

void ColorButtonFrame::clear_widgets()
{
    if (!layout)
        return;
    // Deleting a layout item does not delete its widget, so each is released separately. The dot
    // goes later because the call may come from its own click.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
}

void ColorButtonFrame::send_select_color(const QColor& color)
{
    const QString name = color.name();
    if (name.isEmpty())
        return;
    emit select_color(name);
    oriventa::console_line(name);
}
