/*
 * Looks up an object by name below a root widget, compares it with a table row and reports the
 * first mismatch as text, and saves pictures of widgets in the artifacts folder, which is created
 * on demand.
 */
#include "form_test_support.h"

#include <QDir>
#include <QPixmap>
#include <QVariant>

QString checkFormObject(QWidget* root, const FormObject& row)
{
    const QString name = QString::fromUtf8(row.name);
    const auto found = root->findChildren<QObject*>(name);
    // Stops on a missing name as well as a duplicate one, so first() below is unambiguous.
    if (found.size() != 1)
        return QStringLiteral("%1: %2 objects of that name").arg(name).arg(found.size());
    QObject* object = found.first();
    const QString cls = QString::fromLatin1(object->metaObject()->className());
    if (cls != QLatin1String(row.className))
        return QStringLiteral("%1: class %2, expected %3").arg(name, cls, QLatin1String(row.className));
    const QObject* parent = object->parent();
    // Layouts hang on the widget they lay out; widgets on their parent widget.
    const QString parentName = parent ? parent->objectName() : QString();
    if (parentName != QString::fromUtf8(row.parent))
        return QStringLiteral("%1: parent %2, expected %3").arg(name, parentName, QString::fromUtf8(row.parent));
    // A null text skips the check, while "" demands an empty text. An object without a text
    // property also reads as empty.
    if (row.text) {
        const QString text = object->property("text").toString();
        if (text != QString::fromUtf8(row.text))
            return QStringLiteral("%1: text \"%2\", expected \"%3\"").arg(name, text, QString::fromUtf8(row.text));
    }
    return {};
}

QString artifactsDir()
{
    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    return dir;
}

QString saveShot(QWidget& widget, const QString& name)
{
    const QString path = artifactsDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    // The path doubles as the success flag.
    return widget.grab().save(path) ? path : QString();
}
