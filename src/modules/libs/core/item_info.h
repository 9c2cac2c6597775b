#pragma once
// What the information pane shows about one clicked grid item: its status,
// the facts of its thumbnail record and a 170 x 170 preview.

#include "modules/libs/core/item_status.h"
#include "modules/settings/setting_manager.h"

#include <QImage>
#include <QPixmap>

#include <utility>

// The info map for item_click_dict (imagePath, folder_path, folder_id):
//  - indexed / changed: the nine record members + type (update_time replaced
//    by the file's current time text when changed);
//  - failed analysis: the nine members + type "异常: <file_info>";
//  - unreadable record: type + file_name (display name of the file);
//  - no thumbnail: exactly type, show_image_path, update_time;
//  - file gone from the disk: type "文件不存在", after the record's members
//    (stored update_time kept) when a thumbnail is there; the preview is
//    the thumbnail, or transparent without one.
// The preview is made from the thumbnail, or from the file when there is
// none; a preview that cannot be made is transparent (one console line).
// Throws std::invalid_argument when imagePath, folder_path or folder_id is
// missing, std::runtime_error for a record with file_info null but no
// update_time; callers catch.
std::pair<QImage, Json> image_show_info_image(const Json& item_click_dict);

// The same with the preview as a pixmap. Thread of the user interface only.
std::pair<QPixmap, Json> image_show_info(const Json& item_click_dict);
