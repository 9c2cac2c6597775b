/*
 * Builds the download addresses of model files from a host, with no host giving an empty base and
 * an empty list, and finds which files a folder still lacks.
 */
#include "modules/libs/download/model_source.h"

#include "modules/libs/model_files/model_files.h"

#include <QDir>
#include <QFileInfo>

#ifndef ORIVENTA_MODEL_HOST
#define ORIVENTA_MODEL_HOST ""
#endif

namespace model_source {

QString host()
{
    // A variable that is set but empty still wins over the build's default, which leaves no host.
    QString value = qEnvironmentVariableIsSet("ORIVENTA_MODEL_HOST") ? qEnvironmentVariable("ORIVENTA_MODEL_HOST")
                                                                     : QStringLiteral(ORIVENTA_MODEL_HOST);
    value = value.trimmed();
    // base_url() adds a path that starts with a slash, so none may remain here; a value of slashes
    // alone ends up empty and counts as no host.
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    if (value.isEmpty())
        return {};
    if (!value.contains(QStringLiteral("://")))
        value.prepend(QStringLiteral("https://"));
    return value;
}

QString base_url()
{
    const QString h = host();
    return h.isEmpty() ? QString() : h + QStringLiteral("/models/oriventa/c_model/resolve/master/");
}

QStringList urls(const QStringList& names)
{
    const QString base = base_url();
    QStringList out;
    if (base.isEmpty())
        return out;
    for (const QString& name : names)
        out.append(base + name);
    return out;
}

QString model_folder()
{
    return model_files::model_folder();
}

bool present(const QString& path)
{
    return model_files::present(path);
}

QStringList missing(const QStringList& names, const QString& folder)
{
    QStringList out;
    for (const QString& name : names)
        if (!present(QDir(folder).filePath(name)))
            out.append(name);
    return out;
}

} // namespace model_source
