#include "modules/search_module/search/color_search.h"

#include "modules/db_manager/database_client.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/search_module/color/search_color.h"


#include <algorithm>
#include <set>
#include <stdexcept>
#include <tuple>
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
    ColorMatrix lab;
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
        const std::vector<double> distances = get_color_distance_below(*target, lab_, distance);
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
    const std::vector<PathRow> path_list = sql_->select_paths(std::vector<qint64>(path_id_list.begin(), path_id_list.end()));
    oriventa::console_line(QStringLiteral("specific_color_image_search %1 rows").arg(path_list.size()));
    const Json folder_dict = sql_->get_all_folder();
    std::unordered_map<std::int64_t, const PathRow*> path_dict;
    for (const PathRow& row : path_list)
        path_dict.emplace(row.file_id, &row);
    oriventa::console_line(QStringLiteral("index_list %1").arg(path_id_list.size()));

    SearchHits r_list;
    std::set<std::tuple<qint64, QString, qint64>> seen;
    for (const std::int64_t id : path_id_list) {
        if (id <= 0)
            continue;
        const auto found = path_dict.find(id);
        if (found == path_dict.end())
            continue;
        const PathRow& row = *found->second;
        // The same relative path in two library folders is two pictures.
        if (!seen.insert({row.folder_id, row.file_path, row.frame_second.value_or(-1)}).second)
            continue;
        const auto folder = folder_dict.find(std::to_string(row.folder_id));
        if (folder == folder_dict.end() || !folder->is_object() || !(*folder)["folder_path"].is_string()) {
            logger().warning(QStringLiteral("specific_color_image_search: no library folder %1 for file %2")
                                 .arg(row.folder_id)
                                 .arg(id));
            continue;
        }
        SearchHit hit;
        hit.folder_path = QString::fromStdString((*folder)["folder_path"].get<std::string>());
        hit.path = join_library_path(hit.folder_path, row.file_path);
        hit.folder_id = row.folder_id;
        hit.frame_second = row.frame_second;
        r_list.append(hit);
    }
    return r_list;
}
