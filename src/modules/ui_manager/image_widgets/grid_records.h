#pragma once
// The records of the result grid: a hit as the paged grid keeps it, the item
// record a loading pass prepares for each hit (with its status, details text
// and tile pair), and the click record every grid item carries.
//
// Everything here except the widgets' own use of the results is safe on pool
// threads: it reads files and renders QImages, never widgets or pixmaps.

#include "modules/search_module/search/search_hit.h"

#include <QImage>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// ---- Hits as the grids page them: maps with path, folder_path, folder_id,
// and for search hits score (vector searches only) and frame_second (null for
// a picture). The library tree's listings carry the first three only.
QVariantMap hit_record(const SearchHit& hit);
QVariantList hit_records(const SearchHits& hits);

// ---- The item record of one hit (item_dict).
struct ItemDict {
    int index = 0;
    QString file_name;
    QString imagePath;
    QString show_image_path;
    // The hit itself, unchanged.
    QVariantMap image_dict;
    // The details text, plain (lines joined by line feeds); the item shows it
    // escaped (tooltip_html).
    QString tooltip;
    int background_color = 1;
    // Null for the query picture lists.
    QVariant folder_path;
    QVariant folder_id;
    // Query picture lists: icon only, plain tile.
    bool is_left = false;
};

// The click record stored under Qt::UserRole of every item: folder_path,
// imagePath, folder_id and frame_second (null for pictures, listings and
// query pictures).
QVariantMap item_click_dict(const ItemDict& item);

// The item record of hit `hit` at `index` of its page: the file's status from
// its thumbnail and record (item_status.h), the details text and the tile
// source. Throws std::invalid_argument for a hit without path, folder_path or
// folder_id.
ItemDict make_item_dict(const QVariantMap& hit, int index);

// Six lines: "相似度评分: <score>" (hits with a score) or "类型:<type>", then
// file name, size, resolution, update time and path; every line but the last
// ends with one space.
QString details_text(const QVariantMap& hit, const QString& type, const QString& file_name,
                     const QString& file_size, const QString& resolution, const QString& update_time,
                     const QString& image_path);

// The score's shortest decimal form with at least one digit after the point.
QString score_text(const QVariant& score);

// The details text as a tooltip: escaped, line breaks kept, so a file name
// holding '<' shows as it is.
QString tooltip_html(const QString& plain);

// ---- A prepared item: its record and, when the pass rendered it, its plain
// tile (the badge is drawn over it when the item is painted), handed from a
// loading pass to the widget. `stop` is the flag of the pass that made it
// (null for items made on the spot); `generation` the pass's number.
struct PreparedItem {
    ItemDict item;
    QImage plain;
    std::shared_ptr<std::atomic<bool>> stop;
    quint64 generation = 0;
};

// Steps 1 to 3 of making an item: the tile source (the thumbnail while
// thumbnails are on, else the file itself) and the plain tile, in the
// pixmaps' format (ARGB32 premultiplied). Without `render_tile` the tile is
// left to be rendered when the item is painted. nullopt when the tile cannot
// be rendered (logged by the renderer).
std::optional<PreparedItem> prepare_item(const ItemDict& item, bool thumbnails_on, bool render_tile = true);

// Test hook: asked before a tile is rendered, on the rendering thread; false
// makes the rendering fail as a renderer error does. Empty: every tile renders.
void set_tile_render_hook(std::function<bool(const ItemDict& item)> hook);

// Whether tiles come from thumbnails: the setting thumbnail_Switch and the
// built-in switch. Read on the GUI thread when a pass starts.
bool thumbnails_switched_on();

// ---- Paths and kinds.
// Absolute, with links and dot components resolved as far as the path exists.
QString resolved_path(const QString& path);
// Lower-cased text after the last dot of the file name ("" when none).
QString file_extension(const QString& path);
bool is_picture_file(const QString& path);
bool is_video_file(const QString& path);
