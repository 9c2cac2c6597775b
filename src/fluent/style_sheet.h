#pragma once
// Style-sheet and font helpers of the Fluent layer.

#include "fluent/theme.h"

#include <QFont>
#include <QString>

class QWidget;

// Gives `widget` one extra sheet for the light and one for the dark theme,
// added after the layer's own sheet (so equal-weight rules of the custom
// sheet win), and switches between them when the theme changes.
void setCustomStyleSheet(QWidget* widget, const QString& lightSheet, const QString& darkSheet);

// Page style sheets of the layer, read from the resources
// ":/gallery/qss/<light|dark>/<name>.qss" (our own sheets).
class StyleSheet
{
public:
    enum class Id : unsigned char { SettingInterface, Dialog };
    static const StyleSheet SETTING_INTERFACE;
    // Plain Qt dialogs (message boxes, one-bar progress dialogs): dark with
    // the dark theme, the platform's look with the light one.
    static const StyleSheet DIALOG;

    constexpr explicit StyleSheet(Id id) : m_id(id) {}

    // Resource path for a theme; AUTO stands for the current theme.
    QString path(Theme theme = Theme::AUTO) const;
    QString content(Theme theme = Theme::AUTO) const;
    // Sets the sheet on `widget`; with AUTO the widget follows later theme
    // switches.
    void apply(QWidget* widget, Theme theme = Theme::AUTO) const;

private:
    Id m_id;
};

inline constexpr StyleSheet StyleSheet::SETTING_INTERFACE{Id::SettingInterface};
inline constexpr StyleSheet StyleSheet::DIALOG{Id::Dialog};

// The layer's standard font at a pixel size.
QFont getFont(int pixelSize = 14, QFont::Weight weight = QFont::Normal);
// Gives `widget` the layer's standard font at a pixel size. Named so that it
// cannot be mistaken for QWidget::setFont inside widget code.
void setFluentFont(QWidget* widget, int pixelSize = 14, QFont::Weight weight = QFont::Normal);
// The same under the name the windows call it by. Inside a QWidget member
// function, QWidget::setFont hides it: call it as ::setFont(widget, size).
void setFont(QWidget* widget, int pixelSize = 14, QFont::Weight weight = QFont::Normal);
