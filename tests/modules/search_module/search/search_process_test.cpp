// The search process as the application runs it: the real program started in
// worker mode, stand-in models, a small library made here with planted vectors.

#include "modules/libs/media/image_read_context.h"
#include "modules/model_inference/feature_predict.h"
#include "modules/model_inference/picture_rgb.h"
#include "modules/search_module/search/index_builder.h"
#include "modules/search_module/search/index_file.h"
#include "modules/search_module/pipeline/image_feature_detector.h"
#include "modules/search_module/search/search_handle.h"
#include "modules/search_module/search/search_progress.h"
#include "modules/search_module/search/search_protocol.h"
#include "modules/workers/worker_process.h"
#include "search_test_support.h"
#include "time_scale.h"
#include "process_memory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMainWindow>
#include <QPainter>
#include <QRegularExpression>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

namespace mi = oriventa::model_inference;

namespace {

QString fixture(const QString& name)
{
    return QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR "/") + name;
}

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::vector<float> only_vector(const mi::EmbeddingResult& r)
{
    if (r.failed || r.vectors.size() != 1)
        throw std::runtime_error("embedding failed: " + r.error.toStdString());
    return r.vectors.front();
}

// A search process started directly on two queues, as the handle starts it.
class RawSearchProcess {
public:
    RawSearchProcess()
    {
        QString error;
        SearchProcessLink link = start_search_process(stop_, &error);
        process_ = link.process;
        EXPECT_TRUE(process_) << error.toStdString();
        in_.sender = link.requests;
        out_.receiver = link.replies;
    }
    ~RawSearchProcess()
    {
        stop_.set();
        if (process_)
            process_->close();
    }
    void send(const QCborValue& item) { EXPECT_TRUE(in_.sender->put(item)); }
    // The replies of one request, up to its last one.
    QList<QCborArray> replies(int timeout_ms = 60000)
    {
        QList<QCborArray> got;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeout_ms) {
            const QueueGet item = out_.receiver->get(200);
            if (item.status == QueueStatus::Closed || item.status == QueueStatus::Error) {
                ADD_FAILURE() << "search process gone: " << item.error.toStdString();
                return got;
            }
            if (item.status != QueueStatus::Item)
                continue;
            const QCborArray reply = item.message.body.toArray();
            got.append(reply);
            if (is_final_reply(reply))
                return got;
        }
        ADD_FAILURE() << "no last reply";
        return got;
    }
    QList<QCborArray> request(const QString& kind, const QCborValue& payload)
    {
        send(QCborArray{kind, payload});
        return replies();
    }
    StopEvent stop_;
    std::shared_ptr<WorkerProcess> process_;

private:
    ProcessQueue in_, out_;
};

// Runs the event loop until `done` holds or `ms` have passed.
template <class Pred>
bool wait_until(Pred done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

QStringList kinds(const QList<QCborArray>& replies)
{
    QStringList k;
    for (const QCborArray& r : replies)
        k << r.at(0).toString();
    return k;
}

SearchHits hits_of(const QCborArray& reply)
{
    const std::optional<SearchHits> hits = hits_from_cbor(reply.at(1));
    EXPECT_TRUE(hits) << "a reply whose hits cannot be read";
    return hits.value_or(SearchHits());
}

} // namespace

class SearchProcessTest : public SearchTest {
protected:
    void SetUp() override
    {
        SearchTest::SetUp();
        QString bin = qEnvironmentVariable("ORIVENTA_TEST_BIN_DIR");
        if (bin.isEmpty())
            bin = QStringLiteral(ORIVENTA_PROGRAM_DIR);
        set_worker_program(bin + QStringLiteral("/Oriventa"));
        qputenv("ORIVENTA_weight_offset", QByteArray::number(ORIVENTA_FIXTURE_WEIGHT_OFFSET, 'g', 17));
        const QByteArray key = read_file(fixture(QStringLiteral("detector_fixture.key")));
        qputenv("ORIVENTA_MODEL_DET", key);
        qputenv("ORIVENTA_FACE_DET_KEY", key);
        work.write(QStringLiteral("myvocab.txt"), read_file(QStringLiteral(ORIVENTA_MODEL_TEST_DATA_DIR "/test_vocab.txt")));
        work.write(QStringLiteral("model/txt_model.onnx"), read_file(fixture(QStringLiteral("txt_model.onnx"))));
        work.write(QStringLiteral("model/img_model.onnx"), read_file(fixture(QStringLiteral("img_model.onnx"))));
        work.write(QStringLiteral("model/FaceRec.onnx"), read_file(fixture(QStringLiteral("FaceRec.onnx"))));
        work.write(QStringLiteral("model/img2_model.onnx"), read_file(fixture(QStringLiteral("yolox_planted.fernet"))));
        work.write(QStringLiteral("qt6tifwidgetsd3.dll"), read_file(fixture(QStringLiteral("face_planted.fernet"))));

        folder = add_folder(1, QStringLiteral("a"));
        other = add_folder(2, QStringLiteral("b")); // outside the search scope
        settings().set_value("selected_search_folder_list", Json::array({folder.toStdString()}));
        settings().set_value("search_param", Json{{"TOP_K", 50}, {"PERCENT", 90}});

        // A query picture with some structure, so crops differ from the whole.
        QImage picture(640, 480, QImage::Format_RGB888);
        picture.fill(QColor(40, 90, 160));
        QPainter p(&picture);
        p.fillRect(100, 60, 300, 200, QColor(230, 200, 20));
        p.fillRect(380, 250, 200, 180, QColor(200, 30, 60));
        p.end();
        query = work.file(QStringLiteral("query.png"));
        ASSERT_TRUE(picture.save(query));
    }

    static SettingChangeValue& settings() { return SettingChangeValueFactory::create_setting_change_value(); }

    cv::Mat query_picture() const
    {
        ImageReadContext context(query);
        const ImageOpenResult opened = context.open();
        return mi::rgb_from_qimage(opened.image);
    }

    void store(SaveIndex& writer, qint64 file_id, const std::string& rel, const std::vector<float>& v,
               const QString& in_folder = QString())
    {
        const QString f = in_folder.isEmpty() ? folder : in_folder;
        db->add_data_batch(Json::array({file_row(file_id, f == folder ? 1 : 2, rel)}));
        writer.save_data(f, {{file_id, {{QStringLiteral("image"), v}}}}, true);
    }

    QString folder, other, query;
};

TEST_F(SearchProcessTest, AnswersEveryKindOfRequest)
{
    // Planted library: text and picture vectors computed by the same models.
    mi::TextFeatureExtract text_model(false, QStringLiteral("model/txt_model.onnx"));
    const std::vector<float> dog = only_vector(text_model.predict(QStringLiteral("a dog on the grass")));
    SaveIndex writer(*db);
    store(writer, 11, "dog.jpg", dog);
    // The scan's analysis object, as the save process stores its vectors.
    ImageFeatureDetector analyzer(false);
    const cv::Mat img = query_picture();
    store(writer, 12, "same.jpg", only_vector(analyzer.feature_predict(img, false)));
    const std::vector<cv::Mat> faces = analyzer.main_body_detect(img, Json{{"is_face", 1}}, true).cropped_images;
    ASSERT_EQ(faces.size(), 2u);
    store(writer, 13, "face1.jpg", only_vector(analyzer.feature_predict(faces[1], true)));
    const Json bags{{"mainBody_select", Json{{"箱包", 1}}}, {"is_face", 0}};
    const std::vector<cv::Mat> subjects = analyzer.main_body_detect(img, bags, false).cropped_images;
    ASSERT_FALSE(subjects.empty());
    store(writer, 14, "bag.jpg", only_vector(analyzer.feature_predict(subjects[0], false)));
    // File names (Chinese and ASCII), recognised text and palettes; one file
    // outside the search scope.
    Json named = file_row(20, 1, "假期/红色汽车.jpg");
    named["ocr_results"] = Json::array({Json::array({Json::array(), "welcome home", 0.9})});
    named["color_lab_matrix"] = Json::array({Json::array({53.24, 80.09, 67.20})});
    db->add_data_batch(Json::array({named, file_row(21, 2, "holiday car.jpg")}));

    RawSearchProcess search;

    // Description: the model is announced once, the planted vector comes first.
    auto replies = search.request(search_kind::kDescription, QStringLiteral("a dog on the grass"));
    ASSERT_EQ(kinds(replies), (QStringList{QStringLiteral("init_model"), QStringLiteral("description")}));
    SearchHits hits = hits_of(replies[1]);
    ASSERT_FALSE(hits.isEmpty());
    EXPECT_EQ(hits[0].path, folder + QStringLiteral("/dog.jpg"));
    EXPECT_NEAR(*hits[0].score, 100.0, 0.01);
    replies = search.request(search_kind::kDescription, QStringLiteral("a dog on the grass"));
    EXPECT_EQ(kinds(replies), QStringList{QStringLiteral("description")});

    // File names and recognised text: the whole library, no score.
    replies = search.request(search_kind::kFilename, QStringLiteral("汽车"));
    ASSERT_EQ(kinds(replies), QStringList{QStringLiteral("filename")});
    hits = hits_of(replies[0]);
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits[0].path, folder + QStringLiteral("/假期/红色汽车.jpg"));
    EXPECT_FALSE(hits[0].score);
    replies = search.request(search_kind::kFilename, QStringLiteral("holiday"));
    ASSERT_EQ(hits_of(replies[0]).size(), 1);
    EXPECT_EQ(hits_of(replies[0])[0].folder_path, other);
    replies = search.request(search_kind::kFilename, QStringLiteral("\"); DROP TABLE FileBase; --"));
    EXPECT_EQ(kinds(replies), QStringList{QStringLiteral("filename")});
    replies = search.request(search_kind::kOcr, QStringLiteral("welcome"));
    ASSERT_EQ(kinds(replies), QStringList{QStringLiteral("ocr")});
    EXPECT_EQ(hits_of(replies[0]).value(0).path, folder + QStringLiteral("/假期/红色汽车.jpg"));

    // Colour.
    replies = search.request(search_kind::kColor, QStringLiteral("#ff0000"));
    ASSERT_EQ(kinds(replies), QStringList{QStringLiteral("color")});
    EXPECT_EQ(hits_of(replies[0]).size(), 1);

    // Picture, switch off: the whole picture; the analysis object is announced
    // once; a picture that cannot be opened gets an error of its own.
    settings().set_value("switch_state_no", 0);
    const QString missing = work.file(QStringLiteral("missing.png"));
    replies = search.request(search_kind::kImage, QCborArray{query, missing});
    ASSERT_EQ(kinds(replies), (QStringList{QStringLiteral("init_model"), QStringLiteral("error"), QStringLiteral("image")}));
    EXPECT_TRUE(replies[1].at(1).toString().startsWith(missing)) << replies[1].at(1).toString().toStdString();
    auto result = image_result_from_variant(replies[2].at(1).toVariant());
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].query, query);
    EXPECT_FALSE((*result)[0].cropped);
    EXPECT_EQ((*result)[0].hits.value(0).path, folder + QStringLiteral("/same.jpg"));

    // Faces: two crop files, only the one with a hit is listed.
    settings().set_value("switch_state_no", 1);
    settings().set_value("main_body_select_value", "人脸");
    replies = search.request(search_kind::kImage, QCborArray{query});
    ASSERT_EQ(kinds(replies), QStringList{QStringLiteral("image")});
    result = image_result_from_variant(replies[0].at(1).toVariant());
    ASSERT_TRUE(result && result->size() == 1 && (*result)[0].cropped);
    ASSERT_EQ((*result)[0].crop_hits.size(), 1u);
    const QString face_crop = (*result)[0].crop_hits[0].first;
    EXPECT_TRUE(QFile::exists(face_crop));
    EXPECT_TRUE(QFileInfo(face_crop).fileName().contains(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\\.jpg$"))));
    EXPECT_EQ((*result)[0].crop_hits[0].second.value(0).path, folder + QStringLiteral("/face1.jpg"));
    // Crops live in a private folder, not in the shared temporary folder.
    const QString temp_folder = QString::fromStdString(settings().get_value("temp_folder").get<std::string>());
    EXPECT_FALSE(face_crop.startsWith(temp_folder));

    // Subjects of the chosen category; the previous request's crops are gone.
    settings().set_value("main_body_select_value", "箱包");
    replies = search.request(search_kind::kImage, QCborArray{query});
    result = image_result_from_variant(replies.value(0).at(1).toVariant());
    ASSERT_TRUE(result && result->size() == 1 && (*result)[0].cropped);
    EXPECT_EQ((*result)[0].crop_hits[0].second.value(0).path, folder + QStringLiteral("/bag.jpg"));
    EXPECT_FALSE(QFile::exists(face_crop));

    // A stored category the window does not offer (an older settings file's,
    // an empty one) is searched as "其他", as the window shows it.
    for (const char* stored : {"鞋靴", ""}) {
        settings().set_value("main_body_select_value", stored);
        replies = search.request(search_kind::kImage, QCborArray{query});
        ASSERT_EQ(kinds(replies), QStringList{QStringLiteral("image")}) << stored;
        result = image_result_from_variant(replies[0].at(1).toVariant());
        ASSERT_TRUE(result && result->size() == 1 && (*result)[0].cropped) << stored;
        EXPECT_FALSE((*result)[0].crop_hits.empty()) << stored;
    }

    // Unknown kinds and items that are not pairs are answered.
    for (const QCborValue& bad : {QCborValue(QCborArray{QStringLiteral("IMAGE"), QCborArray{}}),
                                  QCborValue(QStringLiteral("junk")), QCborValue(QCborArray{QStringLiteral("ocr")}),
                                  QCborValue(QCborArray{QStringLiteral("ocr"), 1, 2})}) {
        search.send(bad);
        EXPECT_EQ(kinds(search.replies()), QStringList{QStringLiteral("error")});
    }
}

TEST_F(SearchProcessTest, AQueryPictureThatCannotBeSearchedGetsAnErrorOfItsOwn)
{
    SaveIndex writer(*db);
    ImageFeatureDetector analyzer(false);
    store(writer, 12, "same.jpg", only_vector(analyzer.feature_predict(query_picture(), false)));
    settings().set_value("switch_state_no", 1);
    settings().set_value("main_body_select_value", "其他");
    // The subject detector's model is missing when the first request needs it.
    const QByteArray detector = read_file(work.file(QStringLiteral("model/img2_model.onnx")));
    ASSERT_TRUE(QFile::remove(work.file(QStringLiteral("model/img2_model.onnx"))));
    const QString missing = work.file(QStringLiteral("missing.png"));
    const QString garbage = work.write(QStringLiteral("garbage.png"), "not a picture");
    RawSearchProcess search;

    auto replies = search.request(search_kind::kImage, QCborArray{missing, garbage, query});
    ASSERT_EQ(kinds(replies), (QStringList{QStringLiteral("error"), QStringLiteral("error"), QStringLiteral("init_model"),
                                          QStringLiteral("error"), QStringLiteral("image")}));
    const QString expected_files[] = {missing, garbage, QString(), query};
    for (int i : {0, 1, 3})
        EXPECT_TRUE(replies[i].at(1).toString().startsWith(expected_files[i] + QStringLiteral(": ")))
            << replies[i].at(1).toString().toStdString();
    EXPECT_TRUE(image_result_from_variant(replies.last().at(1).toVariant())->empty());

    // With the model in place the same picture is cut and found.
    work.write(QStringLiteral("model/img2_model.onnx"), detector);
    RawSearchProcess again;
    replies = again.request(search_kind::kImage, QCborArray{query});
    ASSERT_EQ(kinds(replies), (QStringList{QStringLiteral("init_model"), QStringLiteral("image")}));
    auto result = image_result_from_variant(replies[1].at(1).toVariant());
    ASSERT_TRUE(result && result->size() == 1 && (*result)[0].cropped && !(*result)[0].crop_hits.empty());

    // A crop that cannot be written: the picture's error, not an empty success.
    const QString crops = QFileInfo((*result)[0].crop_hits[0].first).path();
    ASSERT_TRUE(QDir(crops).removeRecursively());
    QFile in_the_way(crops);
    ASSERT_TRUE(in_the_way.open(QIODevice::WriteOnly)) << crops.toStdString();
    in_the_way.close();
    replies = again.request(search_kind::kImage, QCborArray{query});
    ASSERT_EQ(kinds(replies), (QStringList{QStringLiteral("error"), QStringLiteral("image")}));
    EXPECT_TRUE(replies[0].at(1).toString().startsWith(query + QStringLiteral(": "))) << replies[0].at(1).toString().toStdString();
}

TEST_F(SearchProcessTest, IndexLoadingProblemsAndRewritesDuringSearches)
{
    mi::TextFeatureExtract text_model(false, QStringLiteral("model/txt_model.onnx"));
    const std::vector<float> cat = only_vector(text_model.predict(QStringLiteral("a cat")));
    settings().set_value("selected_search_folder_list", Json::array({folder.toStdString(), other.toStdString()}));
    RawSearchProcess search;
    // No file yet: both folders reported, then an empty result.
    auto replies = search.request(search_kind::kDescription, QStringLiteral("a cat"));
    ASSERT_EQ(kinds(replies), (QStringList{QStringLiteral("init_model"), QStringLiteral("error"), QStringLiteral("description")}));
    EXPECT_EQ(replies[1].at(1).toString(),
              folder + QStringLiteral(": 索引文件不存在\n") + other + QStringLiteral(": 索引文件不存在\n")
                  + QStringLiteral("可搜索图片数量为0，请查看概况是否有可搜索图片，再检查搜索范围是否选中文件夹\n"));

    // A scan writes batches while searches run: every search sees a whole
    // file, and the last batch is found by the next search.
    SaveIndex writer(*db);
    std::atomic<bool> writing{true};
    std::thread scan([&] {
        for (int batch = 0; batch < 40; ++batch) {
            ImageFeatures features;
            for (int i = 0; i < 24; ++i)
                features[1000 + batch * 24 + i] = {{QStringLiteral("image"), random_vector(unsigned(batch * 24 + i))}};
            writer.save_data(folder, features, true);
        }
        writing = false;
    });
    int searches = 0;
    while (writing || searches < 3) {
        replies = search.request(search_kind::kDescription, QStringLiteral("a cat"));
        ++searches;
        for (const QCborArray& r : replies) {
            if (r.at(0).toString() == search_kind::kError) {
                EXPECT_FALSE(r.at(1).toString().contains(QStringLiteral("损坏"))) << r.at(1).toString().toStdString();
            }
        }
        ASSERT_EQ(kinds(replies).last(), QStringLiteral("description"));
    }
    scan.join();
    store(writer, 77, "cat.jpg", cat);
    replies = search.request(search_kind::kDescription, QStringLiteral("a cat"));
    ASSERT_EQ(kinds(replies).last(), QStringLiteral("description"));
    EXPECT_EQ(hits_of(replies.last()).value(0).path, folder + QStringLiteral("/cat.jpg"));
}

// A folder file cut short in place (by another program: the save process
// renames a new file over it) while six search processes hold it and search,
// as six windows would: none of them dies. Each tells of the damaged folder
// once, in the answer of the request that met the cut file (the one in
// flight, or the next), which still holds the other folder's hits, and then
// searches on.
TEST_F(SearchProcessTest, AFolderFileCutShortWhileSearchesRunIsReportedAsDamaged)
{
    mi::TextFeatureExtract text_model(false, QStringLiteral("model/txt_model.onnx"));
    const std::vector<float> cat = unit(only_vector(text_model.predict(QStringLiteral("a cat"))));
    const auto near_cat = [&](unsigned seed) { return unit(near_vector(cat, seed, 0.02f)); };
    const auto write_folder_file = [&](qint64 folder_id, const std::vector<std::int64_t>& ids,
                                       const std::vector<float>& vectors) {
        const std::unique_ptr<faiss::Index> index = new_id_map_index(512);
        index->add_with_ids(faiss::Index::idx_t(ids.size()), vectors.data(), ids.data());
        write_index_atomically(*index, index_file(folder_id));
    };
    // Folder b: the cat and a near one. Folder a: a near one among many
    // without rows, so that a search spends most of its time scanning it.
    db->add_data_batch(
        Json::array({file_row(1, 2, "cat.jpg"), file_row(2, 2, "kitten.jpg"), file_row(3, 1, "tabby.jpg")}));
    std::vector<float> b_vectors = cat;
    const std::vector<float> kitten = near_cat(2);
    b_vectors.insert(b_vectors.end(), kitten.begin(), kitten.end());
    write_folder_file(2, {1, 2}, b_vectors);
    constexpr std::int64_t kMany = 60000;
    std::vector<std::int64_t> a_ids{3};
    std::vector<float> a_vectors = near_cat(3);
    a_vectors.reserve(size_t(kMany + 1) * 512);
    for (std::int64_t i = 0; i < kMany; ++i) {
        a_ids.push_back(1000 + i);
        const std::vector<float> v = unit(random_vector(unsigned(1000 + i)));
        a_vectors.insert(a_vectors.end(), v.begin(), v.end());
    }
    write_folder_file(1, a_ids, a_vectors);
    a_vectors = {};
    settings().set_value("selected_search_folder_list", Json::array({folder.toStdString(), other.toStdString()}));
    settings().set_value("search_param", Json{{"TOP_K", 3}, {"PERCENT", 90}});

    // When a request was sent: before the file was cut, while it was being
    // cut (cutting 60 MB of a file takes a while), after.
    enum class Sent { Before, During, After };
    struct Answer {
        Sent sent;
        QList<QCborArray> replies;
    };
    struct Client {
        std::unique_ptr<RawSearchProcess> search;
        std::vector<Answer> answers;
    };
    constexpr int kClients = 6;
    std::vector<Client> clients(kClients);
    for (Client& c : clients)
        c.search = std::make_unique<RawSearchProcess>();
    std::atomic<Sent> phase{Sent::Before};
    // Clients that hold folder a's file (their second answer came), or gone.
    int settled = 0;
    std::mutex mutex;
    std::condition_variable settling;
    const auto settle = [&] {
        const std::lock_guard lock(mutex);
        ++settled;
        settling.notify_all();
    };
    const auto run = [&](Client& c) {
        for (int after_cut = 0; after_cut < 3;) {
            const Sent sent = phase;
            c.search->send(QCborArray{search_kind::kDescription, QStringLiteral("a cat")});
            const QList<QCborArray> replies = c.search->replies(scaled_ms(60000));
            c.answers.push_back({sent, replies});
            if (replies.isEmpty() || !is_final_reply(replies.last())) {
                if (c.answers.size() <= 2)
                    settle();
                return; // the process has gone
            }
            if (c.answers.size() == 2)
                settle();
            after_cut += sent == Sent::After ? 1 : 0;
        }
    };
    std::vector<std::thread> threads;
    for (Client& c : clients)
        threads.emplace_back(run, std::ref(c));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(settling.wait_for(lock, std::chrono::milliseconds(scaled_ms(120000)),
                                      [&] { return settled == kClients; }));
    }
    // Cut in place while the searches go on: the same file, half its length.
    const QString cut_file = index_file(1);
    phase = Sent::During;
    EXPECT_TRUE(QFile(cut_file).resize(QFileInfo(cut_file).size() / 2));
    phase = Sent::After;
    for (std::thread& t : threads)
        t.join();

    const QString damaged = folder + QStringLiteral(": 索引文件损坏，请删除这个文件夹，重新添加文件夹或者请联系客服解决\n");
    const auto paths_of = [](const SearchHits& hits) {
        QStringList paths;
        for (const SearchHit& h : hits)
            paths << h.path;
        return paths;
    };
    const QStringList b_hits{other + QStringLiteral("/cat.jpg"), other + QStringLiteral("/kitten.jpg")};
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(QStringLiteral("client %1").arg(i).toStdString());
        const Client& c = clients[size_t(i)];
        EXPECT_TRUE(c.search->process_->is_running()) << c.search->process_->exit_description().toStdString();
        ASSERT_FALSE(c.answers.empty());
        const auto sent = [&](Sent when) {
            const auto first =
                std::find_if(c.answers.begin(), c.answers.end(), [&](const Answer& a) { return a.sent == when; });
            return size_t(first - c.answers.begin());
        };
        const size_t first_during = std::min(sent(Sent::During), sent(Sent::After));
        const size_t first_after = sent(Sent::After);
        ASSERT_LT(first_after, c.answers.size());
        std::vector<size_t> reporting;
        for (size_t a = 0; a < c.answers.size(); ++a) {
            const QList<QCborArray>& replies = c.answers[a].replies;
            ASSERT_FALSE(replies.isEmpty());
            ASSERT_EQ(replies.last().at(0).toString(), search_kind::kDescription) << "answer " << a;
            if (kinds(replies).contains(search_kind::kError))
                reporting.push_back(a);
        }
        // Reported once, by a request in flight while the file was cut or by
        // the first one after.
        ASSERT_EQ(reporting.size(), 1u) << [&] {
            std::string all;
            for (const size_t a : reporting)
                all += "answer " + std::to_string(a) + ": " + c.answers[a].replies[0].at(1).toString().toStdString();
            return all;
        }();
        const size_t r = reporting[0];
        EXPECT_GE(r + 1, first_during);
        EXPECT_LE(r, first_after);
        EXPECT_EQ(kinds(c.answers[r].replies), (QStringList{QStringLiteral("error"), QStringLiteral("description")}));
        EXPECT_EQ(c.answers[r].replies[0].at(1).toString(), damaged);
        // That answer and every later one: folder b's hits alone.
        for (size_t a = r; a < c.answers.size(); ++a)
            EXPECT_EQ(paths_of(hits_of(c.answers[a].replies.last())), b_hits) << "answer " << a;
        // Before it, both folders.
        for (size_t a = 0; a < r; ++a)
            EXPECT_TRUE(paths_of(hits_of(c.answers[a].replies.last())).contains(folder + QStringLiteral("/tabby.jpg")))
                << "answer " << a;
    }
}

// Damaged folder files of a size that shows what reading them would cost,
// each met by a search process of its own: the folder is told damaged, and
// the process takes no memory for what the file holds or claims to hold
// (reading it would take its vectors, 384 MiB, and more). Something that is
// no file in its place holds nothing up.
TEST_F(SearchProcessTest, ADamagedFolderFileIsToldDamagedWithoutBeingReadIntoMemory)
{
    constexpr std::int64_t kVectors = 196608; // 384 MiB of vectors
    const QString file = index_file(1);
    const QString elsewhere = file + QStringLiteral(".elsewhere"); // where a link in its place leads
    const std::int64_t whole = 82 + kVectors * 512 * 4 + 8 + kVectors * 8;
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"cut to half",
         [&] {
             ASSERT_TRUE(write_sparse_folder_file(file, kVectors));
             ASSERT_TRUE(QFile::resize(file, whole / 2));
         }},
        {"cut to half and grown back with garbage",
         [&] {
             ASSERT_TRUE(write_sparse_folder_file(file, kVectors));
             ASSERT_TRUE(QFile::resize(file, whole / 2));
             QFile f(file);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.resize(whole - (qint64(4) << 20)));
             ASSERT_TRUE(f.seek(f.size()));
             ASSERT_EQ(f.write(QByteArray(qsizetype(4) << 20, '\xa5')), qint64(4) << 20);
         }},
        {"counts of more than the file holds", [&] { ASSERT_TRUE(write_sparse_folder_file(file, kVectors, 1 << 20)); }},
        // 2^40 words of vectors and 2^31 identifiers: more than a folder
        // holds, however long the file.
        {"a header of 2^40 words in a sparse file as long as it says",
         [&] { ASSERT_TRUE(write_sparse_folder_file(file, std::int64_t(1) << 31)); }},
        {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0); }},
        {"a folder in its place", [&] { ASSERT_TRUE(QDir().mkdir(file)); }},
        {"a Unix socket in its place", [&] { ASSERT_TRUE(bind_socket_file(file)); }},
        // A link is followed, and what it leads to judged as a file in place would be.
        {"a link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo(QFile::encodeName(elsewhere).constData(), 0600), 0);
             ASSERT_TRUE(QFile::link(elsewhere, file));
         }},
        {"a link to a file of counts of more than it holds",
         [&] {
             ASSERT_TRUE(write_sparse_folder_file(elsewhere, kVectors, 1 << 20));
             ASSERT_TRUE(QFile::link(elsewhere, file));
         }},
    };
    const QString damaged = folder + QStringLiteral(": 索引文件损坏，请删除这个文件夹，重新添加文件夹或者请联系客服解决\n")
                            + QStringLiteral("可搜索图片数量为0，请查看概况是否有可搜索图片，再检查搜索范围是否选中文件夹\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir().rmdir(file);
        QFile::remove(file);
        QFile::remove(elsewhere);
        RawSearchProcess search;
        ASSERT_TRUE(search.process_);
        // No file yet: the text model is made, and the folder told missing.
        QList<QCborArray> replies = search.request(search_kind::kDescription, QStringLiteral("a cat"));
        ASSERT_EQ(kinds(replies).last(), QStringLiteral("description"));
        const qint64 pid = search.process_->pid();
        // From here on, the process's peak is measured.
        ASSERT_TRUE(reset_peak_memory(pid));
        const qint64 before = process_memory("VmRSS:", pid);
        c.make();
        search.send(QCborArray{search_kind::kDescription, QStringLiteral("a cat")});
        replies = search.replies(scaled_ms(30000));
        ASSERT_EQ(kinds(replies), (QStringList{QStringLiteral("error"), QStringLiteral("description")}));
        EXPECT_EQ(replies[0].at(1).toString(), damaged);
        const qint64 peak = process_memory("VmHWM:", pid);
        ASSERT_GT(before, 0);
        EXPECT_LT(peak - before, whole / 4) << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
        EXPECT_TRUE(search.process_->is_running());
    }
}

// A folder file with a sound header whose vectors hold a NaN or an
// infinity: such a vector scores nothing against any query, so the folder
// would silently give no hits. It is told damaged as other damage is, and
// the other folders are searched.
TEST_F(SearchProcessTest, AFolderFileOfValuesThatAreNotNumbersIsToldDamaged)
{
    mi::TextFeatureExtract text_model(false, QStringLiteral("model/txt_model.onnx"));
    const std::vector<float> cat = only_vector(text_model.predict(QStringLiteral("a cat")));
    settings().set_value("selected_search_folder_list", Json::array({folder.toStdString(), other.toStdString()}));
    SaveIndex writer(*db);
    store(writer, 11, "cat.jpg", cat);
    SaveIndex other_writer(*db);
    store(other_writer, 12, "cat.jpg", cat, other);
    const QString file = index_file(1);
    const QString damaged = folder + QStringLiteral(": 索引文件损坏，请删除这个文件夹，重新添加文件夹或者请联系客服解决\n");
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        // The first vector's value 100, in place: the header still fits.
        const FolderFileLayout layout = [&] {
            const files::UniqueFd fd{::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC)};
            return folder_file_layout(fd.get(), QFileInfo(file).size());
        }();
        ASSERT_EQ(layout.shape, FolderFileLayout::Shape::FlatMap);
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.seek(layout.vectors_at + 100 * 4));
            ASSERT_EQ(f.write(reinterpret_cast<const char*>(&bad), 4), 4);
        }
        RawSearchProcess search;
        const QList<QCborArray> replies = search.request(search_kind::kDescription, QStringLiteral("a cat"));
        ASSERT_EQ(kinds(replies), (QStringList{QStringLiteral("init_model"), QStringLiteral("error"),
                                               QStringLiteral("description")}));
        EXPECT_EQ(replies[1].at(1).toString(), damaged);
        const SearchHits hits = hits_of(replies.last());
        ASSERT_EQ(hits.size(), 1);
        EXPECT_EQ(hits.value(0).path, other + QStringLiteral("/cat.jpg"));
    }
}

// Whatever lies beside a sound folder file as its journal, the search
// process answers from the file, lives on, and takes no memory for what the
// journal claims to hold.
TEST_F(SearchProcessTest, AJournalOfAnyBytesNeitherEndsTheSearchNorFillsItsMemory)
{
    mi::TextFeatureExtract text_model(false, QStringLiteral("model/txt_model.onnx"));
    SaveIndex writer(*db);
    store(writer, 11, "cat.jpg", only_vector(text_model.predict(QStringLiteral("a cat"))));
    const QString file = index_file(1);
    ASSERT_FALSE(QFile::exists(journal_path(file)));
    const QByteArray header = journal_header_of(file);
    const qint64 gib = qint64(1) << 30;
    const std::uint32_t overflow[3] = {1, 0xFFFFFFFFu, 0xFFFFFFFEu};
    const auto fields = [](std::uint32_t type, std::uint32_t count, std::uint32_t dim) {
        const std::uint32_t f[3] = {type, count, dim};
        return QByteArray(reinterpret_cast<const char*>(f), 12);
    };
    const std::uint64_t claim[2] = {std::uint64_t(16) * gib, 0x1234}; // another version's base of 16 GiB
    const QByteArray claiming = QByteArray("OVJ2") + QByteArray(reinterpret_cast<const char*>(claim), 16);
    struct Case {
        const char* name;
        QByteArray bytes;
        qint64 length; // made this long (a hole) when longer than its bytes
        bool sealed = false; // the one record's checksum put behind it, the hole included
    };
    const Case cases[] = {
        {"a record whose sizes overflow (44 bytes)",
         header + "OVJR" + QByteArray(reinterpret_cast<const char*>(overflow), 12) + QByteArray(8, '\0'), 0},
        {"1 GiB of zeros", QByteArray(), gib},
        {"the file's own header, then 1 GiB of zeros", header, gib},
        {"a removal of 2^25 identifiers (256 MiB), its checksum whole", header + "OVJR" + fields(2, 1u << 25, 0),
         20 + 4 + 12 + (qint64(1) << 28) + 8, true},
        {"a journal of another version claiming a base of 16 GiB, adding 128 MiB, its checksum whole",
         claiming + "OVJR" + fields(1, 1u << 16, 512), 20 + 4 + 12 + (qint64(1) << 16) * (8 + 512 * 4) + 8, true},
    };
    RawSearchProcess search;
    ASSERT_TRUE(search.process_);
    QList<QCborArray> replies = search.request(search_kind::kDescription, QStringLiteral("a cat"));
    ASSERT_EQ(kinds(replies).last(), QStringLiteral("description"));
    ASSERT_EQ(hits_of(replies.last()).value(0).path, folder + QStringLiteral("/cat.jpg"));
    const qint64 pid = search.process_->pid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(journal_path(file));
        ASSERT_TRUE(reset_peak_memory(pid));
        const qint64 before = process_memory("VmRSS:", pid);
        {
            QFile j(journal_path(file));
            ASSERT_TRUE(j.open(QIODevice::WriteOnly));
            ASSERT_EQ(j.write(c.bytes), c.bytes.size());
            if (c.length > c.bytes.size()) {
                ASSERT_TRUE(j.resize(c.length));
            }
        }
        if (c.sealed)
            seal_record(journal_path(file), 20, c.bytes);
        search.send(QCborArray{search_kind::kDescription, QStringLiteral("a cat")});
        replies = search.replies(scaled_ms(30000));
        ASSERT_EQ(kinds(replies), QStringList{QStringLiteral("description")});
        EXPECT_EQ(hits_of(replies.last()).value(0).path, folder + QStringLiteral("/cat.jpg"));
        const qint64 peak = process_memory("VmHWM:", pid);
        ASSERT_GT(before, 0);
        EXPECT_LT(peak - before, qint64(64) << 20) << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
        EXPECT_TRUE(search.process_->is_running());
    }
}

// The text model loads while the folder files are read: a model that cannot
// be created is still the request's answer, announced and tried again at the
// next request, and the folders read meanwhile are searched then.
TEST_F(SearchProcessTest, ATextModelThatCannotBeCreatedIsTriedAgain)
{
    mi::TextFeatureExtract text_model(false, QStringLiteral("model/txt_model.onnx"));
    SaveIndex writer(*db);
    store(writer, 11, "cat.jpg", only_vector(text_model.predict(QStringLiteral("a cat"))));
    const QByteArray model = read_file(work.file(QStringLiteral("model/txt_model.onnx")));
    ASSERT_TRUE(QFile::remove(work.file(QStringLiteral("model/txt_model.onnx"))));
    RawSearchProcess search;
    auto replies = search.request(search_kind::kDescription, QStringLiteral("a cat"));
    ASSERT_EQ(kinds(replies), (QStringList{QStringLiteral("init_model"), QStringLiteral("error")}));
    EXPECT_FALSE(replies[1].at(1).toString().isEmpty());

    work.write(QStringLiteral("model/txt_model.onnx"), model);
    replies = search.request(search_kind::kDescription, QStringLiteral("a cat"));
    ASSERT_EQ(kinds(replies), (QStringList{QStringLiteral("init_model"), QStringLiteral("description")}));
    EXPECT_EQ(hits_of(replies[1]).value(0).path, folder + QStringLiteral("/cat.jpg"));
}

TEST_F(SearchProcessTest, StopEventEndsTheProcess)
{
    RawSearchProcess search;
    search.stop_.set();
    EXPECT_TRUE(search.process_->wait(scaled_ms(10000)));
    EXPECT_TRUE(search.process_->exited_normally());
}

TEST_F(SearchProcessTest, HandleReplacesAKilledProcess)
{
    QMainWindow window;
    Search handle(&window);
    ASSERT_TRUE(handle.main_process);
    const qint64 first_pid = handle.main_process->pid();
    QSignalSpy spy(&handle, &Search::output_updated);

    handle.add_data(search_kind::kFilename, QStringLiteral("nothing"));
    ASSERT_TRUE(spy.wait(scaled_ms(30000)));
    EXPECT_EQ(spy.takeFirst().at(0).toList().value(0).toString(), QStringLiteral("filename"));
    EXPECT_TRUE(window.property("infoBar").value<QObject*>() != nullptr);
    EXPECT_TRUE(wait_until([&] { return handle.pending() == 0; }, scaled_ms(5000)));

    // Killed with a request waiting: the request is answered with an error.
    handle.main_process->kill();
    handle.add_data(search_kind::kOcr, QStringLiteral("x"));
    ASSERT_TRUE(wait_until([&] { return !spy.isEmpty(); }, scaled_ms(10000)));
    QVariantList reply = spy.takeFirst().at(0).toList();
    EXPECT_EQ(reply.value(0).toString(), QStringLiteral("error"));
    EXPECT_EQ(reply.value(1).toString(), Search::process_gone_text());

    // The next request runs in a fresh process.
    handle.add_data(search_kind::kOcr, QStringLiteral("x"));
    ASSERT_TRUE(wait_until([&] { return !spy.isEmpty(); }, scaled_ms(30000)));
    reply = spy.takeFirst().at(0).toList();
    EXPECT_EQ(reply.value(0).toString(), QStringLiteral("ocr"));
    ASSERT_TRUE(handle.main_process);
    EXPECT_NE(handle.main_process->pid(), first_pid);
}

TEST_F(SearchProcessTest, EveryRequestIsAnsweredOnceWhereverTheProcessDies)
{
    struct Case {
        const char* text;      // how the stand-in answers
        QStringList expected;  // the replies the controller sees
    };
    const QString gone = Search::process_gone_text();
    const Case cases[] = {
        {"final", {QStringLiteral("ocr")}},
        {"partial", {QStringLiteral("error"), QStringLiteral("error:") + gone}},
        {"nothing", {QStringLiteral("error:") + gone}},
    };
    set_worker_program(QStringLiteral(ORIVENTA_SEARCH_STAND_IN));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QMainWindow window;
        Search handle(&window);
        ASSERT_TRUE(handle.main_process);
        QSignalSpy spy(&handle, &Search::output_updated);
        handle.add_data(search_kind::kOcr, QString::fromLatin1(c.text));
        ASSERT_TRUE(wait_until([&] { return handle.pending() == 0 && !handle.main_process; }, scaled_ms(10000)));
        // Late reports of the dead process have no more to add.
        wait_until([] { return false; }, 300);
        QStringList seen;
        for (const QList<QVariant>& args : std::as_const(spy)) {
            const QVariantList reply = args.at(0).toList();
            ASSERT_EQ(reply.size(), 2);
            const QString kind = reply.at(0).toString();
            seen << (kind == QLatin1String("error") && reply.at(1).toString() == gone ? kind + QLatin1Char(':') + gone : kind);
        }
        EXPECT_EQ(seen, c.expected);
    }
}
