/*
 * Walks two folders in order with a fresh translator for each; the first one that both loads and
 * installs ends the search.
 */
#include "app/qt_translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

QString install_qt_translation(QCoreApplication& app)
{
    const QString name = QStringLiteral("qtbase_zh_CN");
    const QStringList folders = {QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
                                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString& folder : folders) {
        auto* translator = new QTranslator(&app);
        if (translator->load(name, folder) && QCoreApplication::installTranslator(translator))
            return translator->filePath();
        // A rejected translator would otherwise remain a child of app until app is destroyed.
        delete translator;
    }
    return {};
}
