// Detection over a batch: one worker thread per picture, admitted one at a
// time by the object's semaphore, results gathered in batch order.

#include "modules/search_module/pipeline/image_feature_detector.h"

#include "modules/search_module/pipeline/pipeline_util.h"
#include "modules/search_module/pipeline/semaphore_permit.h"

#include <mutex>
#include <thread>

struct ImageFeatureDetector::DetectionSink {
    std::mutex mutex;
    std::vector<std::pair<int, cv::Mat>> queue;
    std::map<int, std::optional<QString>> coords;
    std::map<int, QString> errors;
};

void ImageFeatureDetector::process_image(int idx, const cv::Mat& origin_img, DetectionSink& sink,
                                         const Json& recognition_param, bool is_face)
{
    // A failure here belongs to this picture alone: it is recorded for the
    // picture's record and never leaves the thread.
    QString error;
    try {
        CropResult result = main_body_detect(origin_img, recognition_param, is_face);
        const std::lock_guard lock(sink.mutex);
        sink.coords[idx] = result.coord;
        if (result.cropped_images.empty()) {
            sink.queue.emplace_back(idx, origin_img);
        } else {
            for (cv::Mat& crop : result.cropped_images)
                sink.queue.emplace_back(idx, std::move(crop));
        }
        return;
    } catch (const std::exception& e) {
        error = pipeline_detail::error_text(e);
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    const QString text = QStringLiteral("main_body_detect: ") + error;
    logger->error(QStringLiteral("process_image %1 ").arg(idx) + text);
    const std::lock_guard lock(sink.mutex);
    sink.errors[idx] = text;
}

DetectionBatch ImageFeatureDetector::main_body_detect_threaded(const std::vector<cv::Mat>& batch,
                                                               const Json& recognition_param, bool is_face)
{
    DetectionSink sink;
    std::vector<std::thread> threads;
    threads.reserve(batch.size());
    // Started threads are joined however the loop ends, so no thread outlives
    // the data it works on.
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner()
        {
            for (std::thread& t : threads)
                if (t.joinable())
                    t.join();
        }
    } joiner{threads};

    for (size_t i = 0; i < batch.size(); ++i) {
        const int idx = int(i);
        SemaphorePermit permit(thread_semaphore);
        // The permit travels into the thread and is given back when the
        // worker ends, or here if the thread cannot be started.
        threads.emplace_back([this, idx, &img = batch[i], &sink, &recognition_param, is_face,
                              held = std::move(permit)]() mutable {
            const SemaphorePermit release = std::move(held);
            process_image(idx, img, sink, recognition_param, is_face);
        });
    }
    for (std::thread& t : threads)
        t.join();

    DetectionBatch out;
    out.images_to_process.reserve(sink.queue.size());
    out.index_map.reserve(sink.queue.size());
    for (auto& [idx, picture] : sink.queue) {
        out.images_to_process.push_back(std::move(picture));
        out.index_map.push_back(idx);
    }
    out.coords = std::move(sink.coords);
    out.errors = std::move(sink.errors);
    return out;
}
