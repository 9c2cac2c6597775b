/*
 * Computes MD5 digests of texts and pictures and decides whether one path lies within another. The
 * path tests have two levels: is_subpath splits both texts into an anchor and components and
 * compares those without disk access, while is_path_or_subpath_in_list first resolves both sides
 * on disk and then hands the results to is_subpath.
 */
#include "modules/libs/core/utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

QString generate_md5(const QString& path)
{
    return QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString get_md5_value(const QImage& img)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    // Bytes that hold pixels, rounded up for depths below 8: 10 pixels at 1 bit need (10 + 7) / 8
    // = 2. A row of 5 pixels at 24 bits gives 15, which leaves out the 16th byte that QImage adds
    // for 32-bit alignment.
    const qsizetype row_bytes = (static_cast<qsizetype>(img.width()) * img.depth() + 7) / 8;
    for (int y = 0; y < img.height(); ++y) {
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(img.constScanLine(y)), row_bytes));
    }
    return QString::fromLatin1(hash.result().toHex());
}

namespace {

struct PathParts {
    QString anchor; // drive and root, e.g. "C:/" or "/", empty for a relative path
    QStringList components;
};

bool has_drive(const QString& path)
{
    static const QRegularExpression drive(QStringLiteral("^([A-Za-z]:|[\\\\/]{2}[^\\\\/])"));
    return drive.match(path).hasMatch();
}

// With windows_style, "C:\Pics\.\2024\" gives the anchor "C:/" and the components Pics and 2024. A
// ".." stays an ordinary component, so a caller who needs it removed must resolve the path first.
PathParts split_path(QString path, bool windows_style)
{
    if (windows_style) {
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    PathParts parts;
    qsizetype pos = 0;
    if (windows_style && path.size() >= 2 && path[1] == QLatin1Char(':')) {
        parts.anchor = path.left(2);
        pos = 2;
    } else if (windows_style && path.startsWith(QStringLiteral("//"))) {
        // \\server\share is the anchor of a network path.
        const qsizetype server_end = path.indexOf(QLatin1Char('/'), 2);
        const qsizetype share_end = server_end < 0 ? -1 : path.indexOf(QLatin1Char('/'), server_end + 1);
        pos = share_end < 0 ? path.size() : share_end;
        parts.anchor = path.left(pos);
    }
    if (pos < path.size() && path[pos] == QLatin1Char('/')) {
        parts.anchor += QLatin1Char('/');
    }
    const QStringList raw = path.mid(pos).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& component : raw) {
        if (component != QStringLiteral(".")) {
            parts.components.append(component);
        }
    }
    return parts;
}

// Absolute, with links followed as far as the path exists; the rest is
// cleaned by text, as the system's own resolution does for missing paths.
QString resolve_path(const QString& path)
{
    const QString absolute = QDir::current().absoluteFilePath(path);
    QString existing = absolute;
    QStringList rest;
    // Moves missing components from the end of the path into rest until something exists. With
    // only /data present, /data/new/a leaves /data and the list new, a; if /data links to /mnt/d,
    // the result is /mnt/d/new/a.
    while (!QFileInfo::exists(existing)) {
        const qsizetype cut = existing.lastIndexOf(QLatin1Char('/'));
        if (cut < 0) {
            break;
        }
        rest.prepend(existing.mid(cut + 1));
        existing.truncate(cut);
        if (existing.isEmpty() || existing.endsWith(QLatin1Char(':'))) {
            existing += QLatin1Char('/'); // reached the root
            break;
        }
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, such as the root of an absent
    // drive.
    if (resolved.isEmpty()) {
        resolved = QDir::cleanPath(existing);
    }
    if (!rest.isEmpty()) {
        resolved = QDir::cleanPath(resolved + QLatin1Char('/') + rest.join(QLatin1Char('/')));
    }
    return resolved;
}

} // namespace

bool is_subpath(const QString& given_path, const QString& parent_path)
{
#ifdef Q_OS_WIN
    const bool windows_style = true;
#else
    const bool windows_style = has_drive(given_path) || has_drive(parent_path);
#endif
    const Qt::CaseSensitivity cs = windows_style ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const PathParts given = split_path(given_path, windows_style);
    const PathParts parent = split_path(parent_path, windows_style);
    // The size test also keeps the loop below within given.components.
    if (given.anchor.compare(parent.anchor, cs) != 0 || given.components.size() < parent.components.size()) {
        return false;
    }
    // Whole names are compared, so /a/bc does not count as lying below /a/b.
    for (qsizetype i = 0; i < parent.components.size(); ++i) {
        if (given.components[i].compare(parent.components[i], cs) != 0) {
            return false;
        }
    }
    return true;
}

bool is_path_or_subpath_in_list(const QString& given_path, const QStringList& paths)
{
    // Resolving both sides lets a folder reached through a link match the listed folder it really
    // lies in.
    const QString resolved = resolve_path(given_path);
    for (const QString& entry : paths) {
        const QString folder = resolve_path(entry);
        if (resolved == folder || is_subpath(resolved, folder)) {
            return true;
        }
    }
    return false;
}
