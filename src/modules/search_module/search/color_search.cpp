#include "modules/search_module/search/color_search.h"

#include "modules/db_manager/database_client.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/search_module/color/search_color.h"


#include <QHashFunctions>

#include <algorithm>
#include <limits>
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
    held_ = {};
    // Read before the rows: a change that lands in between raises it again,
    // and the next request reloads.
    const qint64 version = sql_->color_data_version();
    std::vector<std::int64_t> ids;
    Held held;
    sql_->for_each_color_row([&](const ColorRow& row, const PathRow* file) {
        const std::optional<ColorMatrix> matrix = decode_color_matrix(row.color_data);
        if (!matrix) {
            // One damaged palette must not take colour search from the whole library.
            logger().error(QStringLiteral("init_color_data: the palette of file %1 cannot be decoded").arg(row.file_id));
            return;
        }
        if (ids.size() >= std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("init_color_data: more palettes than a colour search can hold");
        const auto picture = std::uint32_t(ids.size());
        ids.push_back(row.file_id);
        held.has_file.push_back(file != nullptr);
        held.folder_ids.push_back(file ? file->folder_id : 0);
        held.frame_seconds.push_back(file ? file->frame_second : std::nullopt);
        if (file)
            held.paths += file->file_path;
        held.path_end.push_back(held.paths.size());
        for (const auto& colour : *matrix) {
            held.row_picture.push_back(picture);
            held.lab.push_back(colour);
        }
    });
    held.paths.squeeze();
    id_list_ = std::move(ids);
    held_ = std::move(held);
    loaded_ = true;
    loaded_version_ = version;
    ++loads_;
}

std::vector<std::uint32_t> ColorSearchPic::nearest_pictures(const std::string& color, double distance) const
{
    if (!loaded_ || held_.lab.empty())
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
            distances = get_color_distance_below(*target, held_.lab, distance);
        }
        // Best row of each picture (its rows are contiguous), kept only when
        // it is a hit: a stable sort of the hits leaves them in the order a
        // sort of every picture would have.
        struct Best {
            std::uint32_t picture;
            double distance;
        };
        std::vector<Best> best;
        for (size_t i = 0; i < held_.row_picture.size();) {
            const std::uint32_t picture = held_.row_picture[i];
            double d = distances[i];
            for (++i; i < held_.row_picture.size() && held_.row_picture[i] == picture; ++i)
                if (distances[i] < d)
                    d = distances[i];
            if (d < distance)
                best.push_back({picture, d});
        }
        std::stable_sort(best.begin(), best.end(), [](const Best& a, const Best& b) { return a.distance < b.distance; });
        std::vector<std::uint32_t> pictures;
        pictures.reserve(best.size());
        for (const Best& b : best)
            pictures.push_back(b.picture);
        const std::vector<std::int64_t>& ids = *id_list_;
        oriventa::console_line(oriventa::bracketed_list(
            qsizetype(pictures.size()), [&](qsizetype i) { return QString::number(ids[pictures[size_t(i)]]); }));
        return pictures;
    } catch (const std::exception& e) {
        oriventa::console_line(QStringLiteral("color_image_search ") + QString::fromUtf8(e.what()));
        return {};
    }
}

std::vector<std::int64_t> ColorSearchPic::color_image_search(const std::string& color, double distance)
{
    const std::vector<std::uint32_t> pictures = nearest_pictures(color, distance);
    std::vector<std::int64_t> ids;
    ids.reserve(pictures.size());
    for (const std::uint32_t p : pictures)
        ids.push_back((*id_list_)[p]);
    return ids;
}

SearchHits ColorSearchPic::specific_color_image_search(const std::string& color, double distance)
{
    if (!loaded_ || sql_->color_data_version() != loaded_version_)
        init_color_data();
    oriventa::console_line(QString::fromStdString(color));
    const std::vector<std::uint32_t> pictures = nearest_pictures(color, distance);
    const std::vector<std::int64_t>& ids = *id_list_;
    // The hits whose file row is there, in hit order.
    std::vector<std::uint32_t> rows;
    rows.reserve(pictures.size());
    for (const std::uint32_t p : pictures)
        if (ids[p] > 0 && held_.has_file[p])
            rows.push_back(p);
    oriventa::console_line(QStringLiteral("specific_color_image_search %1 rows").arg(rows.size()));
    // The folders' paths once, not a JSON lookup per hit.
    std::unordered_map<qint64, QString> folder_paths;
    const Json folder_dict = sql_->get_all_folder();
    for (auto it = folder_dict.begin(); it != folder_dict.end(); ++it) {
        bool numeric = false;
        const qint64 folder_id = QString::fromStdString(it.key()).toLongLong(&numeric);
        if (numeric && it->is_object() && (*it)["folder_path"].is_string())
            folder_paths.emplace(folder_id, QString::fromStdString((*it)["folder_path"].get<std::string>()));
    }
    oriventa::console_line(QStringLiteral("index_list %1").arg(pictures.size()));
    const auto path_of = [this](std::uint32_t p) {
        const qsizetype begin = p == 0 ? 0 : held_.path_end[p - 1];
        return QStringView(held_.paths).sliced(begin, held_.path_end[p] - begin);
    };

    // The same relative path in two library folders is two pictures; the
    // same (folder, path, second) twice is one, the first kept. Found by
    // sorting hashes rather than by a set of a node per hit.
    const auto same = [&](std::uint32_t a, std::uint32_t b) {
        return held_.folder_ids[a] == held_.folder_ids[b]
            && held_.frame_seconds[a].value_or(-1) == held_.frame_seconds[b].value_or(-1)
            && path_of(a) == path_of(b);
    };
    std::vector<std::pair<size_t, std::uint32_t>> keys(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        keys[i] = {qHashMulti(0, held_.folder_ids[rows[i]], held_.frame_seconds[rows[i]].value_or(-1),
                              path_of(rows[i])),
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
                if (!repeated[keys[k].second] && same(rows[keys[j].second], rows[keys[k].second])) {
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
        const std::uint32_t p = rows[i];
        const auto folder = folder_paths.find(held_.folder_ids[p]);
        if (folder == folder_paths.end()) {
            logger().warning(QStringLiteral("specific_color_image_search: no library folder %1 for file %2")
                                 .arg(held_.folder_ids[p])
                                 .arg(ids[p]));
            continue;
        }
        SearchHit& hit = r_list.emplaceBack();
        hit.folder_path = folder->second;
        hit.path = join_library_path(hit.folder_path, path_of(p));
        hit.folder_id = held_.folder_ids[p];
        hit.frame_second = held_.frame_seconds[p];
    }
    return r_list;
}
