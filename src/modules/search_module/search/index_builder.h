#pragma once
// Writer of the per-folder vector index files, used by the save process: one
// object per folder job adds each batch's vectors to the folder's index in
// memory (read from the file once) and replaces the file after every batch
// that added a vector.
//
// Every write is atomic (index_file.h): a batch goes to the folder file's
// journal (appended and fsynced), and the folder file is replaced as a whole
// when the journal has outgrown a quarter of it. A removal is written at
// once: the save process removes a batch's vectors after the batch's rows
// failed, and when that was the last batch no later write would carry the
// removal to the file.

#include "modules/search_module/search/index_journal.h"
#include "modules/workers/stop_event.h"

#include <faiss/Index.h>

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class KnowledgeBaseManager;

// The vectors of one analysed batch as the analysis pipeline hands them on:
// file identifier -> its vectors in order, each under its sub-key (crop
// number, face). The same types as the pipeline's image_info_features.h
// (repeating an alias of the same type is allowed), so either header may
// come first.
using FeatureVector = std::vector<float>;
using SubKeyVectors = std::vector<std::pair<QString, FeatureVector>>;
using ImageFeatures = std::map<qint64, SubKeyVectors>;

class SaveIndex {
public:
    // `sql` must outlive the object. Loads nothing.
    SaveIndex(const KnowledgeBaseManager& sql, std::optional<StopEvent> stop_signal = std::nullopt);
    ~SaveIndex();
    SaveIndex(const SaveIndex&) = delete;
    SaveIndex& operator=(const SaveIndex&) = delete;

    // Makes the folder's index the loaded one (read once; a missing file
    // starts an empty index). Throws IndexError "load_index <cause>".
    void load_index(const QString& folder_path);

    // Adds every valid vector (NaN or not 512 wide: skipped with a warning)
    // and, with `save` and at least one vector added, replaces the file.
    // Returns the distinct identifiers that received a vector. Throws
    // IndexError (load, add or write); vectors added before a failed write
    // stay in memory and reach the file with the next write.
    std::vector<std::int64_t> save_data(const QString& folder_path, const ImageFeatures& image_features,
                                        bool save = false);

    // Adds `data` (one vector per identifier) to the loaded index, L2-normalised.
    void make_index_ip(const std::vector<std::int64_t>& ids, const std::vector<std::vector<float>>& data);

    // Removes every entry of `ids` from the folder's index and, when anything
    // was removed, writes the file at once. Throws IndexError.
    void remove_ids_from_index(const QString& folder_path, const std::vector<std::int64_t>& ids);

    // Replaces the file with the loaded index (and drops its journal). Throws
    // IndexError.
    void write_index();

    // The journal may grow to this share of the folder file before the file
    // is replaced.
    static constexpr double kJournalShare = 0.25;

    const std::optional<QString>& index_path() const { return index_path_; }
    const std::optional<QString>& folder_path() const { return folder_path_; }
    const faiss::Index* index() const { return index_.get(); }
    int emb_size() const { return emb_size_; }

private:
    std::optional<QString> index_path_;
    std::unique_ptr<faiss::Index> index_;
    std::optional<QString> folder_path_;
    int emb_size_;
    const KnowledgeBaseManager* sql_;
    std::optional<StopEvent> stop_signal_;
    // The folder file's version that memory extends, the valid bytes of its
    // journal, and whether memory holds changes that are on disk nowhere.
    std::optional<ContentStamp> base_;
    std::int64_t journal_bytes_ = 0;
    bool dirty_ = false;

    void add_normalised(const std::vector<std::int64_t>& ids, const std::vector<float>& matrix);
};

// The same addition on a given index; returns that index.
faiss::Index* make_index_ip(faiss::Index* index, const std::vector<std::int64_t>& ids,
                            const std::vector<std::vector<float>>& data);
// Removes the entries of `ids` from a given index; returns that index.
faiss::Index* remove_ids_from_index(faiss::Index* index, const std::vector<std::int64_t>& ids);
// MD5 of the UTF-8 bytes of `path`, 32 lower-case hexadecimal digits (the
// shared helper of utils.h, declared here for the index file names).
QString generate_md5(const QString& path);

class Signals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void progress_signal(int value);
    void progress_max_value(int value);
    void del_finished(int value);
};
