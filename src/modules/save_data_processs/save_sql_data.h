#pragma once
// The rows and thumbnails of one save batch: the library-database rows in
// one transaction, the folder's counts, then one thumbnail JPEG per picture
// or video (the mark that the file is indexed), each written atomically.

#include "modules/db_manager/database_client.h"
#include "modules/save_data_processs/analysed_batch.h"

#include <QImage>

#include <functional>
#include <vector>

// Called (when set) once a batch's thumbnails are all staged and before any
// is put in place; the scanning tests use it to hold a save process in that
// moment long enough to kill it there.
void set_thumbnails_staged_hook(std::function<void()> hook);

class SaveData2Sql {
public:
    explicit SaveData2Sql(const KnowledgeBaseManager& sql) : sql(sql) {}

    // 1 when the rows are stored (their thumbnails then follow), -1 when the
    // rows could not be stored: nothing of the batch is in the database and
    // no thumbnail is written. A failed count update is logged and does not
    // undo stored rows.
    int save_sql_data(const std::vector<AnalysedRecord>& records, const Json& count_record);
    // The rows alone (one transaction): true when stored, false (logged) when
    // nothing of them is.
    bool save_rows(const std::vector<AnalysedRecord>& records);

    // Every thumbnail is synced before it is renamed into place; each folder
    // they went to is synced once at the end, so a batch costs one folder
    // sync per folder instead of one per thumbnail.
    void create_thumbnail_batch(const std::vector<AnalysedRecord>& records);
    // Guarded: a failure is logged with the file path and no file is written.
    // `show`: the thumbnail switch (off: a white square). Returns the path
    // written (empty when none was); with `sync_folder` false its folder is
    // left for the caller to sync.
    void create_thumbnail(const AnalysedRecord& record);
    QString create_thumbnail(const AnalysedRecord& record, bool show, bool sync_folder = true);
    // The thumbnail file's bytes and its path; empty (the reason logged) when
    // it cannot be made.
    QByteArray thumbnail_bytes(const AnalysedRecord& record, bool show, QString* path);
    // Threads writing one batch's thumbnails: most of their time is the
    // disk's sync, which the file system serves together for concurrent
    // callers.
    static constexpr int kThumbnailThreads = 8;

    // Largest side of a thumbnail.
    static constexpr int kThumbnailSide = 200;
    // The picture reduced to fit kThumbnailSide square, never enlarged, RGB.
    static QImage reduce_picture(const QImage& picture);
    // Every picture of the batch reduced as its thumbnail will be, with its
    // decoded size kept for the thumbnail's record: the same thumbnails, from
    // a fraction of the bytes.
    static void reduce_to_thumbnails(AnalysedBatch& batch);

    // The colour pass, which the save process does not use (the analysis
    // already gives each picture its palette): the record with the palette
    // of its picture and the palette's L*a*b* rows ("palette",
    // "color_lab_matrix"); a record without a picture comes back as it was.
    // Errors of the palette reach the caller.
    static AnalysedRecord process_image(AnalysedRecord record);
    // process_image for every record that has a picture, on a thread pool of
    // the default size; records without one are left out. The records come
    // back in the order their jobs finished; when a job failed, the error of
    // the first one to finish failing is thrown instead, once every job has
    // ended.
    static std::vector<AnalysedRecord> get_color_data(const std::vector<AnalysedRecord>& records);

    const KnowledgeBaseManager& sql;
};
