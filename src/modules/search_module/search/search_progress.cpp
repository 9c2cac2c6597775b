#include "modules/search_module/search/search_progress.h"

#include "modules/app_settings/app_settings.h"
#include "modules/db_manager/database_client.h"
#include "modules/libs/core/graphics_probe.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/model_inference/feature_predict.h"
#include "modules/model_inference/picture_rgb.h"
#include "modules/search_module/pipeline/image_feature_detector.h"
#include "modules/settings/setting_change_value.h"
#include "modules/workers/worker_process.h"
#include "modules/workers/worker_roles.h"

#include <QDir>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <malloc.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace mi = oriventa::model_inference;

namespace {

QString what(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

bool truthy(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    if (value.is_string())
        return !value.get<std::string>().empty();
    if (value.is_array() || value.is_object())
        return !value.empty();
    return false;
}

QString json_text(const Json& value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

} // namespace

QString uuid1_hex()
{
    // 100-ns intervals since 1582-10-15, a random clock sequence and a random
    // node with the multicast bit set (no hardware address is revealed).
    static std::mutex mutex;
    static quint64 last = 0;
    static const quint16 clock_seq = quint16(QRandomGenerator::system()->generate() & 0x3fff);
    static const quint64 node = (quint64(QRandomGenerator::system()->generate64()) & 0xffffffffffffULL) | 0x010000000000ULL;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    quint64 t = quint64(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) + 0x01B21DD213814000ULL;
    if (t <= last)
        t = last + 1; // two crops in the same tick never share a name
    last = t;
    const quint32 time_low = quint32(t & 0xffffffff);
    const quint16 time_mid = quint16((t >> 32) & 0xffff);
    const quint16 time_hi = quint16(((t >> 48) & 0x0fff) | 0x1000);
    const quint16 seq = quint16(clock_seq | 0x8000);
    return QStringLiteral("%1%2%3%4%5")
        .arg(time_low, 8, 16, QLatin1Char('0'))
        .arg(time_mid, 4, 16, QLatin1Char('0'))
        .arg(time_hi, 4, 16, QLatin1Char('0'))
        .arg(seq, 4, 16, QLatin1Char('0'))
        .arg(node, 12, 16, QLatin1Char('0'));
}

SearchProgress::SearchProgress(std::shared_ptr<QueueReceiver> input_queue, std::shared_ptr<QueueSender> output_queue,
                               std::optional<StopEvent> stop_signal, bool run)
    : input_queue_(std::move(input_queue)), output_queue_(std::move(output_queue)), stop_signal_(std::move(stop_signal))
{
    const double memory_total_max = count_memory_total();
    need_GPU_ = memory_total_max >= 1.8;
    index_ = std::make_unique<FaissRetrieval>();
    setting_change_value_ = &SettingChangeValueFactory::create_setting_change_value();
    sql_ = std::make_unique<KnowledgeBaseManager>();
    color_search_class_ = std::make_unique<ColorSearchPic>();
    if (run)
        process_data();
}

SearchProgress::~SearchProgress() = default;

void SearchProgress::put(const QString& kind, const QCborValue& payload)
{
    QString error;
    if (!output_queue_ || !output_queue_->put(QCborArray{kind, payload}, &error))
        logger().error(QStringLiteral("search reply ") + kind + QStringLiteral(" not sent: ") + error);
}

void SearchProgress::put_final(const QString& kind, const QCborValue& payload)
{
    // One message: the answer and the mark that the request is answered
    // cannot be torn apart by the process's death.
    final_sent_ = true;
    QString error;
    if (!output_queue_ || !output_queue_->put(QCborArray{kind, payload, true}, &error))
        logger().error(QStringLiteral("search reply ") + kind + QStringLiteral(" not sent: ") + error);
}

void SearchProgress::put_final_hits(const QString& kind, const SearchHits& hits)
{
    // A colour search may answer with most of the library: columns cost the
    // receiver a copy per hit where a map per hit costs it a value tree.
    WorkerMessage message;
    // The whole reply's room up front: growing a buffer of tens of megabytes
    // step by step costs as much as writing it.
    message.body_cbor.reserve(hit_columns_size(hits) + kind.size() * 3 + 16);
    QCborStreamWriter writer(&message.body_cbor);
    writer.startArray(3);
    writer.append(kind);
    write_hit_columns(writer, hits);
    writer.append(true);
    writer.endArray();
    final_sent_ = true;
    QString error;
    if (!output_queue_ || !output_queue_->put(message, &error))
        logger().error(QStringLiteral("search reply ") + kind + QStringLiteral(" not sent: ") + error);
}

void SearchProgress::process_data()
{
    for (;;) {
        try {
            if (stop_signal_ && stop_signal_->is_set())
                return;
            const QueueGet got = input_queue_->get(kPollMs);
            if (got.status == QueueStatus::Timeout)
                continue;
            if (got.status == QueueStatus::Closed) {
                logger().info(QStringLiteral("process_data: the application has closed the request queue"));
                return;
            }
            if (got.status == QueueStatus::Error) {
                logger().error(QStringLiteral("process_data ") + got.error);
                if (got.out_of_memory)
                    continue;
                return;
            }
            handle_request(got.message.body);
        } catch (const std::exception& e) {
            logger().error(QStringLiteral("process_data ") + what(e));
        }
    }
}

void SearchProgress::handle_request(const QCborValue& item)
{
    using namespace search_kind;
    QString kind;
    final_sent_ = false;
    // Every request gets an answer, also one this loop cannot read, so no
    // progress bar waits for ever.
    auto refuse = [&](const QString& log_text, const QString& user_text) {
        logger().error(QStringLiteral("process_data ") + log_text);
        put_final(kError, user_text);
    };
    try {
        if (!item.isArray() || item.toArray().size() != 2 || !item.toArray().at(0).isString()) {
            refuse(QStringLiteral("a request is not a pair (kind, payload)"), QStringLiteral("无法识别的搜索请求"));
        } else {
            const QCborArray pair = item.toArray();
            kind = pair.at(0).toString();
            const QCborValue payload = pair.at(1);
            if (kind == kImage) {
                QStringList files;
                bool ok = payload.isArray();
                for (const QCborValue& v : payload.toArray()) {
                    ok = ok && v.isString();
                    files << v.toString();
                }
                if (ok)
                    pic_search_pic(files);
                else
                    refuse(QStringLiteral("an image request without a list of paths"), QStringLiteral("无法识别的搜索请求"));
            } else if (kind == kDescription || kind == kFilename || kind == kOcr || kind == kColor) {
                if (!payload.isString()) {
                    refuse(QStringLiteral("a %1 request without a text").arg(kind), QStringLiteral("无法识别的搜索请求"));
                } else if (kind == kDescription) {
                    description_search_pic(payload.toString());
                } else if (kind == kFilename) {
                    filename_search_pic(payload.toString());
                } else if (kind == kOcr) {
                    text_search_pic(payload.toString());
                } else {
                    color_search_pic(payload.toString());
                }
            } else {
                refuse(QStringLiteral("unknown request kind"), QStringLiteral("不支持的搜索类型"));
            }
        }
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("process_data ") + what(e));
    }
    if (!final_sent_)
        refuse(QStringLiteral("the %1 request ended without an answer").arg(kind), QStringLiteral("搜索失败"));
}

void SearchProgress::faiss_load_index(bool force_load)
{
    report_index_problems(index_->load_index_id_to_memory(force_load));
}

void SearchProgress::report_index_problems(const LoadReport& error_msg)
{
    if (error_msg.empty())
        return;
    const Json folders = sql_->get_all_folder();
    QString text;
    for (const auto& [key, problem] : error_msg) {
        if (key == QLatin1String("error")) {
            text += QStringLiteral("可搜索图片数量为0，请查看概况是否有可搜索图片，再检查搜索范围是否选中文件夹\n");
            continue;
        }
        const auto folder = folders.find(key.toStdString());
        // A folder removed from the library since the load has nothing to report.
        if (folder == folders.end() || !folder->is_object())
            continue;
        text += json_text((*folder)["folder_path"]) + QStringLiteral(": ") + problem + QLatin1Char('\n');
    }
    if (!text.isEmpty())
        put(search_kind::kError, text);
}

SearchHits SearchProgress::retrieve(const std::vector<std::vector<float>>& query_vector, bool is_text)
{
    return retrieve(query_vector, nullptr, is_text);
}

SearchHits SearchProgress::retrieve(const std::vector<std::vector<float>>& query_vector, const FaissRetrieval::Plan& plan)
{
    return retrieve(query_vector, &plan, true);
}

SearchHits SearchProgress::retrieve(const std::vector<std::vector<float>>& query_vector, const FaissRetrieval::Plan* plan,
                                    bool is_text)
{
    // A folder that the scan found cut short is told of in this request's
    // answer, before its last reply, also when the retrieval then fails.
    struct Report {
        SearchProgress& search;
        ~Report()
        {
            try {
                search.report_index_problems(search.index_->take_search_problems());
            } catch (const std::exception& e) {
                logger().error(QStringLiteral("retrieve: ") + what(e));
            }
        }
    } report{*this};
    return plan ? index_->retrieve(query_vector, *plan) : index_->retrieve(query_vector, is_text);
}

void SearchProgress::description_search_pic(const QString& text)
{
    try {
        // On the first request the text model loads on a thread of its own
        // while the folder files are read here: on a large library each takes
        // seconds, and neither needs the other until the query is embedded.
        std::future<std::unique_ptr<mi::TextFeatureExtract>> model;
        if (!text_feature_extract_) {
            put(search_kind::kInitModel, QString());
            const auto create = [gpu = need_GPU_, path = Settings::instance().Text_Model()] {
                return std::make_unique<mi::TextFeatureExtract>(gpu, path);
            };
            try {
                model = std::async(std::launch::async, create);
            } catch (const std::system_error&) {
                model = std::async(std::launch::deferred, create); // no thread to spare: one after the other
            }
        }
        // Once the model is loaded, the index is made current (the scope,
        // the folder table, the files' stamps) and the retrieval's settings
        // are read on a thread while the query is embedded here: a
        // millisecond or two that the request need not add to the
        // embedding's time. The embedding stays on this thread: on a thread
        // just started it took two milliseconds longer.
        const auto prepare = [this] {
            faiss_load_index();
            return index_->plan(true);
        };
        std::future<FaissRetrieval::Plan> ready;
        if (text_feature_extract_) {
            try {
                ready = std::async(std::launch::async, prepare);
            } catch (const std::system_error&) {
                ready = std::async(std::launch::deferred, prepare); // no thread to spare: one after the other
            }
        }
        std::optional<mi::EmbeddingResult> embedded;
        std::exception_ptr embed_failure;
        if (ready.valid()) {
            try {
                embedded = text_feature_extract_->predict(text);
            } catch (...) {
                embed_failure = std::current_exception(); // a failed load is told first
            }
        }
        std::exception_ptr load_failure;
        FaissRetrieval::Plan plan;
        try {
            plan = ready.valid() ? ready.get() : prepare();
        } catch (...) {
            load_failure = std::current_exception();
        }
        // A model that failed is the request's answer, as when it was loaded
        // first; one that loaded is kept even if the files could not be read.
        if (model.valid())
            text_feature_extract_ = model.get();
        if (load_failure)
            std::rethrow_exception(load_failure);
        if (embed_failure)
            std::rethrow_exception(embed_failure);
        const mi::EmbeddingResult feature = embedded ? std::move(*embedded) : text_feature_extract_->predict(text);
        if (feature.failed)
            throw std::runtime_error(feature.error.toStdString());
        const SearchHits r_list = retrieve(feature.vectors, plan);
        oriventa::console_line(QStringLiteral("description_search_pic %1").arg(r_list.size()));
        put_final_hits(search_kind::kDescription, r_list);
    } catch (const std::exception& e) {
        put_final(search_kind::kError, what(e));
        logger().error(QStringLiteral("description_search_pic: ") + what(e));
    }
}

SearchHits SearchProgress::result_list_picture(const std::vector<HitRow>& results)
{
    const Json folders = sql_->get_all_folder();
    // Each folder looked up once: a broad file name hits a good part of the
    // library. Hits of one folder share one path text.
    std::unordered_map<qint64, std::optional<QString>> folder_paths;
    SearchHits hits;
    hits.reserve(qsizetype(results.size()));
    for (const HitRow& row : results) {
        auto [known, added] = folder_paths.try_emplace(row.folder_id);
        if (added) {
            const auto folder = folders.find(std::to_string(row.folder_id));
            if (folder != folders.end() && folder->is_object()) {
                const auto path = folder->find("folder_path");
                if (path != folder->end() && path->is_string())
                    known->second = json_text(*path);
            }
        }
        if (!known->second) {
            // Deleted while the search ran.
            logger().warning(QStringLiteral("result_list_picture: no library folder %1").arg(row.folder_id));
            continue;
        }
        SearchHit& hit = hits.emplaceBack();
        hit.folder_path = *known->second;
        hit.path = join_library_path(hit.folder_path, row.file_path);
        hit.folder_id = row.folder_id;
        hit.frame_second = row.frame_second;
    }
    return hits;
}

void SearchProgress::filename_search_pic(const QString& keyword)
{
    try {
        const SearchHits image_list_picture = result_list_picture(sql_->search_file_name(keyword));
        put_final_hits(search_kind::kFilename, image_list_picture);
    } catch (const std::exception& e) {
        put_final(search_kind::kError, what(e));
        logger().error(QStringLiteral("filename_search_pic: ") + what(e));
    }
}

void SearchProgress::text_search_pic(const QString& keyword)
{
    try {
        const SearchHits image_list_picture = result_list_picture(sql_->search_text_content(keyword));
        put_final_hits(search_kind::kOcr, image_list_picture);
    } catch (const std::exception& e) {
        put_final(search_kind::kError, what(e));
        logger().error(QStringLiteral("text_search_pic: ") + what(e));
    }
}

void SearchProgress::color_search_pic(const QString& color)
{
    try {
        const SearchHits r_list = color_search_class_->specific_color_image_search(color.toStdString());
        put_final_hits(search_kind::kColor, r_list);
    } catch (const std::exception& e) {
        put_final(search_kind::kError, what(e));
        logger().error(QStringLiteral("color_search_pic: ") + what(e));
    }
}

QString SearchProgress::crop_folder() const
{
    return crop_dir_ ? crop_dir_->path() : QString();
}

void SearchProgress::remove_old_crops()
{
    // The application shows the crops of the latest picture search only.
    if (!crop_dir_ || !crop_dir_->isValid()) {
        // Inside the process's private temporary folder (a worker's TMPDIR is
        // made and removed by its parent), so the crops go even after a crash.
        crop_dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/search_crops-XXXXXX"));
        if (!crop_dir_->isValid())
            throw std::runtime_error("cannot create a folder for query crops: " + crop_dir_->errorString().toStdString());
        return;
    }
    QDir dir(crop_dir_->path());
    for (const QString& name : dir.entryList({QStringLiteral("*.jpg")}, QDir::Files))
        dir.remove(name);
}

std::vector<cv::Mat> SearchProgress::main_body_detect(const cv::Mat& img, const Json& recognition_param, bool is_face)
{
    if (!image_feature_detector_) {
        put(search_kind::kInitModel, QString());
        image_feature_detector_ = std::make_unique<ImageFeatureDetector>(need_GPU_);
    }
    // The scan's own rules, so a subject cut from a stored picture is cut
    // the same way from the same picture at query time.
    return image_feature_detector_->main_body_detect(img, recognition_param, is_face).cropped_images;
}

SearchHits SearchProgress::get_pic_search_pic_result(const cv::Mat& img, bool is_face)
{
    try {
        if (!image_feature_detector_) {
            put(search_kind::kInitModel, QString());
            image_feature_detector_ = std::make_unique<ImageFeatureDetector>(need_GPU_);
        }
        const mi::EmbeddingResult feature = image_feature_detector_->feature_predict(img, is_face);
        if (feature.failed)
            throw std::runtime_error(feature.error.toStdString());
        if (feature.vectors.size() != 1)
            throw std::runtime_error("the embedding model gave " + std::to_string(feature.vectors.size()) + " vectors");
        return retrieve(feature.vectors);
    } catch (const std::exception& e) {
        put(search_kind::kError, what(e));
        logger().error(QStringLiteral("get_pic_search_pic_result: ") + what(e));
        return {};
    }
}

void SearchProgress::pic_search_pic(const QStringList& all_files)
{
    ImageSearchResult search_image_dict;
    auto entry_of = [&](const QString& file) -> ImageQueryHits* {
        for (ImageQueryHits& e : search_image_dict)
            if (e.query == file)
                return &e;
        return nullptr;
    };
    try {
        faiss_load_index();
        const bool switch_state_no = truthy(setting_change_value_->get_search_value("switch_state_no"));
        (void)setting_change_value_->get_search_value("temp_folder");
        // The same category the window shows for what is stored.
        const QString select =
            Settings::subject_category(json_text(setting_change_value_->get_search_value("main_body_select_value")));
        Json recognition_param;
        bool is_face = false;
        if (select == QStringLiteral("人脸") && switch_state_no) {
            recognition_param = Json{{"is_face", 1}};
            is_face = true;
        } else {
            recognition_param = Json{{"mainBody_select", Json{{select.toStdString(), 1}}}, {"is_face", 0}};
        }
        oriventa::console_line(QStringLiteral("pic_search_pic %1 %2").arg(select).arg(switch_state_no ? 1 : 0));
        remove_old_crops();

        for (const QString& file : all_files) {
            try {
                ImageReadContext context(file);
                const ImageOpenResult opened = context.open();
                if (!opened.ok())
                    throw std::runtime_error((opened.error.isEmpty() ? QStringLiteral("cannot open ") + file : opened.error)
                                                 .toStdString());
                const cv::Mat img = mi::rgb_from_qimage(opened.image);
                std::vector<cv::Mat> cropped_images;
                if (switch_state_no)
                    cropped_images = main_body_detect(img, recognition_param, is_face);
                for (const cv::Mat& crop : cropped_images) {
                    const QString file_path = crop_dir_->path() + QLatin1Char('/') + uuid1_hex() + QStringLiteral(".jpg");
                    oriventa::console_line(QStringLiteral("pic_search_pic file_path ") + file_path);
                    const cv::Mat owned = crop.isContinuous() ? crop : crop.clone();
                    const QImage picture(owned.data, owned.cols, owned.rows, int(owned.step), QImage::Format_RGB888);
                    if (!picture.save(file_path, "JPG"))
                        throw std::runtime_error("cannot write " + file_path.toStdString());
                    const SearchHits r_list = get_pic_search_pic_result(owned, is_face);
                    if (r_list.isEmpty())
                        continue;
                    ImageQueryHits* entry = entry_of(file);
                    if (entry && entry->cropped) {
                        entry->crop_hits.emplace_back(file_path, r_list);
                    } else {
                        if (!entry) {
                            search_image_dict.push_back({});
                            entry = &search_image_dict.back();
                            entry->query = file;
                        }
                        entry->cropped = true;
                        entry->hits.clear();
                        entry->crop_hits = {{file_path, r_list}};
                    }
                }
                if (cropped_images.empty()) {
                    const SearchHits r_list = get_pic_search_pic_result(img, is_face);
                    if (!r_list.isEmpty()) {
                        ImageQueryHits* entry = entry_of(file);
                        if (!entry) {
                            search_image_dict.push_back({});
                            entry = &search_image_dict.back();
                            entry->query = file;
                        }
                        entry->cropped = false;
                        entry->crop_hits.clear();
                        entry->hits = r_list;
                    }
                }
            } catch (const std::exception& e) {
                // The user hears of a picture that could not be searched, as
                // of a crop whose embedding failed; the others go on.
                const QString text = what(e).contains(file) ? what(e) : file + QStringLiteral(": ") + what(e);
                put(search_kind::kError, text);
                logger().error(QStringLiteral("pic_search_pic: ") + text);
            }
        }
        oriventa::console_line(QStringLiteral("search_image_dict %1 pictures").arg(search_image_dict.size()));
        put_final(search_kind::kImage, image_result_to_cbor(search_image_dict));
    } catch (const std::exception& e) {
        put_final(search_kind::kError, what(e));
        logger().error(QStringLiteral("pic_search_pic: ") + what(e));
    }
}

int search_process(std::shared_ptr<QueueReceiver> input_queue, std::shared_ptr<QueueSender> output_queue,
                   std::optional<StopEvent> stop_signal)
{
    // Every request allocates and frees buffers of megabytes (the distances
    // of every palette row, hit lists, replies): kept by the heap, the next
    // request finds them mapped instead of faulting in fresh pages, which
    // costs more than the work on them on a virtual machine. Blocks up to
    // 32 MB come from the heap; unlike a scan worker this process lives as
    // long as the application, so it gives back what is free beyond 256 MB.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    try {
        SearchProgress progress(std::move(input_queue), std::move(output_queue), std::move(stop_signal));
        return 0;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("search_process: ") + what(e));
        return 1;
    }
}

namespace {

int search_role(WorkerContext& context)
{
    WorkerArgs& args = context.args;
    QString error;
    auto fail = [&](const QString& why) {
        logger().error(QStringLiteral("search_process: ") + why);
        return 2;
    };
    if (args.size() != 3)
        return fail(QStringLiteral("expected 3 arguments, got %1").arg(args.size()));
    std::shared_ptr<QueueReceiver> input = args.queue_receiver(0, &error);
    if (!input)
        return fail(error);
    std::shared_ptr<QueueSender> output = args.queue_sender(1, &error);
    if (!output)
        return fail(error);
    std::optional<StopEvent> stop = args.stop_event(2, &error);
    if (!stop && !args.value(2).isNull())
        return fail(error);
    return search_process(std::move(input), std::move(output), std::move(stop));
}

} // namespace

void register_search_worker_roles()
{
    register_worker_role(QString::fromLatin1(kSearchRole), search_role);
}

SearchProcessLink start_search_process(const StopEvent& stop, QString* error)
{
    SearchProcessLink link;
    ProcessQueue input = make_process_queue(0, error);
    ProcessQueue output = make_process_queue(0, error);
    if (!input.is_valid() || !output.is_valid())
        return link;
    WorkerLaunch launch(QString::fromLatin1(kSearchRole));
    launch.add(input.receiver);
    launch.add(output.sender);
    launch.add(stop);
    link.process = WorkerProcess::start(std::move(launch), error);
    if (link.process) {
        link.requests = input.sender;
        link.replies = output.receiver;
    }
    return link;
}
