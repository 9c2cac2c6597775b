/*
 * Finds model files by name: the model folder comes first, then the shipped text-recognition
 * defaults. locate() joins both steps, and missing() is built on it. Paths are looked up afresh,
 * except the shipped folder, which is settled once.
 */
#include "modules/libs/model_files/model_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace model_files {

QString model_folder()
{
    return QDir::current().absoluteFilePath(QStringLiteral("model"));
}

bool present(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

QString ocr_default_dir()
{
    // Decided at the first call and kept. A first call made before the application object exists
    // settles on the relative path.
    static const QString dir = [] {
        if (QCoreApplication::instance()) {
            const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("models/ocr"));
            if (QFileInfo::exists(QDir(beside).filePath(QString::fromLatin1(kOcrDetDefault))))
                return beside;
        }
        // The program folder is the working folder.
        return QStringLiteral("models/ocr");
    }();
    return dir;
}

QString ocr_replacement(const QString& name)
{
    const QString own = QDir(model_folder()).filePath(name);
    return present(own) ? own : QString();
}

QString locate(const QString& name)
{
    const QString own = QDir(model_folder()).filePath(name);
    if (present(own))
        return own;
    // With no own "rec.onnx", the lookup goes on to kOcrRecDefault in the shipped folder; a name
    // such as "x.onnx" has no default and gives "".
    const char* shipped = name == QLatin1String(kOcrDetName)   ? kOcrDetDefault
                          : name == QLatin1String(kOcrRecName) ? kOcrRecDefault
                                                               : nullptr;
    if (shipped) {
        const QString path = QDir(ocr_default_dir()).filePath(QString::fromLatin1(shipped));
        if (present(path))
            return path;
    }
    return {};
}

QStringList missing(const QStringList& names)
{
    QStringList out;
    for (const QString& name : names)
        if (locate(name).isEmpty())
            out.append(name);
    return out;
}

} // namespace model_files
