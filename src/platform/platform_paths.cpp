/*
 * Chooses folder defaults and separators by a compile-time platform branch, without creating or
 * testing a folder.
 */
#include "platform_paths.h"

#include <QDir>

QString preferred_data_root()
{
    return QStringLiteral("D:\\");
}

QString local_app_data_folder()
{
#ifdef Q_OS_WIN
    return QDir::homePath() + QStringLiteral("\\AppData\\Local");
#else
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset, as the XDG specification asks.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.local/share");
#endif
}

QString to_native_layout(const QString& path)
{
#ifdef Q_OS_WIN
    return path;
#else
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p;
#endif
}
