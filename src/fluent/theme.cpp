#include "fluent/theme.h"

#include <QGuiApplication>
#include <QPalette>

#include <atomic>

namespace {
std::atomic<Theme> g_theme{Theme::LIGHT};
// AUTO is resolved when it is set, so that pool threads never touch the
// application palette.
std::atomic<bool> g_dark{false};

bool paletteIsDark()
{
    if (!qGuiApp)
        return false;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}
}  // namespace

ThemeNotifier* ThemeNotifier::instance()
{
    static ThemeNotifier* notifier = new ThemeNotifier;
    return notifier;
}

void setTheme(Theme theme)
{
    const bool dark = theme == Theme::DARK || (theme == Theme::AUTO && paletteIsDark());
    const Theme old = g_theme.exchange(theme);
    const bool oldDark = g_dark.exchange(dark);
    if (old == theme && oldDark == dark)
        return;
    emit ThemeNotifier::instance()->themeChanged(theme);
}

Theme currentTheme()
{
    return g_theme.load();
}

bool isDarkTheme()
{
    return g_dark.load();
}

Theme effectiveTheme(Theme theme)
{
    if (theme == Theme::AUTO)
        return isDarkTheme() ? Theme::DARK : Theme::LIGHT;
    return theme;
}

QColor themeColor()
{
    // Oriventa violet; a lighter tint on dark backgrounds keeps the contrast.
    return isDarkTheme() ? QColor(0xA8, 0x6B, 0xFF) : QColor(0x7B, 0x2F, 0xE0);
}
