#include "modules/save_data_processs/folder_vector_index.h"

#include "modules/app_settings/app_settings.h"
#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/libs/log/logger.h"
#include "modules/save_data_processs/atomic_file.h"
#include "modules/settings/setting_manager.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>

#include <QFile>

#include <cmath>
#include <set>

namespace {

// The folder's index file, kept in memory between writes.
class FaissFolderIndex : public FolderVectorIndex {
public:
    explicit FaissFolderIndex(const KnowledgeBaseManager& sql) : sql_(sql) {}

    std::vector<qint64> save_data(const QString& folder_path, const FeatureMap& features) override
    {
        load(folder_path);
        const int d = Settings::instance().EMB_SIZE();
        std::vector<faiss::Index::idx_t> ids;
        std::vector<float> data;
        std::set<qint64> distinct;
        std::vector<qint64> out;
        for (const auto& [id, vectors] : features)
            for (const auto& v : vectors) {
                double sum = 0;
                for (float x : v)
                    sum += x;
                if (std::isnan(sum)) {
                    logger().warning(QString::number(id) + QStringLiteral(" feature is None"));
                    continue;
                }
                if (int(v.size()) != d) {
                    logger().warning(QString::number(id) + QStringLiteral(" feature len is error"));
                    continue;
                }
                ids.push_back(id);
                data.insert(data.end(), v.begin(), v.end());
                if (distinct.insert(id).second)
                    out.push_back(id);
            }
        if (ids.empty())
            return out;
        faiss::fvec_renorm_L2(size_t(d), ids.size(), data.data());
        index_->add_with_ids(faiss::Index::idx_t(ids.size()), data.data(), ids.data());
        write_index();
        return out;
    }

    void remove_ids_from_index(const QString& folder_path, const std::vector<qint64>& ids) override
    {
        load(folder_path);
        std::vector<faiss::Index::idx_t> list(ids.begin(), ids.end());
        faiss::IDSelectorBatch selector(list.size(), list.data());
        index_->remove_ids(selector);
    }

    void write_index() override
    {
        if (!index_)
            return;
        faiss::VectorIOWriter writer;
        faiss::write_index(index_.get(), &writer);
        QString error;
        const QByteArray bytes(reinterpret_cast<const char*>(writer.data.data()), qsizetype(writer.data.size()));
        if (!write_file_atomically(index_path_, bytes, &error))
            throw std::runtime_error(error.toStdString());
    }

    std::vector<qint64> stored_ids(const QString& folder_path) override
    {
        load(folder_path);
        std::set<qint64> s(index_->id_map.begin(), index_->id_map.end());
        return {s.begin(), s.end()};
    }

private:
    void load(const QString& folder_path)
    {
        if (index_ && folder_path == folder_path_)
            return;
        try {
            Json folder = sql_.get_folder(folder_path);
            if (!folder.contains("folder_id"))
                folder = sql_.get_folder(resolve_folder_path(folder_path));
            if (!folder.contains("folder_id"))
                throw std::runtime_error("the folder is not in the library");
            const QString dir =
                QString::fromStdString(SettingsManager::instance().get_value("data_index_folder").get<std::string>());
            index_path_ = dir + QLatin1Char('/') + QString::number(folder["folder_id"].get<std::int64_t>())
                          + QStringLiteral(".index");
            std::unique_ptr<faiss::IndexIDMap2> index;
            if (QFile::exists(index_path_)) {
                std::unique_ptr<faiss::Index> read(faiss::read_index(QFile::encodeName(index_path_).constData()));
                auto* map = dynamic_cast<faiss::IndexIDMap2*>(read.get());
                if (!map)
                    throw std::runtime_error("the index file is not an id-mapped index");
                read.release();
                index.reset(map);
            } else {
                auto* flat = new faiss::IndexFlatIP(Settings::instance().EMB_SIZE());
                index = std::make_unique<faiss::IndexIDMap2>(flat);
                index->own_fields = true;
            }
            logger().info(QStringLiteral("load indexes %1").arg(index->ntotal));
            index_ = std::move(index);
            folder_path_ = folder_path;
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("load_index ") + e.what());
        }
    }

    const KnowledgeBaseManager& sql_;
    std::unique_ptr<faiss::IndexIDMap2> index_;
    QString index_path_;
    QString folder_path_;
};

} // namespace

std::unique_ptr<FolderVectorIndex> make_folder_vector_index(const KnowledgeBaseManager& sql, const StopEvent*)
{
    return std::make_unique<FaissFolderIndex>(sql);
}
