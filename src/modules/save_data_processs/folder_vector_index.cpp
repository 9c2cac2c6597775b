/*
 * Adapts the search engine's SaveIndex to the FolderVectorIndex interface. Each call that names a
 * folder passes its path through library_path and hands the result to one shared SaveIndex.
 * write_index takes no folder and acts on whatever index that object has loaded.
 */
#include "modules/save_data_processs/folder_vector_index.h"

#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/search_module/search/index_builder.h"

#include <faiss/IndexIDMap.h>

#include <set>

namespace {

// The search engine's writer. Folder rows hold the resolved path; a job
// record may hold the path as the user picked it, so the writer is asked
// with the form the library knows.
class SaveIndexAdapter : public FolderVectorIndex {
public:
    SaveIndexAdapter(const KnowledgeBaseManager& sql, std::optional<StopEvent> stop) : sql_(sql), index_(sql, stop) {}

    std::vector<qint64> save_data(const QString& folder_path, const FeatureMap& features) override
    {
        ::ImageFeatures map;
        for (const auto& [id, vectors] : features) {
            auto& sub = map[id];
            // A vector's position becomes its text key: three vectors of one identifier get "0",
            // "1" and "2".
            for (size_t i = 0; i < vectors.size(); ++i)
                sub.emplace_back(QString::number(i), vectors[i]);
        }
        const auto ids = index_.save_data(library_path(folder_path), map, true);
        return {ids.begin(), ids.end()};
    }

    void remove_ids_from_index(const QString& folder_path, const std::vector<qint64>& ids) override
    {
        index_.remove_ids_from_index(library_path(folder_path), {ids.begin(), ids.end()});
    }

    void write_index() override
    {
        // Without a loaded index there is nothing to rewrite, and the call does nothing.
        if (index_.index())
            index_.write_index();
    }

    std::vector<qint64> stored_ids(const QString& folder_path) override
    {
        index_.load_index(library_path(folder_path));
        std::set<qint64> s;
        // id_map has one entry per vector, so the set reduces an identifier with several vectors
        // to one. No index, or one of another type, gives an empty list.
        if (const auto* map = dynamic_cast<const faiss::IndexIDMap2*>(index_.index()))
            s.insert(map->id_map.begin(), map->id_map.end());
        return {s.begin(), s.end()};
    }

private:
    QString library_path(const QString& folder_path)
    {
        // The last answer is kept, so repeated calls for one folder query the library once.
        if (folder_path != asked_) {
            asked_ = folder_path;
            known_ = sql_.get_folder(folder_path).contains("folder_id") ? folder_path
                                                                        : resolve_folder_path(folder_path);
        }
        return known_;
    }

    // Held by reference: the database object must outlive this adapter.
    const KnowledgeBaseManager& sql_;
    SaveIndex index_;
    QString asked_, known_;
};

} // namespace

std::unique_ptr<FolderVectorIndex> make_folder_vector_index(const KnowledgeBaseManager& sql, const StopEvent* stop)
{
    return std::make_unique<SaveIndexAdapter>(sql, stop ? std::optional<StopEvent>(*stop) : std::nullopt);
}
