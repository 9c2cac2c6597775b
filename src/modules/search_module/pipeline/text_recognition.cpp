// Text recognition of the analysis object: the engine is created on first use
// (with the text models of the working folder when they exist) and reused.

#include "modules/search_module/pipeline/image_feature_detector.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/model_files/model_files.h"
#include "modules/search_module/pipeline/pipeline_util.h"
#include "modules/search_module/pipeline/semaphore_permit.h"

#include "modules/search_module/pipeline/ocr_engine_holder.h"


#include <mutex>
#include <thread>
#include <utility>

struct ImageFeatureDetector::OcrSink {
    std::mutex mutex;
    std::vector<std::pair<int, Json>> queue;
};

namespace {

#ifdef ORIVENTA_HAVE_OCR
// [[[[x, y] × 4], text, confidence], …], or null when nothing was found.
Json ocr_json(const OcrResult& result)
{
    if (!result || result->empty())
        return nullptr;
    Json lines = Json::array();
    for (const OcrLine& line : *result) {
        Json box = Json::array();
        for (const auto& point : line.box)
            box.push_back(Json::array({point[0], point[1]}));
        lines.push_back(Json::array({std::move(box), line.text, line.score}));
    }
    return lines;
}
#endif

Json run_engine(ImageFeatureDetector::OcrEngine& holder, const QImage& img, double& model_seconds)
{
#ifdef ORIVENTA_HAVE_OCR
    // A view of the loader's RGB pixels: the engine makes the copies it needs.
    Json lines = ocr_json(holder.engine(picture_mat(img), true, true, true));
    model_seconds += holder.engine.last_timings().model_runs;
    return lines;
#else
    (void)holder;
    (void)img;
    (void)model_seconds;
    throw std::runtime_error("text recognition is not part of this build");
#endif
}

}  // namespace

OcrEngineChoice ImageFeatureDetector::ocr_engine_choice(bool need_GPU)
{
    OcrEngineChoice choice;
    choice.det_use_dml = need_GPU;
    choice.rec_use_dml = need_GPU;
    choice.cls_use_dml = need_GPU;
    // The same rule as the add-folder wizard's presence check: a model of
    // the model folder replaces the shipped one only when it is present.
    for (const auto& [name, path] : {std::pair{model_files::kOcrDetName, &choice.det_model_path},
                                     std::pair{model_files::kOcrRecName, &choice.rec_model_path}})
        if (!model_files::ocr_replacement(QString::fromLatin1(name)).isEmpty())
            *path = std::string("./model/") + name;
    return choice;
}

void ImageFeatureDetector::create_ocr_engine(const OcrEngineChoice& choice)
{
#ifdef ORIVENTA_HAVE_OCR
    RapidOCRConfig config;
    config.det_use_dml = choice.det_use_dml;
    config.rec_use_dml = choice.rec_use_dml;
    config.cls_use_dml = choice.cls_use_dml;
    config.det_model_path = choice.det_model_path;
    config.rec_model_path = choice.rec_model_path;
    ocr_engine = std::make_unique<OcrEngine>(config);
    ocr_options_ = choice;
#else
    (void)choice;
    throw std::runtime_error("text recognition is not part of this build");
#endif
}

Json ImageFeatureDetector::get_ocr(const QImage& img, QString* error)
{
    const oriventa::ScopedTiming timing("get_ocr");
    try {
        if (!ocr_engine)
            create_ocr_engine(ocr_engine_choice(need_GPU));
        return run_engine(*ocr_engine, img, ocr_model_run_seconds);
    } catch (const std::exception& e) {
        if (error)
            *error = pipeline_detail::error_text(e);
    } catch (...) {
        if (error)
            *error = QStringLiteral("unknown error");
    }
    return nullptr;
}

void ImageFeatureDetector::process_ocr_image(int idx, const QImage& origin_img, OcrSink& output_queue)
{
    const oriventa::ScopedTiming timing("process_ocr_image");
    try {
        // Workers run one at a time (the semaphore orders them), so the
        // counter is never written by two at once.
        Json result = run_engine(*ocr_engine, origin_img, ocr_model_run_seconds);
        const std::lock_guard lock(output_queue.mutex);
        output_queue.queue.emplace_back(idx, std::move(result));
    } catch (const std::exception& e) {
        logger->error(QStringLiteral("process_ocr_image %1: ").arg(idx) + pipeline_detail::error_text(e));
    } catch (...) {
        logger->error(QStringLiteral("process_ocr_image %1: unknown error").arg(idx));
    }
}

std::map<int, Json> ImageFeatureDetector::get_ocr_threaded(const QList<QImage>& batch)
{
    const oriventa::ScopedTiming timing("get_ocr_threaded");
    if (!ocr_engine)
        create_ocr_engine(ocr_engine_choice(need_GPU));
    OcrSink sink;
    std::vector<std::thread> threads;
    threads.reserve(size_t(batch.size()));
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner()
        {
            for (std::thread& t : threads)
                if (t.joinable())
                    t.join();
        }
    } joiner{threads};
    for (qsizetype i = 0; i < batch.size(); ++i) {
        SemaphorePermit permit(thread_semaphore);
        threads.emplace_back([this, idx = int(i), &img = batch[i], &sink, held = std::move(permit)]() mutable {
            const SemaphorePermit release = std::move(held);
            process_ocr_image(idx, img, sink);
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::map<int, Json> results;
    for (auto& [idx, result] : sink.queue)
        results[idx] = std::move(result);
    return results;
}
