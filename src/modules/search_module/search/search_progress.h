#pragma once
// The search process: one SearchProgress object that takes requests off the
// input queue one at a time and answers each on the output queue
// (search_protocol.h). It keeps for its whole life what its first requests
// load: the text model, the query analysis models, the index of the search
// scope and the colour table.

#include "modules/search_module/search/color_search.h"
#include "modules/search_module/search/faiss_retrieval.h"
#include "modules/search_module/search/search_protocol.h"
#include "modules/settings/setting_manager.h"
#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"

#include <opencv2/core.hpp>

#include <QCborValue>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class KnowledgeBaseManager;
class QTemporaryDir;
class ImageFeatureDetector;
class SettingChangeValue;
struct HitRow;
namespace oriventa::model_inference {
class TextFeatureExtract;
}

class SearchProgress {
public:
    // Longest single wait for a request, so a stop is seen promptly.
    static constexpr int kPollMs = 250;

    // Builds the process's objects; with `run` the request loop runs until the
    // stop event is set or the application has gone. Database errors of the
    // construction are raised.
    SearchProgress(std::shared_ptr<QueueReceiver> input_queue, std::shared_ptr<QueueSender> output_queue,
                   std::optional<StopEvent> stop_signal, bool run = true);
    ~SearchProgress();

    void process_data();
    // Answers one request (any value read off the queue).
    void handle_request(const QCborValue& item);

    void pic_search_pic(const QStringList& all_files);
    SearchHits get_pic_search_pic_result(const cv::Mat& img, bool is_face);
    std::vector<cv::Mat> main_body_detect(const cv::Mat& img, const Json& recognition_param, bool is_face);
    void description_search_pic(const QString& text);
    void filename_search_pic(const QString& keyword);
    void text_search_pic(const QString& keyword);
    void color_search_pic(const QString& color);
    SearchHits result_list_picture(const std::vector<HitRow>& results);
    void faiss_load_index(bool force_load = false);
    // The index's retrieval, with the folders it found unreadable reported.
    SearchHits retrieve(const std::vector<std::vector<float>>& query_vector, bool is_text = false);
    // With the retrieval's settings read ahead (FaissRetrieval::plan).
    SearchHits retrieve(const std::vector<std::vector<float>>& query_vector, const FaissRetrieval::Plan& plan);

    bool need_GPU() const { return need_GPU_; }
    FaissRetrieval& index() { return *index_; }
    // Folder of this process's query crop files.
    QString crop_folder() const;

private:
    // A reply; the last one of a request is sent with put_final.
    void put(const QString& kind, const QCborValue& payload);
    void put_final(const QString& kind, const QCborValue& payload);
    // put_final of the hits as columns (write_hit_columns), written straight
    // into CBOR.
    void put_final_hits(const QString& kind, const SearchHits& hits);
    // One "error" reply listing the folders of `error_msg` by path.
    void report_index_problems(const LoadReport& error_msg);
    SearchHits retrieve(const std::vector<std::vector<float>>& query_vector, const FaissRetrieval::Plan* plan, bool is_text);
    void remove_old_crops();

    std::unique_ptr<ImageFeatureDetector> image_feature_detector_;
    std::unique_ptr<oriventa::model_inference::TextFeatureExtract> text_feature_extract_;
    std::shared_ptr<QueueReceiver> input_queue_;
    std::shared_ptr<QueueSender> output_queue_;
    std::optional<StopEvent> stop_signal_;
    bool need_GPU_ = false;
    std::unique_ptr<FaissRetrieval> index_;
    SettingChangeValue* setting_change_value_;
    std::unique_ptr<KnowledgeBaseManager> sql_;
    std::unique_ptr<ColorSearchPic> color_search_class_;
    std::unique_ptr<QTemporaryDir> crop_dir_;
    bool final_sent_ = false;
};

// Entry of the search process. Returns the exit code.
int search_process(std::shared_ptr<QueueReceiver> input_queue, std::shared_ptr<QueueSender> output_queue,
                   std::optional<StopEvent> stop_signal);

// "search": arguments input queue (receiving end), output queue (sending
// end), stop event.
inline constexpr char kSearchRole[] = "search";
void register_search_worker_roles();

class WorkerProcess;

// A search process started on two new queues. Only the process holds their
// other ends, so its death closes the reply queue. On failure `process` is
// null and `error` says why.
struct SearchProcessLink {
    std::shared_ptr<WorkerProcess> process;
    std::shared_ptr<QueueSender> requests;
    std::shared_ptr<QueueReceiver> replies;
};
SearchProcessLink start_search_process(const StopEvent& stop, QString* error);

// 32 lower-case hexadecimal digits of a new time-based (version 1) UUID.
QString uuid1_hex();
