#pragma once
// Internal to the Fluent layer: colour tokens, the layer's own style sheets
// and the bookkeeping that restyles widgets when the theme changes.

#include "fluent/theme.h"

#include <QColor>
#include <QString>

#include <functional>

class QWidget;
class QPainter;
class QRectF;

namespace fluent_detail {

struct Tokens
{
    QColor text, textSecondary, textDisabled;
    QColor windowBg, layerBg, cardBg, cardHover, cardBorder;
    QColor controlBg, controlHover, controlPressed, controlDisabled, controlBorder, controlBorderBottom;
    QColor subtleHover, subtlePressed;
    QColor menuBg, menuBorder, divider;
    QColor accent, accentHover, accentPressed, accentDisabled, textOnAccent;
    QColor trackOff, knobOff, knobOn;
};

const Tokens& tokens(bool dark);
inline const Tokens& tokens() { return tokens(isDarkTheme()); }

// "rgba(r, g, b, a)" for style sheets.
QString css(const QColor& color);

enum class KitSheet {
    Button, PrimaryButton, TransparentButton, ToolButton, TransparentToolButton, ToggleToolButton,
    LineEdit, LineEditButton, SpinBox, Menu, ComboBox, CheckBox, ListView, TableView, ScrollArea
};

QString kitStyleSheet(KitSheet kind, bool dark);

// Gives `widget` the layer's sheet for `kind` (plus any custom sheet) and
// keeps it in step with the theme, unless the owner replaced the sheet.
void applyKitStyle(QWidget* widget, KitSheet kind);
// Gives `widget` a theme-dependent sheet from a function of "dark".
void applyThemedStyle(QWidget* widget, std::function<QString(bool)> sheet);
// Repaints `widget` after every theme change.
void repaintOnThemeChange(QWidget* widget);

// Paints the down-pointing chevron of drop-down controls.
void paintChevron(QPainter& painter, const QRectF& rect, const QColor& color);

// Fades `widget` out over 200 ms and then closes it (popups and bars).
void fadeOutAndClose(QWidget* widget);

}  // namespace fluent_detail
