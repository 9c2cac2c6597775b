/*
 * Works out an item's status by going through the cases in a fixed order, where the first match
 * returns. The record is loaded before the cases are tried, so even a missing file keeps its
 * record's members in the map.
 */
#include "modules/libs/core/item_status.h"

#include "modules/libs/core/py_text.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"

#include <QFileInfo>

ItemState item_state(std::int64_t folder_id, const QString& folder_path, const QString& image_path)
{
    ItemState state;
    state.thumbnail_path = get_thumbnail_path(folder_id, folder_path, image_path, false);
    state.has_thumbnail = QFileInfo::exists(state.thumbnail_path);
    // exists() follows links: a link whose target is gone is missing too.
    const bool file_exists = QFileInfo::exists(image_path);
    Json& info = state.info_dict;

    if (state.has_thumbnail) {
        info = get_exif_data(state.thumbnail_path);
        // Anything but an object is replaced, because the code below looks up and sets members by
        // name.
        if (!info.is_object())
            info = Json::object();
    }
    if (!file_exists) {
        state.code = kItemMissing;
        info["type"] = kStatusMissing;
        return state;
    }
    if (!state.has_thumbnail) {
        state.code = kItemPending;
        info["type"] = kStatusPending;
        return state;
    }
    if (!info.contains("file_info")) {
        state.code = kItemFailed;
        info["type"] = kStatusNoRecord;
        info["file_name"] = get_file_name(image_path).toStdString();
        return state;
    }
    const Json& file_info = info.at("file_info");
    // A null `file_info` marks a successful analysis; any other value is the failure and becomes
    // part of the status text.
    if (!file_info.is_null()) {
        state.code = kItemFailed;
        info["type"] = std::string(kStatusFailedPrefix) + py_str(file_info);
        return state;
    }
    const std::string current = get_update_time(image_path).toStdString();
    const auto stored = info.find("update_time");
    // Must be noted before the changed branch below writes an `update_time` of its own.
    state.had_update_time = stored != info.end();
    // The times are compared as text, so a stored value that is not a string, or is formatted
    // differently, counts as changed.
    if (stored != info.end() && stored->is_string() && stored->get<std::string>() == current) {
        state.code = kItemIndexed;
        info["type"] = kStatusIndexed;
    } else {
        state.code = kItemChanged;
        info["type"] = kStatusChanged;
        info["update_time"] = current;
    }
    return state;
}

QString status_picture_path(int code)
{
    switch (code) {
    case kItemFailed:
    case kItemMissing: return QStringLiteral(":/images/images/broken.png");
    case kItemPending: return QStringLiteral(":/images/images/wait.png");
    case kItemChanged: return QStringLiteral(":/images/images/update.png");
    default: return {};
    }
}
