/*
 * Turns search hits into string-keyed records, and those records into the texts, image source and
 * painted picture of a grid tile. hit_record writes a hit's fields, make_item_dict joins such a
 * record with the file's stored state, and prepare_item paints from the finished item. The record
 * keys are the contract between these steps: the path, folder path and folder id must be there,
 * while the score and frame second may be missing or null. The remaining helpers read the
 * thumbnail switch and sort files by extension.
 */
#include "modules/ui_manager/image_widgets/grid_records.h"

#include "modules/app_settings/app_settings.h"
#include "modules/db_manager/folder_path.h"
#include "modules/libs/core/item_status.h"
#include "modules/libs/core/py_text.h"
#include "modules/libs/core/result_tiles.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/settings/setting_change_value.h"

#include <QFileInfo>

#include <stdexcept>

namespace {

// A missing key and a JSON null both give an empty text. Values that are not strings go through
// py_str, so a stored number still shows up.
QString json_text(const Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(py_str(*it));
}

// Missing, null and non-numeric scores all become JSON null, leaving callers one case to test. The
// text "0.5" gives 0.5, "abc" gives null.
Json score_json(const QVariant& score)
{
    if (!score.isValid() || score.isNull())
        return nullptr;
    bool ok = false;
    const double value = score.toDouble(&ok);
    return ok ? Json(value) : Json(nullptr);
}

Json frame_json(const QVariant& second)
{
    if (!second.isValid() || second.isNull())
        return nullptr;
    bool ok = false;
    const double value = second.toDouble(&ok);
    return ok ? Json(value) : Json(nullptr);
}

// Returned by reference so that set_tile_render_hook can replace the one stored hook. An empty
// hook lets every tile through.
std::function<bool(const ItemDict&)>& tile_render_hook()
{
    static std::function<bool(const ItemDict&)> hook;
    return hook;
}

// Throws std::invalid_argument when the key is missing or null. An empty string passes.
QString required_text(const QVariantMap& hit, const char* key)
{
    const auto it = hit.constFind(QLatin1String(key));
    if (it == hit.constEnd() || it->isNull())
        throw std::invalid_argument(std::string("hit without ") + key);
    return it->toString();
}

}  // namespace

QVariantMap hit_record(const SearchHit& hit)
{
    QVariantMap record;
    record.insert(QStringLiteral("path"), hit.path);
    // The key is left out, not set to null, when there is no score: details_text picks its first
    // line by the key's presence.
    if (hit.score)
        record.insert(QStringLiteral("score"), *hit.score);
    record.insert(QStringLiteral("folder_id"), hit.folder_id);
    record.insert(QStringLiteral("folder_path"), hit.folder_path);
    // Unlike the score, this key is always written, with an invalid QVariant when the hit has no
    // frame.
    record.insert(QStringLiteral("frame_second"), hit.frame_second ? QVariant(*hit.frame_second) : QVariant());
    return record;
}

QVariantList hit_records(const SearchHits& hits)
{
    QVariantList records;
    records.reserve(hits.size());
    for (const SearchHit& hit : hits)
        records.append(hit_record(hit));
    return records;
}

QVariantMap item_click_dict(const ItemDict& item)
{
    QVariantMap click;
    click.insert(QStringLiteral("folder_path"), item.folder_path);
    click.insert(QStringLiteral("imagePath"), item.imagePath);
    click.insert(QStringLiteral("folder_id"), item.folder_id);
    click.insert(QStringLiteral("frame_second"), item.image_dict.value(QStringLiteral("frame_second")));
    return click;
}

QString score_text(const QVariant& score)
{
    const Json value = score_json(score);
    return value.is_null() ? QString() : QString::fromStdString(py_float_repr(value.get<double>()));
}

QString details_text(const QVariantMap& hit, const QString& type, const QString& file_name,
                     const QString& file_size, const QString& resolution, const QString& update_time,
                     const QString& image_path)
{
    const auto score = hit.constFind(QStringLiteral("score"));
    const QString first = score != hit.constEnd() ? QStringLiteral("相似度评分: ") + score_text(*score)
                                                  : QStringLiteral("类型:") + type;
    return first + QStringLiteral(" \n文件名：") + file_name + QStringLiteral(" \n大小：") + file_size
           + QStringLiteral(" \n分辨率：") + resolution + QStringLiteral(" \n更新时间：") + update_time
           + QStringLiteral(" \n路径：") + image_path;
}

// Escaping keeps a "<" or "&" in a file name from being read as markup, and white-space:pre keeps
// the line breaks. Empty text stays empty, because a bare paragraph would no longer count as "no
// tooltip".
QString tooltip_html(const QString& plain)
{
    if (plain.isEmpty())
        return {};
    return QStringLiteral("<p style='white-space:pre'>") + plain.toHtmlEscaped() + QStringLiteral("</p>");
}

// Throws std::invalid_argument if the path, the folder path or a numeric folder id is missing, so
// callers get either a complete item or none.
ItemDict make_item_dict(const QVariantMap& hit, int index)
{
    ItemDict item;
    item.index = index;
    item.imagePath = required_text(hit, "path");
    const QString folder_path = required_text(hit, "folder_path");
    bool ok = false;
    // A missing key yields an invalid QVariant, whose conversion also clears ok, so absent and
    // non-numeric ids end in the same throw.
    const qint64 folder_id = hit.value(QStringLiteral("folder_id")).toLongLong(&ok);
    if (!ok)
        throw std::invalid_argument("hit without folder_id");

    const ItemState state = item_state(folder_id, folder_path, item.imagePath);
    const Json& record = state.info_dict;
    // A pending file, and a missing one without thumbnail, is drawn from
    // the file itself (a missing file then gives a blank tile).
    item.show_image_path = state.has_thumbnail ? state.thumbnail_path : item.imagePath;
    item.file_name = json_text(record, "file_name");
    item.image_dict = hit;
    item.tooltip = details_text(hit, json_text(record, "type"), item.file_name, json_text(record, "file_size"),
                                json_text(record, "resolution"), json_text(record, "update_time"), item.imagePath);
    item.background_color = state.code;
    item.folder_path = folder_path;
    item.folder_id = folder_id;
    return item;
}

// Without render_tile the item comes back with its image left empty. An empty optional means that
// the hook refused the tile or that painting gave nothing.
std::optional<PreparedItem> prepare_item(const ItemDict& item, bool thumbnails_on, bool render_tile)
{
    PreparedItem prepared;
    prepared.item = item;
    if (!render_tile)
        return prepared;
    // With thumbnails off the file itself is the source, even if a thumbnail exists.
    const QString source = thumbnails_on ? item.show_image_path : item.imagePath;
    Json item_json = Json::object();
    item_json["image_dict"] = Json{{"score", score_json(item.image_dict.value(QStringLiteral("score")))},
                                   {"frame_second", frame_json(item.image_dict.value(QStringLiteral("frame_second")))}};
    item_json["background_color"] = item.background_color;
    // Asked before the painting, so a refusal saves that work.
    if (tile_render_hook() && !tile_render_hook()(item))
        return std::nullopt;
    auto tiles = resize_image_show_images(item.imagePath, source, item_json);
    if (!tiles)
        return std::nullopt;
    // The pixmaps' format, converted here rather than on the GUI thread.
    prepared.plain = std::move(tiles->first).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return prepared;
}

void set_tile_render_hook(std::function<bool(const ItemDict& item)> hook)
{
    tile_render_hook() = std::move(hook);
}

// The application setting wins: when it is off, the stored value is not read. A stored number
// counts as on unless it is 0, and a value that is neither boolean nor number leaves thumbnails
// on.
bool thumbnails_switched_on()
{
    if (!Settings::thumbnail_Switch_zhubao)
        return false;
    const Json value = SettingChangeValueFactory::create_setting_change_value().get_value("thumbnail_Switch");
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    return true;  // the default is on
}

QString resolved_path(const QString& path)
{
    return resolve_folder_path(path);
}

QString file_extension(const QString& path)
{
    QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // Leading dots belong to the name (".jpg" is a hidden file without one).
    qsizetype start = 0;
    while (start < name.size() && name.at(start) == QLatin1Char('.'))
        ++start;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Covers a name without a dot (-1), one with only leading dots, and one ending in a dot.
    // "..a.JPG" has start 2 and dot 3 and gives "jpg", while ".jpg" has start 1 and dot 0 and
    // gives nothing.
    if (dot < start || dot == name.size() - 1)
        return {};
    return name.mid(dot + 1).toLower();
}

// Judges by name alone, without opening the file. The extension arrives in lower case and without
// its dot, so entries of the format list must be written that way to match.
bool is_picture_file(const QString& path)
{
    const QString ext = file_extension(path);
    return !ext.isEmpty() && Settings::ALLOWED_IMAGE_FORMATS_END_WITH.contains(ext);
}

bool is_video_file(const QString& path)
{
    const QString ext = file_extension(path);
    return !ext.isEmpty() && Settings::ALLOWED_VIDEO_FORMATS_END_WITH.contains(ext);
}
