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
    has_file_ = {};
    folder_ids_ = {};
    frame_seconds_ = {};
    path_end_ = {};
    paths_ = QString();
    row_picture_ = {};
    lab_.clear();
    // Read before the rows: a change that lands in between raises it again,
    // and the next request reloads.
    const qint64 version = sql_->color_data_version();
    std::vector<std::int64_t> ids;
    std::vector<bool> has_file;
    std::vector<qint64> folder_ids;
    std::vector<std::optional<qint64>> frame_seconds;
    std::vector<qsizetype> path_end;
    QString paths;
    std::vector<std::uint32_t> row_picture;
    LabColumns lab;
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
        has_file.push_back(file != nullptr);
        folder_ids.push_back(file ? file->folder_id : 0);
        frame_seconds.push_back(file ? file->frame_second : std::nullopt);
        if (file)
            paths += file->file_path;
        path_end.push_back(paths.size());
        for (const auto& colour : *matrix) {
            row_picture.push_back(picture);
            lab.push_back(colour);
        }
    });
    paths.squeeze();
    id_list_ = std::move(ids);
    has_file_ = std::move(has_file);
    folder_ids_ = std::move(folder_ids);
    frame_seconds_ = std::move(frame_seconds);
    path_end_ = std::move(path_end);
    paths_ = std::move(paths);
    row_picture_ = std::move(row_picture);
    lab_ = std::move(lab);
    loaded_ = true;
    loaded_version_ = version;
    ++loads_;
}

std::vector<std::uint32_t> ColorSearchPic::nearest_pictures(const std::string& color, double distance) const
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
        // Best row of each picture (its rows are contiguous), kept only when
        // it is a hit: a stable sort of the hits leaves them in the order a
        // sort of every picture would have.
        struct Best {
            std::uint32_t picture;
            double distance;
        };
        std::vector<Best> best;
        for (size_t i = 0; i < row_picture_.size();) {
            const std::uint32_t picture = row_picture_[i];
            double d = distances[i];
            for (++i; i < row_picture_.size() && row_picture_[i] == picture; ++i)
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
        if (ids[p] > 0 && has_file_[p])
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
        const qsizetype begin = p == 0 ? 0 : path_end_[p - 1];
        return QStringView(paths_).sliced(begin, path_end_[p] - begin);
    };

    // The same relative path in two library folders is two pictures; the
    // same (folder, path, second) twice is one, the first kept. Found by
    // sorting hashes rather than by a set of a node per hit.
    const auto same = [&](std::uint32_t a, std::uint32_t b) {
        return folder_ids_[a] == folder_ids_[b] && frame_seconds_[a].value_or(-1) == frame_seconds_[b].value_or(-1)
            && path_of(a) == path_of(b);
    };
    std::vector<std::pair<size_t, std::uint32_t>> keys(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        keys[i] = {qHashMulti(0, folder_ids_[rows[i]], frame_seconds_[rows[i]].value_or(-1), path_of(rows[i])),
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
        const auto folder = folder_paths.find(folder_ids_[p]);
        if (folder == folder_paths.end()) {
            logger().warning(QStringLiteral("specific_color_image_search: no library folder %1 for file %2")
                                 .arg(folder_ids_[p])
                                 .arg(ids[p]));
            continue;
        }
        SearchHit& hit = r_list.emplaceBack();
        hit.folder_path = folder->second;
        hit.path = join_library_path(hit.folder_path, path_of(p));
        hit.folder_id = folder_ids_[p];
        hit.frame_second = frame_seconds_[p];
    }
    return r_list;
}
