// Folder jobs from the window: folder ids from the scanner's one allocator,
// folders refused or queued from the wizard's list, a stop and a resume
// through the strip's button with real scan processes, and the scheduled
// rescan.
#include "controller_test_support.h"

#include "env_var.h"
#include "workers_without_read_override.h"
#include "fluent/buttons.h"
#include "modules/db_manager/database_client.h"
#include "modules/app_functions/controller_util.h"
#include "modules/db_manager/folder_path.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/save_data_processs/folder_save_lock.h"
#include "modules/window_utils/add_folder_guide/window_add_folder_guide.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/ui/elided_label.h"
#include "modules/settings/setting_change_value.h"
#include "modules/ui_manager/image_tree/image_tree_widget.h"
#include "modules/ui_manager/ui_functions/window_chrome.h"
#include "modules/window_utils/settings_window/relocation_host.h"

#include <QDateTime>
#include <QFile>
#include <QHelpEvent>
#include <QImage>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableWidgetItem>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>
#include <csignal>
#include <optional>

using namespace controller_test;

namespace {

QByteArray fixture(const QString& name)
{
    QFile f(QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR "/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class FolderJobsTest : public ControllerTest {
protected:
    void SetUp() override
    {
        work.write(QStringLiteral("model/img_model.onnx"), fixture(QStringLiteral("img_model.onnx")));
        work.write(QStringLiteral("model/FaceRec.onnx"), fixture(QStringLiteral("FaceRec.onnx")));
        work.write(QStringLiteral("model/img2_model.onnx"), fixture(QStringLiteral("yolox_planted.fernet")));
        ControllerTest::SetUp();
        window->sql = std::make_unique<KnowledgeBaseManager>();
        AppFunctions::init_bottom_progress_frame(*window);
        AppFunctions::init_image_tree_widget(*window);
        AppFunctions::init_add_category_process(*window);
        ASSERT_TRUE(window->add_folder_category_threads);
        QCoreApplication::processEvents();  // the start-up checks
    }
    void TearDown() override
    {
        if (FolderScanner* scanner = window ? window->add_folder_category_threads.data() : nullptr) {
            scanner->folder_queue.clear();
            scanner->stop_scan_folder();
            wait_until([&] { return !scanner->currently_scanning; }, 60000);
        }
        ControllerTest::TearDown();
    }
    static SettingChangeValue& settings() { return SettingChangeValueFactory::create_setting_change_value(); }
    FolderScanner& scanner() { return *window->add_folder_category_threads; }

    QString folder(const QString& name, int pictures, int size = 64)
    {
        const QString path = resolve_folder_path(work.file(QStringLiteral("lib/") + name));
        QDir().mkpath(path);
        QRandomGenerator gen(quint32(qHash(name)));
        for (int i = 0; i < pictures; ++i) {
            QImage img(size, size * 3 / 4, QImage::Format_RGB888);
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    img.setPixel(x, y, gen.generate());
            EXPECT_TRUE(img.save(path + QStringLiteral("/p%1.png").arg(i)));
        }
        return path;
    }

    Json record(const QString& path, qint64 id) const
    {
        return Json{{"folder_id", id},          {"folder_path", path.toStdString()}, {"scan_or_in", "in"},
                    {"is_imageSearch", 1},      {"is_mainBody", false},              {"mainBody_select", Json::object()},
                    {"is_face", false},         {"is_ocr", false},                   {"is_color", false}};
    }

    // Stored file rows of a folder.
    qint64 rows(qint64 folder_id)
    {
        const auto r = window->sql->execute_query_(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE folder_id = ?"),
                                                   {folder_id}, false, true);
        return r && !r->isEmpty() ? r->first().value(0).toLongLong() : -1;
    }
    bool complete(const QString& path)
    {
        const Json info = window->sql->get_all_folder()[path.toStdString()]["folder_info"];
        return info.value("image_storage_complete", Json(0)) == 1;
    }
    // The value beside `caption` in the library's details panel, as last
    // built (the labels of an earlier build may wait for their deletion).
    QString panel_value(const QString& caption)
    {
        const QList<QLabel*> labels = ui().gallery_image_label->findChildren<QLabel*>();
        QString value = QStringLiteral("<no %1>").arg(caption);
        for (int i = 0; i + 1 < labels.size(); ++i)
            if (labels[i]->text() == caption)
                value = labels[i + 1]->text();
        return value;
    }
    // Whether the bottom bar's label looks as a plain label of its kind
    // with `text` does.
    bool bottom_bar_shows(const QString& text)
    {
        QLabel* version = ui().version;
        QLabel twin(version->parentWidget());
        twin.setGeometry(version->geometry());
        twin.setAlignment(version->alignment());
        twin.setTextFormat(Qt::PlainText);
        twin.setText(text);
        twin.show();
        QCoreApplication::processEvents();
        return version->grab().toImage() == twin.grab().toImage();
    }
    // The tooltip the bottom bar's label shows when hovered, as plain text.
    QString bottom_bar_tooltip()
    {
        QLabel* version = ui().version;
        const QPoint at = version->rect().center();
        QHelpEvent help(QEvent::ToolTip, at, version->mapToGlobal(at));
        QCoreApplication::sendEvent(version, &help);
        if (!help.isAccepted() || !QToolTip::isVisible())
            return QString();
        QTextDocument shown;
        shown.setHtml(QToolTip::text());
        QToolTip::hideText();
        return shown.toPlainText();
    }
    // A cell of the summary table's row of the folder named `name`.
    QString summary_cell(const QString& name, int column)
    {
        for (int r = 0; r < ui().tableView->rowCount(); ++r)
            if (QTableWidgetItem* item = ui().tableView->item(r, 0); item && item->text() == name)
                return ui().tableView->item(r, column) ? ui().tableView->item(r, column)->text() : QString();
        return QStringLiteral("<no row>");
    }
};

TEST_F(FolderJobsTest, FolderIdsComeFromOneAllocator)
{
    FolderScanner& s = scanner();
    // Empty library.
    EXPECT_EQ(s.allocate_folder_id(), 1);
    s.release_folder_id(1);
    // Stored 1, 2, 5.
    for (qint64 id : {1, 2, 5})
        window->sql->insert_folder(id, folder(QStringLiteral("stored%1").arg(id), 0), Json::object());
    EXPECT_EQ(s.allocate_folder_id(), 6);
    s.release_folder_id(6);
    // A queued 6 (a job runs, so the new folder waits): 7.
    s.currently_scanning = true;
    const QString six = folder(QStringLiteral("six"), 1);
    AppFunctions::add_folder_category(*window, Json::array({record(six, 6)}));
    ASSERT_EQ(s.folder_queue.size(), 1u);
    EXPECT_TRUE(window->image_tree_widget->folder_picture.contains(six));
    EXPECT_EQ(s.allocate_folder_id(), 7);
    s.release_folder_id(7);
    // Two wizards at once: two ids.
    const qint64 first = s.allocate_folder_id();
    const qint64 second = s.allocate_folder_id();
    EXPECT_NE(first, second);
    s.release_folder_id(first);
    s.release_folder_id(second);
    s.folder_queue.clear();
    // The highest folder (6) deleted: its id is handed out again, and what
    // it left is removed first.
    window->sql->del_folder(six);
    const QString index_folder = settings().get_text("data_index_folder");
    const QString thumbs = settings().get_text("thumbnail_folder");
    QDir().mkpath(thumbs + QStringLiteral("/6"));
    for (const QString& name : {index_folder + QStringLiteral("/6.index"), index_folder + QStringLiteral("/6.index.log"),
                                thumbs + QStringLiteral("/6/x.jpg")}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("stale");
    }
    EXPECT_EQ(s.allocate_folder_id(), 6);
    EXPECT_FALSE(QFile::exists(index_folder + QStringLiteral("/6.index")));
    EXPECT_FALSE(QFile::exists(index_folder + QStringLiteral("/6.index.log")));
    EXPECT_FALSE(QFileInfo::exists(thumbs + QStringLiteral("/6")));
    s.release_folder_id(6);
    s.currently_scanning = false;
}

TEST_F(FolderJobsTest, TheWizardsListIsQueuedOrRefusedRecordByRecord)
{
    FolderScanner& s = scanner();
    s.currently_scanning = true;  // a job runs: new folders wait
    const QString a = folder(QStringLiteral("a"), 1);
    window->sql->insert_folder(1, a, record(a, 1));
    const QString b = folder(QStringLiteral("b"), 1);
    const QString c = folder(QStringLiteral("c"), 1);
    Json empty_path = record(QString(), 9);
    empty_path.erase("folder_path");
    AppFunctions::get_main_body_info(*window, Json::array({record(a, 2), empty_path, record(b, 3), record(c, 4), record(b, 5)}));
    // a is stored already, the second b is queued already: refused with a
    // message each; the record without a path: "文件夹为空".
    EXPECT_EQ(boxes(*window, QStringLiteral("错误")).size(), 2);
    ASSERT_EQ(boxes(*window, QStringLiteral("提示")).size(), 1);
    EXPECT_EQ(boxes(*window, QStringLiteral("提示"))[0]->contentLabel->text(), QStringLiteral("文件夹为空"));
    ASSERT_EQ(s.folder_queue.size(), 2u);
    EXPECT_EQ(window->image_tree_widget->folder_picture, (QStringList{b, c}));
    // Rows are stored when queued, marked as not yet imported.
    EXPECT_TRUE(window->sql->get_folder_id(b));
    EXPECT_FALSE(complete(b));
    EXPECT_EQ(ui().stackedWidget->currentWidget(), ui().picture_tree);
    EXPECT_EQ(ui().stackedWidget_3->currentWidget(), ui().page_summary);
    s.folder_queue.clear();
    s.currently_scanning = false;
}

TEST_F(FolderJobsTest, StopThenResumeFinishesEveryQueuedFolder)
{
    FolderScanner& s = scanner();
    const QString big = folder(QStringLiteral("big"), 120, 400);
    const QString small = folder(QStringLiteral("small"), 3);
    QSignalSpy ended(&s, &FolderScanner::job_ended);
    QSignalSpy progress(&s, &FolderScanner::add_folder_process);
    AppFunctions::add_folder_category(*window, Json::array({record(big, s.allocate_folder_id())}));
    AppFunctions::add_folder_category(*window, Json::array({record(small, s.allocate_folder_id())}));
    ASSERT_EQ(s.folder_queue.size(), 1u);
    // The first analysed batch: the strip is up.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& args : progress)
            if (args.at(0).toMap().contains(QStringLiteral("processed_items")))
                return true;
        return false;
    }, 120000));
    ASSERT_FALSE(ui().frame_progress->isHidden());

    QSignalSpy stop_hide(window->stop_hide_timer.data(), &QTimer::timeout);
    window->start_button->click();  // stop
    EXPECT_TRUE(window->scan_stopped);
    EXPECT_EQ(window->stopped_folder_path, big);
    // "Scanning" until the stopped job's processes have ended.
    EXPECT_TRUE(s.currently_scanning);
    ASSERT_TRUE(wait_until([&] { return ended.size() >= 1; }, 90000));
    ASSERT_TRUE(wait_until([&] { return !s.currently_scanning; }, 10000));
    EXPECT_EQ(s.folder_queue.size(), 1u);
    EXPECT_FALSE(complete(big));
    // The strip stays while a job waits: its button resumes it. (Its hide
    // after the stop comes and finds a job waiting.)
    ASSERT_TRUE(stop_hide.size() > 0 || stop_hide.wait(scaled_ms(15000)));
    EXPECT_FALSE(ui().frame_progress->isHidden());
    // A stopped job whose work was already done ends as done, and the hide
    // that follows a finished job comes too: with a job waiting the strip
    // stays for that one as well.
    QSignalSpy done_hide(window->progress_hide_timer.data(), &QTimer::timeout);
    window->progress_hide_timer->start(0);
    ASSERT_TRUE(done_hide.wait(scaled_ms(5000)));
    EXPECT_FALSE(ui().frame_progress->isHidden());

    window->start_button->click();  // resume
    EXPECT_FALSE(window->scan_stopped);
    ASSERT_TRUE(wait_until([&] { return ended.size() >= 3 && !s.currently_scanning; }, 240000));
    EXPECT_TRUE(complete(big));
    EXPECT_TRUE(complete(small));
    EXPECT_EQ(rows(*window->sql->get_folder_id(big)), 120);
    EXPECT_EQ(rows(*window->sql->get_folder_id(small)), 3);
}

// What the strip's label counts ("AI识别中... 12/40 (…)"), nullopt for another text.
std::optional<std::pair<int, int>> strip_count(const QString& text)
{
    static const QRegularExpression count(QStringLiteral("^AI识别中\\.\\.\\. (\\d+)/(\\d+) "));
    const QRegularExpressionMatch m = count.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    return std::pair{m.captured(1).toInt(), m.captured(2).toInt()};
}

QVariantMap counts_record(const QString& title, int done, int total)
{
    return {{QStringLiteral("processed_items"), done},        {QStringLiteral("processed_total_items"), total},
            {QStringLiteral("title"), title},                 {QStringLiteral("estimated_time_remaining"), 5},
            {QStringLiteral("scan_or_in"), QStringLiteral("in")}};
}

// Records of a job the window has left never reach the strip: what a
// stopped job's bridge took before the stop, and whatever a finished job
// still sends once the next one has started.
TEST_F(FolderJobsTest, RecordsOfAJobTheWindowHasLeftNeverReachTheStrip)
{
    const EnvVar paced("ORIVENTA_TEST_ANALYSIS_MS", "300");
    FolderScanner& s = scanner();
    const QString first = folder(QStringLiteral("first"), 2);
    const QString second = folder(QStringLiteral("second"), 40);
    QSignalSpy ended(&s, &FolderScanner::job_ended);
    AppFunctions::add_folder_category(*window, Json::array({record(first, s.allocate_folder_id())}));
    ASSERT_TRUE(wait_until([&] { return ended.size() == 1 && !s.currently_scanning; }, 120000));
    const QPointer<ScanFolder> finished = s.add_folder_thread.get();

    AppFunctions::add_folder_category(*window, Json::array({record(second, s.allocate_folder_id())}));
    ASSERT_TRUE(finished) << "the finished job went at once";
    ASSERT_NE(finished.data(), s.add_folder_thread.get());
    // The finished job's records, through it and as its own signal.
    finished->handle_progress_update(counts_record(QStringLiteral("first"), 1, 2));
    emit finished->progress_updated(counts_record(QStringLiteral("first"), 1, 2));
    EXPECT_TRUE(ui().frame_progress->isHidden()) << "a finished job's record showed the strip";
    EXPECT_FALSE(strip_count(window->time_label2->text()) == std::pair(1, 2)) << window->time_label2->text().toStdString();

    ASSERT_TRUE(wait_until([&] {
        const auto shown = strip_count(window->time_label2->text());
        return shown && shown->second == 40 && shown->first > 0;
    }, 120000));
    window->start_button->click(); // stop
    const QString at_stop = window->time_label2->text();
    ASSERT_TRUE(s.add_folder_thread && !s.add_folder_thread->is_over());
    s.add_folder_thread->handle_progress_update(counts_record(QStringLiteral("second"), 39, 40));
    EXPECT_EQ(window->time_label2->text(), at_stop) << "a stopped job's record moved the strip";
    EXPECT_NE(window->progressBar->value(), 97);
    ASSERT_TRUE(wait_until([&] { return ended.size() == 2 && !s.currently_scanning; }, 90000));
    EXPECT_EQ(window->time_label2->text(), at_stop);
}

// The strip's count never goes back, also over a stop and a resume within
// ten seconds. The import is stopped while its save process is behind (here
// it waits for the folder, which an earlier save process of it still
// holds): what was analysed and counted before the stop is stored all the
// same, so the resumed job counts on from there to the folder's total.
TEST_F(FolderJobsTest, TheStripsCountNeverGoesBackOverAStopAndAResume)
{
    const EnvVar paced("ORIVENTA_TEST_ANALYSIS_MS", "150");
    FolderScanner& s = scanner();
    const QString big = folder(QStringLiteral("big"), 240);
    work.write(QStringLiteral("lib/big/broken.png"), "not a picture"); // failed files count like the others
    const qint64 id = s.allocate_folder_id();
    std::unique_ptr<FolderSaveLock> earlier = FolderSaveLock::acquire(id, 1000);
    ASSERT_TRUE(earlier);
    QSignalSpy ended(&s, &FolderScanner::job_ended);
    std::vector<int> counts; // every count the strip showed, in order
    const auto look = [&] {
        if (const auto shown = strip_count(window->time_label2->text()); shown && (counts.empty() || counts.back() != shown->first)) {
            EXPECT_EQ(shown->second, 241);
            counts.push_back(shown->first);
        }
    };
    QObject::connect(&s, &FolderScanner::add_folder_process, window.get(), look);
    AppFunctions::add_folder_category(*window, Json::array({record(big, id)}));
    ASSERT_TRUE(wait_until([&] { return !counts.empty() && counts.back() > 0; }, 120000));
    EXPECT_EQ(rows(id), 0) << "the save process did not wait for the folder";

    window->start_button->click(); // stop
    const int at_stop = counts.back();
    earlier.reset();
    wait_until([] { return false; }, 1000);
    window->start_button->click(); // resume, within ten seconds
    ASSERT_TRUE(wait_until([&] { return ended.size() >= 2 && !s.currently_scanning; }, 240000));
    EXPECT_GE(rows(id), at_stop);
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << "the strip counted " << testing::PrintToString(counts);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 241);
    EXPECT_TRUE(complete(big));
    EXPECT_EQ(rows(id), 241);
    EXPECT_EQ(window->time_label2->text(), QStringLiteral("扫描完成：成功 240，失败 1"));
}

// Pause, then play, while "更新全部文件夹" runs: the stopped folder's job
// goes on, and every folder that waited behind it is rescanned after it.
TEST_F(FolderJobsTest, PauseThenPlayDuringAnUpdateOfAllFoldersFinishesEveryFolder)
{
    FolderScanner& s = scanner();
    const QString big = folder(QStringLiteral("big"), 2);
    const QString middle = folder(QStringLiteral("middle"), 1);
    const QString small = folder(QStringLiteral("small"), 1);
    QSignalSpy ended(&s, &FolderScanner::job_ended);
    for (const QString& path : {big, middle, small})
        AppFunctions::add_folder_category(*window, Json::array({record(path, s.allocate_folder_id())}));
    ASSERT_TRUE(wait_until([&] { return ended.size() == 3 && !s.currently_scanning; }, 180000));
    // New pictures in every folder; the first has many.
    const auto add = [&](const QString& path, int from, int count, int size) {
        QRandomGenerator gen{quint32(from)};
        for (int i = from; i < from + count; ++i) {
            QImage img(size, size * 3 / 4, QImage::Format_RGB888);
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    img.setPixel(x, y, gen.generate());
            ASSERT_TRUE(img.save(path + QStringLiteral("/n%1.png").arg(i)));
        }
    };
    add(big, 100, 120, 400);
    add(middle, 300, 2, 64);
    add(small, 400, 2, 64);

    ui_dialogs::Hooks yes;
    yes.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                      QMessageBox::StandardButton) { return QMessageBox::Yes; };
    ui_dialogs::ScopedHooks hooks(yes);
    QSignalSpy progress(&s, &FolderScanner::add_folder_process);
    const int before = ended.size();
    AppFunctions::update_all_pictures(*window);
    ASSERT_EQ(s.folder_queue.size(), 2u);
    ASSERT_TRUE(wait_until([&] {
        for (const auto& args : progress)
            if (args.at(0).toMap().contains(QStringLiteral("processed_items")))
                return true;
        return false;
    }, 120000));
    window->start_button->click();  // pause
    ASSERT_TRUE(window->scan_stopped);
    ASSERT_TRUE(wait_until([&] { return ended.size() > before && !s.currently_scanning; }, 90000));
    EXPECT_EQ(s.folder_queue.size(), 2u) << "the folders waiting behind the stopped one left the queue";
    EXPECT_FALSE(ui().frame_progress->isHidden());

    window->start_button->click();  // play
    EXPECT_FALSE(window->scan_stopped);
    EXPECT_TRUE(s.currently_scanning);
    ASSERT_TRUE(wait_until([&] { return !s.currently_scanning && s.folder_queue.empty(); }, 240000));
    EXPECT_EQ(rows(*window->sql->get_folder_id(big)), 122);
    EXPECT_EQ(rows(*window->sql->get_folder_id(middle)), 3);
    EXPECT_EQ(rows(*window->sql->get_folder_id(small)), 3);
    for (const QString& path : {big, middle, small})
        EXPECT_TRUE(complete(path)) << path.toStdString();
}

// When a job ends, the summary and the folder's details are read again, and
// the strip and the bottom bar say the job is done with the folder's stored
// and failed files (they showed the counts from before until "概况" was
// pressed, and nothing said the job had finished).
TEST_F(FolderJobsTest, AJobsEndIsToldAndWhatShowsTheFolderIsReadAgain)
{
    FolderScanner& s = scanner();
    const QString a = folder(QStringLiteral("a"), 3);
    work.write(QStringLiteral("lib/a/broken.png"), "not a picture");
    QSignalSpy ended(&s, &FolderScanner::job_ended);
    QSignalSpy tips(&s, &FolderScanner::scan_folder_tips);
    AppFunctions::get_main_body_info(*window, Json::array({record(a, s.allocate_folder_id())}));
    // The summary and the folder's details, as they are while the job runs.
    emit window->image_tree_widget->show_folder_info(1, a);
    ASSERT_EQ(ui().image_info_label->text(), QStringLiteral("文件夹信息"));
    EXPECT_NE(panel_value(QStringLiteral("图片总数：")), QStringLiteral("4"));

    ASSERT_TRUE(wait_until([&] { return ended.size() == 1 && !s.currently_scanning; }, 120000));
    EXPECT_TRUE(ended.first().at(0).toBool());
    EXPECT_EQ(ended.first().at(1).toString(), a);
    EXPECT_EQ(ui().version->text(), QStringLiteral("a 扫描完成：成功 3，失败 1"));
    EXPECT_FALSE(ui().frame_progress->isHidden());
    EXPECT_EQ(window->title_label1->text(), QStringLiteral("a"));
    EXPECT_EQ(window->time_label2->text(), QStringLiteral("扫描完成：成功 3，失败 1"));
    EXPECT_EQ(window->progressBar->value(), 100);
    EXPECT_EQ(panel_value(QStringLiteral("图片总数：")), QStringLiteral("4"));
    EXPECT_EQ(panel_value(QStringLiteral("异常图片：")), QStringLiteral("1"));
    EXPECT_EQ(summary_cell(QStringLiteral("a"), 1), QStringLiteral("4"));
    EXPECT_EQ(summary_cell(QStringLiteral("a"), 3), QStringLiteral("1"));

    // A rescan that finds nothing new keeps its own status text.
    tips.clear();
    AppFunctions::scan_one_folder(*window, a);
    ASSERT_TRUE(wait_until([&] { return ended.size() == 2 && !s.currently_scanning; }, 120000));
    EXPECT_EQ(ui().version->text(), QStringLiteral("扫描完成，没有找到新文件"));
}

// An import cut short after its last picture was stored (stopped with the
// strip's button, or ended with the program) is taken up again: the job
// finds nothing left to analyse and ends with the import's result, not with
// "nothing new".
TEST_F(FolderJobsTest, AnImportTakenUpAgainThatFindsItsWorkDoneEndsWithItsResult)
{
    enum class By { TheStripsButton, TheNextStart };
    FolderScanner& s = scanner();
    int n = 0;
    for (const By by : {By::TheStripsButton, By::TheNextStart}) {
        SCOPED_TRACE(by == By::TheStripsButton ? "resumed with the strip's button" : "taken up at the next start");
        const QString name = QStringLiteral("cut%1").arg(++n);
        const QString path = folder(name, 2);
        work.write(QStringLiteral("lib/%1/broken.png").arg(name), "not a picture");
        QSignalSpy ended(&s, &FolderScanner::job_ended);
        AppFunctions::add_folder_category(*window, Json::array({record(path, s.allocate_folder_id())}));
        ASSERT_TRUE(wait_until([&] { return ended.size() == 1 && !s.currently_scanning; }, 120000));
        // As the cut left it: every file stored, the import not marked done.
        Json info = window->sql->get_all_folder()[path.toStdString()]["folder_info"];
        info["image_storage_complete"] = 0;
        window->sql->update_folder_info(info, path);
        ASSERT_FALSE(complete(path));
        ui().version->clear();
        window->time_label2->clear();
        window->progress_hide_timer->stop();
        AppFunctions::hide_progress_frame(*window);

        if (by == By::TheStripsButton) {
            // What a stop of the running import leaves.
            window->scan_stopped = true;
            window->stopped_folder_path = path;
            window->start_button->click();  // resume
        } else {
            ASSERT_EQ(s.resume_unfinished_imports(), 1);
        }
        ASSERT_TRUE(wait_until([&] { return ended.size() == 2 && !s.currently_scanning; }, 120000));
        EXPECT_EQ(ui().version->text(), name + QStringLiteral(" 扫描完成：成功 2，失败 1"));
        EXPECT_EQ(window->time_label2->text(), QStringLiteral("扫描完成：成功 2，失败 1"));
        EXPECT_FALSE(ui().frame_progress->isHidden());
        EXPECT_TRUE(complete(path));
    }
}

// An update of all folders where only the first has a new picture: the job
// of the second finds nothing to do. At every job's start the bar under
// "概况" goes with the strip, and when all is done neither stays.
TEST_F(FolderJobsTest, TheBarUnderTheSummaryGoesWithTheStripAfterAJobWithNothingNew)
{
    FolderScanner& s = scanner();
    const QString first = folder(QStringLiteral("first"), 1);
    const QString second = folder(QStringLiteral("second"), 1);
    QSignalSpy ended(&s, &FolderScanner::job_ended);
    for (const QString& path : {first, second})
        AppFunctions::add_folder_category(*window, Json::array({record(path, s.allocate_folder_id())}));
    ASSERT_TRUE(wait_until([&] { return ended.size() == 2 && !s.currently_scanning; }, 180000));
    QImage picture(64, 48, QImage::Format_RGB888);
    picture.fill(Qt::darkMagenta);
    ASSERT_TRUE(picture.save(first + QStringLiteral("/new.png")));

    // Looked at as each job starts, after the window has taken its start.
    QStringList at_start;
    QObject::connect(&s, &FolderScanner::scan_folder_tips, window.get(), [&](const QString& text) {
        at_start << QStringLiteral("%1: strip %2, bar %3")
                        .arg(text, ui().frame_progress->isHidden() ? QStringLiteral("hidden") : QStringLiteral("shown"),
                             ui().ProgressBar_summary->isHidden() ? QStringLiteral("hidden") : QStringLiteral("shown"));
    });
    ui_dialogs::Hooks yes;
    yes.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                      QMessageBox::StandardButton) { return QMessageBox::Yes; };
    ui_dialogs::ScopedHooks hooks(yes);
    AppFunctions::update_all_pictures(*window);
    ASSERT_TRUE(wait_until([&] { return ended.size() == 4 && !s.currently_scanning && s.folder_queue.empty(); },
                           180000));
    ASSERT_EQ(ended.at(2).at(1).toString(), first) << "the folder with the new picture was not first";
    EXPECT_EQ(rows(*window->sql->get_folder_id(first)), 2);
    ASSERT_EQ(at_start.size(), 2);
    for (const QString& seen : at_start)
        EXPECT_TRUE(seen.endsWith(QStringLiteral("strip hidden, bar hidden"))) << seen.toStdString();
    EXPECT_TRUE(wait_until([&] { return ui().frame_progress->isHidden() && ui().ProgressBar_summary->isHidden(); },
                           scaled_ms(15000)))
        << "strip hidden: " << ui().frame_progress->isHidden() << ", bar hidden: " << ui().ProgressBar_summary->isHidden()
        << ", bar at " << ui().ProgressBar_summary->value();
}

// An import stopped with the strip's button: the folder's details say how
// many pictures still wait (all that the walk found and nothing is stored
// for), and so do they when the window is built again from the library, as
// after a restart; the summary counts the stored ones.
TEST_F(FolderJobsTest, AStoppedImportShowsWhatStillWaitsAlsoAfterARestart)
{
    FolderScanner& s = scanner();
    const QString big = folder(QStringLiteral("big"), 120, 400);
    QSignalSpy ended(&s, &FolderScanner::job_ended);
    AppFunctions::add_folder_category(*window, Json::array({record(big, s.allocate_folder_id())}));
    const qint64 id = window->sql->get_folder_id(big).value_or(0);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return rows(id) > 0; }, 120000)) << "nothing was stored";
    window->start_button->click(); // stop
    ASSERT_TRUE(wait_until([&] { return ended.size() == 1 && !s.currently_scanning; }, 90000));
    const qint64 stored = rows(id); // one row per picture
    ASSERT_LT(stored, 120) << "the stop came after the import had ended";
    const QString waiting = QString::number(120 - stored);

    const auto expect_counts = [&](const char* when) {
        AppFunctions::show_folder_info_to_frame(*window, 1, big);
        EXPECT_EQ(panel_value(QStringLiteral("图片总数：")), QStringLiteral("120")) << when;
        EXPECT_EQ(panel_value(QStringLiteral("已识别图片：")), QString::number(stored)) << when;
        EXPECT_EQ(panel_value(QStringLiteral("待识别图片：")), waiting) << when;
        AppFunctions::init_folder_summary(*window, true);
        EXPECT_EQ(summary_cell(QStringLiteral("big"), 1), QStringLiteral("120")) << when;
        EXPECT_EQ(summary_cell(QStringLiteral("big"), 2), QString::number(stored)) << when;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    expect_counts("after the stop");

    // Built again from the library (without a scanner, which would take the
    // unfinished import up again).
    window = std::make_unique<MainWindow>();
    window->sql = std::make_unique<KnowledgeBaseManager>();
    AppFunctions::init_image_tree_widget(*window);
    expect_counts("after a restart");
}

// A sub-folder the system refuses to list (for real: the workers run
// without root's power to read anything) leaves its pictures out: the job's
// end says how many folders it could not read, after the stored and failed
// files, and a rescan that finds nothing new says it too.
TEST_F(FolderJobsTest, AJobsEndCountsTheFoldersItCouldNotRead)
{
    const WorkersWithoutReadOverride workers(work.path());
    if (!workers.ok())
        GTEST_SKIP() << workers.why_not().toStdString();
    FolderScanner& s = scanner();
    const QString a = folder(QStringLiteral("a"), 2);
    folder(QStringLiteral("a/private"), 1);
    ASSERT_TRUE(set_mode(a + QStringLiteral("/private"), 0));
    struct Restore {
        QString path;
        ~Restore() { set_mode(path, 0755); }
    } restore{a + QStringLiteral("/private")};
    QSignalSpy ended(&s, &FolderScanner::job_ended);
    AppFunctions::add_folder_category(*window, Json::array({record(a, s.allocate_folder_id())}));
    ASSERT_TRUE(wait_until([&] { return ended.size() == 1 && !s.currently_scanning; }, 120000));
    EXPECT_EQ(ui().version->text(), QStringLiteral("a 扫描完成：成功 2，失败 0，无法读取的文件夹 1"));
    EXPECT_EQ(window->time_label2->text(), QStringLiteral("扫描完成：成功 2，失败 0，无法读取的文件夹 1"));
    // The form's 200 px show the end of it, no count cut from its word; the
    // tooltip gives all of it.
    const QString shown = shown_text(ui().version);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("…")) && shown.endsWith(QStringLiteral("失败 0，无法读取的文件夹 1")))
        << shown.toStdString();
    EXPECT_TRUE(bottom_bar_shows(shown)) << shown.toStdString();
    EXPECT_EQ(bottom_bar_tooltip(), QStringLiteral("a 扫描完成：成功 2，失败 0，无法读取的文件夹 1"));

    AppFunctions::scan_one_folder(*window, a);
    ASSERT_TRUE(wait_until([&] { return ended.size() == 2 && !s.currently_scanning; }, 120000));
    EXPECT_EQ(ui().version->text(), QStringLiteral("扫描完成，没有找到新文件，无法读取的文件夹 1"));
}

// A retry of the failed pictures says how it went.
TEST_F(FolderJobsTest, ARetrySaysHowManyWereReadAgainAndHowManyStillFail)
{
    FolderScanner& s = scanner();
    emit s.exception_retry_finished(QStringLiteral("/lib/a"), 3, 1);
    emit s.exception_retry_finished(QStringLiteral("/lib/a"), 2, 0);
    const auto told = boxes(*window, QStringLiteral("重新识别异常图片"));
    ASSERT_EQ(told.size(), 2);
    EXPECT_EQ(told[0]->contentLabel->text(), QStringLiteral("已重新识别 3 个文件，其中 1 个仍然识别失败"));
    EXPECT_EQ(told[1]->contentLabel->text(), QStringLiteral("已重新识别 2 个文件，全部识别成功"));
}

TEST_F(FolderJobsTest, AScheduledRescanThatIsDueRuns)
{
    const QString a = folder(QStringLiteral("a"), 2);
    FolderScanner& s = scanner();
    QSignalSpy ended(&s, &FolderScanner::job_ended);
    AppFunctions::add_folder_category(*window, Json::array({record(a, s.allocate_folder_id())}));
    ASSERT_TRUE(wait_until([&] { return ended.size() == 1 && !s.currently_scanning; }, 120000));
    ASSERT_TRUE(complete(a));

    // Not due yet, or switched off: nothing.
    const double now = double(QDateTime::currentSecsSinceEpoch());
    settings().set_value("NEXT_SCAN_TIME", now + 3600);
    AppFunctions::auto_update_gallery(*window);
    EXPECT_FALSE(s.currently_scanning);
    settings().set_value("SCAN", 0);
    settings().set_value("NEXT_SCAN_TIME", now - 10);
    AppFunctions::auto_update_gallery(*window);
    EXPECT_FALSE(s.currently_scanning);

    // Due: a rescan of every folder starts, without a question, and the
    // next one is due SCAN_TIME hours later.
    settings().set_value("SCAN", 1);
    settings().set_value("SCAN_TIME", 2);
    ui_dialogs::Hooks no_questions;
    no_questions.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                               QMessageBox::StandardButton) -> QMessageBox::StandardButton {
        ADD_FAILURE() << "a scheduled rescan asked a question";
        return QMessageBox::No;
    };
    ui_dialogs::ScopedHooks hooks(no_questions);
    AppFunctions::auto_update_gallery(*window);
    EXPECT_TRUE(s.currently_scanning);
    EXPECT_EQ(ui().version->text(), QStringLiteral("a 扫描图片中..."));
    EXPECT_NEAR(settings().get_value("NEXT_SCAN_TIME").get<double>(), now + 7200, 60);
    // Due again while that job runs: put off, the time stays due.
    settings().set_value("NEXT_SCAN_TIME", now - 5);
    AppFunctions::auto_update_gallery(*window);
    EXPECT_EQ(s.folder_queue.size(), 0u);
    EXPECT_NEAR(settings().get_value("NEXT_SCAN_TIME").get<double>(), now - 5, 1);
    ASSERT_TRUE(wait_until([&] { return ended.size() == 2 && !s.currently_scanning; }, 120000));

    // At start-up the check runs by itself.
    window = std::make_unique<MainWindow>();
    window->sql = std::make_unique<KnowledgeBaseManager>();
    AppFunctions::init_bottom_progress_frame(*window);
    AppFunctions::init_add_category_process(*window);
    QSignalSpy tips(window->add_folder_category_threads.data(), &FolderScanner::scan_folder_tips);
    EXPECT_TRUE(wait_until([&] { return tips.size() == 1; }, 5000));
}

// A move of the data folders: from the first "busy" check the scheduled
// rescan is held off, and stopping the data users stops a running scan,
// its processes ended before anything moves.
TEST_F(FolderJobsTest, AMoveOfTheDataHoldsTheScheduledRescanAndStopsARunningScan)
{
    FolderScanner& s = scanner();
    const relocation::DataUsers& users = relocation::data_users();
    ASSERT_TRUE(users.hold && users.stop && users.restart);
    const double now = double(QDateTime::currentSecsSinceEpoch());
    settings().set_value("SCAN", 1);
    settings().set_value("NEXT_SCAN_TIME", now - 10);
    users.hold(true);
    AppFunctions::auto_update_gallery(*window);
    EXPECT_FALSE(s.currently_scanning) << "a scheduled rescan started while the data were about to move";
    users.hold(false);

    const QString big = folder(QStringLiteral("big"), 80, 400);
    AppFunctions::add_folder_category(*window, Json::array({record(big, s.allocate_folder_id())}));
    ASSERT_TRUE(wait_until([&] { return s.add_folder_thread && s.add_folder_thread->scan_pid() > 0; }, 60000));
    const qint64 pid = s.add_folder_thread->scan_pid();
    EXPECT_EQ(users.stop(), QString());
    EXPECT_NE(::kill(pid_t(pid), 0), 0) << "the scan process still runs while the data move";
    EXPECT_TRUE(window->data_relocating);
    users.restart();
    EXPECT_FALSE(window->data_relocating);
    ASSERT_TRUE(wait_until([&] { return !s.currently_scanning; }, 30000));
}

// A move whose settings dialog is no longer shown tells its end over the
// window; the text (a path may hold "<") is shown as it is.
TEST_F(FolderJobsTest, TheEndOfAMoveIsToldOverTheWindow)
{
    const relocation::DataUsers& users = relocation::data_users();
    ASSERT_TRUE(users.tell);
    users.tell(QStringLiteral("迁移失败"), QStringLiteral("无法迁移：/data/<b>x</b>"));
    const QList<MessageBoxInfo*> told = boxes(*window, QStringLiteral("迁移失败"));
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told[0]->contentLabel->text(), QStringLiteral("无法迁移：/data/<b>x</b>"));
    EXPECT_EQ(told[0]->contentLabel->textFormat(), Qt::PlainText);
    close_popups(*window);
}

// An import from the wizard on an empty library: the window leaves the
// empty-library page at once, and the strip is seen with its percentage up
// to 100 %, then hides.
TEST_F(FolderJobsTest, AnImportFromTheWizardShowsItsProgressToTheEnd)
{
    // Dressed as the program's window is.
    UIFunctions::uiDefinitions(*window);
    UIFunctions::theme(*window, true);
    AppFunctions::setThemeHack(*window);
    window->show();  // a frameless window is shown again
    AppFunctions::add_picture_from_setting(*window);
    ASSERT_EQ(ui().stackedWidget->currentWidget(), ui().page_home);
    const QString photos = folder(QStringLiteral("photos"), 12);
    FolderScanner& s = scanner();
    QSignalSpy ended(&s, &FolderScanner::job_ended);
    // Through the wizard: the folder chosen, then its start button.
    work.write(QStringLiteral("model/txt_model.onnx"), fixture(QStringLiteral("txt_model.onnx")));
    ui_dialogs::Hooks chooser;
    chooser.existing_directory = [&](QWidget*, const QString&, const QString&) { return photos; };
    ui_dialogs::ScopedHooks hooks(chooser);
    AppFunctions::open_main_body_window(*window);
    ASSERT_TRUE(window->add_folder_guide);
    window->add_folder_guide->pushButton_add_folder->click();
    ASSERT_EQ(window->add_folder_guide->folder_list, QStringList{photos});
    window->add_folder_guide->pushButton_start->click();
    QCoreApplication::processEvents();
    ASSERT_TRUE(window->sql->get_folder_id(photos));
    EXPECT_EQ(ui().stackedWidget->currentWidget(), ui().picture_tree);

    QSet<int> percents;
    bool seen_text = false;
    ASSERT_TRUE(wait_until([&] {
        if (ui().frame_progress->isVisible()) {
            percents << window->progressBar->value();
            seen_text = seen_text || window->time_label2->text().startsWith(QStringLiteral("AI识别中... "));
        }
        return ended.size() == 1 && !s.currently_scanning;
    }, 120000));
    EXPECT_TRUE(complete(photos));
    EXPECT_TRUE(seen_text) << "the strip never showed its count";
    EXPECT_TRUE(percents.contains(100)) << "seen: " << percents.values().size();
    EXPECT_EQ(ui().ProgressBar_summary->value(), 100);
    // 100 % stays a moment, then the strip goes.
    EXPECT_TRUE(wait_until([&] { return !ui().frame_progress->isVisible(); }, 8000));
}

} // namespace

// The wizard stands centred on the main window, inside the screen.
TEST(WizardPlacement, CentredOnTheWindowAndKeptOnTheScreen)
{
    const QRect screen(0, 0, 1600, 1000);
    const QSize wizard(1177, 735);
    struct Case {
        QRect window;
        QPoint expected;
    } cases[] = {
        {QRect(0, 0, 1290, 783), QPoint(56, 24)},        // the default place: centred on it
        {QRect(500, 300, 1100, 700), QPoint(423, 265)},  // near the right and bottom edge: pulled in
        {QRect(-300, -100, 800, 600), QPoint(0, 0)},     // partly off screen at the top left
        {QRect(0, 0, 1600, 1000), QPoint(211, 132)},     // maximised
    };
    for (const Case& c : cases)
        EXPECT_EQ(controller::centred_within(c.window, wizard, screen), c.expected) << c.window.x();
    // A wizard larger than the screen keeps its top left corner on it.
    EXPECT_EQ(controller::centred_within(QRect(0, 0, 800, 600), QSize(1000, 700), QRect(0, 0, 800, 600)), QPoint(0, 0));
    // No screen known: centred.
    EXPECT_EQ(controller::centred_within(QRect(0, 0, 200, 100), QSize(100, 50), QRect()), QPoint(50, 25));
}
