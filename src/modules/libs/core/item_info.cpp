#include "modules/libs/core/item_info.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/core/py_text.h"
#include "modules/libs/core/result_tiles.h"
#include "modules/libs/core/thumbnail_media.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"

#include <QFileInfo>

#include <stdexcept>

namespace {

constexpr int kPreview = 170;

QString text_member(const Json& map, const char* key)
{
    if (!map.is_object() || !map.contains(key) || !map.at(key).is_string())
        throw std::invalid_argument(std::string("image_show_info: no text '") + key + "'");
    return QString::fromStdString(map.at(key).get<std::string>());
}

std::int64_t folder_id_member(const Json& map)
{
    if (map.is_object() && map.contains("folder_id")) {
        const Json& id = map.at("folder_id");
        if (id.is_number_integer())
            return id.get<std::int64_t>();
        if (id.is_string()) {
            bool ok = false;
            const qint64 value = QString::fromStdString(id.get<std::string>()).toLongLong(&ok);
            if (ok)
                return value;
        }
    }
    throw std::invalid_argument("image_show_info: no folder_id");
}

QImage preview_of(const QString& source)
{
    try {
        const QImage picture = open_picture(source, false);
        if (picture.isNull())
            throw std::runtime_error("cannot read " + source.toStdString());
        return resize_images(picture, kPreview);
    } catch (const std::exception& error) {
        oriventa::console_line(QString::fromUtf8(error.what()));
        QImage tile(kPreview, kPreview, QImage::Format_RGBA8888);
        tile.fill(Qt::transparent);
        return tile;
    }
}

} // namespace

std::pair<QImage, Json> image_show_info_image(const Json& item_click_dict)
{
    const QString image_path = text_member(item_click_dict, "imagePath");
    const QString folder_path = text_member(item_click_dict, "folder_path");
    const std::int64_t folder_id = folder_id_member(item_click_dict);

    const QString thumbnail_path = get_thumbnail_path(folder_id, folder_path, image_path, false);
    Json info_dict = Json::object();
    QString preview_source;

    if (QFileInfo::exists(thumbnail_path)) {
        info_dict = get_exif_data(thumbnail_path);
        if (info_dict.contains("file_info")) {
            const Json& file_info = info_dict.at("file_info");
            if (file_info.is_null()) {
                info_dict["type"] = kStatusIndexed;
                if (!info_dict.contains("update_time"))
                    throw std::runtime_error("image_show_info: record without update_time");
                const std::string current = get_update_time(image_path).toStdString();
                const Json& stored = info_dict.at("update_time");
                if (!stored.is_string() || stored.get<std::string>() != current) {
                    info_dict["type"] = kStatusChanged;
                    info_dict["update_time"] = current;
                }
            } else {
                info_dict["type"] = std::string(kStatusFailedPrefix) + py_str(file_info);
            }
        } else {
            info_dict["type"] = kStatusNoRecord;
            info_dict["file_name"] = get_file_name(image_path).toStdString();
        }
        preview_source = thumbnail_path;
    } else {
        info_dict["type"] = kStatusPending;
        info_dict["show_image_path"] = image_path.toStdString();
        info_dict["update_time"] = get_update_time(image_path).toStdString();
        preview_source = image_path;
    }
    return {preview_of(preview_source), info_dict};
}

std::pair<QPixmap, Json> image_show_info(const Json& item_click_dict)
{
    auto [preview, info_dict] = image_show_info_image(item_click_dict);
    return {QPixmap::fromImage(preview), std::move(info_dict)};
}
