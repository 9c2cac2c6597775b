#pragma once
// The rows and thumbnails of one save batch: the library-database rows in
// one transaction, the folder's counts, then one thumbnail JPEG per picture
// or video (the mark that the file is indexed), each written atomically.

#include "modules/db_manager/database_client.h"
#include "modules/save_data_processs/analysed_batch.h"

#include <QImage>

#include <vector>

class SaveData2Sql {
public:
    explicit SaveData2Sql(const KnowledgeBaseManager& sql) : sql(sql) {}

    // 1 when the rows are stored (their thumbnails then follow), -1 when the
    // rows could not be stored: nothing of the batch is in the database and
    // no thumbnail is written. A failed count update is logged and does not
    // undo stored rows.
    int save_sql_data(const std::vector<AnalysedRecord>& records, const Json& count_record);

    void create_thumbnail_batch(const std::vector<AnalysedRecord>& records);
    // Guarded: a failure is logged with the file path and no file is written.
    // `show`: the thumbnail switch (off: a white square).
    void create_thumbnail(const AnalysedRecord& record);
    void create_thumbnail(const AnalysedRecord& record, bool show);
    // Threads writing one batch's thumbnails.
    static constexpr int kThumbnailThreads = 4;

    // Largest side of a thumbnail.
    static constexpr int kThumbnailSide = 200;
    // The picture reduced to fit kThumbnailSide square, never enlarged, RGB.
    static QImage reduce_picture(const QImage& picture);
    // Every picture of the batch reduced as its thumbnail will be, with its
    // decoded size kept for the thumbnail's record: the same thumbnails, from
    // a fraction of the bytes.
    static void reduce_to_thumbnails(AnalysedBatch& batch);

    const KnowledgeBaseManager& sql;
};
