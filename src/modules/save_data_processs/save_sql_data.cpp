/*
 * Stores the rows of analysed records and turns their pictures into thumbnail files. save_sql_data
 * goes through rows, folder counts and thumbnails in that order and stops at once when the rows
 * fail. Picture thumbnails pass through three rounds, staging, putting in place and syncing
 * folders, and side_by_side finishes one round before the next begins. thumbnail_bytes builds the
 * JPEG for both the batch path and the single-file path. The colour functions are a separate step
 * that adds palette data to the records' info and touches neither database nor disk.
 */
#include "modules/save_data_processs/save_sql_data.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/core/thumbnail_media.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/save_data_processs/atomic_file.h"
#include "modules/search_module/color/search_color.h"
#include "modules/settings/setting_change_value.h"
#include "platform/thread_post.h"

#include <QBuffer>
#include <QFileInfo>
#include <QThreadPool>

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace {

// The static sits inside the function and is returned by reference, so the setter and
// create_thumbnail_batch work on one object, built at first use.
std::function<void()>& thumbnails_staged_hook()
{
    static std::function<void()> hook;
    return hook;
}
// Reads a setting of unknown JSON type as a switch. Null, false, 0 and "" are off; a non-empty
// string is on even when it reads "0" or "false", and so is an array or object, even an empty one.
bool truthy(const Json& v)
{
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    if (v.is_string())
        return !v.get<std::string>().empty();
    return !v.is_null();
}

// Runs work(0 .. n-1) on up to kThumbnailThreads threads, this one included.
template <typename Work>
void side_by_side(size_t n, const Work& work)
{
    if (n == 0)
        return;
    // The shared counter hands out each index once, so a slow item holds up one thread while the
    // others go on. An exception is logged inside the loop, and that thread moves on to the next
    // index.
    std::atomic<size_t> next{0};
    auto loop = [&] {
        for (size_t i = next++; i < n; i = next++) {
            try {
                work(i);
            } catch (const std::exception& e) {
                logger().error(QStringLiteral("create_thumbnail_batch: ") + QString::fromUtf8(e.what()));
            }
        }
    };
    // The calling thread takes a share too, hence the minus one: a single item starts no helper,
    // and n = 0 has returned above, so the subtraction cannot wrap.
    const size_t helpers = std::min<size_t>(SaveData2Sql::kThumbnailThreads, n) - 1;
    std::vector<std::thread> threads;
    try {
        for (size_t t = 0; t < helpers; ++t)
            threads.emplace_back(loop);
    } catch (const std::system_error& e) {
        logger().error(QStringLiteral("create_thumbnail_batch: ") + QString::fromUtf8(e.what()));
    }
    // When a helper could not be started, this call and the helpers already running still work
    // through all indexes; there are just fewer threads.
    loop();
    // The helpers use next and work by reference, so they must end before this frame does;
    // destroying a thread that is still joinable would also terminate the process.
    for (std::thread& t : threads)
        t.join();
}

// A missing key and a value that is not a string both give an empty string, so a record without
// file_type is handled as a picture.
QString text_of(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}
} // namespace

// Shrinks to fit the square of kThumbnailSide and never enlarges: a picture four sides wide and
// two high becomes one side wide and half a side high. The result is RGB888 in either case, so an
// alpha channel is dropped.
QImage SaveData2Sql::reduce_picture(const QImage& picture)
{
    QImage out = picture;
    if (out.width() > kThumbnailSide || out.height() > kThumbnailSide)
        out = out.scaled(kThumbnailSide, kThumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return out.convertToFormat(QImage::Format_RGB888);
}

// All infos go to the database in one call. An exception from it becomes false, which makes
// save_sql_data skip the counts and thumbnails.
bool SaveData2Sql::save_rows(const std::vector<AnalysedRecord>& records)
{
    try {
        Json list = Json::array();
        for (const AnalysedRecord& r : records)
            list.push_back(r.info);
        sql.add_data_batch(list);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("save_sql_data: ") + QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

// Returns -1 when the rows were not stored and 1 otherwise. A 1 speaks for the rows alone: failed
// counts or thumbnails are logged and do not change it.
int SaveData2Sql::save_sql_data(const std::vector<AnalysedRecord>& records, const Json& count_record)
{
    if (!save_rows(records))
        return -1;
    try {
        sql.update_folder_count_info(count_record);
    } catch (const std::exception& e) {
        // The counts are rewritten after every batch; the stored rows stay.
        logger().error(QStringLiteral("save_sql_data: counts: ") + QString::fromUtf8(e.what()));
    }
    logger().debug("save_sql_data success");
    create_thumbnail_batch(records);
    return 1;
}

// The hook runs in create_thumbnail_batch between staging and putting in place. It is stored
// without a lock, so set it while no batch is running; an empty function switches it off.
void set_thumbnails_staged_hook(std::function<void()> hook)
{
    thumbnails_staged_hook() = std::move(hook);
}

void SaveData2Sql::reduce_to_thumbnails(AnalysedBatch& batch)
{
    for (AnalysedRecord& r : batch.images_info) {
        // A valid picture_size marks a record as already reduced, so a second call leaves it alone
        // and the original size is not overwritten by the reduced one.
        if (r.img_copy.isNull() || r.picture_size.isValid())
            continue;
        // Must come before the reduction: a 4000 x 3000 picture keeps that size here for the EXIF
        // data after its pixels have shrunk.
        r.picture_size = r.img_copy.size();
        r.img_copy = reduce_picture(r.img_copy);
    }
}

void SaveData2Sql::create_thumbnail_batch(const std::vector<AnalysedRecord>& records)
{
    if (records.empty())
        return;
    // Read once, so the whole batch uses the same setting.
    const bool show = truthy(SettingChangeValueFactory::create_setting_change_value().get_value("thumbnail_Switch"));
    // The frames of a video share one thumbnail.
    if (text_of(records.front().info, "file_type") == QStringLiteral("video")) {
        create_thumbnail(records.front(), show);
        return;
    }
    // Each thumbnail is written atomically and marks its own file, after the
    // batch's rows: their order among themselves does not matter, so they are
    // encoded and written side by side. All are written before any is synced,
    // so the file system commits them together instead of once per file.
    std::vector<StagedFile> staged(records.size());
    // The vector already has its full length and each job writes just its own slot, so no lock is
    // needed. A slot left unstaged by a failure is passed over in the next round.
    side_by_side(records.size(), [&](size_t i) {
        if (text_of(records[i].info, "file_type") == QStringLiteral("video"))
            return; // never mixed into a picture batch
        QString path;
        const QByteArray bytes = thumbnail_bytes(records[i], show, &path);
        if (bytes.isEmpty())
            return;
        QString error;
        staged[i] = StagedFile::stage(path, bytes, &error);
        if (!staged[i].is_staged())
            logger().error(QStringLiteral("Error creating thumbnail for ") + text_of(records[i].info, "file_path")
                           + QStringLiteral(": ") + error);
    });
    if (const auto& hook = thumbnails_staged_hook())
        hook();
    // Guards the set, which several threads fill. The set also merges duplicates: 200 thumbnails
    // in 3 folders lead to 3 syncs.
    std::mutex folders_mutex;
    std::set<QString> folders;
    side_by_side(staged.size(), [&](size_t i) {
        if (!staged[i].is_staged())
            return;
        QString error;
        if (!staged[i].finish(&error)) {
            logger().error(QStringLiteral("Error creating thumbnail for ") + text_of(records[i].info, "file_path")
                           + QStringLiteral(": ") + error);
            return;
        }
        const QString folder = QFileInfo(staged[i].path()).absolutePath();
        std::lock_guard lock(folders_mutex);
        folders.insert(folder);
    });
    // The renames become durable: from here on the files count as indexed.
    const std::vector<QString> to_sync(folders.begin(), folders.end());
    side_by_side(to_sync.size(), [&](size_t i) { sync_directory(to_sync[i]); });
}

void SaveData2Sql::create_thumbnail(const AnalysedRecord& record)
{
    create_thumbnail(record,
                     truthy(SettingChangeValueFactory::create_setting_change_value().get_value("thumbnail_Switch")));
}

// Returns the finished JPEG and sets *path to its place; a failure is logged and gives empty
// bytes. The path is set before encoding, so callers must test the bytes and not the path.
QByteArray SaveData2Sql::thumbnail_bytes(const AnalysedRecord& record, bool show, QString* path)
{
    const QString file_path = text_of(record.info, "file_path");
    const QString file_type = text_of(record.info, "file_type");
    logger().debug(QStringLiteral("create_thumbnail: ") + file_path);
    try {
        QImage picture = record.img_copy;
        // For a video the frame comes from the file itself, and img_copy is ignored.
        if (file_type == QStringLiteral("video"))
            picture = read_video_frame(file_path, 0);
        const QString folder_path = text_of(record.info, "folder_path");
        const Json folder_id = record.info.value("folder_id", Json());
        if (folder_path.isEmpty() || !folder_id.is_number_integer())
            throw std::runtime_error("the record has no folder_path or folder_id");
        QByteArray exif;
        // With either switch off, or without a picture, a white square is encoded instead, so the
        // file still gets a thumbnail.
        if (show && Settings::thumbnail_Switch_zhubao && !picture.isNull()) {
            // After reduce_to_thumbnails the pixels no longer tell the original size, so the kept
            // picture_size goes into the EXIF data. A video frame was just read at full size and
            // uses its own.
            const bool reduced = record.picture_size.isValid() && file_type != QStringLiteral("video");
            exif = make_exif_dict(reduced ? record.picture_size : picture.size(), record.info);
            picture = reduce_picture(picture);
        } else {
            picture = QImage(kThumbnailSide, kThumbnailSide, QImage::Format_RGB888);
            picture.fill(Qt::white);
            exif = make_exif_dict(picture, record.info);
        }
        *path = get_thumbnail_path(folder_id.get<std::int64_t>(), folder_path, file_path);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        if (!picture.save(&buffer, "JPG"))
            throw std::runtime_error("cannot encode the thumbnail");
        const QByteArray with_exif = jpeg_with_exif(jpeg, exif);
        // When the EXIF data could not be put in, the plain JPEG is still used.
        return with_exif.isEmpty() ? jpeg : with_exif;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("Error creating thumbnail for ") + file_path + QStringLiteral(": ")
                       + QString::fromUtf8(e.what()));
    }
    return QByteArray();
}

// Returns the path of the written thumbnail, or an empty string when building or writing it
// failed.
QString SaveData2Sql::create_thumbnail(const AnalysedRecord& record, bool show, bool sync_folder)
{
    QString path;
    const QByteArray bytes = thumbnail_bytes(record, show, &path);
    if (bytes.isEmpty())
        return QString();
    QString error;
    if (!write_file_atomically(path, bytes, &error, sync_folder)) {
        logger().error(QStringLiteral("Error creating thumbnail for ") + text_of(record.info, "file_path")
                       + QStringLiteral(": ") + error);
        return QString();
    }
    return path;
}

// Works on its own copy and adds the palette and the colour matrix to info as arrays of three
// numbers. Without a picture the record comes back unchanged.
AnalysedRecord SaveData2Sql::process_image(AnalysedRecord record)
{
    if (record.img_copy.isNull())
        return record;
    const auto [palette, matrix] = get_picture_color_matrix(record.img_copy);
    Json colours = Json::array();
    for (const Rgb& c : palette)
        colours.push_back(Json::array({c[0], c[1], c[2]}));
    Json rows = Json::array();
    for (const auto& row : matrix)
        rows.push_back(Json::array({row[0], row[1], row[2]}));
    record.info["palette"] = std::move(colours);
    record.info["color_lab_matrix"] = std::move(rows);
    return record;
}

// The result follows the order in which the jobs ended, not the input, and leaves out records
// without a picture: 5 records, one of them null, give 4. Callers must match results by their
// content, not by position.
std::vector<AnalysedRecord> SaveData2Sql::get_color_data(const std::vector<AnalysedRecord>& records)
{
    struct Finished {
        std::optional<AnalysedRecord> record;
        std::exception_ptr error;
    };
    std::mutex mutex;
    std::vector<Finished> finished;  // in the order the jobs ended
    {
        QThreadPool pool;
        for (const AnalysedRecord& record : records) {
            if (record.img_copy.isNull())
                continue;
            oriventa::start_in_pool(&pool, [&mutex, &finished, record] {
                Finished done;
                try {
                    done.record = process_image(record);
                } catch (...) {
                    // The exception is kept here and carried to the calling thread instead of
                    // leaving the pool's thread.
                    done.error = std::current_exception();
                }
                std::lock_guard lock(mutex);
                finished.push_back(std::move(done));
            });
        }
        // The jobs hold references to mutex and finished, so all must have ended before the list
        // is read.
        pool.waitForDone();
    }
    std::lock_guard lock(mutex);  // the jobs' writes are seen through it
    std::vector<AnalysedRecord> out;
    out.reserve(finished.size());
    for (Finished& f : finished) {
        // One failed record discards the results of all; the error that finished first is the one
        // thrown.
        if (f.error)
            std::rethrow_exception(f.error);
        out.push_back(std::move(*f.record));
    }
    return out;
}
