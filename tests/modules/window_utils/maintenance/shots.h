#pragma once
// Pictures of the windows for a person to look at:
// <build>/test_artifacts/<name>.png, or <name>_light.png and <name>_dark.png
// in the widget kit's two themes.

#include "fluent/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QWidget>

inline QString save_shot(QWidget& widget, const QString& name)
{
    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    return widget.grab().save(path) ? path : QString();
}

inline bool save_shots(QWidget& widget, const QString& name)
{
    const Theme before = currentTheme();
    bool saved = true;
    for (const auto& [suffix, theme] : {std::pair{"light", Theme::LIGHT}, std::pair{"dark", Theme::DARK}}) {
        setTheme(theme);
        QCoreApplication::processEvents();
        saved = !save_shot(widget, name + QLatin1Char('_') + QLatin1String(suffix)).isEmpty() && saved;
    }
    setTheme(before);
    return saved;
}
