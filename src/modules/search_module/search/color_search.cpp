#include "modules/search_module/search/color_search.h"

#include "modules/db_manager/database_client.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/search_module/color/search_color.h"


#include <QHashFunctions>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>

ColorSearchPic::ColorSearchPic() : sql_(std::make_unique<KnowledgeBaseManager>()) {}

ColorSearchPic::~ColorSearchPic() = default;

void ColorSearchPic::init_color_data()
{
    oriventa::ScopedTiming timing("init_color_data");
    loaded_ = false;
    id_list_.reset();
    row_ids_.clear();
    lab_.clear();
    // Read before the rows: a change that lands in between raises it again,
    // and the next request reloads.
    const qint64 version = sql_->color_data_version();
    const std::vector<ColorRow> result = sql_->search_color();
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> row_ids;
    LabColumns lab;
    ids.reserve(result.size());
    row_ids.reserve(result.size() * 10);
    lab.reserve(result.size() * 10);
    for (const ColorRow& row : result) {
        const std::optional<ColorMatrix> matrix = decode_color_matrix(row.color_data);
        if (!matrix) {
            // One damaged palette must not take colour search from the whole library.
            logger().error(QStringLiteral("init_color_data: the palette of file %1 cannot be decoded").arg(row.file_id));
            continue;
        }
        ids.push_back(row.file_id);
        for (const auto& colour : *matrix) {
            row_ids.push_back(row.file_id);
            lab.push_back(colour);
        }
    }
    id_list_ = std::move(ids);
    row_ids_ = std::move(row_ids);
    lab_ = std::move(lab);
    loaded_ = true;
    loaded_version_ = version;
    ++loads_;
}

std::vector<std::int64_t> ColorSearchPic::color_image_search(const std::string& color, double distance)
{
    if (!loaded_ || lab_.empty())
        return {};
    try {
        const std::optional<ColorVector> target = get_color_vector(color);
        if (!target)
            throw std::invalid_argument("the colour text " + color + " cannot be read");
        // Rows that cannot come nearer than `distance` come back as +infinity
        // without the full formula; that changes no picture's best row below
        // `distance`, which is all that is kept.
        std::vector<double> distances;
        {
            oriventa::ScopedTiming timing("get_color_distance_below");
            distances = get_color_distance_below(*target, lab_, distance);
        }
        // Best row of each picture: its rows are contiguous.
        struct Best {
            std::int64_t id;
            double distance;
        };
        std::vector<Best> best;
        for (size_t i = 0; i < row_ids_.size(); ++i) {
            if (best.empty() || (i > 0 && row_ids_[i] != row_ids_[i - 1]))
                best.push_back({row_ids_[i], distances[i]});
            else if (distances[i] < best.back().distance)
                best.back().distance = distances[i];
        }
        // Only the hits are sorted: a stable sort keeps them in the order a
        // sort of every picture would have left them in.
        std::erase_if(best, [distance](const Best& b) { return !(b.distance < distance); });
        std::stable_sort(best.begin(), best.end(), [](const Best& a, const Best& b) { return a.distance < b.distance; });
        std::vector<std::int64_t> ids;
        ids.reserve(best.size());
        for (const Best& b : best)
            ids.push_back(b.id);
        oriventa::console_line(
            oriventa::bracketed_list(qsizetype(ids.size()), [&](qsizetype i) { return QString::number(ids[size_t(i)]); }));
        return ids;
    } catch (const std::exception& e) {
        oriventa::console_line(QStringLiteral("color_image_search ") + QString::fromUtf8(e.what()));
        return {};
    }
}

SearchHits ColorSearchPic::specific_color_image_search(const std::string& color, double distance)
{
    if (!loaded_ || sql_->color_data_version() != loaded_version_)
        init_color_data();
    oriventa::console_line(QString::fromStdString(color));
    const std::vector<std::int64_t> path_id_list = color_image_search(color, distance);
    // Looked up in file order: the slices then read neighbouring pages of the
    // table one after another (several times faster than in hit order).
    std::vector<qint64> wanted(path_id_list.begin(), path_id_list.end());
    std::sort(wanted.begin(), wanted.end());
    const std::vector<PathRow> path_list = sql_->select_paths(wanted);
    oriventa::console_line(QStringLiteral("specific_color_image_search %1 rows").arg(path_list.size()));
    // The folders' paths once, not a JSON lookup per hit.
    std::unordered_map<qint64, QString> folder_paths;
    const Json folder_dict = sql_->get_all_folder();
    for (auto it = folder_dict.begin(); it != folder_dict.end(); ++it) {
        bool numeric = false;
        const qint64 folder_id = QString::fromStdString(it.key()).toLongLong(&numeric);
        if (numeric && it->is_object() && (*it)["folder_path"].is_string())
            folder_paths.emplace(folder_id, QString::fromStdString((*it)["folder_path"].get<std::string>()));
    }
    std::unordered_map<std::int64_t, const PathRow*> path_dict;
    path_dict.reserve(path_list.size());
    for (const PathRow& row : path_list)
        path_dict.emplace(row.file_id, &row);
    oriventa::console_line(QStringLiteral("index_list %1").arg(path_id_list.size()));

    // The hits' rows in hit order.
    std::vector<const PathRow*> rows;
    rows.reserve(path_list.size());
    for (const std::int64_t id : path_id_list) {
        if (id <= 0)
            continue;
        const auto found = path_dict.find(id);
        if (found != path_dict.end())
            rows.push_back(found->second);
    }
    // The same relative path in two library folders is two pictures; the
    // same (folder, path, second) twice is one, the first kept. Found by
    // sorting hashes rather than by a set of a node per hit.
    const auto same = [](const PathRow& a, const PathRow& b) {
        return a.folder_id == b.folder_id && a.frame_second.value_or(-1) == b.frame_second.value_or(-1)
            && a.file_path == b.file_path;
    };
    std::vector<std::pair<size_t, std::uint32_t>> keys(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        keys[i] = {qHashMulti(0, rows[i]->folder_id, rows[i]->frame_second.value_or(-1), rows[i]->file_path),
                   std::uint32_t(i)};
    std::sort(keys.begin(), keys.end());
    std::vector<bool> repeated(rows.size(), false);
    for (size_t run = 0; run < keys.size();) {
        size_t end = run + 1;
        while (end < keys.size() && keys[end].first == keys[run].first)
            ++end;
        // Within a run of equal hashes, in hit order: a row equal to an
        // earlier kept one is a repeat.
        for (size_t j = run + 1; j < end; ++j)
            for (size_t k = run; k < j; ++k)
                if (!repeated[keys[k].second] && same(*rows[keys[j].second], *rows[keys[k].second])) {
                    repeated[keys[j].second] = true;
                    break;
                }
        run = end;
    }

    SearchHits r_list;
    r_list.reserve(qsizetype(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        if (repeated[i])
            continue;
        const PathRow& row = *rows[i];
        const auto folder = folder_paths.find(row.folder_id);
        if (folder == folder_paths.end()) {
            logger().warning(QStringLiteral("specific_color_image_search: no library folder %1 for file %2")
                                 .arg(row.folder_id)
                                 .arg(row.file_id));
            continue;
        }
        SearchHit& hit = r_list.emplaceBack();
        hit.folder_path = folder->second;
        hit.path = join_library_path(hit.folder_path, row.file_path);
        hit.folder_id = row.folder_id;
        hit.frame_second = row.frame_second;
    }
    return r_list;
}
