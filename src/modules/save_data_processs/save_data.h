#pragma once
// The save process of a folder job: it takes the analysis results from the
// results queue and stores them in save batches. Per batch the order is:
// vectors (the folder's index file, written atomically), then the rows (one
// transaction) and the folder counts, then the thumbnails, which mark the
// files as indexed. A batch whose rows fail loses its vectors again at once,
// so nothing is marked indexed that is not stored, and the next rescan
// analyses those files anew.
//
// A thread reads the queue ahead while a batch is written, and everything
// that waited meanwhile (up to kMaxBatchRecords pictures) becomes the next
// save batch: one transaction, one index-journal append and one sync per
// thumbnail folder, however small the pictures. A batch whose rows fail thus
// loses everything that waited with it.
//
// Items on the results queue, in order: batch results (analysed_batch.h),
// "image_done", per video {"type": "video_begin"}, its batch results and
// {"type": "video_end"}, and null as the end marker. When the scan process
// goes away without the end marker (the queue closes), what is complete is
// written and the process ends.
//
// The process holds its folder's save lock (folder_save_lock.h) from before
// its first write to its end, and exits non-zero when anything it was given
// could not be stored, so the job is not taken as complete.
//
// A stop (the job's stop event) ends the analysis at once, but what the scan
// process analysed before it is still written: the window counted those
// files as done, and the job that resumes the folder skips what is stored,
// so its count starts where the stopped one left off. The process then ends
// at the end marker or the closed queue, or after stop_flush_ms, whichever
// comes first; what is not written by then is left for the next rescan. The
// time counts from the stop (an item is waited for in short slices), and
// the end of a stopped job adds no work of its own: the folder file is not
// rewritten whole (each batch is in its journal) nor its counts read again
// from all rows (each batch moved them); the job that resumes does both.

#include "modules/db_manager/database_client.h"
#include "modules/save_data_processs/analysed_batch.h"
#include "modules/save_data_processs/folder_save_lock.h"
#include "modules/save_data_processs/folder_vector_index.h"
#include "modules/save_data_processs/save_sql_data.h"
#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"

#include <QElapsedTimer>
#include <QStringList>

#include <memory>
#include <optional>

struct SaveDataArgs {
    std::optional<StopEvent> stop_signal;
    std::shared_ptr<QueueReceiver> features_output_queue;
    qint64 processed_items = 0; // files the walk skipped
    qint64 image_total = 0;     // files of the job
    QStringList del_image;      // full paths to re-index
    QString folder_path;        // as the job record holds it
    // The walk listed the whole folder: image_total is the folder's, and the
    // folder's counts take it at once, before any batch (a job stopped or
    // killed before its first batch still shows what waits).
    bool whole_folder = false;
    // Longest time after a stop for writing what was analysed before it
    // (the lock's wait included).
    int stop_flush_ms = 15000;
};

class SaveProcess {
public:
    SaveProcess(SaveDataArgs args, const KnowledgeBaseManager& sql, std::unique_ptr<FolderVectorIndex> index);
    // Runs to the end; never throws. False when something it was given could
    // not be stored (the folder missing, its lock not had, a batch whose
    // vectors or rows failed, the scan process gone before its end marker).
    bool run();

    // Longest wait for one queue item.
    static constexpr int kGetWaitMs = 10000;
    // Longest wait for the folder's lock, held by an earlier save process.
    static constexpr int kLockWaitMs = 90000;
    // Save-batch size (queue items) after `processed_items` handled items.
    static int batch_size_for(qint64 processed_items, int current);
    // Most pictures in one save batch.
    static constexpr qsizetype kMaxBatchRecords = 512;
    // Most queue items and bytes read ahead while a batch is written.
    static constexpr size_t kReadAheadItems = 256;
    static constexpr qint64 kReadAheadBytes = 64LL << 20;

    int written_batches() const { return written_batches_; }

    qint64 indexed_image = 0;
    qint64 exception_image = 0;
    qint64 processed_items = 0;
    int batch_size = 1;

private:
    enum class Kind { Pictures, Video };
    bool run_locked();
    // Whether the job was stopped (the first time it is seen, the time
    // left for writing starts).
    bool stopped();
    // Whether the time for writing after the stop has run out.
    bool stop_flush_over();
    // How long the next wait for an item may be.
    int item_wait_ms() const;
    void prune_orphan_vectors();
    void delete_reindexed_files();
    // Writes one save batch; false when it was dropped.
    bool write_batch(std::vector<AnalysedBatch> items, Kind kind);
    // The stored counts are read from the folder's rows once and then moved
    // by what each batch changes (read from the batch's rows before and
    // after); `recount` reads them from all rows again.
    Json count_record(bool recount = false);
    void store_counts(bool recount = false);
    struct StoredCounts {
        qint64 files = 0;  // distinct files with rows
        qint64 failed = 0; // of which with a failed row
    };
    struct PathRows {
        std::vector<std::pair<qint64, QString>> rows; // file_id, path
        StoredCounts counts;
    };
    PathRows rows_of_paths(const QStringList& relative_paths) const;

    SaveDataArgs args_;
    const KnowledgeBaseManager& sql_;
    SaveData2Sql writer_;
    std::unique_ptr<FolderVectorIndex> index_;
    std::optional<qint64> folder_id_;
    std::unique_ptr<FolderSaveLock> lock_;
    bool failed_ = false;
    std::optional<StoredCounts> stored_;
    QElapsedTimer since_stop_;
    // Time spent writing batches (the scan benchmark's save share), and its
    // parts.
    double write_seconds_ = 0;
    int written_batches_ = 0;
    qint64 written_records_ = 0;
    struct StepSeconds {
        double lookups = 0, vectors = 0, rows = 0, counts = 0, thumbnails = 0;
    } step_seconds_;
};

// Removes the temporary files that a write of the folder's index file left
// when it was killed ("<id>.index.XXXXXX"); the caller holds the folder lock.
void remove_stale_index_temporaries(const QString& data_index_folder, qint64 folder_id);

// Removes the thumbnails a killed save process of the folder left staged and
// never put in place ("<thumbnail>.jpg.tmp-XXXXXX" anywhere under
// "<thumbnail_folder>/<id>/"); nothing else, and no link is followed. The
// caller holds the folder lock, so no living writer is staging there.
void remove_stale_thumbnail_temporaries(const QString& thumbnail_folder, qint64 folder_id);

// For a job that starts no save process: when a killed save process left the
// folder's lock behind, the lock is taken (without waiting; a living save
// process keeps it) and what that process left half-written goes with it.
void clear_killed_save_leftovers(qint64 folder_id);

// The picture's path relative to its library folder, as rows store it.
QString file_split_path(const QString& folder_path, const QString& file_path);

// The worker role "save": arguments stop event, results queue (receiving
// end), processed_items, image_total, del_image (list), folder_path,
// whole_folder.
void register_save_worker_roles();
inline constexpr char kSaveRole[] = "save";
