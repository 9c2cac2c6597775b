#pragma once
// Small utilities around Faiss indexes kept beside the retrieval: a
// thread-pool job that runs any function, the normalised addition of vectors,
// a manager of one category index file and one all-categories file, and a
// softmax over scores. The search process itself does not use them.

#include <faiss/Index.h>

#include <QRunnable>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Runs `function` once on a thread of the pool; the pool deletes it afterwards.
class WorkerPro : public QRunnable {
public:
    explicit WorkerPro(std::function<void()> function) : function(std::move(function)) {}
    void run() override
    {
        if (function)
            function();
    }
    std::function<void()> function;
};

// Adds `data` under `ids` to `index`, rows L2-normalised (a row of zeros stays
// zeros); the caller's vectors are not changed. Returns `index`. Throws on
// mismatched sizes.
faiss::Index* make_index_id_map(faiss::Index* index, const std::vector<std::int64_t>& ids,
                                const std::vector<std::vector<float>>& data);

// "<data_index_folder>/category/<md5 of the category>.index", or
// ".../category/all.index" without a category.
QString get_category_index_path(const std::optional<QString>& category = std::nullopt);

class IndexManager {
public:
    IndexManager();
    ~IndexManager();

    // false (index kept) when the category's file does not exist; index_path
    // names the category's file either way. A damaged file throws.
    bool load_index(const QString& category);
    bool load_all_index();
    // Remove in memory only; throw when nothing is loaded.
    void remove(const std::vector<std::int64_t>& ids);
    void remove_all(const std::vector<std::int64_t>& ids);
    // Replace the file atomically; throw when nothing is loaded.
    void save_index();
    void save_all_index();

    std::optional<QString> index_path;
    std::unique_ptr<faiss::Index> index;
    std::unique_ptr<faiss::Index> all_index;
    QString all_index_path;

private:
    static void _remove_ids_from_index(faiss::Index* index, const std::vector<std::int64_t>& ids);
    static void _save_index_to_file(const faiss::Index* index, const QString& index_path);
};

// Softmax of each row of a row-major matrix of `cols` columns (axis -1), or
// of each column (axis 0). Stable for large scores.
std::vector<double> softmax(const std::vector<double>& x, size_t cols, int axis = -1);
