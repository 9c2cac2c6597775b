#include "modules/save_data_processs/save_sql_data.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/core/thumbnail_media.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/save_data_processs/atomic_file.h"
#include "modules/settings/setting_change_value.h"

#include <QBuffer>

namespace {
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

QString text_of(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}
} // namespace

QImage SaveData2Sql::reduce_picture(const QImage& picture)
{
    QImage out = picture;
    if (out.width() > kThumbnailSide || out.height() > kThumbnailSide)
        out = out.scaled(kThumbnailSide, kThumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return out.convertToFormat(QImage::Format_RGB888);
}

int SaveData2Sql::save_sql_data(const std::vector<AnalysedRecord>& records, const Json& count_record)
{
    try {
        Json list = Json::array();
        for (const AnalysedRecord& r : records)
            list.push_back(r.info);
        sql.add_data_batch(list);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("save_sql_data: ") + QString::fromUtf8(e.what()));
        return -1;
    }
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

void SaveData2Sql::create_thumbnail_batch(const std::vector<AnalysedRecord>& records)
{
    for (const AnalysedRecord& r : records) {
        create_thumbnail(r);
        // The frames of a video share one thumbnail.
        if (text_of(r.info, "file_type") == QStringLiteral("video"))
            break;
    }
}

void SaveData2Sql::create_thumbnail(const AnalysedRecord& record)
{
    const QString file_path = text_of(record.info, "file_path");
    const QString file_type = text_of(record.info, "file_type");
    logger().debug(QStringLiteral("create_thumbnail: ") + file_path);
    try {
        QImage picture = record.img_copy;
        if (file_type == QStringLiteral("video"))
            picture = read_video_frame(file_path, 0);
        const QString folder_path = text_of(record.info, "folder_path");
        const Json folder_id = record.info.value("folder_id", Json());
        if (folder_path.isEmpty() || !folder_id.is_number_integer())
            throw std::runtime_error("the record has no folder_path or folder_id");
        const bool show = truthy(SettingChangeValueFactory::create_setting_change_value().get_value("thumbnail_Switch"));
        QByteArray exif;
        if (show && Settings::thumbnail_Switch_zhubao && !picture.isNull()) {
            exif = make_exif_dict(picture, record.info);
            picture = reduce_picture(picture);
        } else {
            picture = QImage(kThumbnailSide, kThumbnailSide, QImage::Format_RGB888);
            picture.fill(Qt::white);
            exif = make_exif_dict(picture, record.info);
        }
        const QString path = get_thumbnail_path(folder_id.get<std::int64_t>(), folder_path, file_path);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        if (!picture.save(&buffer, "JPG"))
            throw std::runtime_error("cannot encode the thumbnail");
        const QByteArray with_exif = jpeg_with_exif(jpeg, exif);
        QString error;
        if (!write_file_atomically(path, with_exif.isEmpty() ? jpeg : with_exif, &error))
            throw std::runtime_error(error.toStdString());
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("Error creating thumbnail for ") + file_path + QStringLiteral(": ")
                       + QString::fromUtf8(e.what()));
    }
}
