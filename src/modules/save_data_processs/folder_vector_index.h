#pragma once
// What the save process needs of a folder's vector index file: add a batch's
// vectors and remove identifiers (the file is rewritten each time), rewrite it,
// and list the identifiers it holds (to drop those a crash left without rows).

#include "modules/save_data_processs/analysed_batch.h"

#include <QString>

#include <memory>
#include <vector>

class KnowledgeBaseManager;
class StopEvent;

class FolderVectorIndex {
public:
    virtual ~FolderVectorIndex() = default;
    // Adds every valid vector and writes the file when one was added; the
    // distinct identifiers that received a vector. Throws on failure.
    virtual std::vector<qint64> save_data(const QString& folder_path, const FeatureMap& features) = 0;
    // Removes the identifiers' vectors and rewrites the file at once.
    virtual void remove_ids_from_index(const QString& folder_path, const std::vector<qint64>& ids) = 0;
    virtual void write_index() = 0;
    // Distinct identifiers of the folder's index (loaded when needed).
    virtual std::vector<qint64> stored_ids(const QString& folder_path) = 0;
};

// The index writer of the search engine behind this interface.
std::unique_ptr<FolderVectorIndex> make_folder_vector_index(const KnowledgeBaseManager& sql, const StopEvent* stop);
