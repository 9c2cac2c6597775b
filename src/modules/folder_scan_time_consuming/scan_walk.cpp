#include "modules/folder_scan_time_consuming/scan_walk.h"

#include "modules/app_settings/app_settings.h"
#include "modules/db_manager/database_client.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/media/file_kind_check.h"
#include "modules/search_module/search/index_file.h"
#include "platform/file_primitives.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <vector>

using oriventa::console_line;

namespace {

QString json_text(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

bool falsy(const Json& v)
{
    if (v.is_null())
        return true;
    if (v.is_boolean())
        return !v.get<bool>();
    if (v.is_number())
        return v.get<double>() == 0;
    if (v.is_string())
        return v.get<std::string>().empty();
    return v.empty();
}

QDateTime parse_time(const QString& text)
{
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString platform_path(const QString& path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

} // namespace

namespace {
std::optional<FolderKey> folder_key_of(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || files::kind_of(st.st_mode) != files::Kind::Folder)
        return std::nullopt;
    return FolderKey{st.st_dev, st.st_ino};
}

// The program's own folders: a library that contains them (a home folder)
// must not take in the thumbnails of its own previous scan, the index files,
// the temporary copies, the logs or the models.
std::set<FolderKey> own_folders()
{
    std::set<FolderKey> keys;
    const auto add = [&](const QString& path) {
        if (path.isEmpty())
            return;
        if (const auto key = folder_key_of(path))
            keys.insert(*key);
    };
    for (const char* key : {"all_data_folder", "thumbnail_folder", "data_index_folder", "temp_folder"}) {
        try {
            const Json v = SettingsManager::instance().get_value(key);
            if (v.is_string())
                add(QString::fromStdString(v.get<std::string>()));
        } catch (const std::exception&) {
        }
    }
    // The log and model folders beside the program, and those of the working
    // folder when they hold the program's files (the folders are relative).
    const QString program = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    for (const QString& base : {program, QDir::currentPath()}) {
        if (base.isEmpty())
            continue;
        const QDir dir(base);
        if (QFile::exists(dir.filePath(QStringLiteral("logs/mylog.log"))))
            add(dir.filePath(QStringLiteral("logs")));
        for (const QString& models : {QStringLiteral("model"), QStringLiteral("models")})
            if (!QDir(dir.filePath(models)).entryList({QStringLiteral("*.onnx"), QStringLiteral("ocr")}).isEmpty())
                add(dir.filePath(models));
    }
    return keys;
}

// The root and every folder above it: a link to one of them leads back into
// the library (a cycle), not to pictures of its own.
std::set<FolderKey> root_and_ancestors(const QString& root)
{
    std::set<FolderKey> keys;
    QDir dir(QFileInfo(root).canonicalFilePath());
    if (dir.path().isEmpty())
        return keys;
    for (;;) {
        if (const auto key = folder_key_of(dir.path()))
            keys.insert(*key);
        if (dir.isRoot() || !dir.cdUp())
            break;
    }
    return keys;
}

} // namespace

WalkFence::WalkFence(const QString& root) : root_(root), own_(own_folders()), above_(root_and_ancestors(root)) {}

QString WalkFence::why_not(const QString& folder, FolderKey key) const
{
    if (own_.count(key))
        return QStringLiteral("The program's own folder is not scanned: ") + folder;
    if (folder != root_ && above_.count(key))
        return QStringLiteral("A link back up to the library or above it is not followed: ") + folder;
    return {};
}

FileKind file_kind(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return FileKind::None;
    const QString ext = name.mid(dot + 1).toLower();
    if (Settings::ALLOWED_IMAGE_FORMATS_END_WITH.contains(ext))
        return FileKind::Image;
    if (Settings::ALLOWED_VIDEO_FORMATS_END_WITH.contains(ext))
        return FileKind::Video;
    return FileKind::None;
}

QString walk_progress_label(qint64 file_count, qint64 skip_count)
{
    QString label = QStringLiteral("已发现 ") + QString::number(file_count) + QStringLiteral(" 张文件");
    if (skip_count > 0)
        label += QStringLiteral("，跳过 ") + QString::number(skip_count);
    return label;
}

QStringList gone_files(const WalkResult& walk, const QString& folder_path, const QStringList& stored_relative_paths)
{
    QStringList out;
    const QString root = platform_path(folder_path);
    if (!walk.complete || walk.unlisted_folders.contains(root))
        return out; // a stop, or a folder that is not there (a drive unplugged)
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    for (const QString& relative : stored_relative_paths) {
        const QString full = prefix + relative;
        if (walk.seen_files.contains(full))
            continue;
        bool hidden = false;
        for (const QString& folder : walk.unlisted_folders)
            hidden |= full.startsWith(folder + QLatin1Char('/'));
        if (!hidden)
            out << full;
    }
    return out;
}

ScanDecision evaluate_image_processing(const QString& image_path, const Json& recognition_param)
{
    ScanDecision d;
    try {
        const QString scan_or_in = json_text(recognition_param, "scan_or_in");
        Json complete = nullptr, folder_time = nullptr;
        if (scan_or_in == QStringLiteral("scan")) {
            complete = recognition_param.value("image_storage_complete", Json());
            folder_time = recognition_param.value("folder_time", Json());
        }
        const QString folder_path = json_text(recognition_param, "folder_path");
        const auto id = recognition_param.find("folder_id");
        if (id == recognition_param.end() || !id->is_number_integer())
            throw std::runtime_error("folder_id");
        const QString thumbnail_path = get_thumbnail_path(id->get<std::int64_t>(), folder_path, image_path);
        if (!QFile::exists(thumbnail_path))
            return d; // new
        // Changed since it was indexed (its thumbnail written): analysed
        // again, whether or not the folder's import ever completed. An
        // import cut short keeps its mark at 0 until a rescan completes it,
        // and a picture changed meanwhile must not keep its old rows.
        const auto changed_since_indexed = [&] {
            const QDateTime indexed = QFileInfo(thumbnail_path).lastModified();
            const QDateTime modified = QFileInfo(image_path).lastModified();
            return !(indexed.isValid() && modified.isValid() && modified <= indexed);
        };
        if (falsy(complete)) {
            if (scan_or_in == QStringLiteral("scan") && changed_since_indexed())
                d.del_sql = true;
            else
                d.skip = true;
            return d;
        }
        if (!folder_time.is_string())
            throw std::runtime_error("folder_time is not a time text");
        const QString folder_text = QString::fromStdString(folder_time.get<std::string>());
        if (folder_text.isEmpty()) {
            d.skip = true;
            return d;
        }
        const QDateTime folder = parse_time(folder_text);
        if (!folder.isValid())
            throw std::runtime_error("time data '" + folder_text.toStdString() + "' does not match format");
        const QString file_text = get_update_time(image_path);
        const QDateTime file = parse_time(file_text);
        if (!file.isValid())
            throw std::runtime_error("time data '" + file_text.toStdString() + "' does not match format");
        if (file <= folder) {
            d.skip = true;
        } else {
            // Newer than the folder's recorded time: changed only when it
            // was modified after it was indexed (after its thumbnail was
            // written); otherwise every file added to a subfolder after the
            // folder was taken in would be analysed again on every rescan.
            if (changed_since_indexed())
                d.del_sql = true;
            else
                d.skip = true;
        }
    } catch (const std::exception& e) {
        d = ScanDecision{};
        d.status_code = 1;
        d.msg = QString::fromUtf8(e.what());
    }
    return d;
}

namespace {

WalkResult retry_branch(const Json& recognition_param, const QStringList& list)
{
    WalkResult r;
    KnowledgeBaseManager sql;
    const Json folder = sql.get_folder(json_text(recognition_param, "folder_path"));
    const Json info = folder.value("folder_info", Json::object());
    const auto count = [&](const char* key) -> qint64 {
        const auto it = info.find(key);
        if (it != info.end() && it->is_number_integer())
            return it->get<std::int64_t>();
        return list.size();
    };
    // The failed-pictures window hands the stored paths, relative to the
    // library folder: they are read there, not in the working folder. An
    // entry that leads out of the folder is not read.
    const QString root = platform_path(json_text(recognition_param, "folder_path"));
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    QStringList resolved;
    for (const QString& entry : list) {
        const QString given = platform_path(entry);
        const QString path = QDir::isRelativePath(given) ? platform_path(prefix + given) : given;
        if (QDir::isRelativePath(given) && !path.startsWith(prefix)) {
            logger().error(QStringLiteral("a failed picture outside its folder is not read again: ") + entry);
            continue;
        }
        resolved << path;
        switch (file_kind(QFileInfo(path).fileName())) {
        case FileKind::Image:
            r.image_paths << path;
            break;
        case FileKind::Video:
            r.video_paths << path;
            break;
        case FileKind::None:
            break;
        }
    }
    r.file_paths = resolved;
    r.del_file = resolved;
    r.file_count = count("image_total");
    r.skip_count = count("indexed_image");
    return r;
}

} // namespace

namespace {

// Stored files of the folder that should have vectors and have none (a
// journal batch lost before it was kept by content, an older index file put
// back, a deleted index file): a rescan analyses them again like changed
// files, so that every stored picture has its vectors. Only a job that makes
// picture vectors can tell; face vectors alone are missing for every picture
// without a face.
std::set<QString> files_missing_vectors(const Json& recognition_param)
{
    std::set<QString> missing;
    const auto wanted = recognition_param.find("is_imageSearch");
    const auto id = recognition_param.find("folder_id");
    if (wanted == recognition_param.end() || falsy(*wanted) || id == recognition_param.end()
        || !id->is_number_integer())
        return missing;
    try {
        const Json data_folder = SettingsManager::instance().get_value("data_index_folder");
        if (!data_folder.is_string())
            return missing;
        const std::set<std::int64_t> held = read_folder_index_ids(
            folder_index_path(QString::fromStdString(data_folder.get<std::string>()), id->get<std::int64_t>()));
        KnowledgeBaseManager sql;
        const auto rows = sql.execute_query_(
            QStringLiteral("SELECT file_id, file_path FROM FileBase WHERE folder_id = ? AND status = 0"),
            {QVariant::fromValue<qint64>(id->get<std::int64_t>())}, false, true);
        const QString root = platform_path(json_text(recognition_param, "folder_path"));
        for (const DbRow& row : rows.value_or(DbRows{}))
            if (!held.count(row.value(0).toLongLong()))
                missing.insert(platform_path(root + QLatin1Char('/') + row.value(1).toString()));
    } catch (const std::exception& e) {
        // An index file that cannot be read fails the save job with its own
        // message; analysing everything again would not help it.
        logger().error(QStringLiteral("files_missing_vectors: ") + QString::fromUtf8(e.what()));
        missing.clear();
    }
    if (!missing.empty())
        logger().warning(QStringLiteral("%1 stored files have no vectors and are analysed again").arg(missing.size()));
    return missing;
}

} // namespace

WalkResult search_images_in_directory(const Json& recognition_param, const ProgressSink& progress,
                                      const std::optional<StopEvent>& stop_signal)
{
    oriventa::ScopedTiming timing("search_images_in_directory");
    const auto list_it = recognition_param.find("exception_image_list");
    const QString scan_or_in = json_text(recognition_param, "scan_or_in");
    if (list_it != recognition_param.end() && list_it->is_array() && !list_it->empty()) {
        QStringList list;
        for (const Json& v : *list_it)
            if (v.is_string())
                list << QString::fromStdString(v.get<std::string>());
        return retry_branch(recognition_param, list);
    }
    WalkResult r;
    if (scan_or_in == QStringLiteral("exception"))
        return r; // a retry without files has nothing to do

    const QString root = platform_path(json_text(recognition_param, "folder_path"));
    const std::set<QString> without_vectors =
        scan_or_in == QStringLiteral("scan") ? files_missing_vectors(recognition_param) : std::set<QString>{};
    // Folders travel with their bytes as the system has them: a name that is
    // not valid in the system's encoding cannot be rebuilt from its text.
    std::vector<std::pair<QString, QByteArray>> stack{{root, QFile::encodeName(root)}};
    std::set<FolderKey> listed;
    const WalkFence fence(root);
    bool progress_ok = true;
    r.complete = true;
    const auto unlisted = [&](const QString& folder) {
        const int error = errno;
        logger().error(QStringLiteral("Error scanning folder_path: ") + folder + QStringLiteral(": ")
                       + QString::fromStdString(files::errno_text(error)));
        r.unlisted_folders << folder;
        if (error != ENOENT && error != ENOTDIR)
            ++r.unreadable_folders;
    };
    while (!stack.empty()) {
        if (stop_signal && stop_signal->is_set()) {
            console_line(QStringLiteral("Scanning stopped by signal."));
            r.complete = false;
            break;
        }
        const auto [folder, native] = stack.back();
        stack.pop_back();
        struct stat st {};
        if (::stat(native.constData(), &st) != 0) {
            unlisted(folder);
            continue;
        }
        const FolderKey key{st.st_dev, st.st_ino};
        if (const QString why = fence.why_not(folder, key); !why.isEmpty()) {
            logger().info(why);
            continue;
        }
        if (!listed.insert(key).second) {
            logger().info(QStringLiteral("Folder already listed (a link leads back to it): ") + folder);
            continue;
        }
        DIR* dir = ::opendir(native.constData());
        if (!dir) {
            unlisted(folder);
            continue;
        }
        const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        const QByteArray native_prefix = native.endsWith('/') ? native : native + '/';
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            const QString entry_name = QFile::decodeName(name);
            const QString path = prefix + entry_name;
            const QByteArray native_path = native_prefix + name;
            bool is_dir = entry->d_type == DT_DIR;
            bool regular = entry->d_type == DT_REG;
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
                struct stat es {};
                const files::Kind found =
                    ::stat(native_path.constData(), &es) == 0 ? files::kind_of(es.st_mode) : files::Kind::Missing;
                is_dir = found == files::Kind::Folder;
                regular = found == files::Kind::Regular;
            }
            if (is_dir) {
                stack.emplace_back(path, native_path);
            } else if (const FileKind kind = file_kind(entry_name); kind != FileKind::None) {
                ++r.file_count;
                r.seen_files.insert(path);
                // A name the system's encoding cannot represent as text: no
                // later step could open it by its text, so it is stored as
                // failed with its reason, and judged again only when its
                // modification time passes its thumbnail's.
                const bool unreadable = QFile::encodeName(path) != native_path;
                bool take = true, del = false;
                if (unreadable) {
                    const QString thumb = [&] {
                        try {
                            return get_thumbnail_path(recognition_param.value("folder_id", qint64(0)),
                                                      json_text(recognition_param, "folder_path"), path, false);
                        } catch (const std::exception&) {
                            return QString();
                        }
                    }();
                    const QFileInfo thumb_info(thumb);
                    struct stat fs {};
                    if (!thumb.isEmpty() && thumb_info.exists()) {
                        const bool changed = ::stat(native_path.constData(), &fs) == 0
                                             && QDateTime::fromSecsSinceEpoch(fs.st_mtime) > thumb_info.lastModified();
                        if (changed)
                            del = true;
                        else {
                            ++r.skip_count;
                            take = false;
                        }
                    }
                } else if (scan_or_in == QStringLiteral("scan")) {
                    const ScanDecision d = evaluate_image_processing(path, recognition_param);
                    if (d.status_code != 0) {
                        logger().error(QStringLiteral("Error evaluating image processing: ") + d.msg);
                        take = false;
                    } else if (d.skip && without_vectors.count(platform_path(path))) {
                        del = true;
                    } else if (d.skip) {
                        ++r.skip_count;
                        take = false;
                    } else {
                        del = d.del_sql;
                    }
                }
                if (take) {
                    if (del)
                        r.del_file << path;
                    // Never handed to a loader: a named pipe would hold its
                    // open for ever, a device could give endless data.
                    const FileKindCheck file = regular ? FileKindCheck{} : check_regular_file(native_path);
                    if (unreadable) {
                        r.not_opened.append({path, QStringLiteral("文件名不是系统可识别的编码，无法读取，请重命名该文件")});
                    } else if (!file.ok()) {
                        logger().warning(QStringLiteral("not read: ") + path + QStringLiteral(": ") + file.detail);
                        r.not_opened.append({path, file.reason});
                    } else {
                        (kind == FileKind::Image ? r.image_paths : r.video_paths) << path;
                    }
                    r.file_paths << path;
                }
            }
            if (progress_ok && r.file_count % 1000 == 0) {
                Json label = Json::object();
                label["label_text"] = walk_progress_label(r.file_count, r.skip_count).toStdString();
                progress_ok = progress(label);
            }
        }
        ::closedir(dir);
    }
    logger().info(QStringLiteral("Total files found: %1").arg(r.file_count));
    return r;
}
