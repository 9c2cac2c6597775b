/*
 * Gives a test a library folder, input records for it and ways to read back what was stored.
 * Building a `Library` makes the directory and inserts its folder row; `record` and `batch` then
 * only assemble data in memory, and the test passes that to the code it exercises. Afterwards
 * `file_rows` reads the rows in the database, while `index_file` and `index_ids` look at the Faiss
 * file. The folder id ties these together: it is in the row, in each record and in the index
 * file's name, so the readers need the id the library was built with.
 */
#pragma once
// Shared by the scanning tests: a library folder with its row, analysed
// records made here, and readers of what a job stored (rows, index file,
// thumbnails).

#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/save_data_processs/analysed_batch.h"
#include "modules/search_module/search/index_file.h"
#include "modules/settings/setting_change_value.h"
#include "library_invariants.h"
#include "temp_workdir.h"

#include <faiss/IndexIDMap.h>
#include <faiss/index_io.h>

#include <QDir>
#include <QFile>
#include <QImage>

#include <map>
#include <memory>
#include <set>

namespace scan_test {

inline QString setting_text(const char* key)
{
    return SettingChangeValueFactory::create_setting_change_value().get_text(key);
}

inline QString index_file(qint64 folder_id)
{
    return setting_text("data_index_folder") + QStringLiteral("/%1.index").arg(folder_id);
}

// Distinct ids of a folder's index file; empty when there is none. Fails the
// test when the file exists and Faiss cannot load it.
inline std::multiset<qint64> index_ids(qint64 folder_id)
{
    return library_invariants::index_ids(index_file(folder_id));
}

struct Row {
    qint64 file_id;
    QString file_path;
    int status;
};

inline std::vector<Row> file_rows(const KnowledgeBaseManager& sql, qint64 folder_id)
{
    std::vector<Row> rows;
    // Sorting by path gives tests a fixed order to compare against, whatever order the rows were
    // inserted in. The column positions read below follow this SELECT list.
    const auto got = sql.execute_query_(
        QStringLiteral("SELECT file_id, file_path, status FROM FileBase WHERE folder_id = ? ORDER BY file_path"),
        {folder_id}, false, true);
    for (const DbRow& r : *got)
        rows.push_back({r.value(0).toLongLong(), r.value(1).toString(), r.value(2).toInt()});
    return rows;
}

// Repeatable pseudo-random pixels: the same size and seed give the same picture, so no image files
// are needed.
inline QImage noise(int w, int h, unsigned seed)
{
    QImage img(w, h, QImage::Format_RGB888);
    unsigned x = seed * 2654435761u + 1;
    for (int y = 0; y < h; ++y) {
        // Each row is fetched anew because QImage pads rows to four bytes: at width 5, 15 pixel
        // bytes occupy 16.
        uchar* row = img.scanLine(y);
        for (int i = 0; i < w * 3; ++i) {
            x = x * 1103515245u + 12345u;
            // The low bits of such a generator repeat after short periods, so the byte comes from
            // bits 16 to 23.
            row[i] = uchar(x >> 16);
        }
    }
    return img;
}

// A library folder with its row, inside the test's working folder.
struct Library {
    qint64 folder_id = 4242;
    QString folder_path;
    KnowledgeBaseManager sql;

    explicit Library(const TempWorkDir& work, const QString& name = QStringLiteral("lib"), qint64 id = 4242)
        : folder_id(id)
    {
        QDir().mkpath(work.file(name));
        folder_path = resolve_folder_path(work.file(name));
        Json record = Json::object();
        record["folder_id"] = folder_id;
        record["folder_path"] = folder_path.toStdString();
        record["scan_or_in"] = "in";
        record["image_storage_complete"] = 0;
        sql.insert_folder(folder_id, folder_path, record);
    }

    QString thumbnail(const QString& file) const { return get_thumbnail_path(folder_id, folder_path, file, false); }

    // One analysed picture record (status 0 with a picture, or a failure).
    AnalysedRecord record(qint64 file_id, const QString& relative, bool failed = false,
                          const QString& type = QStringLiteral("image")) const
    {
        AnalysedRecord r;
        const QString path = folder_path + QLatin1Char('/') + relative;
        r.info["file_id"] = file_id;
        r.info["file_name"] = QFileInfo(path).fileName().toStdString();
        r.info["file_path"] = path.toStdString();
        r.info["folder_id"] = folder_id;
        r.info["folder_path"] = folder_path.toStdString();
        r.info["file_path_split"] = relative.toStdString();
        r.info["file_type"] = type.toStdString();
        r.info["file_info"] = failed ? Json("cannot identify image file") : Json();
        r.info["status"] = failed ? 1 : 0;
        r.info["coord"] = nullptr;
        r.info["frame_second"] = nullptr;
        r.info["del_key"] = 0;
        r.info["width"] = 64;
        r.info["height"] = 48;
        // Failed records and other file types keep an empty picture. The size matches the width
        // and height above, and the id as seed gives different files different pixels.
        if (!failed && type == QStringLiteral("image"))
            r.img_copy = noise(64, 48, unsigned(file_id));
        return r;
    }

    // One peak at `file_id % 512` over a small constant, so ids 3 and 515 share a vector. The id
    // must not be negative, as the remainder is used as an index. The length is about 1.025, not
    // exactly 1.
    static std::vector<float> vector_for(qint64 file_id)
    {
        std::vector<float> v(512, 0.01f);
        v[size_t(file_id % 512)] = 1.0f;
        return v;
    }

    // A batch of pictures; failed ones get no vector.
    AnalysedBatch batch(const std::vector<std::pair<qint64, QString>>& files, const std::set<qint64>& failed = {}) const
    {
        AnalysedBatch b;
        for (const auto& [id, rel] : files) {
            b.images_info.push_back(record(id, rel, failed.count(id) > 0));
            // Each picture gets two vectors under one id, and neighbours overlap: the second
            // vector of id 7 equals the first of id 8. A failed file still has its record, so the
            // two lists can differ in length.
            if (!failed.count(id))
                b.image_features.push_back({id, {vector_for(id), vector_for(id + 1)}});
        }
        return b;
    }
};

} // namespace scan_test
