// The wizard's model downloads through the program's own dialog: without a
// model host every opening says that none is set and where the files go by
// hand, word for word as the start-up's dialog, with its button disabled;
// with a host the dialog downloads. The text-recognition models that ship
// with the program count as present, at the engine page and at Start. On a
// real X server, the dialog stands above the wizard that it blocks.

#include "wizard_test_support.h"

#include "download_server.h"
#include "screen_checks.h"
#include "fluent/info_bar.h"
#include "fluent/step_progress_bar.h"
#include "fluent/switch_button.h"
#include "modules/app_settings/app_settings.h"
#include "modules/libs/download/download_model.h"
#include "modules/libs/model_files/model_files.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/modal_stacking.h"
#include "modules/window_utils/add_folder_guide/setting_card.h"
#include "modules/window_utils/add_folder_guide/setting_interface.h"
#include "private_x_server.h"
#include "time_scale.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTest>
#include <QSignalSpy>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

const QStringList kPictureModels = {QStringLiteral("img_model.onnx"), QStringLiteral("img2_model.onnx"),
                                    QStringLiteral("txt_model.onnx")};

// The contents of the information bars shown on `w`.
QStringList bar_contents(const QWidget& w)
{
    QStringList contents;
    for (InfoBar* bar : w.findChildren<InfoBar*>())
        contents << bar->content();
    return contents;
}

Json setting_with(const char* flag)
{
    Json s = add_folder::default_setting();
    if (flag)
        s[flag] = 1;
    return s;
}

} // namespace

TEST_F(WizardTest, WithoutAModelHostEveryDownloadDialogSaysWhereTheFilesGo)
{
    addFolderGuide::set_download_dialog_factory({});
    EnvVar none("ORIVENTA_MODEL_HOST", "");
    const QString folder = make_folder(QStringLiteral("pictures"));
    // The face detector is in place: each dialog here asks for files of the
    // model folder alone, as the start-up's does.
    put_face_detector();
    struct Row {
        const char* opening;
        QStringList present;
        const char* flag;  // set in the stored record before the wizard opens
        std::function<void(addFolderGuide&)> act;
        QStringList missing;
    } rows[] = {
        {"the picture models at the engine step", {}, nullptr, [](addFolderGuide&) {}, kPictureModels},
        {"face recognition switched on", kPictureModels, nullptr,
         [](addFolderGuide& w) { w.setting_interface->face_card->switchButton->setChecked(true); },
         {QStringLiteral("FaceRec.onnx")}},
        {"the engine models at Start", {QStringLiteral("img_model.onnx"), QStringLiteral("txt_model.onnx")}, "is_face",
         [&](addFolderGuide& w) {
             // Its dialog from the engine step gone, Start asks for the rest.
             if (w.download_model1)
                 w.download_model1->close();
             chooser_answers = {folder};
             w.pushButton_add_folder->click();
             w.pushButton_start->click();
         },
         {QStringLiteral("img2_model.onnx"), QStringLiteral("FaceRec.onnx")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.opening);
        QDir(work.file(QStringLiteral("model"))).removeRecursively();
        put_models(row.present);
        store("CurrentStep", 2);
        store("add_folder_setting", setting_with(row.flag));
        auto w = open();
        // On screen, as the program shows it: a dialog asked for while the
        // wizard was being built comes up once the wizard stands.
        w->show();
        QCoreApplication::processEvents();
        QSignalSpy started(w.get(), &addFolderGuide::add_folder_signal);
        row.act(*w);
        EXPECT_EQ(started.count(), 0);
        auto* dialog = qobject_cast<DownloadModel*>(w->download_model1.data());
        ASSERT_TRUE(dialog) << "no download dialog opened";
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(dialog->has_source());
        EXPECT_FALSE(dialog->PushButton_download->isEnabled()) << "a button that can do nothing is offered";
        // Word for word what the start-up's dialog says for the same files.
        const std::unique_ptr<DownloadModel> startup(DownloadModel::for_models(QString(), row.missing));
        EXPECT_EQ(dialog->label_2->text(), startup->label_2->text());
        EXPECT_TRUE(dialog->label_2->text().contains(QStringLiteral("ORIVENTA_MODEL_HOST")));
        EXPECT_TRUE(dialog->label_2->text().contains(row.missing.join(QStringLiteral("、"))))
            << dialog->label_2->text().toStdString();
        EXPECT_TRUE(dialog->label_2->text().contains(QDir::toNativeSeparators(model_files::model_folder())));
        dialog->onButtonClicked();
        EXPECT_TRUE(dialog->PushButton_download->isNormal()) << "nothing starts";
        w->close();
    }
}

TEST_F(WizardTest, WithAModelHostTheWizardsDialogDownloads)
{
    addFolderGuide::set_download_dialog_factory({});
    DownloadServer server;
    server.set_content(QStringLiteral("FaceRec.onnx"), QByteArray(3000, 'f'));
    EnvVar host("ORIVENTA_MODEL_HOST", server.base().toUtf8());
    auto w = open_with_face_on();
    auto* dialog = qobject_cast<DownloadModel*>(w->download_model1.data());
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->has_source());
    EXPECT_TRUE(dialog->PushButton_download->isEnabled());
    QSignalSpy done(dialog, &DownloadModel::download_success);
    dialog->PushButton_download->click();
    ASSERT_TRUE(done.wait(scaled_ms(20000)));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().target, QByteArray("/models/oriventa/face_model/resolve/master/FaceRec.onnx"));
    EXPECT_EQ(QFileInfo(work.file(QStringLiteral("model/FaceRec.onnx"))).size(), 3000);
    const QStringList bars = bar_contents(*w);
    EXPECT_TRUE(bars.contains(QStringLiteral("模型下载完成"))) << bars.join(QLatin1Char('|')).toStdString();
    w->close();
    EXPECT_TRUE(BackgroundJobs::instance().shutdown(5000));
}

// The user may close the dialog while the files are on their way: it only
// hides, the download goes on, and its success still reaches the wizard.
// The dialog goes with the wizard, and the download thread is the
// application's, joined at shutdown.
TEST_F(WizardTest, ClosingTheDownloadDialogDuringADownloadOnlyHidesIt)
{
    addFolderGuide::set_download_dialog_factory({});
    DownloadServer server;
    server.set_content(QStringLiteral("FaceRec.onnx"), QByteArray(8000, 'f'));
    server.set_model_pace(scaled_ms(250));
    EnvVar host("ORIVENTA_MODEL_HOST", server.base().toUtf8());
    auto w = open_with_face_on();
    QPointer<DownloadModel> dialog = qobject_cast<DownloadModel*>(w->download_model1.data());
    ASSERT_TRUE(dialog);
    dialog->PushButton_download->click();
    // Part of the file is in, not all of it.
    QTRY_VERIFY_WITH_TIMEOUT(dialog && dialog->label_download->text().contains(QLatin1Char('%')), scaled_ms(10000));
    ASSERT_FALSE(QFileInfo::exists(work.file(QStringLiteral("model/FaceRec.onnx"))));
    dialog->pushButton_close->click();

    const auto success_shown = [&] { return bar_contents(*w).contains(QStringLiteral("模型下载完成")); };
    QTRY_VERIFY_WITH_TIMEOUT(success_shown() || !dialog, scaled_ms(20000));
    ASSERT_TRUE(dialog) << "closing the dialog deleted it";
    EXPECT_TRUE(success_shown()) << "the wizard never heard of the success";
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(w->download_model1.data(), dialog.data());
    EXPECT_EQ(QFileInfo(work.file(QStringLiteral("model/FaceRec.onnx"))).size(), 8000);

    w.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(dialog) << "the dialog outlived its wizard";
    EXPECT_TRUE(BackgroundJobs::instance().shutdown(scaled_ms(5000)));
    EXPECT_EQ(BackgroundJobs::instance().running(), 0);
}

// Face search needs the face detector (a protected file that the program
// loads from its own folder) and the face embedding model (in the model
// folder): the face engine asks for whichever of them is not where it is
// loaded from, and Start starts no face job without both.
TEST_F(WizardTest, TheFaceEngineAsksForEveryFileFaceSearchNeeds)
{
    const QString detector = Settings::instance().FACE_DET_MODEL();
    const QString det = QFileInfo(detector).fileName();
    const QString rec = QFileInfo(Settings::instance().FACE_REC_MODEL2()).fileName();
    ASSERT_EQ(rec, QStringLiteral("FaceRec.onnx"));
    const QString folder = make_folder(QStringLiteral("pictures"));
    struct Row {
        const char* files;
        std::function<void()> make;
        QStringList asked;
    } rows[] = {
        {"both in place", [&] { put_models({rec}); put_face_detector(); }, {}},
        {"the detector missing", [&] { put_models({rec}); }, {det}},
        {"the embedding model missing", [&] { put_face_detector(); }, {rec}},
        {"both missing", [] {}, {rec, det}},
        {"model/FaceDetector.onnx, which nothing loads, for the detector",
         [&] { put_models({rec, QStringLiteral("FaceDetector.onnx")}); }, {det}},
        {"the detector in the model folder", [&] { put_models({rec, det}); }, {det}},
        {"an empty detector file", [&] { put_models({rec}); work.write(detector, QByteArray()); }, {det}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.files);
        QDir(work.file(QStringLiteral("model"))).removeRecursively();
        QFile::remove(work.file(detector));
        put_models(kPictureModels);
        row.make();
        store("CurrentStep", 2);
        store("add_folder_setting", setting_with(nullptr));
        auto w = open();
        ASSERT_TRUE(downloads.empty());
        w->setting_interface->face_card->switchButton->setChecked(true);
        if (row.asked.isEmpty()) {
            EXPECT_TRUE(downloads.empty()) << "a dialog for models that are all there";
        } else {
            ASSERT_EQ(downloads.size(), 1u);
            const FakeDownloadDialog* dialog = downloads.back();
            EXPECT_EQ(dialog->title, QStringLiteral("人脸识别"));
            EXPECT_EQ(dialog->names, row.asked);
            ASSERT_EQ(dialog->urls.size(), row.asked.size());
            ASSERT_EQ(dialog->targets.size(), row.asked.size());
            for (qsizetype i = 0; i < row.asked.size(); ++i) {
                EXPECT_TRUE(dialog->urls[i].endsWith(QStringLiteral("/models/oriventa/face_model/resolve/master/") +
                                                     row.asked[i]))
                    << dialog->urls[i].toStdString();
                const QString loaded = row.asked[i] == det ? work.file(detector)
                                                           : work.file(QStringLiteral("model/") + row.asked[i]);
                EXPECT_EQ(QFileInfo(dialog->targets[i]).absoluteFilePath(), QFileInfo(loaded).absoluteFilePath());
            }
            downloads.back()->close();
        }

        chooser_answers = {folder};
        w->pushButton_add_folder->click();
        QSignalSpy started(w.get(), &addFolderGuide::add_folder_signal);
        const size_t dialogs = downloads.size();
        w->pushButton_start->click();
        if (row.asked.isEmpty()) {
            ASSERT_EQ(started.count(), 1);
            EXPECT_EQ(started.first().first().value<RecognitionParamList>().at(0)["is_face"], 1);
        } else {
            EXPECT_EQ(started.count(), 0) << "a face job without its models";
            const QStringList bars = bar_contents(*w);
            EXPECT_TRUE(bars.contains(QStringLiteral("缺少模型文件：") + row.asked.join(QStringLiteral("、"))))
                << bars.join(QLatin1Char('|')).toStdString();
            ASSERT_EQ(downloads.size(), dialogs + 1);
            EXPECT_EQ(downloads.back()->names, row.asked);
        }
        w.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The program's dialog fetches the face set where each file is loaded from;
// without a model host it names the folder of each.
TEST_F(WizardTest, TheFaceModelsDownloadToWhereTheyAreLoadedFrom)
{
    addFolderGuide::set_download_dialog_factory({});
    const QString detector = Settings::instance().FACE_DET_MODEL();
    put_models(kPictureModels);
    store("CurrentStep", 2);
    {
        EnvVar none("ORIVENTA_MODEL_HOST", "");
        auto w = open();
        w->setting_interface->face_card->switchButton->setChecked(true);
        auto* dialog = qobject_cast<DownloadModel*>(w->download_model1.data());
        ASSERT_TRUE(dialog);
        EXPECT_FALSE(dialog->has_source());
        const QString words = dialog->label_2->text();
        EXPECT_TRUE(words.contains(QStringLiteral("FaceRec.onnx 放入文件夹：") +
                                   QDir::toNativeSeparators(model_files::model_folder())))
            << words.toStdString();
        EXPECT_TRUE(words.contains(QFileInfo(detector).fileName() + QStringLiteral(" 放入文件夹：") +
                                   QDir::toNativeSeparators(QFileInfo(work.file(detector)).absolutePath())))
            << words.toStdString();
        dialog->show();
        QCoreApplication::processEvents();
        screen::save_shot(*dialog, QStringLiteral("download_model_face_without_host"));
        EXPECT_TRUE(screen::texts_fit(*dialog));
        w->setting_interface->face_card->switchButton->setChecked(false);
    }

    DownloadServer server;
    server.set_content(QStringLiteral("FaceRec.onnx"), QByteArray(3000, 'r'));
    server.set_content(QFileInfo(detector).fileName(), QByteArray(2000, 'd'));
    EnvVar host("ORIVENTA_MODEL_HOST", server.base().toUtf8());
    auto w = open();
    w->setting_interface->face_card->switchButton->setChecked(true);
    auto* dialog = qobject_cast<DownloadModel*>(w->download_model1.data());
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(dialog->has_source());
    QSignalSpy done(dialog, &DownloadModel::download_success);
    dialog->PushButton_download->click();
    ASSERT_TRUE(done.wait(scaled_ms(20000)));
    QList<QByteArray> asked;
    for (const DownloadServer::Request& r : server.requests())
        asked << r.target;
    EXPECT_EQ(asked, (QList<QByteArray>{"/models/oriventa/face_model/resolve/master/FaceRec.onnx",
                                        "/models/oriventa/face_model/resolve/master/" +
                                            QFileInfo(detector).fileName().toUtf8()}));
    EXPECT_EQ(QFileInfo(work.file(QStringLiteral("model/FaceRec.onnx"))).size(), 3000);
    EXPECT_EQ(QFileInfo(work.file(detector)).size(), 2000);
    EXPECT_FALSE(QFileInfo::exists(work.file(QStringLiteral("model/")) + QFileInfo(detector).fileName()));
    // Both in place: nothing more to fetch.
    w->setting_interface->face_card->switchButton->setChecked(false);
    w->setting_interface->face_card->switchButton->setChecked(true);
    EXPECT_EQ(w->download_model1.data(), dialog);
    w.reset();
    EXPECT_TRUE(BackgroundJobs::instance().shutdown(scaled_ms(5000)));
}

// The engines load "det.onnx" and "rec.onnx" of the model folder when they
// are there, else the models shipped with the program: the page and Start
// count the shipped ones as present, whatever the model folder holds.
TEST_F(WizardTest, ShippedTextRecognitionModelsCountAsPresent)
{
    ASSERT_FALSE(model_files::locate(QStringLiteral("det.onnx")).isEmpty()) << "the build ships no detection model";
    const QString folder = make_folder(QStringLiteral("pictures"));
    struct Row {
        const char* model_folder;
        std::function<void()> make;
    } rows[] = {
        {"neither file", [] {}},
        {"an empty det.onnx", [&] { work.write(QStringLiteral("model/det.onnx"), QByteArray()); }},
        {"a folder named rec.onnx", [&] { QDir().mkpath(work.file(QStringLiteral("model/rec.onnx"))); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model_folder);
        QDir(work.file(QStringLiteral("model"))).removeRecursively();
        put_models(kPictureModels);
        row.make();
        store("CurrentStep", 2);
        store("add_folder_setting", setting_with(nullptr));
        auto w = open();
        w->setting_interface->ocr_card->switchButton->setChecked(true);
        EXPECT_TRUE(downloads.empty()) << "the text-recognition models were asked for";
        chooser_answers = {folder};
        w->pushButton_add_folder->click();
        QSignalSpy started(w.get(), &addFolderGuide::add_folder_signal);
        w->pushButton_start->click();
        EXPECT_EQ(started.count(), 1) << "Start refused the text-recognition engine";
        EXPECT_TRUE(downloads.empty());
    }
}

namespace {

// A click of the left button at a point of the screen, through the X server
// as a hand gives it: it reaches whatever window stands there.
bool click_on_screen(const QPoint& at)
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

QPoint middle_of(const QWidget& widget)
{
    return widget.mapToGlobal(widget.rect().center());
}

// How far the screen, where `window` stands, is from the window's own
// picture: the mean difference of its pixels (0-255), its rounded corners
// left out. Small when the window is on top.
int screen_difference(QWidget& window, const QString& shot)
{
    const QRect inner = window.rect().adjusted(24, 24, -24, -24);
    const QImage own = window.grab(inner).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage screen_picture = window.screen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    screen::save_picture(screen_picture, shot);
    const QImage seen =
        screen_picture.copy(QRect(window.mapToGlobal(inner.topLeft()), inner.size())).scaled(own.size());
    qint64 sum = 0;
    for (int y = 0; y < own.height(); y += 2)
        for (int x = 0; x < own.width(); x += 2) {
            const QRgb a = own.pixel(x, y);
            const QRgb b = seen.pixel(x, y);
            sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    const qint64 samples = qint64((own.width() + 1) / 2) * ((own.height() + 1) / 2) * 3;
    return samples > 0 ? int(sum / samples) : 255;
}

// Whether the X server stacks `upper` above `lower`.
bool stands_above(const QWidget& upper, const QWidget& lower)
{
    const QList<quint32> order = stacking_bottom_first();
    const qsizetype up = order.indexOf(quint32(upper.winId()));
    const qsizetype low = order.indexOf(quint32(lower.winId()));
    return up >= 0 && low >= 0 && up > low;
}

} // namespace

// The wizard opens on its engine page with the picture models missing, on
// a real X server without a window manager: its download dialog, asked for
// while the wizard is built, stands above the wizard that it blocks (it is
// the wizard's own window), and is seen there; closed with its own button,
// "下一步" and "上一步" work. Back on the engine page, the dialog comes again
// and stands above once more.
TEST_F(WizardTest, TheDownloadDialogStandsAboveTheWizardItBlocks)
{
    if (!on_x_server()) {
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            GTEST_SKIP() << "xdotool is installed by tools/setup.sh";
        const XRun run = run_on_private_x(QStringLiteral("WizardTest.TheDownloadDialogStandsAboveTheWizardItBlocks"));
        if (!run.skipped.isEmpty())
            GTEST_SKIP() << run.skipped.toStdString();
        EXPECT_TRUE(run.passed()) << run.output.toStdString();
        return;
    }
    // As the program starts.
    modal_stacking::install();
    addFolderGuide::set_download_dialog_factory({});
    EnvVar none("ORIVENTA_MODEL_HOST", "");
    store("CurrentStep", 2);
    // As the main window opens it: without a parent, where it stands, shown.
    auto w = open();
    w->move(200, 120);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    const auto settle = [] {
        QTest::qWait(scaled_ms(300));
        QCoreApplication::processEvents();
    };

    for (const char* when : {"at the opening", "back on the engine page"}) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->download_model1 && w->download_model1->isVisible(); },
                                    scaled_ms(5000)))
            << "no download dialog came up";
        auto* dialog = qobject_cast<DownloadModel*>(w->download_model1.data());
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        settle();
        EXPECT_EQ(dialog->windowHandle()->transientParent(), w->windowHandle()) << "not a window of the wizard";
        // What a window manager keeps above the wizard: a dialog of it.
        EXPECT_EQ(transient_for(quint32(dialog->winId())), quint32(w->winId()))
            << "the X window does not say whose dialog it is";
        EXPECT_TRUE(w->geometry().contains(dialog->geometry())) << "it does not stand on the wizard";
        EXPECT_TRUE(stands_above(*dialog, *w)) << "the wizard covers its download dialog";
        const int difference = screen_difference(
            *dialog, QStringLiteral("wizard_download_dialog_above_") + QString::fromLatin1(when).replace(QLatin1Char(' '), QLatin1Char('_')));
        EXPECT_LT(difference, 12) << "the screen does not show the dialog where it stands";

        // Closed with its own button, as a person does.
        ASSERT_TRUE(click_on_screen(middle_of(*dialog->pushButton_close)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isVisible(); }, scaled_ms(5000)))
            << "its close button did not take the click";
        settle();
        if (std::string(when) == "at the opening") {
            ASSERT_TRUE(click_on_screen(middle_of(*w->nextButton)));
            ASSERT_TRUE(QTest::qWaitFor([&] { return w->stackedWidget->currentIndex() == 3; }, scaled_ms(5000)))
                << "下一步 did nothing";
            EXPECT_EQ(w->stepBar->currentStep(), 3);
            settle();
            ASSERT_TRUE(click_on_screen(middle_of(*w->backButton)));
            ASSERT_TRUE(QTest::qWaitFor([&] { return w->stackedWidget->currentIndex() == 2; }, scaled_ms(5000)))
                << "上一步 did nothing";
            EXPECT_EQ(w->stepBar->currentStep(), 2);
            EXPECT_NE(w->download_model1.data(), dialog) << "the engine page asks again for the models still missing";
        } else {
            ASSERT_TRUE(click_on_screen(middle_of(*w->nextButton)));
            EXPECT_TRUE(QTest::qWaitFor([&] { return w->stackedWidget->currentIndex() == 3; }, scaled_ms(5000)))
                << "下一步 did nothing";
        }
    }
    w->close();
}
