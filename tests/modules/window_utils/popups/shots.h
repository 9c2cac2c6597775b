#pragma once
// Pictures of the windows for a person to look at:
// <build>/test_artifacts/<name>.png.

#include <QDir>
#include <QWidget>

inline QString save_shot(QWidget& widget, const QString& name)
{
    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    return widget.grab().save(path) ? path : QString();
}
