// The face sorting tool over pictures made by the test and the stand-in face
// detector whose face follows the picture's brightness (light: a face; dark:
// none): copy and move with name collisions, unreadable pictures, links, an
// output folder inside the input, refusals, a missing model and a stop.

#include "modules/window_utils/search_tools/face_sorting.h"
#include "modules/window_utils/search_tools/window_face_detect.h"

#include "env_var.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"
#include "shots.h"
#include "test_wait.h"
#include "temp_workdir.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Texts from UTF-8 literals.
inline QStringList texts(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* i : items)
        out << QString::fromUtf8(i);
    return out;
}
inline QSet<QString> set_of(std::initializer_list<const char*> items)
{
    const QStringList list = texts(items);
    return QSet<QString>(list.begin(), list.end());
}

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class FaceSortingTest : public WorkDirTest {
protected:
    void SetUp() override
    {
        const QString fixtures = QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR);
        key = std::make_unique<EnvVar>("ORIVENTA_FACE_DET_KEY", read_all(fixtures + QStringLiteral("/detector_fixture.key")));
        work.write(QStringLiteral("qt6tifwidgetsd3.dll"), read_all(fixtures + QStringLiteral("/face_bright.fernet")));
        in = work.file(QStringLiteral("in"));
        out = work.file(QStringLiteral("out"));
        QDir().mkpath(out);
    }
    void TearDown() override { EXPECT_TRUE(BackgroundJobs::instance().shutdown(120000)); }

    // A light picture (a face) or a dark one (none), as JPEG or PNG.
    QString picture(const QString& relative, bool face, int shade = 0)
    {
        QImage image(96, 64, QImage::Format_RGB888);
        image.fill(face ? QColor(250 - shade, 250, 250) : QColor(5 + shade, 5, 5));
        const QString path = in + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(image.save(path)) << path.toStdString();
        return path;
    }
    // Runs the window on `in` → `out` and waits for the worker's end.
    void run(FaceDetectWindow& w, bool move)
    {
        w.input_lineEdit->setText(in);
        w.output_lineEdit->setText(out);
        (move ? w.move_radio : w.copy_radio)->setChecked(true);
        w.start_rec();
        ASSERT_TRUE(w.face_detection_thread) << w.label->text().toStdString();
        EXPECT_FALSE(w.start_button->isEnabled());
        EXPECT_TRUE(w.progressBar->isVisibleTo(&w));
        QPointer<FaceDetectionThread> worker = w.face_detection_thread;
        // The window goes back to Ready on the worker's end.
        ASSERT_TRUE(wait_until([&] { return !w.face_detection_thread; }, 120000));
        (void)worker;
        QCoreApplication::processEvents();
        EXPECT_TRUE(w.start_button->isEnabled());
        EXPECT_FALSE(w.progressBar->isVisibleTo(&w));
    }
    QStringList out_names() const { return QDir(out).entryList(QDir::Files, QDir::Name); }

    std::unique_ptr<EnvVar> key;
    QString in, out;
};

TEST(FaceSortingFilesTest, PictureNamesAndNumberedNames)
{
    struct Case {
        const char* name;
        bool picture;
    } const cases[] = {
        {"a.jpg", true},   {"A.JPG", true},  {"x.tar.png", true}, {"x.png.txt", false}, {"noext", false},
        {".jpg", false},   {"a.", false},    {"b.webp", true},    {"c.psd", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_picture_name(QString::fromUtf8(c.name)), c.picture) << c.name;
    EXPECT_EQ(numbered_name(QStringLiteral("x.jpg"), 2), QStringLiteral("x (2).jpg"));
    EXPECT_EQ(numbered_name(QStringLiteral("a.b.png"), 1), QStringLiteral("a.b (1).png"));
    EXPECT_EQ(numbered_name(QStringLiteral("noext"), 1), QStringLiteral("noext (1)"));
}

TEST_F(FaceSortingTest, WalkTakesNoLinksAndSkipsTheOutputInside)
{
    picture(QStringLiteral("top1.jpg"), true);
    picture(QStringLiteral("top2.png"), true);
    picture(QStringLiteral("A/a.jpg"), true);
    picture(QStringLiteral("B/deep/b.JPG"), true);
    picture(QStringLiteral(".hidden/h.jpg"), true);
    picture(QStringLiteral("sorted/already.jpg"), true);
    work.write(QStringLiteral("in/notes.txt"), "x");
    const QString elsewhere = work.file(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    QImage(8, 8, QImage::Format_RGB888).save(elsewhere + QStringLiteral("/far.jpg"));
    ASSERT_TRUE(QFile::link(elsewhere, in + QStringLiteral("/link_dir")));
    ASSERT_TRUE(QFile::link(in + QStringLiteral("/top1.jpg"), in + QStringLiteral("/link.jpg")));
    ASSERT_TRUE(QFile::link(in, in + QStringLiteral("/A/loop")));

    const PictureWalk walk = search_images_in_directory(in, in + QStringLiteral("/sorted"));
    EXPECT_TRUE(walk.error.isEmpty()) << walk.error.toStdString();
    QStringList rel;
    for (const QString& p : walk.pictures)
        rel << QDir(in).relativeFilePath(p);
    // The folder's own files first; each sub-folder with its whole tree.
    EXPECT_EQ(QSet<QString>(rel.begin(), rel.begin() + 2), set_of({"top1.jpg", "top2.png"}));
    EXPECT_EQ(QSet<QString>(rel.begin(), rel.end()),
              set_of({"top1.jpg", "top2.png", "A/a.jpg", "B/deep/b.JPG", ".hidden/h.jpg"}));

    const PictureWalk missing = search_images_in_directory(work.file(QStringLiteral("nope")));
    EXPECT_TRUE(missing.pictures.isEmpty());
    EXPECT_FALSE(missing.error.isEmpty());
}

TEST_F(FaceSortingTest, CopyAndMoveNeverReplaceAndSkipWhatCannotBeRead)
{
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        QDir(in).removeRecursively();
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        const QString a = picture(QStringLiteral("a/x.jpg"), true, 1);
        const QString b = picture(QStringLiteral("b/x.jpg"), true, 2);
        const QString dark = picture(QStringLiteral("dark.jpg"), false);
        work.write(QStringLiteral("in/broken.jpg"), "not a picture at all");
        work.write(QStringLiteral("out/x.jpg"), "the user's own file");
        const QByteArray bytes_a = read_all(a), bytes_b = read_all(b);
        struct stat before {};
        ASSERT_EQ(stat(a.toUtf8().constData(), &before), 0);

        FaceDetectWindow w;
        run(w, move);
        EXPECT_EQ(out_names(), texts({"x (1).jpg", "x (2).jpg", "x.jpg"}));
        EXPECT_EQ(read_all(out + QStringLiteral("/x.jpg")), QByteArray("the user's own file"));
        const QSet<QByteArray> placed{read_all(out + QStringLiteral("/x (1).jpg")),
                                      read_all(out + QStringLiteral("/x (2).jpg"))};
        EXPECT_EQ(placed, (QSet<QByteArray>{bytes_a, bytes_b}));
        EXPECT_EQ(QFile::exists(a), !move);
        EXPECT_EQ(QFile::exists(b), !move);
        EXPECT_TRUE(QFile::exists(dark));  // no face: never touched
        EXPECT_TRUE(QFile::exists(in + QStringLiteral("/broken.jpg")));
        EXPECT_EQ(w.progressBar->value(), 100);
        EXPECT_EQ(w.label->text(), QStringLiteral("人脸检测完成（1 张图片无法读取或复制，已跳过）"));
        if (!move) {
            // The copy keeps the picture's modification time.
            const QString copied = read_all(out + QStringLiteral("/x (1).jpg")) == bytes_a
                                       ? out + QStringLiteral("/x (1).jpg")
                                       : out + QStringLiteral("/x (2).jpg");
            struct stat after {};
            ASSERT_EQ(stat(copied.toUtf8().constData(), &after), 0);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
    }
}

TEST_F(FaceSortingTest, ProgressReportsEndWithCompletionAfterTheLastPicture)
{
    for (int i = 0; i < 3; ++i)
        picture(QStringLiteral("p%1.png").arg(i), i != 1);
    // The worker itself, so that every report is heard from its first: its
    // signals are connected before it starts.
    {
        QObject here;
        QStringList reports;
        bool ended = false;
        FaceDetectionThread* worker = FaceDetectionThread::for_folder(in, false, out);
        QObject::connect(worker, &FaceDetectionThread::progress_updated, &here,
                         [&](int v) { reports << QString::number(v); });
        QObject::connect(worker, &FaceDetectionThread::progress_label, &here, [&](const QString& t) { reports << t; });
        QObject::connect(worker, &QThread::finished, &here, [&] { ended = true; });
        BackgroundJobs::instance().adopt_thread(worker, QStringLiteral("face-sorting-test"));
        worker->start();
        ASSERT_TRUE(wait_until([&] { return ended; }, 120000));
        QCoreApplication::processEvents();
        // The walk's order is the disk's: the names are compared as a set.
        ASSERT_EQ(reports.size(), 8) << reports.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ((QStringList{reports[0], reports[2], reports[4]}), texts({"0", "33", "66"}));
        EXPECT_EQ((QSet<QString>{reports[1], reports[3], reports[5]}), set_of({"p0.png", "p1.png", "p2.png"}));
        EXPECT_EQ(reports.mid(6), texts({"100", "人脸检测完成"}));
        EXPECT_EQ(out_names(), texts({"p0.png", "p2.png"}));
    }
    // The window shows the last word and is ready again.
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    FaceDetectWindow w;
    run(w, false);
    EXPECT_EQ(out_names().size(), 2);
    EXPECT_EQ(w.progressBar->value(), 100);
    EXPECT_EQ(w.label->text(), QStringLiteral("人脸检测完成"));
}

TEST_F(FaceSortingTest, RefusalsWalkErrorsAndAMissingModel)
{
    FaceDetectWindow w;
    EXPECT_EQ(w.size(), QSize(528, 243));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("人脸检测"));
    EXPECT_FALSE(w.progressBar->isVisibleTo(&w));
    picture(QStringLiteral("one.jpg"), true);
    struct Case {
        const char* name;
        QString input, output;
        int radio;  // 0 none, 1 copy, 2 move
        QString label;
    } const cases[] = {
        {"no input", QString(), out, 1, QStringLiteral("请选择输入文件夹")},
        {"no output", in, QString(), 1, QStringLiteral("请选择输出文件夹")},
        {"output missing", in, work.file(QStringLiteral("gone")), 1, QStringLiteral("输出文件夹不存在，请重新选择")},
        {"output is the input", in, in + QStringLiteral("/."), 1, QStringLiteral("输出文件夹不能与输入文件夹相同")},
        {"neither copy nor move", in, out, 0, QStringLiteral("请选择复制或者移动文件")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.input_lineEdit->setText(c.input);
        w.output_lineEdit->setText(c.output);
        w.copy_radio->setAutoExclusive(false);
        w.move_radio->setAutoExclusive(false);
        w.copy_radio->setChecked(c.radio == 1);
        w.move_radio->setChecked(c.radio == 2);
        w.copy_radio->setAutoExclusive(true);
        w.move_radio->setAutoExclusive(true);
        w.start_rec();
        EXPECT_EQ(w.label->text(), c.label);
        EXPECT_FALSE(w.face_detection_thread);
        EXPECT_TRUE(w.start_button->isEnabled());
    }

    // Input that is no folder: the walk's error, and back to Ready.
    const QString real_in = in;
    in = work.file(QStringLiteral("not-there"));
    run(w, false);
    EXPECT_TRUE(w.label->text().startsWith(QStringLiteral("错误："))) << w.label->text().toStdString();
    in = real_in;

    // A tree without pictures.
    QDir().mkpath(work.file(QStringLiteral("empty")));
    in = work.file(QStringLiteral("empty"));
    run(w, false);
    EXPECT_EQ(w.label->text(), QStringLiteral("文件夹中找不到图片，请重新选择"));
    in = real_in;

    // No face model: said at the start, nothing placed.
    QFile::remove(work.file(QStringLiteral("qt6tifwidgetsd3.dll")));
    run(w, true);
    EXPECT_TRUE(w.label->text().startsWith(QStringLiteral("人脸检测模型不存在"))) << w.label->text().toStdString();
    EXPECT_TRUE(out_names().isEmpty());
    EXPECT_TRUE(QFile::exists(in + QStringLiteral("/one.jpg")));

    // The folder chooser: a cancelled one empties its field.
    ui_dialogs::Hooks hooks;
    hooks.existing_directory = [](QWidget*, const QString&, const QString&) { return QString(); };
    ui_dialogs::ScopedHooks scoped(hooks);
    w.input_lineEdit->setText(in);
    w.select_input_output_folder(true);
    EXPECT_TRUE(w.input_lineEdit->text().isEmpty());
}

TEST_F(FaceSortingTest, ClosingTheWindowStopsTheRunBetweenPictures)
{
    for (int i = 0; i < 60; ++i)
        picture(QStringLiteral("p%1.png").arg(i, 2, 10, QLatin1Char('0')), true, i % 3);
    // Closing asks the worker to stop, whatever it is doing by then; the
    // worker ends by itself and loses nothing.
    auto* w = new FaceDetectWindow;
    w->input_lineEdit->setText(in);
    w->output_lineEdit->setText(out);
    w->copy_radio->setChecked(true);
    w->show();
    w->start_rec();
    QPointer<FaceDetectionThread> worker = w->face_detection_thread;
    ASSERT_TRUE(worker);
    // Deleted only from the event loop, which has not run since the start.
    EXPECT_FALSE(worker->isInterruptionRequested());
    w->close();
    EXPECT_TRUE(worker->isInterruptionRequested());
    delete w;  // the worker is not the window's
    EXPECT_TRUE(wait_until([&] { return !worker; }, 120000));
    EXPECT_EQ(QDir(in).entryList(QDir::Files).size(), 60);

    // The stop is seen between pictures: asked for while the first picture
    // is reported, nothing after it is placed.
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    QObject here;
    QStringList labels;
    bool ended = false;
    FaceDetectionThread* direct = FaceDetectionThread::for_folder(in, false, out);
    // Runs on the worker, before it examines the picture it names.
    QObject::connect(direct, &FaceDetectionThread::progress_label, direct,
                     [direct](const QString&) { direct->requestInterruption(); }, Qt::DirectConnection);
    QObject::connect(direct, &FaceDetectionThread::progress_label, &here, [&](const QString& t) { labels << t; });
    QObject::connect(direct, &QThread::finished, &here, [&] { ended = true; });
    BackgroundJobs::instance().adopt_thread(direct, QStringLiteral("face-sorting-stop-test"));
    direct->start();
    ASSERT_TRUE(wait_until([&] { return ended; }, 120000));
    QCoreApplication::processEvents();
    ASSERT_EQ(labels.size(), 2) << labels.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(labels[0].endsWith(QStringLiteral(".png")));
    EXPECT_EQ(labels[1], QStringLiteral("人脸检测已停止"));
    EXPECT_LE(out_names().size(), 1);
    EXPECT_EQ(QDir(in).entryList(QDir::Files).size(), 60);
}

// A name whose bytes are not text in the system's encoding is examined,
// copied and moved as any other, under the same bytes.
TEST_F(FaceSortingTest, NamesThatAreNotTextArePlacedByTheirBytes)
{
    const QByteArray raw_name("caf\xe9 \xff.png");
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        QDir(in).removeRecursively();
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        const QByteArray source = QFile::encodeName(in) + "/sub/" + raw_name;
        ASSERT_EQ(::rename(QFile::encodeName(picture(QStringLiteral("sub/plain.png"), true)).constData(),
                           source.constData()),
                  0);
        FaceDetectWindow w;
        run(w, move);
        EXPECT_EQ(w.label->text(), QStringLiteral("人脸检测完成"));
        const QByteArray target = QFile::encodeName(out) + '/' + raw_name;
        EXPECT_EQ(::access(target.constData(), F_OK), 0) << "not placed under its own bytes";
        EXPECT_EQ(::access(source.constData(), F_OK) == 0, !move);
    }
}

// A move to another file system: each copy is on the disk before its
// source goes.
TEST_F(FaceSortingTest, AMoveToAnotherFileSystemSyncsBeforeTheSourceGoes)
{
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/oriventa-face-XXXXXX"));
    struct stat a {}, b {};
    if (!elsewhere.isValid() || ::stat(QFile::encodeName(in.section(QLatin1Char('/'), 0, -2)).constData(), &a) != 0
        || ::stat(QFile::encodeName(elsewhere.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    out = elsewhere.path();
    const QString one = picture(QStringLiteral("one.jpg"), true);
    const QString two = picture(QStringLiteral("deep/two.png"), true);
    const QByteArray bytes_one = read_all(one);
    QStringList steps;
    std::mutex steps_mutex;
    set_cross_device_move_observer([&](const QString& step) {
        std::lock_guard lock(steps_mutex);
        steps << step;
    });
    FaceDetectWindow w;
    run(w, true);
    set_cross_device_move_observer({});
    EXPECT_EQ(w.label->text(), QStringLiteral("人脸检测完成"));
    EXPECT_EQ(read_all(out + QStringLiteral("/one.jpg")), bytes_one);
    EXPECT_FALSE(QFile::exists(one));
    EXPECT_FALSE(QFile::exists(two));
    std::lock_guard lock(steps_mutex);
    for (const auto& [source, target] : {std::pair{one, out + QStringLiteral("/one.jpg")},
                                         std::pair{two, out + QStringLiteral("/two.png")}}) {
        const qsizetype synced = steps.indexOf(QStringLiteral("synced ") + target);
        const qsizetype removed = steps.indexOf(QStringLiteral("removed ") + source);
        ASSERT_GE(synced, 0) << steps.join(QLatin1Char('|')).toStdString();
        EXPECT_GT(removed, synced) << steps.join(QLatin1Char('|')).toStdString();
    }
}

// A stop asked for while the walk goes through a tree without pictures is
// seen at the next directory entry: the run ends without a word.
TEST_F(FaceSortingTest, AStopIsSeenWhileTheWalkFindsNoPictures)
{
    for (int i = 0; i < 200; ++i)
        work.write(QStringLiteral("in/d%1/notes%2.txt").arg(i % 20).arg(i), "x");
    QObject here;
    QStringList said;
    bool ended = false;
    FaceDetectionThread* worker = FaceDetectionThread::for_folder(in, false, out);
    QObject::connect(worker, &FaceDetectionThread::failed, &here, [&](const QString& t) { said << t; });
    QObject::connect(worker, &QThread::finished, &here, [&] { ended = true; });
    // Asked for from the worker's own thread as it starts, before the walk
    // begins: asked for after start() returns, a fast walk of a tree with no
    // pictures could already have ended and the request would find no run.
    QObject::connect(worker, &QThread::started, worker, [worker] { worker->requestInterruption(); },
                     Qt::DirectConnection);
    BackgroundJobs::instance().adopt_thread(worker, QStringLiteral("face-sorting-walk-stop-test"));
    worker->start();
    ASSERT_TRUE(wait_until([&] { return ended; }, 120000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(said.isEmpty()) << "the walk ran to its end: " << said.join(QLatin1Char('|')).toStdString();
}

TEST_F(FaceSortingTest, RunningScreenshot)
{
    FaceDetectWindow w;
    w.input_lineEdit->setText(QStringLiteral("/home/me/Pictures/相册"));
    w.output_lineEdit->setText(QStringLiteral("/home/me/Pictures/人脸"));
    w.copy_radio->setChecked(true);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The running look, as a run's first reports leave it (no worker, so
    // that the picture does not depend on its pace).
    w.start_button->setEnabled(false);
    w.progressBar->show();
    w.update_progress(33);
    w.update_progress_label(QStringLiteral("IMG_20240512_183044.jpg"));
    EXPECT_TRUE(save_shots(w, QStringLiteral("search_tools_face_sorting_running")));
}

TEST_F(FaceSortingTest, Screenshots)
{
    FaceDetectWindow w;
    w.input_lineEdit->setText(QStringLiteral("/home/me/Pictures/相册"));
    w.output_lineEdit->setText(QStringLiteral("/home/me/Pictures/人脸"));
    w.copy_radio->setChecked(true);
    w.label->setText(QStringLiteral("人脸检测完成（2 张图片无法读取或复制，已跳过）"));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_TRUE(save_shots(w, QStringLiteral("search_tools_face_sorting")));
}

}  // namespace
