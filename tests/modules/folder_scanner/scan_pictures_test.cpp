// What a scan makes of the pictures themselves: photos turned by their Exif
// orientation, through the real scan, loader and save processes and the
// analysis pipeline on the stand-in models.
#include "scanner_test_support.h"

#include "modules/libs/core/thumbnail_record.h"
#include "modules/search_module/search/index_file.h"
#include "turned_photo.h"

#include <faiss/IndexIDMap.h>

#include <cmath>

using namespace scan_e2e;

namespace {

// The picture vector stored under each file id of the folder.
std::map<qint64, std::vector<float>> stored_vectors(qint64 folder_id)
{
    std::map<qint64, std::vector<float>> out;
    const std::unique_ptr<faiss::Index> index = read_folder_index(index_file(folder_id));
    auto* map = dynamic_cast<faiss::IndexIDMap2*>(index.get());
    if (!map) {
        ADD_FAILURE() << "the index file holds no id map";
        return out;
    }
    for (size_t i = 0; i < map->id_map.size(); ++i) {
        std::vector<float> v(size_t(map->d));
        map->index->reconstruct(faiss::Index::idx_t(i), v.data());
        out[map->id_map[i]] = std::move(v);
    }
    return out;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

struct StoredPicture {
    qint64 file_id = 0;
    int width = 0;
    int height = 0;
};

std::map<QString, StoredPicture> stored_pictures(const KnowledgeBaseManager& sql, qint64 folder_id)
{
    std::map<QString, StoredPicture> out;
    const auto rows = sql.execute_query_(
        QStringLiteral("SELECT file_path, file_id, width, height FROM FileBase WHERE folder_id = ?"), {folder_id},
        false, true);
    for (const DbRow& r : *rows)
        out[r.value(0).toString()] = {r.value(1).toLongLong(), r.value(2).toInt(), r.value(3).toInt()};
    return out;
}

TEST_F(ScanE2ETest, PhotosTurnedByTheirExifOrientationAreAnalysedAndStoredUpright)
{
    // The same portrait photo stored as each of the eight orientations: every
    // file is stored with the upright size, its thumbnail shows it upright
    // with that resolution, and the analysis saw the same upright picture.
    const QSize upright(192, 288);
    QStringList files;
    for (int o = 1; o <= 8; ++o)
        files << work.write(QStringLiteral("lib/turned%1.jpg").arg(o), turned_photo::jpeg(upright, o));

    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(import_record());
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    check_invariants(files, true);

    const auto pictures = stored_pictures(sql, 4242);
    const auto vectors = stored_vectors(4242);
    const auto reference = pictures.find(QStringLiteral("turned1.jpg"));
    ASSERT_NE(reference, pictures.end());
    ASSERT_EQ(vectors.count(reference->second.file_id), 1u);
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        const QString name = QStringLiteral("turned%1.jpg").arg(o);
        const auto it = pictures.find(name);
        ASSERT_NE(it, pictures.end());
        EXPECT_EQ(QSize(it->second.width, it->second.height), upright);
        const QString thumb = thumbnail(files[o - 1]);
        const QImage shown(thumb);
        EXPECT_EQ(shown.size(), QSize(133, 200));
        QString why;
        EXPECT_TRUE(turned_photo::is_upright(shown, &why)) << why.toStdString();
        EXPECT_EQ(get_exif_data(thumb).value("resolution", Json()), "192x288");
        ASSERT_EQ(vectors.count(it->second.file_id), 1u);
        EXPECT_GT(cosine(vectors.at(it->second.file_id), vectors.at(reference->second.file_id)), 0.999);
    }
}

} // namespace
