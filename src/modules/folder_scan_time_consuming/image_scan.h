#pragma once
// The scan process of one folder job: walk, then analysis of every picture
// batch (decoded in a loader process) and every video (frames read here),
// handing each result to the job's save process, with progress records to
// the application.

#include "modules/folder_scan_time_consuming/scan_walk.h"
#include "modules/libs/media/batch_data.h"
#include "modules/save_data_processs/analysed_batch.h"
#include "modules/settings/setting_manager.h"
#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"
#include "modules/workers/worker_process.h"

#include <functional>
#include <memory>
#include <optional>
#include <variant>

// The analysis of one loader batch; nullopt when the analysis failed.
class BatchAnalyser {
public:
    virtual ~BatchAnalyser() = default;
    virtual std::optional<AnalysedBatch> get_feature_data(const BatchData& batch, const Json& recognition_param) = 0;
};
// Makes the analysis pipeline (throws when it cannot be made).
using BatchAnalyserFactory = std::function<std::unique_ptr<BatchAnalyser>(bool need_GPU)>;
// The pipeline by default; tests may plug in another (empty: back to the default).
void set_batch_analyser_factory(BatchAnalyserFactory factory);
std::unique_ptr<BatchAnalyser> make_pipeline_analyser(bool need_GPU);
// The shorter side the job's loaders decode its pictures to (0: whole, within
// the read cap): what the job's analysis passes and the thumbnail need.
int loader_read_side(const Json& recognition_param);

// "0:01:05", "1 day, 0:00:00", "-1 day, 23:59:55".
QString duration_text(double seconds);

// Loader processes for `pictures` pictures in batches of `batch_size` on a
// machine with `cores` cores: 2 to 8, never more than there are batches.
int picture_loader_count(int cores, qsizetype pictures, int batch_size);

// Where the scan process's time went, in seconds; printed as one console
// line at the end of a job (the scan benchmark reads it).
struct ScanStageTimes {
    double walk = 0;
    double setup = 0;       // the analysis pipeline made, the save process started
    double decode_wait = 0; // waiting for a decoded batch
    double analysis = 0;
    double save_wait = 0;   // handing results to the save process, and its end
    double loader_start = 0; // starting the loader processes
    double first_batch = 0;  // from then to the first decoded batch in hand
    QString line() const;
};

class ResultHandOver;

class ImageScan {
public:
    // Runs the whole job; never throws.
    ImageScan(Json recognition_param, std::shared_ptr<QueueSender> progress_queue,
              std::optional<StopEvent> stop_signal);

    // Whether the job failed: something it found was not analysed or not
    // stored (a dead loader or save process, a failed hand-over, no analysis
    // pipeline). An error record has then been sent and the scan process
    // exits with kFailedExitCode, so the job is not taken as complete.
    bool failed() const { return failed_; }
    static constexpr int kFailedExitCode = 1;

    // Batch handlers (public for tests).
    void process_feature_data(const BatchData& batch);
    void process_video_feature_data(const BatchData& batch, const QString& video_path);
    void add_video_process();
    // A counts record; `first` adds indexed_image and exception_image.
    Json counts_record(const QString& estimate, bool first = false) const;

    // For tests: build the object without running the job.
    struct NoRun {};
    ImageScan(NoRun, Json recognition_param, std::shared_ptr<QueueSender> progress_queue,
              std::optional<StopEvent> stop_signal, std::shared_ptr<QueueSender> features_output_queue);
    ~ImageScan();
    std::unique_ptr<BatchAnalyser> image_feature_detector;
    qint64 processed_items = 0;
    qint64 image_total = 0;
    qint64 time_items = 0;
    // Folders of the walk that exist and could not be listed: their
    // pictures were left out (every counts record says how many).
    qint64 unreadable_folders = 0;
    double start_time = 0;

private:
    void get_feature_and_save_data();
    void picture_loop(const QStringList& image_paths, int batch_size);
    // false when the job must end at once (a stop).
    bool video_loop(const QStringList& video_paths, int batch_size);
    void put_progress(const Json& record);
    // Marks the job failed; the first failure sends its error record.
    void fail(const QString& log_text, const QString& user_text);
    bool put_features(const WorkerMessage& message);
    bool put_result(std::optional<AnalysedBatch> result);
    bool hand_over(std::variant<AnalysedBatch, WorkerMessage> item);
    // Sends what waits for the save process, then closes this end of the
    // results queue (the save process sees the end).
    void close_features();
    // The results could not reach the save process: a failure, unless the
    // job was stopped.
    void save_process_gone(const QString& error);
    void wait_for_save_process();
    // Starts the job's save process with the files whose rows go first.
    // `whole_folder` when the walk listed the whole folder (no stop), so
    // that image_total is the folder's.
    void start_save_process(const QStringList& del_file, bool whole_folder);
    double now() const;

    Json recognition_param_;
    std::shared_ptr<QueueSender> progress_queue_;
    std::optional<StopEvent> stop_signal_;
    QString folder_path_;
    QString scan_or_in_;
    std::shared_ptr<QueueSender> features_output_queue_;
    std::unique_ptr<ResultHandOver> hand_over_;
    std::shared_ptr<WorkerProcess> save_process_;
    bool failed_ = false;
    ScanStageTimes stage_;
};

// The worker role "scan": arguments job record, progress queue (sending end),
// stop event.
void register_scan_worker_roles();
inline constexpr char kScanRole[] = "scan";
