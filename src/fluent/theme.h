#pragma once
// Process-wide light/dark theme of the Fluent widget layer.
//
// The theme lives here, in the Gui-only part of the layer, so that code
// which may not link Qt Widgets (tile rendering on pool threads) can still
// ask for the current theme and draw the kit's icons.

#include <QColor>
#include <QObject>

enum class Theme { LIGHT, DARK, AUTO };

// Switches every widget of the layer to `theme`. Setting the theme that is
// already active does nothing (no restyle, no signal). AUTO follows the
// application palette: a dark window colour means dark.
void setTheme(Theme theme);
// The theme last given to setTheme (LIGHT before any call).
Theme currentTheme();
// True when the effective theme is dark; safe to call from any thread.
bool isDarkTheme();
// Resolves AUTO to LIGHT or DARK for the current state.
Theme effectiveTheme(Theme theme = Theme::AUTO);
// The accent colour of the layer for the effective theme.
QColor themeColor();

// Announces theme changes; lives in the GUI thread. Widgets of the layer
// listen to it to restyle themselves.
class ThemeNotifier : public QObject
{
    Q_OBJECT
public:
    static ThemeNotifier* instance();

signals:
    void themeChanged(Theme theme);

private:
    ThemeNotifier() = default;
};
