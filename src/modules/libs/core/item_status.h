#pragma once
// The library status of one file as the result grid and the details panel
// show it, worked out from the file, its thumbnail and the thumbnail's
// record. One function serves both, so a tile and the panel never disagree.
//
// Safe on pool threads (reads the file system and the thumbnail only).

#include "modules/settings/setting_manager.h"  // Json

#include <QString>

#include <cstdint>

// Status codes (`background_color` of a grid item).
enum ItemStatusCode : int {
    kItemIndexed = 1,
    kItemFailed = 2,
    kItemPending = 3,
    kItemChanged = 4,
    // A file the library knows (or lists) that is gone from the disk: its own
    // status, so a deleted picture never passes for a changed one.
    kItemMissing = 5,
};

// Status texts of an item.
inline constexpr const char* kStatusIndexed = "已入库";
inline constexpr const char* kStatusChanged = "已更改";
inline constexpr const char* kStatusPending = "待入库";
inline constexpr const char* kStatusFailedPrefix = "异常: ";
inline constexpr const char* kStatusNoRecord = "异常: 无法获取图片元数据";
inline constexpr const char* kStatusMissing = "文件不存在";

struct ItemState {
    int code = kItemPending;
    // Where the thumbnail would be, and whether it is there.
    QString thumbnail_path;
    bool has_thumbnail = false;
    // The thumbnail's record (an empty object without a thumbnail or when it
    // cannot be read), with "type" set to the status text and, for a changed
    // file, "update_time" replaced by the file's current time; a record
    // without file_info also gets the file's display name as "file_name".
    Json info_dict = Json::object();
    // Whether the record carried an update_time of its own (checked for
    // indexed and changed files only).
    bool had_update_time = false;
};

// The status of `image_path` in the library folder (`folder_id`,
// `folder_path`):
//   missing  - nothing exists at image_path (checked first: a gone file is
//              missing whatever its record says);
//   pending  - no thumbnail;
//   failed   - a record whose file_info is not null, or no readable record;
//   changed  - file_info null and the file's modification time text differs
//              from the record's update_time (or the record has none);
//   indexed  - otherwise.
// Never throws for what it finds on disk.
ItemState item_state(std::int64_t folder_id, const QString& folder_path, const QString& image_path);

// The status picture of a code (broken for failed and missing, wait for
// pending, update for changed); empty for indexed and unknown codes.
QString status_picture_path(int code);
