// An imported folder can be searched: by vector through the merged index of
// the search scope, and by file name through the full-text index.
#include "modules/search_module/search/faiss_retrieval.h"
#include "scanner_test_support.h"

#include "modules/search_module/search/index_file.h"

#include <faiss/IndexIDMap.h>
#include <faiss/impl/IDSelector.h>

using namespace scan_e2e;

namespace {

TEST_F(ScanE2ETest, AnImportedFolderIsFoundByVectorAndByName)
{
    const QString wanted = picture(QStringLiteral("beach/sunset_red.png"), 11, 320, 240);
    picture(QStringLiteral("city/night.png"), 12, 320, 240);
    picture(QStringLiteral("city/bridge.png"), 13, 320, 240);
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(import_record());
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));

    // The stored vector of the wanted picture as the query.
    const Stored s = stored();
    const qint64 id = s.rows.at(QStringLiteral("beach/sunset_red.png")).at(0).file_id;
    std::unique_ptr<faiss::Index> index(faiss::read_index(QFile::encodeName(index_file(4242)).constData()));
    auto* map = dynamic_cast<faiss::IndexIDMap2*>(index.get());
    ASSERT_TRUE(map);
    std::vector<float> query(size_t(map->d));
    map->reconstruct(id, query.data());

    SettingChangeValueFactory::create_setting_change_value().set_value("selected_search_folder_list",
                                                                        Json::array({folder_path.toStdString()}));
    FaissRetrieval retrieval;
    retrieval.load_index_id_to_memory(true);
    const SearchHits hits = retrieval.retrieve({query});
    ASSERT_FALSE(hits.isEmpty());
    EXPECT_EQ(hits.first().path, wanted);
    EXPECT_NEAR(hits.first().score.value_or(0), 100.0, 1.0);

    const auto by_name = sql.search_file_name(QStringLiteral("sunset"));
    ASSERT_EQ(by_name.size(), 1u);
    EXPECT_EQ(by_name[0].file_path, QStringLiteral("beach/sunset_red.png"));
}

TEST_F(ScanE2ETest, ARescanGivesStoredPicturesTheirLostVectorsBack)
{
    QStringList files;
    for (int i = 0; i < 4; ++i)
        files << picture(QStringLiteral("p%1.png").arg(i), unsigned(30 + i));
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(import_record());
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    Stored before = stored();
    const qint64 lost = before.rows.at(QStringLiteral("p2.png")).at(0).file_id;
    const qint64 kept = before.rows.at(QStringLiteral("p1.png")).at(0).file_id;

    // One picture's vectors are gone from the index file (a batch that only a
    // journal held, lost with it), while its row and thumbnail stay.
    const QString file = index_file(4242);
    std::unique_ptr<faiss::Index> index = read_folder_index(file);
    const faiss::Index::idx_t lost_id = lost;
    faiss::IDSelectorBatch gone(1, &lost_id);
    ASSERT_GT(index->remove_ids(gone), 0u);
    write_index_atomically(*index, file);
    QFile::remove(journal_path(file));
    ASSERT_EQ(stored().index.count(lost), 0u);

    // A rescan of the unchanged folder analyses that picture again, and only it.
    scanner.scan_one_folder(folder_path);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    check_invariants(files, true);
    const Stored after = stored();
    ASSERT_EQ(after.rows.at(QStringLiteral("p2.png")).size(), 1u);
    EXPECT_NE(after.rows.at(QStringLiteral("p2.png")).at(0).file_id, lost);
    EXPECT_EQ(after.rows.at(QStringLiteral("p1.png")).at(0).file_id, kept);
    EXPECT_EQ(after.rows.size(), 4u);

    // Healed: the next rescan touches nothing.
    scanner.scan_one_folder(folder_path);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    EXPECT_EQ(stored().rows.at(QStringLiteral("p2.png")).at(0).file_id, after.rows.at(QStringLiteral("p2.png")).at(0).file_id);
}

} // namespace
