// Searches from the window through the real search process, on a library
// made here with planted vectors: every kind of request reaches the results
// page, and a killed search process gives an error, after which the next
// search works.
#include "controller_test_support.h"

#include "../search_module/search/search_test_support.h"
#include "env_var.h"
#include "modules/model_inference/feature_predict.h"
#include "modules/model_inference/picture_rgb.h"
#include "modules/search_module/pipeline/image_feature_detector.h"
#include "modules/search_module/search/index_builder.h"
#include "modules/search_module/search/search_handle.h"
#include "modules/workers/worker_process.h"

#include <QFile>
#include <QImage>
#include <QPainter>

#include <csignal>

using namespace controller_test;
namespace mi = oriventa::model_inference;

namespace {

QByteArray fixture(const QString& name)
{
    QFile f(QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR "/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class SearchE2ETest : public ControllerTest {
protected:
    void SetUp() override
    {
        work.write(QStringLiteral("myvocab.txt"), read_file(QStringLiteral(ORIVENTA_MODEL_TEST_DATA_DIR "/test_vocab.txt")));
        work.write(QStringLiteral("model/txt_model.onnx"), fixture(QStringLiteral("txt_model.onnx")));
        work.write(QStringLiteral("model/img_model.onnx"), fixture(QStringLiteral("img_model.onnx")));
        work.write(QStringLiteral("model/FaceRec.onnx"), fixture(QStringLiteral("FaceRec.onnx")));
        work.write(QStringLiteral("model/img2_model.onnx"), fixture(QStringLiteral("yolox_planted.fernet")));
        work.write(QStringLiteral("qt6tifwidgetsd3.dll"), fixture(QStringLiteral("face_planted.fernet")));
        const QString index_folder = work.file(QStringLiteral("index"));
        QDir().mkpath(index_folder);
        SettingsManager::instance().set_value("data_index_folder", index_folder.toStdString());
        db = std::make_unique<KnowledgeBaseManager>();
        folder = work.file(QStringLiteral("library/a"));
        QDir().mkpath(folder);
        db->insert_folder(1, folder, Json{{"folder_path", folder.toStdString()}});
        settings().set_value("selected_search_folder_list", Json::array({folder.toStdString()}));
        settings().set_value("switch_state_no", 0);
        ControllerTest::SetUp();
        window->sql = std::make_unique<KnowledgeBaseManager>();
    }
    static SettingChangeValue& settings() { return SettingChangeValueFactory::create_setting_change_value(); }

    void store(SaveIndex& writer, qint64 file_id, const std::string& rel, const std::vector<float>& v)
    {
        db->add_data_batch(Json::array({file_row(file_id, 1, rel)}));
        writer.save_data(folder, {{file_id, {{QStringLiteral("image"), v}}}}, true);
    }

    // Waits until every request sent has had its last reply.
    bool answered(int ms = 120000)
    {
        return wait_until([&] { return window->search_requests.isEmpty(); }, ms);
    }
    bool results_shown() { return ui().stackedWidget->currentWidget() == ui().show; }

    std::unique_ptr<KnowledgeBaseManager> db;
    QString folder;
    EnvVar offset{"ORIVENTA_weight_offset", QByteArray::number(double(ORIVENTA_FIXTURE_WEIGHT_OFFSET), 'g', 17)};
    EnvVar model_key{"ORIVENTA_MODEL_DET", fixture(QStringLiteral("detector_fixture.key"))};
    EnvVar face_key{"ORIVENTA_FACE_DET_KEY", fixture(QStringLiteral("detector_fixture.key"))};
};

TEST_F(SearchE2ETest, EveryKindOfSearchReachesTheResultsPage)
{
    // Planted library: a text vector, a picture's own vector, names, text, colour.
    mi::TextFeatureExtract text_model(false, QStringLiteral("model/txt_model.onnx"));
    const mi::EmbeddingResult dog = text_model.predict(QStringLiteral("a dog on the grass"));
    ASSERT_FALSE(dog.failed);
    QImage picture(320, 240, QImage::Format_RGB888);
    picture.fill(QColor(40, 90, 160));
    QPainter(&picture).fillRect(60, 40, 150, 120, QColor(230, 200, 20));
    const QString query = work.file(QStringLiteral("query.png"));
    ASSERT_TRUE(picture.save(query));
    // The scan's analysis object, as the save process stores its vectors.
    ImageFeatureDetector analyzer(false);
    const mi::EmbeddingResult same = analyzer.feature_predict(mi::rgb_from_qimage(picture), false);
    ASSERT_FALSE(same.failed);
    SaveIndex writer(*db);
    store(writer, 11, "dog.jpg", dog.vectors.front());
    store(writer, 12, "same.jpg", same.vectors.front());
    Json named = file_row(20, 1, "假期/红色汽车.jpg");
    named["ocr_results"] = Json::array({Json::array({Json::array(), "welcome home", 0.9})});
    named["color_lab_matrix"] = Json::array({Json::array({53.24, 80.09, 67.20})});
    db->add_data_batch(Json::array({named}));

    AppFunctions::init_image_show(*window);
    AppFunctions::init_search_setting(*window);
    ASSERT_TRUE(window->search);

    const QString car = folder + QStringLiteral("/假期/红色汽车.jpg");
    struct TextCase {
        QString kind, text, first;
    };
    for (const TextCase& c : {TextCase{QStringLiteral("description"), QStringLiteral("a dog on the grass"), folder + QStringLiteral("/dog.jpg")},
                              TextCase{QStringLiteral("filename"), QStringLiteral("汽车"), car},
                              TextCase{QStringLiteral("ocr"), QStringLiteral("welcome"), car},
                              TextCase{QStringLiteral("color"), QStringLiteral("#ff0000"), car}}) {
        SCOPED_TRACE(c.kind.toStdString());
        ui().stackedWidget->setCurrentWidget(ui().page_home);
        ASSERT_TRUE(AppFunctions::send_search_request(*window, c.kind, c.text));
        QPointer<ProgressInfoBar> bar = window->infoBar;
        ASSERT_TRUE(answered());
        EXPECT_TRUE(results_shown());
        EXPECT_TRUE(bars(*window, QStringLiteral("错误")).isEmpty());
        EXPECT_TRUE(!bar || bar->title() == QStringLiteral("成功"));
        EXPECT_EQ(listed_paths(window->image_show_right.data()).value(0), c.first);
    }

    // By picture: the query picture's own hits, the first being the planted one.
    ui().stackedWidget->setCurrentWidget(ui().page_home);
    AppFunctions::search_images(*window, {query});
    ASSERT_TRUE(answered());
    ASSERT_EQ(window->search_image_list.size(), 1);
    EXPECT_EQ(window->search_image_list[0].query_path, query);
    ASSERT_FALSE(window->search_image_list[0].hits.isEmpty());
    EXPECT_EQ(window->search_image_list[0].hits[0].path, folder + QStringLiteral("/same.jpg"));
    EXPECT_EQ(window->select_file, query);
    EXPECT_TRUE(results_shown());
    EXPECT_EQ(listed_paths(window->image_show_right.data()).value(0), folder + QStringLiteral("/same.jpg"));
    EXPECT_EQ(listed_paths(window->image_show_left.data()), QStringList{query});

    // Two searches in a row: only the second one's answer is shown.
    AppFunctions::search_images(*window, {query});
    AppFunctions::search_color_image(*window, QStringLiteral("#ff0000"));
    EXPECT_EQ(window->search_requests.size(), 2);
    window->search_image_list.clear();
    ASSERT_TRUE(answered());
    EXPECT_TRUE(window->search_image_list.isEmpty());
}

TEST_F(SearchE2ETest, AKilledSearchProcessGivesAnErrorAndTheNextSearchWorks)
{
    db->add_data_batch(Json::array({file_row(30, 1, "holiday car.jpg")}));
    AppFunctions::init_image_show(*window);
    AppFunctions::init_search_setting(*window);
    ASSERT_TRUE(AppFunctions::send_search_request(*window, QStringLiteral("filename"), QStringLiteral("holiday")));
    ASSERT_TRUE(answered());
    ASSERT_TRUE(window->search->main_process);
    ::kill(pid_t(window->search->main_process->pid()), SIGKILL);

    ASSERT_TRUE(AppFunctions::send_search_request(*window, QStringLiteral("filename"), QStringLiteral("holiday")));
    ASSERT_TRUE(answered());
    EXPECT_EQ(bars(*window, QStringLiteral("错误")).size(), 1);

    close_popups(*window);
    ui().stackedWidget->setCurrentWidget(ui().page_home);
    ASSERT_TRUE(AppFunctions::send_search_request(*window, QStringLiteral("filename"), QStringLiteral("holiday")));
    ASSERT_TRUE(answered());
    EXPECT_TRUE(bars(*window, QStringLiteral("错误")).isEmpty());
    EXPECT_TRUE(results_shown());
    EXPECT_EQ(listed_paths(window->image_show_right.data()), QStringList{folder + QStringLiteral("/holiday car.jpg")});
}

} // namespace
