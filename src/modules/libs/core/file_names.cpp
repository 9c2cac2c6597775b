/*
 * Builds file names that fit a byte limit. The numbered and temporary forms choose a stem and a
 * tail, and fit_file_name shortens the stem alone.
 */
#include "modules/libs/core/file_names.h"

#include <QFile>

#include <unistd.h>

int longest_file_name(const QString& folder)
{
    // pathconf gives -1 on an error or when there is no limit; that and huge values fall back to
    // 255.
    const long limit = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
    return limit > 0 && limit < 1 << 20 ? int(limit) : 255;
}

QString fit_file_name(const QString& stem, const QString& tail, int max_bytes)
{
    QString head = stem;
    // Measured in encoded bytes, since one character can take several.
    while (!head.isEmpty() && QFile::encodeName(head + tail).size() > max_bytes) {
        head.chop(1);
        // Never half a surrogate pair.
        if (!head.isEmpty() && head.back().isHighSurrogate())
            head.chop(1);
    }
    return head + tail;
}

QString numbered_name(const QString& file_name, int n, int max_bytes)
{
    if (n <= 1)
        return file_name;
    // Leading dots belong to the name (".bashrc" has no extension).
    qsizetype start = 0;
    while (start < file_name.size() && file_name.at(start) == QLatin1Char('.'))
        ++start;
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    // ".bashrc" has start 1 and dot 0, so no extension; "a.tar.gz" keeps ".gz".
    const bool has_ext = dot > start && dot < file_name.size() - 1;
    const QString stem = has_ext ? file_name.left(dot) : file_name;
    const QString ext = has_ext ? file_name.mid(dot) : QString();
    return fit_file_name(stem, QStringLiteral(" (%1)").arg(n) + ext, max_bytes);
}

QString temporary_name(const QString& file_name, quint64 random, int max_bytes)
{
    // This tail takes 22 bytes, leaving 233 of 255 for the dot and name.
    const QString tail = QStringLiteral(".%1.part").arg(random, 16, 16, QLatin1Char('0'));
    return fit_file_name(QStringLiteral(".") + file_name, tail, max_bytes);
}
