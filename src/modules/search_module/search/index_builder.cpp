/*
 * Keeps the index of one library folder in memory and carries each change to disk in one of two
 * ways: as a record appended to the folder's journal, or by writing the whole index file anew.
 * Saving and removing both start with load_index, which reads the file, applies its journal and
 * settles what state that journal is in. The choice between append and rewrite rests on three
 * members kept in step: the stamp of the file on disk (base_), the journal's length, and dirty_,
 * which says that memory holds changes the disk lacks. The free functions at the top work on any
 * Faiss index and know nothing of files.
 */
#include "modules/search_module/search/index_builder.h"

#include "modules/app_settings/app_settings.h"
#include "modules/db_manager/database_client.h"
#include "modules/libs/log/logger.h"
#include "modules/settings/setting_manager.h"

#include <faiss/impl/IDSelector.h>
#include <faiss/utils/distances.h>

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cmath>
#include <iostream>
#include <numeric>
#include <unordered_set>

namespace {

using idx_t = faiss::Index::idx_t;


} // namespace

// Works on a copy of the vectors, so the caller's data stays unnormalised. Identifier count and
// row widths are checked before the index is touched, so a bad row in the middle of a batch adds
// nothing. The pointer returned is the one passed in; ownership does not move.
faiss::Index* make_index_ip(faiss::Index* index, const std::vector<std::int64_t>& ids,
                            const std::vector<std::vector<float>>& data)
{
    if (!index)
        throw IndexError("make_index_ip: no index");
    if (ids.size() != data.size())
        throw IndexError("make_index_ip: " + std::to_string(ids.size()) + " identifiers for "
                         + std::to_string(data.size()) + " vectors");
    const size_t d = size_t(index->d);
    std::vector<float> matrix(data.size() * d);
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i].size() != d)
            throw IndexError("make_index_ip: vector " + std::to_string(i) + " has " + std::to_string(data[i].size())
                             + " values, the index " + std::to_string(d));
        // Rows lie end to end: with d = 4, vector 2 fills the values 8 to 11.
        std::copy(data[i].begin(), data[i].end(), matrix.begin() + std::ptrdiff_t(i * d));
    }
    normalise_rows(matrix.data(), data.size(), d);
    const std::vector<idx_t> xids(ids.begin(), ids.end());
    index->add_with_ids(idx_t(data.size()), matrix.data(), xids.data());
    return index;
}

// Identifiers that the index does not hold are ignored, and an identifier held several times loses
// all its vectors. Callers learn whether anything went by comparing ntotal before and after.
faiss::Index* remove_ids_from_index(faiss::Index* index, const std::vector<std::int64_t>& ids)
{
    if (!index)
        throw IndexError("remove_ids_from_index: no index");
    const std::vector<idx_t> xids(ids.begin(), ids.end());
    faiss::IDSelectorBatch selector(xids.size(), xids.data());
    index->remove_ids(selector);
    return index;
}

// Only the address of `sql` is kept, so the manager must outlive this object. The vector width is
// read once here and holds for every folder loaded later.
SaveIndex::SaveIndex(const KnowledgeBaseManager& sql, std::optional<StopEvent> stop_signal)
    : emb_size_(Settings::instance().EMB_SIZE()), sql_(&sql), stop_signal_(std::move(stop_signal))
{
}

SaveIndex::~SaveIndex() = default;

// Asking for the folder already held returns at once, with changes not yet written still in
// memory. Loading another folder replaces the index and clears dirty_, so additions made with
// `save` false must be written before the folder changes.
void SaveIndex::load_index(const QString& folder_path)
{
    if (folder_path_ && *folder_path_ == folder_path)
        return;
    try {
        const Json record = sql_->get_folder(folder_path);
        std::cout << "load_index " << record.dump() << std::endl;
        if (!record.contains("folder_id") || !record["folder_id"].is_number_integer())
            throw IndexError("no library folder " + folder_path.toStdString());
        const qint64 folder_id = record["folder_id"].get<qint64>();
        const Json folder = SettingsManager::instance().get_value("data_index_folder");
        if (!folder.is_string() || folder.get<std::string>().empty())
            throw IndexError("the setting data_index_folder is not a folder");
        const QString path = folder_index_path(QString::fromStdString(folder.get<std::string>()), folder_id);
        std::unique_ptr<faiss::Index> loaded;
        // Stays empty when there is no index file. Journal records need a file version to refer
        // to, so the first save then writes the whole file.
        std::optional<ContentStamp> base;
        JournalReplay journal;
        if (QFileInfo::exists(path)) {
            ContentStamp content;
            loaded = read_folder_index(path, nullptr, &journal, &content);
            base = content;
        } else {
            // A journal without its file (the file was lost or not restored)
            // still holds batches: they are folded into a new index.
            loaded = new_id_map_index(emb_size_);
            journal = IndexJournal::apply(*loaded, path, ContentStamp{});
        }
        // Checked before the journal is cut, removed or set aside: a folder of another vector
        // width fails with its journal as it was.
        if (loaded->d != emb_size_)
            throw IndexError("the index holds vectors of " + std::to_string(loaded->d) + " values, not "
                             + std::to_string(emb_size_));
        const QString journal_file = journal_path(path);
        bool rewrite = false;
        switch (journal.match) {
        case JournalReplay::Match::None:
            break;
        // For example, a journal of 1000 bytes whose whole records end at 900 is cut to 900, and
        // the next record starts there.
        case JournalReplay::Match::Extends:
            // A torn last record is cut away before anything is appended
            // behind it. A journal this writer cannot cut (a link stands at
            // its name, and what it leads to is not ours to change) is
            // replaced by the file: it takes what was read, and the name goes.
            if (QFileInfo(journal_file).size() != journal.valid_bytes) {
                try {
                    IndexJournal::cut(path, journal.valid_bytes);
                } catch (const IndexError& e) {
                    logger().warning(QStringLiteral("load_index: %1; the index file is written anew")
                                         .arg(QString::fromUtf8(e.what())));
                    rewrite = true;
                }
            }
            break;
        case JournalReplay::Match::Folded:
            logger().warning(QStringLiteral("load_index: the journal %1 extends another version of the index file; "
                                            "%2 vectors folded in, %3 removed")
                                 .arg(journal_file)
                                 .arg(journal.added)
                                 .arg(journal.removed));
            // What the fold added is on disk only in the journal: the file
            // takes it before the journal goes.
            rewrite = journal.added > 0 || journal.removed > 0;
            // The fold changed nothing, so the file already holds all that the journal says and
            // the journal can go without a rewrite.
            if (!rewrite)
                IndexJournal::remove(path);
            break;
        case JournalReplay::Match::Unreadable: {
            const QString aside = IndexJournal::set_aside(path);
            logger().error(QStringLiteral("load_index: the journal %1 cannot be read; set aside as %2")
                               .arg(journal_file, aside.isEmpty() ? QStringLiteral("(the rename failed)") : aside));
            // Loading on would let later batches be appended behind content that no reader can get
            // past.
            if (aside.isEmpty())
                throw IndexError("cannot set the unreadable journal " + journal_file.toStdString() + " aside");
            break;
        }
        }
        // Only a load that succeeded changes what later writes aim at.
        index_ = std::move(loaded);
        index_path_ = path;
        base_ = base;
        // In the other cases no journal belongs to the file any more, or is about to be removed by
        // the rewrite, so counting starts at zero.
        journal_bytes_ = journal.match == JournalReplay::Match::Extends ? journal.valid_bytes : 0;
        dirty_ = false;
        folder_path_ = folder_path;
        // Has to follow the assignments above, since write_index works on the members. If it
        // throws, the folder still counts as loaded and dirty_ is set, so the next save writes the
        // whole file.
        if (rewrite)
            write_index();
        logger().info(QStringLiteral("load indexes ") + QString::number(index_->ntotal));
    } catch (const std::exception& e) {
        throw IndexError("load_index " + std::string(e.what()));
    }
}

// Returns the identifiers that had at least one vector accepted, once each, in the order first
// met. An identifier whose vectors were all skipped is missing from the result, which is how the
// caller can tell.
std::vector<std::int64_t> SaveIndex::save_data(const QString& folder_path, const ImageFeatures& image_features,
                                               bool save)
{
    load_index(folder_path);
    std::vector<std::int64_t> ids;
    std::vector<std::vector<float>> data;
    for (const auto& [file_id, vectors] : image_features) {
        for (const auto& [sub_key, vector] : vectors) {
            (void)sub_key;
            // A vector with an infinity is no vector either: its unit length
            // would be NaN, which no search ever finds (and readers take a
            // folder file holding one as damaged).
            const float sum = std::accumulate(vector.begin(), vector.end(), 0.0f);
            // The sum turns NaN if any value is NaN, but a single infinity leaves it infinite,
            // hence the second test. An empty vector sums to 0 and is caught by the length check
            // below.
            if (std::isnan(sum) || !all_finite(vector.data(), vector.size() * sizeof(float))) {
                logger().warning(std::to_string(file_id) + " feature is None");
                continue;
            }
            if (int(vector.size()) != emb_size_) {
                logger().warning(std::to_string(file_id) + " feature len is error");
                continue;
            }
            ids.push_back(file_id);
            data.push_back(vector);
        }
    }
    if (!ids.empty()) {
        std::vector<float> matrix(data.size() * size_t(emb_size_));
        for (size_t i = 0; i < data.size(); ++i)
            std::copy(data[i].begin(), data[i].end(), matrix.begin() + std::ptrdiff_t(i * size_t(emb_size_)));
        // The same normalised matrix goes to the index and to the journal, so replaying the
        // journal gives the vectors held in memory.
        normalise_rows(matrix.data(), data.size(), size_t(emb_size_));
        add_normalised(ids, matrix);
        if (save) {
            // An estimate made before writing: 8 bytes of identifier and 4 per value for each
            // vector, plus a fixed 64. Ten vectors of 512 values give 10 * 2056 + 64 = 20624.
            // After the append the real file size replaces it.
            const std::int64_t bytes = std::int64_t(ids.size()) * (8 + 4 * emb_size_) + 64;
            // The test of base_ comes first because the last one reads through it. With dirty_
            // set, a record of this batch alone would leave the earlier unsaved changes off the
            // disk. The share bounds how much journal a reader has to replay relative to the file.
            if (!base_ || dirty_ || double(journal_bytes_ + bytes) > kJournalShare * double(base_->size)) {
                write_index();
            } else {
                try {
                    IndexJournal::append_add(*index_path_, *base_, ids, matrix.data(), emb_size_);
                    journal_bytes_ = QFileInfo(journal_path(*index_path_)).size();
                } catch (const IndexError& e) {
                    // The journal did not take the batch (a link or a pipe
                    // at its name, a failed write): the file takes it whole.
                    dirty_ = true;
                    logger().warning(QStringLiteral("save_data: %1; the index file is written whole")
                                         .arg(QString::fromUtf8(e.what())));
                    write_index();
                }
            }
        } else {
            // Nothing reaches the disk here; the next save that accepts a vector sees the flag and
            // writes the whole index, this batch included.
            dirty_ = true;
        }
    }
    std::vector<std::int64_t> distinct;
    std::unordered_set<std::int64_t> seen;
    // Several vectors of one file repeat its identifier: 7, 7, 9 becomes 7, 9.
    for (const std::int64_t id : ids)
        if (seen.insert(id).second)
            distinct.push_back(id);
    return distinct;
}

// Changes memory only. Setting dirty_ rules out a journal append until the whole file has been
// written.
void SaveIndex::make_index_ip(const std::vector<std::int64_t>& ids, const std::vector<std::vector<float>>& data)
{
    if (!index_)
        throw IndexError("make_index_ip: no index loaded");
    try {
        ::make_index_ip(index_.get(), ids, data);
        dirty_ = true;
    } catch (const IndexError&) {
        // Passed on as it is, so that its message does not get the prefix a second time.
        throw;
    } catch (const std::exception& e) {
        throw IndexError("make_index_ip " + std::string(e.what()));
    }
}

// Expects an index to be loaded and `matrix` to hold ids.size() rows of emb_size_ values, already
// normalised; none of this is checked. The caller must then journal the batch, write the file or
// set dirty_.
void SaveIndex::add_normalised(const std::vector<std::int64_t>& ids, const std::vector<float>& matrix)
{
    try {
        const std::vector<idx_t> xids(ids.begin(), ids.end());
        index_->add_with_ids(idx_t(ids.size()), matrix.data(), xids.data());
    } catch (const std::exception& e) {
        throw IndexError("make_index_ip " + std::string(e.what()));
    }
}

void SaveIndex::remove_ids_from_index(const QString& folder_path, const std::vector<std::int64_t>& ids)
{
    load_index(folder_path);
    const idx_t before = index_->ntotal;
    try {
        ::remove_ids_from_index(index_.get(), ids);
    } catch (const IndexError&) {
        throw;
    } catch (const std::exception& e) {
        throw IndexError("remove_ids_from_index " + std::string(e.what()));
    }
    // None of the identifiers was held, so neither a record nor a rewrite is needed.
    if (index_->ntotal == before)
        return;
    // Unlike save_data, no journal share is tested: a removal is appended however long the journal
    // has grown.
    if (!base_ || dirty_) {
        write_index();
        return;
    }
    try {
        IndexJournal::append_remove(*index_path_, *base_, ids);
        journal_bytes_ = QFileInfo(journal_path(*index_path_)).size();
    } catch (const IndexError& e) {
        dirty_ = true;
        logger().warning(QStringLiteral("remove_ids_from_index: %1; the index file is written whole")
                             .arg(QString::fromUtf8(e.what())));
        write_index();
    }
}

// Writes the new file first and removes the journal after it. The other way round, a crash in
// between would lose the batches that only the journal held. A failed write leaves dirty_ set, so
// the next save tries the whole file again.
void SaveIndex::write_index()
{
    if (!index_ || !index_path_)
        throw IndexError("write_index: no index loaded");
    const auto start = std::chrono::steady_clock::now();
    ContentStamp written;
    try {
        write_index_atomically(*index_, *index_path_, &written);
    } catch (...) {
        dirty_ = true;
        throw;
    }
    // The new file holds everything: its predecessor's journal is obsolete
    // (and folded in without effect by readers if this removal is lost in a
    // crash).
    IndexJournal::remove(*index_path_);
    // Later records are tied to this version of the file, so the stamp must change together with
    // the journal length.
    base_ = written;
    journal_bytes_ = 0;
    dirty_ = false;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Keeps four characters of the seconds: 0.123456 is logged as 0.12, and 12.345678 as 12.3.
    logger().debug(QStringLiteral("indexes ") + QString::number(index_->ntotal) + QStringLiteral(", index time: ")
                   + QString::number(elapsed.count(), 'f', 6).left(4) + QStringLiteral("s"));
}
