#pragma once
// The vector side of the search process: the folder index files of the search
// scope held in memory, and a query vector turned into scored hits.
//
// Each folder's vectors are held as they were read (folder_vectors.h) and
// all of them are searched by one exhaustive scan (vector_scan.h), so no
// vector is copied into a merged index and a folder whose file changed is
// reloaded alone. Every load call compares each file of the scope and its
// journal with what was read (inode, size, modification time): vectors that
// a running scan appends to a journal are applied alone, and a folder is
// read whole again only when its file was replaced.

#include "modules/search_module/search/folder_vectors.h"
#include "modules/search_module/search/index_file.h"
#include "modules/search_module/search/search_hit.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <vector>

class KnowledgeBaseManager;
class SettingChangeValue;

// Problems of one load, in scope order: folder identifier (decimal text) ->
// text, then "error" -> "faiss_client is None" when nothing is loaded.
using LoadReport = std::vector<std::pair<QString, QString>>;

class FaissRetrieval {
public:
    FaissRetrieval();
    ~FaissRetrieval();
    FaissRetrieval(const FaissRetrieval&) = delete;
    FaissRetrieval& operator=(const FaissRetrieval&) = delete;

    // The folder identifiers of the setting selected_search_folder_list that
    // the library knows (paths resolved first). Database errors are raised.
    std::set<qint64> get_selected_folder_id();

    // Makes the index of the scope current; reports the folders whose file is
    // missing, damaged or refused. Only what changed since the last call is
    // read and reported: a folder's problem once while it lasts (again when
    // the scope changes). Database errors are raised.
    LoadReport load_index_id_to_memory(bool force_load = false);

    // Up to TOP_K hits for the first row of `query_vector` (512 values), best
    // first, one per (relative path, frame second), score >= PERCENT (>= 0 for
    // a text). Hits whose row or folder is gone are skipped; fewer than TOP_K
    // only when the index holds no more above the minimum (a file with
    // several close vectors counts once). Empty while nothing is loaded.
    // Database and index errors are raised.
    SearchHits retrieve(const std::vector<std::vector<float>>& query_vector, bool is_text = false);

    // What a retrieval reads before it scans: the settings' TOP_K and
    // PERCENT and the library's folders. Read ahead (while the query is
    // embedded), a retrieval need not wait for them.
    struct Plan {
        int top_k = 120;
        double percent = 30;
        nlohmann::ordered_json folders;
    };
    Plan plan(bool is_text = false);
    SearchHits retrieve(const std::vector<std::vector<float>>& query_vector, const Plan& plan);

    // The folders that a search found unreadable and dropped since the last
    // call, in the report's form: their file was cut short in place while
    // it was held (the damaged-file text). The next load reads each anew,
    // and reports it again only if its problem has changed.
    LoadReport take_search_problems();

    // The best `k` labels and similarities of all held vectors for a query
    // of unit length (the scan behind retrieve). A folder whose file turns
    // out cut short is dropped (take_search_problems) and the others are
    // scanned again.
    ScanResult search(const std::vector<float>& query, int k);
    // The vectors held, folder by folder in scope order.
    std::vector<std::vector<VectorRun>> runs_by_folder() const;

    bool is_loaded() const;
    std::int64_t ntotal() const;
    // Whether every folder held keeps its file's vectors as a mapping.
    bool maps_files() const;
    const std::set<qint64>& index_id_list() const { return index_id_list_; }
    // How many index files were read whole, and how many journal records
    // (vectors added or removed) were applied to folders already held, since
    // construction (tests, benchmark).
    int files_read() const { return files_read_; }
    std::int64_t journal_records_applied() const { return journal_records_; }
    // Scans of every held vector since construction (tests, benchmark).
    int scans() const { return scans_; }

    // How many threads the scans take, learnt from the scans of a large
    // library (vector_scan.h); tests and the benchmark tell it speeds.
    ScanThreads& scan_threads() { return scan_threads_; }

private:
    struct Folder {
        QString path;                           // its folder file
        std::optional<FileStamp> stamp;         // what was seen at the last check
        std::optional<FileStamp> journal_stamp; // and of its journal
        std::unique_ptr<FolderVectors> vectors;
        QString problem; // why vectors is null
    };
    void drop_cut_folder(qint64 id);
    void log_scan_threads() const;

    std::unique_ptr<KnowledgeBaseManager> sql_;
    SettingChangeValue* setting_change_value_;
    std::set<qint64> index_id_list_;
    std::map<qint64, Folder> folders_;
    LoadReport search_problems_;
    int files_read_ = 0;
    std::int64_t journal_records_ = 0;
    int scans_ = 0;
    ScanThreads scan_threads_;
};
