/*
 * Turns the library's JSON folder map into the summary page's texts and totals. get_folder_info
 * walks the path list and looks each path up as a key of the same map, taking flags and counts
 * from the folder_info record found there. The helpers read the JSON leniently: an absent key
 * becomes null, which is_set takes as false and count_of as 0. Nothing is kept between calls.
 */
#include "modules/window_utils/maintenance/summary_rows.h"

#include <stdexcept>

namespace {

// True, a non-zero number, a non-empty text, list or map.
bool is_set(const Json& v)
{
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0.0;
    if (v.is_string())
        return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object())
        return !v.empty();
    return false;
}

// Null in gives null out, so lookups can be nested without a check at each level.
Json member(const Json& object, const char* key)
{
    if (!object.is_object())
        return Json();
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

qint64 count_of(const Json& record, const char* key)
{
    const Json v = member(record, key);
    if (v.is_null())
        return 0;
    // Integers are tested before other numbers so that a large count never passes through a
    // double; a fraction is cut toward zero, 3.9 giving 3.
    if (v.is_number_integer())
        return v.get<qint64>();
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_number())
        return static_cast<qint64>(v.get<double>());
    throw std::invalid_argument(std::string("folder count ") + key + " is not a number: " + v.dump());
}

QString text_of(const Json& v)
{
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    if (v.is_number_integer())
        return QString::number(v.get<qint64>());
    // A null failed count reads "0", while a folder without that key keeps an empty text.
    if (v.is_null())
        return QStringLiteral("0");
    return QString::fromStdString(v.dump());
}

QString yes_no(const Json& v) { return is_set(v) ? QStringLiteral("是") : QStringLiteral("否"); }

}  // namespace

QString summary_rows::generate_selection_text(const Json& selection)
{
    if (!selection.is_object())
        return {};
    QStringList kept;
    for (auto it = selection.begin(); it != selection.end(); ++it) {
        const Json& v = it.value();
        // 1, 1.0 and true select a key; 2 or the text "1" does not.
        const bool one = (v.is_number() && v.get<double>() == 1.0) || (v.is_boolean() && v.get<bool>());
        if (one)
            kept << QString::fromStdString(it.key());
    }
    return kept.join(QStringLiteral(", "));
}

FolderSummary get_folder_info(const Json& folder_map)
{
    FolderSummary out;
    const Json list = member(folder_map, "quenra_folder_list");
    if (!list.is_array())
        return out;
    for (const Json& entry_path : list) {
        const std::string path = entry_path.is_string() ? entry_path.get<std::string>() : entry_path.dump();
        const Json record = member(member(folder_map, path.c_str()), "folder_info");
        QString image_search, subjects, ocr, face, color;
        qint64 total = 0, indexed = 0;
        QString failed;  // empty for a folder without a record or without the key
        if (is_set(record)) {
            // Subjects are filled in only when both picture search and the main body flag are set;
            // otherwise the column stays empty.
            const Json is_image_search = member(record, "is_imageSearch");
            if (is_set(is_image_search) && is_set(member(record, "is_mainBody")))
                subjects = generate_selection_text(member(record, "mainBody_select"));
            image_search = yes_no(is_image_search);
            ocr = yes_no(member(record, "is_ocr"));
            face = yes_no(member(record, "is_face"));
            color = yes_no(member(record, "is_color"));
            // A count of the wrong type throws from here, so the caller gets no summary at all
            // rather than a partial one.
            total = count_of(record, "image_total");
            indexed = count_of(record, "indexed_image");
            if (record.contains("exception_image"))
                failed = text_of(record["exception_image"]);
        }
        out.image_total_all += total;
        out.indexed_image_all += indexed;
        out.folder_data.push_back({QString::fromStdString(path), QString::number(total), QString::number(indexed),
                                   failed, image_search, subjects, ocr, face, color});
    }
    return out;
}

QString folder_name_of(const QString& path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (p == QStringLiteral("/"))
        return p;
    // "/a/b//" is first cut to "/a/b" and gives "b". Without a separator lastIndexOf returns -1,
    // so mid(0) keeps the whole text.
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}
