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
#include "modules/folder_scanner/folder_scanner.h"
#include "fluent/buttons.h"
#include "fluent/round_menu.h"
#include "modules/ui_manager/search_widgets/search_picture_line_edit.h"
#include "modules/window_utils/maintenance/folder_deletion.h"
#include "modules/window_utils/settings_window/relocation_host.h"
#include "modules/window_utils/maintenance/data_summary.h"

#include <QMutex>

#include <QFile>
#include <QImage>
#include <QPainter>

#include <csignal>

using namespace controller_test;
namespace mi = oriventa::model_inference;

namespace {

// A file that cannot be opened gives an empty array, so a missing fixture shows up later, where
// the content is used.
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

// Sets up a working folder with models, settings and one library folder, then the window on top of
// them. Tests write rows and vectors through db and search through the window, which has a
// database object of its own on the same data.
class SearchE2ETest : public ControllerTest {
protected:
    void SetUp() override
    {
        // Models, vocabulary and settings are put in place before the base set-up, so that
        // whatever starts there or later finds them. The tests name the models by relative paths
        // such as model/txt_model.onnx.
        work.write(QStringLiteral("myvocab.txt"), read_file(QStringLiteral(ORIVENTA_MODEL_TEST_DATA_DIR "/test_vocab.txt")));
        work.write(QStringLiteral("model/txt_model.onnx"), fixture(QStringLiteral("txt_model.onnx")));
        work.write(QStringLiteral("model/img_model.onnx"), fixture(QStringLiteral("img_model.onnx")));
        work.write(QStringLiteral("model/FaceRec.onnx"), fixture(QStringLiteral("FaceRec.onnx")));
        work.write(QStringLiteral("model/img2_model.onnx"), fixture(QStringLiteral("yolox_planted.fernet")));
        work.write(QStringLiteral("qt6tifwidgetsd3.dll"), fixture(QStringLiteral("face_planted.fernet")));
        const QString index_folder = work.file(QStringLiteral("index"));
        QDir().mkpath(index_folder);
        // The index folder exists and is named in the settings before the database object is made,
        // because the database file lives in that folder.
        SettingsManager::instance().set_value("data_index_folder", index_folder.toStdString());
        db = std::make_unique<KnowledgeBaseManager>();
        folder = work.file(QStringLiteral("library/a"));
        QDir().mkpath(folder);
        // Imported completely: the start-up's resumption of unfinished
        // imports leaves it alone.
        db->insert_folder(1, folder, Json{{"folder_path", folder.toStdString()}, {"image_storage_complete", 1}});
        // The searches are limited to the folders in this list, here the one library folder.
        settings().set_value("selected_search_folder_list", Json::array({folder.toStdString()}));
        settings().set_value("switch_state_no", 0);
        ControllerTest::SetUp();
        window->sql = std::make_unique<KnowledgeBaseManager>();
    }
    static SettingChangeValue& settings() { return SettingChangeValueFactory::create_setting_change_value(); }

    // Plants one searchable picture: first its row, then its vector under the same file id, which
    // ties the two together. No picture file is written. The 1 is the folder id that SetUp gave to
    // insert_folder.
    void store(SaveIndex& writer, qint64 file_id, const std::string& rel, const std::vector<float>& v)
    {
        db->add_data_batch(Json::array({file_row(file_id, 1, rel)}));
        writer.save_data(folder, {{file_id, {{QStringLiteral("image"), v}}}}, true);
    }

    // Waits until every request sent has had its last reply.
    bool answered(int ms = 120000)
    {
        // The list is also empty when nothing was ever sent, so this only means something after a
        // request has gone out.
        return wait_until([&] { return window->search_requests.isEmpty(); }, ms);
    }
    bool results_shown() { return ui().stackedWidget->currentWidget() == ui().show; }

    std::unique_ptr<KnowledgeBaseManager> db;
    QString folder;
    // Members are built before SetUp runs, so the variables are set before any model is loaded or
    // process started. 17 significant digits let a double survive the trip through text unchanged.
    EnvVar offset{"ORIVENTA_weight_offset", QByteArray::number(double(ORIVENTA_FIXTURE_WEIGHT_OFFSET), 'g', 17)};
    EnvVar model_key{"ORIVENTA_MODEL_DET", fixture(QStringLiteral("detector_fixture.key"))};
    EnvVar face_key{"ORIVENTA_FACE_DET_KEY", fixture(QStringLiteral("detector_fixture.key"))};
};

// The expected first hits are certain because the planted vectors come from the same models that
// later turn the queries into vectors: a query equal to the planted input gives the closest match.
TEST_F(SearchE2ETest, EveryKindOfSearchReachesTheResultsPage)
{
    // Planted library: a text vector, a picture's own vector, names, text, colour.
    mi::TextFeatureExtract text_model(false, QStringLiteral("model/txt_model.onnx"));
    // The description search below sends exactly this text, so dog.jpg has to come first.
    const mi::EmbeddingResult dog = text_model.predict(QStringLiteral("a dog on the grass"));
    ASSERT_FALSE(dog.failed);
    QImage picture(320, 240, QImage::Format_RGB888);
    picture.fill(QColor(40, 90, 160));
    // The painter is a temporary that ends with this statement, so the drawing is finished before
    // the picture is saved.
    QPainter(&picture).fillRect(60, 40, 150, 120, QColor(230, 200, 20));
    const QString query = work.file(QStringLiteral("query.png"));
    // PNG is lossless: the search reads back the same pixels from which the planted vector is
    // computed.
    ASSERT_TRUE(picture.save(query));
    // The scan's analysis object, as the save process stores its vectors.
    ImageFeatureDetector analyzer(false);
    const mi::EmbeddingResult same = analyzer.feature_predict(mi::rgb_from_qimage(picture), false);
    ASSERT_FALSE(same.failed);
    SaveIndex writer(*db);
    store(writer, 11, "dog.jpg", dog.vectors.front());
    store(writer, 12, "same.jpg", same.vectors.front());
    // One row without a vector serves three kinds of search: its name contains 汽车, its recognised
    // text contains "welcome", and its Lab colour 53.24, 80.09, 67.20 is that of #ff0000.
    Json named = file_row(20, 1, "假期/红色汽车.jpg");
    named["ocr_results"] = Json::array({Json::array({Json::array(), "welcome home", 0.9})});
    named["color_lab_matrix"] = Json::array({Json::array({53.24, 80.09, 67.20})});
    db->add_data_batch(Json::array({named}));

    AppFunctions::init_search_lineEdit(*window);
    AppFunctions::init_button_main_body(*window);
    AppFunctions::init_image_show(*window);
    AppFunctions::init_search_setting(*window);
    ASSERT_TRUE(window->search);
    ASSERT_TRUE(window->search_picture_line_edit && window->menu);

    // The text kinds as a user makes them: the mode menu, the box, its
    // search button; the colour through the grid's colour handler.
    const auto choose_mode = [&](const QString& entry) {
        // An entry that the menu does not have triggers nothing; search_state then keeps the
        // earlier kind and the check after the call fails.
        for (QAction* action : window->menu->actions())
            if (action->text() == entry)
                action->trigger();
    };
    const QString car = folder + QStringLiteral("/假期/红色汽车.jpg");
    // An empty menu_entry marks the colour case, which has no mode in the menu and goes straight
    // to its handler.
    struct TextCase {
        QString kind, menu_entry, text, first;
    };
    for (const TextCase& c : {TextCase{QStringLiteral("description"), QStringLiteral("文字描述搜图"), QStringLiteral("a dog on the grass"), folder + QStringLiteral("/dog.jpg")},
                              TextCase{QStringLiteral("filename"), QStringLiteral("文件名搜图"), QStringLiteral("汽车"), car},
                              TextCase{QStringLiteral("ocr"), QStringLiteral("图片内文字搜图"), QStringLiteral("welcome"), car},
                              TextCase{QStringLiteral("color"), QString(), QStringLiteral("#ff0000"), car}}) {
        SCOPED_TRACE(c.kind.toStdString());
        // Back to the home page each time, or the results page of the case before would satisfy
        // results_shown().
        ui().stackedWidget->setCurrentWidget(ui().page_home);
        if (c.menu_entry.isEmpty()) {
            AppFunctions::search_color_image(*window, c.text);
        } else {
            choose_mode(c.menu_entry);
            EXPECT_EQ(window->search_state, c.kind);
            window->search_picture_line_edit->setText(c.text);
            window->search_picture_line_edit->searchButton->click();
        }
        // Kind and payload are recorded when the request is sent, so they are checked before any
        // answer has come.
        EXPECT_EQ(window->last_search_kind, c.kind);
        EXPECT_EQ(window->last_search_payload.toString(), c.text);
        // The bar may be deleted while the answer is awaited; the QPointer then turns null. Either
        // a bar that is gone or one that has changed to the success title is accepted below.
        QPointer<ProgressInfoBar> bar = window->infoBar;
        ASSERT_TRUE(answered());
        EXPECT_TRUE(results_shown());
        EXPECT_TRUE(bars(*window, QStringLiteral("错误")).isEmpty());
        EXPECT_TRUE(!bar || bar->title() == QStringLiteral("成功"));
        // value(0) gives an empty string for an empty list, so a search without hits fails the
        // comparison instead of reading out of range.
        EXPECT_EQ(listed_paths(window->image_show_right.data()).value(0), c.first);
    }

    // By picture: the query picture's own hits, the first being the planted one.
    ui().stackedWidget->setCurrentWidget(ui().page_home);
    AppFunctions::search_images(*window, {query});
    ASSERT_TRUE(answered());
    // One entry per query picture, each with its own hits.
    ASSERT_EQ(window->search_image_list.size(), 1);
    EXPECT_EQ(window->search_image_list[0].query_path, query);
    ASSERT_FALSE(window->search_image_list[0].hits.isEmpty());
    EXPECT_EQ(window->search_image_list[0].hits[0].path, folder + QStringLiteral("/same.jpg"));
    EXPECT_EQ(window->select_file, query);
    EXPECT_TRUE(results_shown());
    // The right list shows the hits of the selected query, the left list the query pictures
    // themselves.
    EXPECT_EQ(listed_paths(window->image_show_right.data()).value(0), folder + QStringLiteral("/same.jpg"));
    EXPECT_EQ(listed_paths(window->image_show_left.data()), QStringList{query});

    // Two searches in a row: only the second one's answer is shown.
    AppFunctions::search_images(*window, {query});
    AppFunctions::search_color_image(*window, QStringLiteral("#ff0000"));
    // No event loop runs between the two calls, so both requests are still waiting for their
    // replies.
    EXPECT_EQ(window->search_requests.size(), 2);
    // Emptied before any reply is handled: if the first answer were shown, it would fill the list
    // again.
    window->search_image_list.clear();
    ASSERT_TRUE(answered());
    EXPECT_TRUE(window->search_image_list.isEmpty());
}

TEST_F(SearchE2ETest, AKilledSearchProcessGivesAnErrorAndTheNextSearchWorks)
{
    db->add_data_batch(Json::array({file_row(30, 1, "holiday car.jpg")}));
    AppFunctions::init_image_show(*window);
    AppFunctions::init_search_setting(*window);
    // This first search makes sure that the process is up and answering, so that the kill hits a
    // working one.
    ASSERT_TRUE(AppFunctions::send_search_request(*window, QStringLiteral("filename"), QStringLiteral("holiday")));
    ASSERT_TRUE(answered());
    ASSERT_TRUE(window->search->main_process);
    ::kill(pid_t(window->search->main_process->pid()), SIGKILL);

    // The request is still accepted although the process is dead. Its failure arrives as an
    // answer: the request leaves the list and exactly one error bar appears.
    ASSERT_TRUE(AppFunctions::send_search_request(*window, QStringLiteral("filename"), QStringLiteral("holiday")));
    ASSERT_TRUE(answered());
    EXPECT_EQ(bars(*window, QStringLiteral("错误")).size(), 1);

    // Removes the error bar and leaves the results page, so that the checks below can only be met
    // by the third search.
    close_popups(*window);
    ui().stackedWidget->setCurrentWidget(ui().page_home);
    ASSERT_TRUE(AppFunctions::send_search_request(*window, QStringLiteral("filename"), QStringLiteral("holiday")));
    ASSERT_TRUE(answered());
    EXPECT_TRUE(bars(*window, QStringLiteral("错误")).isEmpty());
    EXPECT_TRUE(results_shown());
    EXPECT_EQ(listed_paths(window->image_show_right.data()), QStringList{folder + QStringLiteral("/holiday car.jpg")});
}


// A move of the data folder from the settings window: the window's data users
// stop (the search process ends), nothing starts while the data move, and
// they start again on the folders the settings name afterwards.
TEST_F(SearchE2ETest, ADataFolderMoveStopsTheDataUsersAndStartsThemOnTheNewFolders)
{
    db->add_data_batch(Json::array({file_row(30, 1, "old car.jpg")}));
    AppFunctions::init_image_show(*window);
    AppFunctions::init_search_setting(*window);
    // Start-up installs the data users with the folder jobs.
    AppFunctions::init_add_category_process(*window);
    // The three callbacks through which a move controls the window's data users: busy gives the
    // reason against a move, or an empty text; stop ends the users; restart brings them back.
    const relocation::DataUsers& users = relocation::data_users();
    ASSERT_TRUE(users.busy && users.stop && users.restart);
    EXPECT_EQ(users.busy(), QString());

    ASSERT_TRUE(AppFunctions::send_search_request(*window, QStringLiteral("filename"), QStringLiteral("car")));
    ASSERT_TRUE(answered());
    ASSERT_TRUE(window->search && window->search->main_process);
    // Kept as a number, because stop() does away with the handle that knows the process.
    const qint64 old_pid = window->search->main_process->pid();
    // A request still on its way when the move starts loses its bar.
    ASSERT_TRUE(AppFunctions::send_search_request(*window, QStringLiteral("filename"), QStringLiteral("car")));
    // Held weakly, since stopping may either delete the bar or only hide it.
    QPointer<ProgressInfoBar> pending_bar = window->infoBar;

    EXPECT_EQ(users.stop(), QString());
    EXPECT_FALSE(window->search);
    // Signal 0 sends nothing and only asks whether the process exists. A process that has ended
    // but was not yet waited for still counts as existing, so this also needs stop() to have
    // collected it.
    EXPECT_NE(::kill(pid_t(old_pid), 0), 0) << "the search process still runs";
    EXPECT_TRUE(window->search_requests.isEmpty());
    EXPECT_TRUE(wait_until([&] { return !pending_bar || !pending_bar->isVisible(); }, 3000));
    // While the data move nothing starts the search process or a job again.
    EXPECT_FALSE(AppFunctions::send_search_request(*window, QStringLiteral("filename"), QStringLiteral("car")));
    EXPECT_FALSE(window->search);
    // Would normally start folder jobs; the flag shows that none has begun.
    AppFunctions::update_all_pictures(*window);
    EXPECT_FALSE(window->add_folder_category_threads->currently_scanning);
    close_popups(*window);

    // The move: the index folder's content goes elsewhere, and the new copy
    // differs from the old file, so the clients must read the new one.
    const QString moved = work.file(QStringLiteral("moved/index"));
    QDir().mkpath(moved);
    const QString old_index = settings().get_text("data_index_folder");
    // The files are copied, not moved, so the old database stays readable where it was, and a
    // client that kept using it would go unnoticed without the extra row below.
    for (const QString& name : QDir(old_index).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(old_index + QLatin1Char('/') + name, moved + QLatin1Char('/') + name));
    // The setting changes first, because the manager made on the next line writes into the folder
    // that it names.
    ASSERT_TRUE(settings().set_value("data_index_folder", moved.toStdString()));
    // Only the new copy gets this row: a client on the old file would find "old car.jpg" alone,
    // one on the new file finds both.
    KnowledgeBaseManager(QString()).add_data_batch(Json::array({file_row(31, 1, "new car.jpg")}));

    users.restart();
    // The window and the folder scanner each hold a database object of their own, and both have to
    // follow the setting.
    EXPECT_EQ(window->sql->database(), moved + QStringLiteral("/img.db"));
    EXPECT_EQ(window->add_folder_category_threads->sql.database(), moved + QStringLiteral("/img.db"));
    ASSERT_TRUE(window->search);
    EXPECT_TRUE(window->data_summary);
    ui().stackedWidget->setCurrentWidget(ui().page_home);
    ASSERT_TRUE(AppFunctions::send_search_request(*window, QStringLiteral("filename"), QStringLiteral("car")));
    ASSERT_TRUE(answered());
    EXPECT_TRUE(results_shown());
    QStringList found = listed_paths(window->image_show_right.data());
    // The order of the hits is not what is tested here, so both sides are compared in sorted
    // order.
    found.sort();
    EXPECT_EQ(found, (QStringList{folder + QStringLiteral("/new car.jpg"), folder + QStringLiteral("/old car.jpg")}));
    // The callbacks are kept outside the window, so an empty set replaces them before the window
    // goes.
    relocation::install_data_users({});
}

// Why the data cannot move now: a folder job runs, or a folder deletion is
// queued or running.
TEST_F(SearchE2ETest, TheDataCannotMoveWhileAScanOrADeletionRuns)
{
    AppFunctions::init_add_category_process(*window);
    const relocation::DataUsers& users = relocation::data_users();
    ASSERT_TRUE(users.busy);
    FolderScanner& scanner = *window->add_folder_category_threads;
    // No scan is started: busy() goes by this flag, so setting and clearing it by hand is enough.
    scanner.currently_scanning = true;
    EXPECT_TRUE(users.busy().contains(QStringLiteral("扫描")));
    scanner.currently_scanning = false;
    EXPECT_EQ(users.busy(), QString());

    // A deletion held where it waits for the folder's jobs to stop.
    auto released = std::make_shared<std::function<void()>>();
    // Guards the stored callback, which the deletion may hand over on its own thread while the
    // test polls for it here.
    QMutex mutex;
    // Stands in for stopping the folder's jobs: it keeps the "done" callback without calling it,
    // so the deletion stays pending for as long as the test wants.
    TaskThread::StopJobs held = [&, released](qint64, std::function<void()> done) {
        QMutexLocker lock(&mutex);
        *released = std::move(done);
    };
    QPointer<TaskThread> deletion = TaskThread::start_deletion(folder, held);
    ASSERT_TRUE(deletion);
    // Checked right after the start, when the deletion may only be queued; that already blocks a
    // move.
    EXPECT_TRUE(users.busy().contains(QStringLiteral("删除")));
    // Once the callback is stored the deletion has really started and is waiting, which makes the
    // next check one of a running deletion.
    ASSERT_TRUE(wait_until([&] {
        QMutexLocker lock(&mutex);
        return bool(*released);
    }));
    EXPECT_TRUE(users.busy().contains(QStringLiteral("删除")));
    {
        // The callback runs with the lock held. QMutex is not recursive, so the call must not lead
        // back into the function above on this thread.
        QMutexLocker lock(&mutex);
        (*released)();
    }
    // The deletion goes on after its release, so the reason against a move disappears only when
    // nothing is pending any more.
    ASSERT_TRUE(wait_until([&] { return !TaskThread::any_pending(); }, 30000));
    EXPECT_EQ(users.busy(), QString());
    relocation::install_data_users({});
}

} // namespace
