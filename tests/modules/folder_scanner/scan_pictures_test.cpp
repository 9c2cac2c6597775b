// What a scan makes of the pictures themselves: photos turned by their Exif
// orientation, through the real scan, loader and save processes and the
// analysis pipeline on the stand-in models.
#include "scanner_test_support.h"

#include "modules/folder_scan_time_consuming/image_scan.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/libs/media/dataloader.h"
#include "modules/save_data_processs/save_sql_data.h"
#include "modules/search_module/pipeline/image_feature_detector.h"
#include "modules/search_module/search/index_file.h"
#include "turned_photo.h"

#include <faiss/IndexIDMap.h>

#include <QPainter>

#include <algorithm>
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

// A photo-like picture: smooth light, a few shapes and fine grain.
QImage photo(QSize size, int seed)
{
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            const unsigned grain = (unsigned(x) * 2654435761u ^ unsigned(y) * 40503u ^ unsigned(seed)) >> 28;
            row[3 * x] = uchar(std::min(255, 40 + x * 160 / size.width() + int(grain)));
            row[3 * x + 1] = uchar(std::min(255, 30 + y * 150 / size.height() + int(grain)));
            row[3 * x + 2] = uchar((seed * 53) % 200 + int(grain));
        }
    }
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 5; ++i) {
        p.setBrush(QColor::fromHsv((seed * 67 + i * 71) % 360, 180, 90 + 30 * i));
        p.setPen(Qt::NoPen);
        const int r = size.height() / (4 + i);
        p.drawEllipse(QPoint((seed * 131 + i * 293) % size.width(), (seed * 71 + i * 157) % size.height()), r, r);
    }
    return image;
}

TEST_F(ScanE2ETest, PicturesDecodedNoLargerThanTheAnalysisNeedsGiveTheSameRecords)
{
    // The import decodes large JPEGs at a reduced scale and hands them over
    // through shared memory; what it stores is what the analysis makes of
    // the pictures decoded whole: the same sizes, vectors within a cosine of
    // 0.995, and thumbnails within 6 levels per channel on average.
    const Json record = import_record();
    ASSERT_EQ(loader_read_side(record), ImageFeatureDetector::kPictureInputSide);
    // Passes that look at details or count colours take the pictures whole.
    for (const char* pass : {"is_mainBody", "is_face", "is_ocr", "is_color"}) {
        Json other = record;
        other[pass] = 1;
        EXPECT_EQ(loader_read_side(other), 0) << pass;
    }
    QStringList files;
    for (int i = 0; i < 6; ++i) {
        files << folder_path + QStringLiteral("/photo%1.jpg").arg(i);
        ASSERT_TRUE(photo(i % 2 ? QSize(1600, 1200) : QSize(1200, 1600), i).save(files.last(), "JPG", 90));
    }
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(record);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
    check_invariants(files, true);
    const auto pictures = stored_pictures(sql, 4242);
    const auto vectors = stored_vectors(4242);

    // The pipeline here, on the pictures decoded whole.
    BatchData whole;
    const CustomDataset dataset(files);
    for (qsizetype i = 0; i < dataset.size(); ++i) {
        whole.batch.append(dataset.item(i).picture);
        whole.img_paths.append(files[i]);
        ASSERT_EQ(whole.batch.last().width(), i % 2 ? 1600 : 1200);
    }
    Json with_folders = record;
    with_folders["thumbnail_folder"] = setting_text("thumbnail_folder").toStdString(); // as the scan process adds it
    const auto analysed = make_pipeline_analyser(false)->get_feature_data(whole, with_folders);
    ASSERT_TRUE(analysed);
    ASSERT_EQ(analysed->images_info.size(), size_t(files.size()));
    for (size_t i = 0; i < analysed->images_info.size(); ++i) {
        const Json& info = analysed->images_info[i].info;
        const QString name = QFileInfo(QString::fromStdString(info["file_path"].get<std::string>())).fileName();
        SCOPED_TRACE(name.toStdString());
        const auto it = pictures.find(name);
        ASSERT_NE(it, pictures.end());
        EXPECT_EQ(it->second.width, info["width"].get<int>());
        EXPECT_EQ(it->second.height, info["height"].get<int>());
        const qint64 id = info["file_id"].get<qint64>();
        const auto reference = std::find_if(analysed->image_features.begin(), analysed->image_features.end(),
                                            [&](const auto& f) { return f.first == id; });
        ASSERT_NE(reference, analysed->image_features.end());
        ASSERT_EQ(vectors.count(it->second.file_id), 1u);
        EXPECT_GT(cosine(vectors.at(it->second.file_id), reference->second.at(0)), 0.995);

        const QString thumb = thumbnail(folder_path + QLatin1Char('/') + name);
        const QImage shown(thumb);
        const QImage expected = SaveData2Sql::reduce_picture(whole.batch[qsizetype(i)]);
        ASSERT_EQ(shown.size(), expected.size());
        qint64 diff = 0;
        const QImage a = shown.convertToFormat(QImage::Format_RGB888);
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width() * 3; ++x)
                diff += std::abs(int(a.constScanLine(y)[x]) - int(expected.constScanLine(y)[x]));
        EXPECT_LT(double(diff) / (qint64(a.width()) * a.height() * 3), 6.0);
    }
}

} // namespace
