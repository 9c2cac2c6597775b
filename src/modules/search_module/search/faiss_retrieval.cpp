#include "modules/search_module/search/faiss_retrieval.h"

#include "modules/app_settings/app_settings.h"
#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/search_module/search/index_journal.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

const QString kMissing = QStringLiteral("索引文件不存在");
const QString kDamaged = QStringLiteral("索引文件损坏，请删除这个文件夹，重新添加文件夹或者请联系客服解决");

QString json_text(const Json& value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

void log_damaged(const QString& path)
{
    logger().error(QStringLiteral("索引文件损坏，请联系客服解决 ") + path);
}

} // namespace

FaissRetrieval::FaissRetrieval()
    : sql_(std::make_unique<KnowledgeBaseManager>()),
      setting_change_value_(&SettingChangeValueFactory::create_setting_change_value())
{
}

FaissRetrieval::~FaissRetrieval() = default;

bool FaissRetrieval::is_loaded() const
{
    return std::any_of(folders_.begin(), folders_.end(), [](const auto& f) { return f.second.vectors != nullptr; });
}

std::int64_t FaissRetrieval::ntotal() const
{
    std::int64_t n = 0;
    for (const auto& [id, folder] : folders_)
        if (folder.vectors)
            n += std::int64_t(folder.vectors->ntotal());
    return n;
}

bool FaissRetrieval::maps_files() const
{
    return std::all_of(folders_.begin(), folders_.end(), [](const auto& f) {
        return !f.second.vectors || f.second.vectors->ntotal() == 0 || f.second.vectors->maps_file();
    });
}

std::set<qint64> FaissRetrieval::get_selected_folder_id()
{
    const Json folders = sql_->get_all_folder();
    const Json selected = setting_change_value_->get_search_value("selected_search_folder_list");
    std::set<qint64> scope;
    if (!selected.is_array())
        return scope;
    for (const Json& entry : selected) {
        if (!entry.is_string())
            continue;
        const std::string resolved = resolve_folder_path(QString::fromStdString(entry.get<std::string>())).toStdString();
        const auto it = folders.find(resolved);
        if (it == folders.end() || !it->is_object() || !it->contains("folder_id"))
            continue;
        const Json& id = (*it)["folder_id"];
        if (id.is_number_integer() && id.get<qint64>() != 0)
            scope.insert(id.get<qint64>());
    }
    return scope;
}

LoadReport FaissRetrieval::load_index_id_to_memory(bool force_load)
{
    LoadReport report;
    const std::set<qint64> scope = get_selected_folder_id();
    // With nothing held every file is read again, problem folders included.
    if (!is_loaded() || force_load)
        folders_.clear();
    const bool scope_changed = scope != index_id_list_;
    for (auto it = folders_.begin(); it != folders_.end();)
        it = scope.count(it->first) ? std::next(it) : folders_.erase(it);
    index_id_list_ = scope;
    const QString data_index_folder = json_text(setting_change_value_->get_search_value("data_index_folder"));
    const int dim = Settings::instance().EMB_SIZE();

    // The folders to read whole, in scope order (a missing file is read as
    // missing, so the report keeps that order).
    std::vector<qint64> ids;
    QStringList paths;
    QStringList told; // the problem each had, already reported
    for (const qint64 id : scope) {
        const QString path = folder_index_path(data_index_folder, id);
        const std::optional<FileStamp> stamp = file_stamp(path);
        const std::optional<FileStamp> journal_stamp = file_stamp(journal_path(path));
        auto found = folders_.find(id);
        if (found != folders_.end() && found->second.stamp == stamp) {
            Folder& folder = found->second;
            if (folder.journal_stamp == journal_stamp) {
                // Unchanged since it was read; a scope change reports it again.
                if (scope_changed && !folder.vectors)
                    report.emplace_back(QString::number(id), folder.problem);
                continue;
            }
            // The same file with a journal that grew: only its new records.
            if (folder.vectors && stamp) {
                std::int64_t records = 0;
                bool applied = false;
                try {
                    applied = folder.vectors->catch_up(path, &records);
                } catch (const std::exception& e) {
                    logger().error(path + QStringLiteral(" : journal: ") + QString::fromUtf8(e.what()));
                }
                if (applied) {
                    folder.journal_stamp = folder.vectors->journal;
                    journal_records_ += records;
                    continue;
                }
            }
        }
        Folder& folder = folders_[id];
        told.push_back(folder.problem);
        folder.vectors.reset();
        folder.path = path;
        folder.stamp = stamp;
        folder.journal_stamp = journal_stamp;
        folder.problem.clear();
        if (stamp)
            oriventa::console_line(QStringLiteral("load_index_id_to_memory ") + path);
        ids.push_back(id);
        paths << path;
    }

    // Results in scope order, so the report reads as it does with one reader.
    std::vector<FolderRead> reads = read_folder_vectors(paths, dim);
    for (size_t i = 0; i < reads.size(); ++i) {
        FolderRead& r = reads[i];
        Folder& folder = folders_[ids[i]];
        QString problem;
        switch (r.failure) {
        case FolderRead::Failure::Missing:
            problem = kMissing;
            logger().error(QStringLiteral("index_path does not exist: ") + paths[int(i)]);
            break;
        case FolderRead::Failure::Damaged:
            problem = kDamaged;
            log_damaged(paths[int(i)]);
            break;
        case FolderRead::Failure::Memory:
            problem = QStringLiteral("out of memory");
            logger().error(paths[int(i)] + QStringLiteral(" : ") + problem);
            break;
        case FolderRead::Failure::Refused:
            problem = QStringLiteral("无法合并索引: ") + r.what;
            logger().error(QStringLiteral("Unable to merge data: ") + paths[int(i)]);
            break;
        case FolderRead::Failure::Other:
            problem = r.what;
            logger().error(paths[int(i)] + QStringLiteral(" : ") + problem);
            break;
        case FolderRead::Failure::None:
            ++files_read_;
            folder.stamp = r.vectors->file;
            folder.journal_stamp = r.vectors->journal;
            folder.vectors = std::move(r.vectors);
            logger().debug(QStringLiteral("merge FAISS index_id: ") + QString::number(ids[i]));
            break;
        }
        folder.problem = problem;
        // A problem is told once while it lasts (a file cut short is seen
        // again at every step of the cut: its pages, its size, its time).
        if (!problem.isEmpty() && (problem != told[int(i)] || scope_changed))
            report.emplace_back(QString::number(ids[i]), problem);
    }
    if (!is_loaded())
        report.emplace_back(QStringLiteral("error"), QStringLiteral("faiss_client is None"));
    return report;
}

ScanResult FaissRetrieval::search(const std::vector<float>& query, int k)
{
    for (;;) {
        std::vector<VectorRun> runs;
        std::vector<qint64> run_folder;
        for (const auto& [id, folder] : folders_) {
            if (!folder.vectors)
                continue;
            folder.vectors->append_runs(runs);
            run_folder.resize(runs.size(), id);
        }
        std::size_t bytes = 0;
        for (const VectorRun& run : runs)
            bytes += run.n * query.size() * sizeof(float);
        const auto start = std::chrono::steady_clock::now();
        ScanResult found = scan_top_k(query.data(), int(query.size()), runs, k, scan_threads_.threads_for(bytes));
        ++scans_;
        if (found.unreadable.empty()) {
            const int chosen = scan_threads_.chosen();
            scan_threads_.scanned(bytes, found.threads,
                                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (scan_threads_.chosen() != chosen && scan_threads_.chosen() > 0)
                log_scan_threads();
        }
        if (found.unreadable.empty())
            return found;
        // Each round drops at least one folder, so this ends.
        for (const std::size_t run : found.unreadable)
            drop_cut_folder(run_folder[run]);
    }
}

void FaissRetrieval::log_scan_threads() const
{
    QStringList by_threads;
    for (const double gb : scan_threads_.gb_per_s())
        by_threads << (gb > 0 ? QString::number(gb, 'f', 1) : QStringLiteral("-"));
    logger().info(QStringLiteral("vector scan: %1 threads read the vectors at the memory's full speed (GB/s by threads: %2)")
                      .arg(scan_threads_.chosen())
                      .arg(by_threads.join(QStringLiteral(", "))));
}

void FaissRetrieval::drop_cut_folder(qint64 id)
{
    Folder& folder = folders_[id];
    if (!folder.vectors)
        return; // its other run was dropped with it
    log_damaged(folder.path + QStringLiteral(" (cut short while it was searched)"));
    folder.vectors.reset();
    folder.problem = kDamaged;
    // Its stamp stays that of the version held, so the next load reads what
    // is there now (the cut file, or one renamed over it since).
    search_problems_.emplace_back(QString::number(id), kDamaged);
}

LoadReport FaissRetrieval::take_search_problems()
{
    return std::exchange(search_problems_, {});
}

std::vector<std::vector<VectorRun>> FaissRetrieval::runs_by_folder() const
{
    std::vector<std::vector<VectorRun>> runs;
    for (const auto& [id, folder] : folders_) {
        if (!folder.vectors)
            continue;
        runs.emplace_back();
        folder.vectors->append_runs(runs.back());
    }
    return runs;
}

FaissRetrieval::Plan FaissRetrieval::plan(bool is_text)
{
    Plan plan;
    Json param = setting_change_value_->get_search_value("search_param");
    if (!param.is_object())
        param = setting_change_value_->get_value("search_param");
    if (param.is_object()) {
        if (param.contains("TOP_K") && param["TOP_K"].is_number())
            plan.top_k = param["TOP_K"].get<int>();
        if (param.contains("PERCENT") && param["PERCENT"].is_number())
            plan.percent = param["PERCENT"].get<double>();
    }
    if (is_text)
        plan.percent = 0;
    plan.top_k = std::max(1, plan.top_k);
    if (is_loaded())
        plan.folders = sql_->get_all_folder();
    return plan;
}

SearchHits FaissRetrieval::retrieve(const std::vector<std::vector<float>>& query_vector, bool is_text)
{
    return retrieve(query_vector, plan(is_text));
}

SearchHits FaissRetrieval::retrieve(const std::vector<std::vector<float>>& query_vector, const Plan& plan)
{
    if (!is_loaded())
        return {};
    const int dim = Settings::instance().EMB_SIZE();
    if (query_vector.empty() || int(query_vector.front().size()) != dim)
        throw IndexError("retrieve: the query is not one vector of " + std::to_string(dim) + " values");
    const int top_k = plan.top_k;
    const double percent = plan.percent;
    const Json& folders = plan.folders;

    std::vector<float> query = query_vector.front();
    normalise_rows(query.data(), 1, query.size());
    oriventa::console_line(QStringLiteral("index_list %1").arg(top_k));

    // TOP_K counts pictures and video frames, as the filter bar's "前N" says:
    // a file several of whose vectors (whole picture, subjects, faces) come
    // close takes one place, and vectors of files deleted since take none.
    // The scan keeps twice as many vectors as hits are wanted: the vectors
    // of one picture often come close together, and each further scan reads
    // every vector again. When those give fewer than k hits, the scan is
    // asked again for twice as many, until k hits are found, the scores fall
    // below the minimum or the vectors held are all seen. Rows are looked up
    // only as far as the hits reach.
    const auto held = [this] { return std::clamp<std::int64_t>(ntotal(), 1, std::numeric_limits<int>::max()); };
    std::int64_t total = held();
    std::int64_t asked = std::min<std::int64_t>(2 * std::int64_t(top_k), total);
    std::unordered_map<qint64, PathRow> rows;
    std::unordered_set<qint64> looked_up;
    SearchHits hits;
    for (;;) {
        const ScanResult found = search(query, int(asked));
        total = held(); // less when a folder turned out cut short
        const std::vector<float>& similarities = found.scores;
        const std::vector<std::int64_t>& labels = found.ids;

        hits.clear();
        bool below_minimum = false;
        std::set<std::tuple<qint64, QString, qint64>> seen;
        size_t rows_to = 0; // the rows of labels[0, rows_to) were asked for
        for (size_t i = 0; i < labels.size() && hits.size() < top_k; ++i) {
            if (i >= rows_to) {
                // As many as the hits still wanted, twice that after the first.
                const size_t wanted_hits = size_t(top_k) - size_t(hits.size());
                rows_to = std::min(labels.size(), i + (i == 0 ? wanted_hits : std::max<size_t>(2 * wanted_hits, 16)));
                std::vector<qint64> wanted;
                for (size_t j = i; j < rows_to; ++j)
                    if (labels[j] > 0 && looked_up.insert(labels[j]).second)
                        wanted.push_back(labels[j]);
                if (!wanted.empty())
                    for (PathRow& row : sql_->select_paths(wanted))
                        rows.emplace(row.file_id, std::move(row));
            }
            const double score = double(similarities[i]) * 100.0;
            const std::int64_t id = labels[i];
            if (id <= 0)
                continue;
            const auto row = rows.find(id);
            if (row == rows.end()) {
                logger().debug(QStringLiteral("ids is None ") + QString::number(id));
                continue;
            }
            // One hit per picture or frame; the same relative path in two library
            // folders is two pictures. Pictures have no frame second; -1 never is one.
            if (!seen.insert({row->second.folder_id, row->second.file_path, row->second.frame_second.value_or(-1)}).second)
                continue;
            if (score < percent) {
                below_minimum = true;  // the rest score lower still
                break;
            }
            const auto folder = folders.find(std::to_string(row->second.folder_id));
            if (folder == folders.end() || !folder->is_object() || !folder->contains("folder_path")) {
                // The folder was deleted while the search ran: its files are gone too.
                logger().warning(QStringLiteral("retrieve: no library folder %1 for file %2")
                                     .arg(row->second.folder_id)
                                     .arg(id));
                continue;
            }
            SearchHit hit;
            hit.folder_path = json_text((*folder)["folder_path"]);
            hit.path = join_library_path(hit.folder_path, row->second.file_path);
            hit.score = std::round(score * 1000.0) / 1000.0;
            hit.folder_id = row->second.folder_id;
            hit.frame_second = row->second.frame_second;
            hits.append(hit);
        }
        if (hits.size() >= top_k || below_minimum || asked >= total)
            break;
        asked = std::min<std::int64_t>(total, asked * 2);
    }
    return hits;
}
