/*
 * Brings folder paths to one spelling, so that the same folder compares equal as text in queries.
 * Paths cross between QString and std::filesystem as UTF-8.
 */
#include "modules/db_manager/folder_path.h"

#include <QByteArray>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::filesystem::path to_fs_path(const QString& s)
{
    const QByteArray utf8 = s.toUtf8();
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()),
                                               static_cast<std::size_t>(utf8.size())));
}

QString from_fs_path(const std::filesystem::path& p)
{
    const std::u8string s = p.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(s.data()), static_cast<qsizetype>(s.size()));
}

}  // namespace

QString resolve_folder_path(const QString& path)
{
    // The error_code overloads keep file system errors from throwing; each failing step falls back
    // to a purely textual form.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(to_fs_path(path), ec);
    if (ec)
        p = to_fs_path(path);
    std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
    if (ec)
        resolved = p.lexically_normal();
    // "/a/b/" and "/a/b" name the same folder; keep the root's own separator.
    if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return from_fs_path(resolved);
}

