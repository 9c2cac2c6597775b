/*
 * Holds two faiss indexes in memory, one for a single category and one for the whole collection,
 * and loads and saves each as a whole file under the configured data folder. A load has to find
 * its file before removal or saving can work, since both throw IndexError on a null index.
 * Removals change only the index in memory until the matching save call writes it out. The softmax
 * at the end is independent of that state and normalises a flat table of scores.
 */
#include "modules/search_module/search/index_manager.h"

#include "modules/libs/log/console_line.h"
#include "modules/search_module/search/index_builder.h"
#include "modules/search_module/search/index_file.h"
#include "modules/settings/setting_manager.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <stdexcept>

faiss::Index* make_index_id_map(faiss::Index* index, const std::vector<std::int64_t>& ids,
                                const std::vector<std::vector<float>>& data)
{
    return make_index_ip(index, ids, data);
}

QString get_category_index_path(const std::optional<QString>& category)
{
    // A setting that is not a string falls back to the working directory, giving
    // "./category/all.index" when no category is passed.
    const Json folder = SettingsManager::instance().get_value("data_index_folder");
    const QString base = QString::fromStdString(folder.is_string() ? folder.get<std::string>() : std::string("."))
                         + QStringLiteral("/category/");
    return base + (category ? generate_md5(*category) : QStringLiteral("all")) + QStringLiteral(".index");
}

// The path of the whole index is fixed here, so a later change of the folder setting reaches only
// load_index, which computes its path on each call.
IndexManager::IndexManager() : all_index_path(get_category_index_path()) {}

IndexManager::~IndexManager() = default;

bool IndexManager::load_index(const QString& category)
{
    index_path = get_category_index_path(category);
    if (!QFileInfo::exists(*index_path))
        return false;
    index = read_index_file(*index_path);
    return true;
}

bool IndexManager::load_all_index()
{
    if (!QFileInfo::exists(all_index_path))
        return false;
    all_index = read_index_file(all_index_path);
    return true;
}

void IndexManager::_remove_ids_from_index(faiss::Index* index, const std::vector<std::int64_t>& ids)
{
    if (!index)
        throw IndexError("no index loaded");
    remove_ids_from_index(index, ids);
}

void IndexManager::_save_index_to_file(const faiss::Index* index, const QString& index_path)
{
    if (!index)
        throw IndexError("no index loaded");
    QDir().mkpath(QFileInfo(index_path).path());
    write_index_atomically(*index, index_path);
    oriventa::console_line(QStringLiteral("路径：") + index_path + QStringLiteral(", index数量：")
                           + QString::number(index->ntotal));
}

void IndexManager::remove(const std::vector<std::int64_t>& ids)
{
    _remove_ids_from_index(index.get(), ids);
}

void IndexManager::remove_all(const std::vector<std::int64_t>& ids)
{
    _remove_ids_from_index(all_index.get(), ids);
}

void IndexManager::save_index()
{
    if (!index_path)
        throw IndexError("no index loaded");
    _save_index_to_file(index.get(), *index_path);
}

void IndexManager::save_all_index()
{
    _save_index_to_file(all_index.get(), all_index_path);
}

std::vector<double> softmax(const std::vector<double>& x, size_t cols, int axis)
{
    if (cols == 0 || x.size() % cols != 0)
        throw std::invalid_argument("softmax: the scores do not fill whole rows");
    const size_t rows = x.size() / cols;
    std::vector<double> out(x.size());
    // Groups along the axis: a row (axis -1) or a column (axis 0).
    const bool by_row = axis != 0;
    const size_t groups = by_row ? rows : cols, length = by_row ? cols : rows;
    // Maps a group and a position in it to the row-major offset: with 3 columns, position 2 of
    // column 1 is 2 * 3 + 1 = 7.
    auto at = [&](size_t g, size_t i) { return by_row ? g * cols + i : i * cols + g; };
    for (size_t g = 0; g < groups; ++g) {
        double top = -INFINITY;
        for (size_t i = 0; i < length; ++i)
            top = std::max(top, x[at(g, i)]);
        // Subtracting the group's maximum keeps every exponent at or below zero, so large scores
        // cannot overflow exp: 1000 and 1001 become 0.368 and 1, then 0.269 and 0.731.
        double sum = 0;
        for (size_t i = 0; i < length; ++i)
            sum += out[at(g, i)] = std::exp(x[at(g, i)] - top);
        for (size_t i = 0; i < length; ++i)
            out[at(g, i)] /= sum;
    }
    return out;
}
