#include "modules/search_module/search/faiss_retrieval.h"

#include "modules/app_settings/app_settings.h"
#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"

#include <faiss/IndexIDMap.h>
#include <faiss/IndexShards.h>
#include <faiss/impl/FaissException.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>


#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>
#include <new>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <QFile>
#include <set>
#include <tuple>
#include <unordered_map>

namespace {

using idx_t = faiss::Index::idx_t;

const QString kMissing = QStringLiteral("索引文件不存在");
const QString kDamaged = QStringLiteral("索引文件损坏，请删除这个文件夹，重新添加文件夹或者请联系客服解决");

QString json_text(const Json& value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

} // namespace

FaissRetrieval::FaissRetrieval()
    : sql_(std::make_unique<KnowledgeBaseManager>()),
      setting_change_value_(&SettingChangeValueFactory::create_setting_change_value())
{
}

FaissRetrieval::~FaissRetrieval() = default;

std::int64_t FaissRetrieval::ntotal() const
{
    return faiss_client_ ? faiss_client_->ntotal : 0;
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
    const bool rebuild = !faiss_client_ || force_load;
    const bool scope_changed = scope != index_id_list_;
    // The shards point into the folders' indexes: they go before any index is
    // dropped or replaced below, so a failure halfway leaves nothing that
    // points at freed memory (and the next call rebuilds everything).
    bool changed = rebuild || scope_changed;
    if (changed)
        faiss_client_.reset();
    if (rebuild)
        folders_.clear();
    for (auto it = folders_.begin(); it != folders_.end();)
        it = scope.count(it->first) ? std::next(it) : folders_.erase(it);
    index_id_list_ = scope;
    const QString data_index_folder = json_text(setting_change_value_->get_search_value("data_index_folder"));
    const int dim = Settings::instance().EMB_SIZE();

    // The files that changed are read in parallel, one thread per file: a
    // large library is several GB of vectors, and one reader alone keeps
    // one core busy copying while the others wait.
    struct Read {
        qint64 id;
        QString path;
        FileStamp stamp;
        std::unique_ptr<faiss::Index> index;
        enum class Failure { None, Missing, Damaged, Memory, Other } failure = Failure::None;
        QString what;
    };
    std::vector<Read> reads;
    for (const qint64 id : scope) {
        const QString path = folder_index_path(data_index_folder, id);
        const std::optional<FileStamp> stamp = file_stamp(path);
        const std::optional<FileStamp> journal_stamp = file_stamp(journal_path(path));
        auto found = folders_.find(id);
        if (found != folders_.end() && found->second.stamp == stamp && found->second.journal_stamp == journal_stamp) {
            // Unchanged since it was read; a scope change reports it again.
            if (scope_changed && !found->second.index)
                report.emplace_back(QString::number(id), found->second.problem);
            continue;
        }
        if (!changed) {
            changed = true;
            faiss_client_.reset();
        }
        Folder& folder = folders_[id];
        folder.index.reset();
        folder.stamp = stamp;
        folder.journal_stamp = journal_stamp;
        folder.problem.clear();
        oriventa::console_line(QStringLiteral("load_index_id_to_memory ") + path);
        reads.push_back(Read{id, path, stamp.value_or(FileStamp{}), nullptr,
                             stamp ? Read::Failure::None : Read::Failure::Missing, {}});
    }

    std::atomic<size_t> next{0};
    const auto read_some = [&reads, &next] {
        for (size_t i = next++; i < reads.size(); i = next++) {
            Read& r = reads[i];
            if (r.failure == Read::Failure::Missing)
                continue;
            try {
                r.index = read_folder_index_for_search(r.path, &r.stamp);
            } catch (const faiss::FaissException&) {
                r.failure = Read::Failure::Damaged;
            } catch (const std::bad_alloc&) {
                r.failure = Read::Failure::Memory;
            } catch (const std::exception& e) {
                r.failure = Read::Failure::Other;
                r.what = QString::fromUtf8(e.what());
            } catch (...) {
                r.failure = Read::Failure::Other;
                r.what = QStringLiteral("unknown error");
            }
        }
    };
    {
        const size_t threads = std::min<size_t>(reads.size(), std::max(1u, std::thread::hardware_concurrency()));
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t) {
            try {
                pool.emplace_back(read_some);
            } catch (const std::system_error&) {
                break; // no more threads: the ones running (and this one) read the rest
            }
        }
        read_some();
        for (std::thread& t : pool)
            t.join();
    }

    // Results in scope order, so the report reads as it did with one reader.
    for (Read& r : reads) {
        Folder& folder = folders_[r.id];
        QString problem;
        switch (r.failure) {
        case Read::Failure::Missing:
            problem = kMissing;
            logger().error(QStringLiteral("index_path does not exist: ") + r.path);
            break;
        case Read::Failure::Damaged:
            problem = kDamaged;
            logger().error(QStringLiteral("索引文件损坏，请联系客服解决 ") + r.path);
            break;
        case Read::Failure::Memory:
            problem = QStringLiteral("out of memory");
            logger().error(r.path + QStringLiteral(" : ") + problem);
            break;
        case Read::Failure::Other:
            problem = r.what;
            logger().error(r.path + QStringLiteral(" : ") + problem);
            break;
        case Read::Failure::None: {
            folder.stamp = r.stamp;
            ++files_read_;
            std::unique_ptr<faiss::Index> index = std::move(r.index);
            QString refusal;
            if (index->d != dim)
                refusal = QStringLiteral("the index holds vectors of %1 values, not %2").arg(index->d).arg(dim);
            else if (index->metric_type != faiss::METRIC_INNER_PRODUCT)
                refusal = QStringLiteral("the index does not measure inner products");
            else if (!dynamic_cast<faiss::IndexIDMap*>(index.get()))
                refusal = QStringLiteral("the index keeps no file identifiers");
            if (refusal.isEmpty()) {
                folder.index = std::move(index);
                logger().debug(QStringLiteral("merge FAISS index_id: ") + QString::number(r.id));
            } else {
                problem = QStringLiteral("无法合并索引: ") + refusal;
                logger().error(QStringLiteral("Unable to merge data: ") + r.path);
            }
            break;
        }
        }
        folder.problem = problem;
        if (!problem.isEmpty())
            report.emplace_back(QString::number(r.id), problem);
    }
    if (changed)
        rebuild_shards();
    if (!faiss_client_)
        report.emplace_back(QStringLiteral("error"), QStringLiteral("faiss_client is None"));
    return report;
}

void FaissRetrieval::rebuild_shards()
{
    faiss_client_.reset();
    auto shards = std::make_unique<faiss::IndexShards>(Settings::instance().EMB_SIZE(), /*threaded=*/true,
                                                       /*successive_ids=*/false);
    shards->metric_type = faiss::METRIC_INNER_PRODUCT;
    bool any = false;
    for (auto& [id, folder] : folders_) {
        if (!folder.index)
            continue;
        shards->add_shard(folder.index.get());
        any = true;
    }
    if (any)
        faiss_client_ = std::move(shards);
}

SearchHits FaissRetrieval::retrieve(const std::vector<std::vector<float>>& query_vector, bool is_text)
{
    Json param = setting_change_value_->get_search_value("search_param");
    if (!param.is_object())
        param = setting_change_value_->get_value("search_param");
    int top_k = 120;
    double percent = 30;
    if (param.is_object()) {
        if (param.contains("TOP_K") && param["TOP_K"].is_number())
            top_k = param["TOP_K"].get<int>();
        if (param.contains("PERCENT") && param["PERCENT"].is_number())
            percent = param["PERCENT"].get<double>();
    }
    if (is_text)
        percent = 0;
    if (!faiss_client_)
        return {};
    if (query_vector.empty() || int(query_vector.front().size()) != faiss_client_->d)
        throw IndexError("retrieve: the query is not one vector of " + std::to_string(faiss_client_->d) + " values");
    top_k = std::max(1, top_k);

    std::vector<float> query = query_vector.front();
    normalise_rows(query.data(), 1, query.size());
    const Json folders = sql_->get_all_folder();
    oriventa::console_line(QStringLiteral("index_list %1").arg(top_k));

    // TOP_K counts pictures and video frames, as the filter bar's "前N" says:
    // a file several of whose vectors (whole picture, subjects, faces) come
    // close takes one place, and vectors of files deleted since take none.
    // So when the first k vectors give fewer than k hits, the index is asked
    // again for twice as many, until k hits are found, the scores fall below
    // the minimum or the index has nothing more.
    const idx_t total = faiss_client_->ntotal;
    idx_t asked = std::clamp<idx_t>(top_k, 1, std::max<idx_t>(total, 1));
    SearchHits hits;
    for (;;) {
        std::vector<float> similarities(size_t(asked), 0.0f);
        std::vector<idx_t> labels(size_t(asked), -1);
        faiss_client_->search(1, query.data(), asked, similarities.data(), labels.data());

        std::vector<qint64> wanted;
        for (const idx_t label : labels)
            if (label > 0)
                wanted.push_back(label);
        std::unordered_map<qint64, PathRow> rows;
        for (PathRow& row : sql_->select_paths(wanted))
            rows.emplace(row.file_id, std::move(row));

        hits.clear();
        bool below_minimum = false;
        std::set<std::tuple<qint64, QString, qint64>> seen;
        for (size_t i = 0; i < labels.size() && hits.size() < top_k; ++i) {
            const double score = double(similarities[i]) * 100.0;
            const idx_t id = labels[i];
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
        asked = std::min<idx_t>(total, asked * 2);
    }
    return hits;
}
