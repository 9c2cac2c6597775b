/*
 * Reads one directory level and sorts its entries into sub-folders and grid records, leaving out
 * other files. The extension set is built once from the application's image and video formats and
 * shared by later calls. A long listing hands out its first records through a callback while
 * reading goes on. A cancel request or a read error ends it early, and the result says which.
 */
#include "modules/ui_manager/image_tree/folder_listing.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/ui_manager/image_widgets/grid_records.h"

#include <QFile>
#include <QSet>
#include <QVariantMap>

#include <filesystem>
#include <system_error>

namespace {

const QSet<QString>& listed_extensions()
{
    static const QSet<QString> extensions = [] {
        QSet<QString> set;
        for (const QString& ext : Settings::ALLOWED_IMAGE_FORMATS_END_WITH)
            set.insert(ext);
        for (const QString& ext : Settings::ALLOWED_VIDEO_FORMATS_END_WITH)
            set.insert(ext);
        return set;
    }();
    return extensions;
}

QString join(const QString& folder, const QString& name)
{
    // The root folder already ends in a slash: "/" and "a" give "/a", not "//a".
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

}  // namespace

bool is_listed_name(const QString& name)
{
    const QString ext = file_extension(name);
    return !ext.isEmpty() && listed_extensions().contains(ext);
}

FolderListingResult list_folder(const QString& folder, const QString& folder_path, qint64 folder_id,
                                int first_limit, const std::atomic<bool>& cancel,
                                const std::function<void(const QVariantList&, const QString&)>& on_first)
{
    namespace fs = std::filesystem;
    FolderListingResult result;
    std::error_code ec;
    fs::directory_iterator it(fs::path(QFile::encodeName(folder).toStdString()), ec);
    if (ec) {
        result.error = QString::fromLocal8Bit(ec.message().c_str());
        return result;
    }
    const QVariant id(folder_id);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            result.error = QString::fromLocal8Bit(ec.message().c_str());
            return result;
        }
        if (cancel.load()) {
            result.cancelled = true;
            return result;
        }
        const fs::directory_entry& entry = *it;
        const QString name = QFile::decodeName(QByteArray::fromStdString(entry.path().filename().native()));
        // Kept apart from ec, so an entry whose type cannot be read does not count as a failed
        // listing; it is then judged by its name.
        std::error_code type_ec;
        // Like the folder's own listing: links are followed.
        if (entry.is_directory(type_ec)) {
            result.sub_folders.append({name, join(folder, name)});
            continue;
        }
        if (!is_listed_name(name))
            continue;
        QVariantMap record;
        record.insert(QStringLiteral("path"), join(folder, name));
        record.insert(QStringLiteral("folder_path"), folder_path);
        record.insert(QStringLiteral("folder_id"), id);
        result.records.append(record);
        // With a limit of 100 the callback comes at record 101; a folder with exactly 100 is
        // reported only by the return value.
        if (!result.first_reported && result.records.size() > first_limit && on_first) {
            result.first_reported = true;
            on_first(result.records.mid(0, first_limit), get_update_time(folder));
        }
    }
    // A failed increment leaves the iterator at the end, so the loop stops and the error shows up
    // here. Without this check a cut-off listing would pass as complete.
    if (ec) {
        result.error = QString::fromLocal8Bit(ec.message().c_str());
        return result;
    }
    result.update_time = get_update_time(folder);
    return result;
}
