/*
 * Builds the details for one clicked item: a map of facts and a preview image. The item's members
 * are checked first, then `item_state` supplies the status and record, and this code adds the
 * members that an item without a thumbnail lacks. A bad item or record throws, whereas a picture
 * that cannot be read only costs the preview.
 */
#include "modules/libs/core/item_info.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/core/py_text.h"
#include "modules/libs/core/result_tiles.h"
#include "modules/libs/core/thumbnail_media.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/libs/core/item_status.h"


#include <stdexcept>

namespace {

constexpr int kPreview = 170;

QString text_member(const Json& map, const char* key)
{
    if (!map.is_object() || !map.contains(key) || !map.at(key).is_string())
        throw std::invalid_argument(std::string("image_show_info: no text '") + key + "'");
    return QString::fromStdString(map.at(key).get<std::string>());
}

// Accepts a whole number or its decimal text, so 7 and "7" both give 7, while "7a" and 7.5 end in
// the exception.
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

// An unreadable picture is thrown and caught right here, so that it shares one fallback with
// errors from loading and resizing.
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

    ItemState state = item_state(folder_id, folder_path, image_path);
    Json& info_dict = state.info_dict;
    if (state.code == kItemIndexed || state.code == kItemChanged) {
        // A record that says "analysed" must say when.
        if (!state.had_update_time)
            throw std::runtime_error("image_show_info: record without update_time");
    }
    const QString preview_source = state.has_thumbnail ? state.thumbnail_path : image_path;
    if (state.code == kItemPending) {
        info_dict["show_image_path"] = image_path.toStdString();
        info_dict["update_time"] = get_update_time(image_path).toStdString();
    } else if (state.code == kItemMissing && !state.has_thumbnail) {
        info_dict["show_image_path"] = image_path.toStdString();
        info_dict["update_time"] = "";
    }
    // Neither a thumbnail nor the file exists, so the blank tile is made directly; `preview_of`
    // would try to open the file and print a console line.
    if (state.code == kItemMissing && !state.has_thumbnail) {
        QImage blank(kPreview, kPreview, QImage::Format_RGBA8888);
        blank.fill(Qt::transparent);
        return {blank, info_dict};
    }
    return {preview_of(preview_source), info_dict};
}

std::pair<QPixmap, Json> image_show_info(const Json& item_click_dict)
{
    auto [preview, info_dict] = image_show_info_image(item_click_dict);
    return {QPixmap::fromImage(preview), std::move(info_dict)};
}
