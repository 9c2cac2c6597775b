/*
 * Copies or moves the pictures that show a face, with a dialog that checks the user's choices and
 * a thread that does the work. start_rec creates the worker, connects its signals, hands it to
 * BackgroundJobs and then starts it. run collects the paths, checks that the model file exists,
 * and passes each picture to the detector and, on a hit, to place_picture. The worker touches no
 * widgets: texts and percentages travel as signals to slots on the GUI thread.
 * face_detection_thread marks a run in progress until on_worker_finished clears it, and stopping
 * is a request that run polls.
 */
#include "modules/window_utils/search_tools/window_face_detect.h"

#include "modules/window_utils/search_tools/face_sorting.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/model_inference/model_detector.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QMouseEvent>

#include <filesystem>
#include <iostream>
#include <memory>

namespace mi = oriventa::model_inference;

namespace {

const QString kDone = QStringLiteral("人脸检测完成");

// Whether the picture shows a face: nullopt (with the reason) when it cannot
// be read. The picture is released before the caller copies or moves it.
std::optional<bool> detect_faces_in_image(const mi::FaceDetection& detector, const QByteArray& native_path,
                                          QString* error)
{
    // Declared before the reader and so destroyed after it: the path it supplies stays valid for
    // the whole load.
    const ReadablePath readable(native_path);
    if (readable.path().isEmpty()) {
        *error = readable.error();
        return std::nullopt;
    }
    ImageReadContext reader(readable.path());
    const ImageOpenResult opened = reader.open();
    if (!opened.ok()) {
        *error = opened.error.isEmpty() ? QStringLiteral("图片加载失败或格式不正确") : opened.error;
        return std::nullopt;
    }
    // No box is an ordinary false, not a failure: run counts nullopt as skipped but passes over
    // false uncounted.
    return !detector.predict(opened.image).boxes.empty();
}

// Compares resolved paths, so /p/a/../b and /p/b, or a link and its target, count as one folder.
// An error in resolving either path gives false.
bool same_folder(const QString& a, const QString& b)
{
    std::error_code ec1, ec2;
    const auto pa = std::filesystem::weakly_canonical(a.toStdString(), ec1);
    const auto pb = std::filesystem::weakly_canonical(b.toStdString(), ec2);
    return !ec1 && !ec2 && pa == pb;
}

}  // namespace

// ---------------------------------------------------------------- worker

FaceDetectionThread::FaceDetectionThread(const QStringList& image_paths, bool move_files,
                                         const QString& output_folder)
    : model_path(Settings::instance().FACE_DET_MODEL()),
      image_paths(image_paths),
      move_files(move_files),
      output_folder(output_folder)
{
}

FaceDetectionThread* FaceDetectionThread::for_folder(const QString& input_folder, bool move_files,
                                                     const QString& output_folder)
{
    auto* t = new FaceDetectionThread({}, move_files, output_folder);
    t->input_folder = input_folder;
    return t;
}

void FaceDetectionThread::run()
{
    // An exception that left run() would end the whole program, so standard ones are logged and
    // reported through failed instead.
    try {
        const auto stopping = [this] { return isInterruptionRequested(); };
        QList<QByteArray> native_paths;
        if (!input_folder.isEmpty()) {
            // With a count rising by one, 1 to 49 are each reported, then 99, 149 and so on, since
            // each later report needs 50 more than the last one told.
            int last_told = 0;
            const PictureWalk walk = search_images_in_directory(
                input_folder, output_folder,
                [&](int count) {
                    // A few hundred updates at most, whatever the tree.
                    if (count - last_told >= 50 || count < 50) {
                        last_told = count;
                        emit images_found(count);
                    }
                },
                stopping);
            // A stop during the walk ends the run without a word; the finished signal alone brings
            // the window back to its idle state.
            if (walk.stopped)
                return;
            if (!walk.error.isEmpty()) {
                emit failed(QStringLiteral("错误：") + walk.error);
                return;
            }
            // Gives the exact total, which the thinned-out reports can miss: with 120 pictures the
            // last of them said 99.
            emit images_found(int(walk.pictures.size()));
            image_paths = walk.pictures;
            native_paths = walk.native;
            if (image_paths.isEmpty()) {
                emit failed(QStringLiteral("文件夹中找不到图片，请重新选择"));
                return;
            }
        }
        if (!QFileInfo::exists(model_path)) {
            emit failed(mi::FaceDetector::missing_model_text(model_path));
            return;
        }
        // The loop below reads both lists with one index, so their sizes must agree. Paths given
        // to the constructor come without native names, and these are built here; names from the
        // walk are kept as they are, because a round trip through text could alter them.
        if (native_paths.size() != image_paths.size()) {
            native_paths.clear();
            for (const QString& path : std::as_const(image_paths))
                native_paths << QFile::encodeName(path);
        }
        // Loaded here, off the GUI thread, once per run.
        const mi::FaceDetection detector(false, model_path.toStdString());
        const int total = int(image_paths.size());
        skipped = 0;
        placed = 0;
        // With 3 pictures the loop reports 0, 33 and 66, the fraction being cut off, and 100
        // follows after it. An empty list skips the loop, so nothing is divided by zero.
        for (int i = 0; i < total; ++i) {
            if (stopping()) {
                emit progress_label(QStringLiteral("人脸检测已停止"));
                return;
            }
            const QString& path = image_paths[i];
            // The share of pictures done before this one: 100 only at the end.
            emit progress_updated(int(double(i) / total * 100.0));
            const QString name = QFileInfo(path).fileName();
            emit progress_label(name);
            std::cout << name.toStdString() << std::endl;
            QString error;
            const std::optional<bool> face = detect_faces_in_image(detector, native_paths[i], &error);
            if (!face) {
                ++skipped;
                logger().error(QStringLiteral("FaceDetectionThread ") + path + QStringLiteral(" ") + error);
                continue;
            }
            if (!*face)
                continue;
            // An empty result means the picture was not placed and error says why. One bad picture
            // is counted and logged, and the run goes on.
            if (place_picture(native_paths[i], output_folder, move_files, &error).isEmpty()) {
                ++skipped;
                logger().error(QStringLiteral("FaceDetectionThread ") + error);
                continue;
            }
            ++placed;
        }
        emit progress_updated(100);
        // Pictures without a face appear in neither count: of 10 with 2 unreadable, 5 with a face
        // and 1 of those not placed, skipped is 3 and placed is 4.
        emit progress_label(skipped ? kDone + QStringLiteral("（%1 张图片无法读取或复制，已跳过）").arg(skipped) : kDone);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("FaceDetectionThread ") + QString::fromUtf8(e.what()));
        emit failed(QStringLiteral("错误：") + QString::fromUtf8(e.what()));
    }
}

// ---------------------------------------------------------------- window

FaceDetectWindow::FaceDetectWindow(QWidget* parent) : QDialog(parent)
{
    setupUi(this);
    setFixedSize(size());
    progressBar->hide();
    label->setTextFormat(Qt::PlainText);
    connect(input_button, &QPushButton::clicked, this, [this] { select_input_output_folder(true); });
    connect(output_button, &QPushButton::clicked, this, [this] { select_input_output_folder(false); });
    connect(start_button, &QPushButton::clicked, this, &FaceDetectWindow::start_rec);
}

FaceDetectWindow::~FaceDetectWindow() { stop_worker(); }

// Returns at once; the worker ends when run next polls the request. The QPointer turns null if the
// thread object is deleted, so the test also covers a worker already gone.
void FaceDetectWindow::stop_worker()
{
    if (face_detection_thread)
        face_detection_thread->requestInterruption();
}

void FaceDetectWindow::select_input_output_folder(bool is_input_folder)
{
    const QString folder = ui_dialogs::existing_directory(this, QStringLiteral("选择文件夹"), QDir::homePath());
    (is_input_folder ? input_lineEdit : output_lineEdit)->setText(folder);
    std::cout << "选择的文件夹：" << folder.toStdString() << ", 是否是输入文件夹：" << (is_input_folder ? "True" : "False")
              << std::endl;
}

void FaceDetectWindow::start_rec()
{
    if (face_detection_thread)
        return;  // a run is going on (the button is disabled meanwhile)
    label->setText(QStringLiteral("开始识别..."));
    const QString input = input_lineEdit->text();
    const QString output = output_lineEdit->text();
    if (input.isEmpty()) {
        label->setText(QStringLiteral("请选择输入文件夹"));
        return;
    }
    if (output.isEmpty()) {
        label->setText(QStringLiteral("请选择输出文件夹"));
        return;
    }
    if (!QFileInfo(output).isDir()) {
        label->setText(QStringLiteral("输出文件夹不存在，请重新选择"));
        return;
    }
    // Only the same folder is refused. An output folder below the input passes, and run hands it
    // to the walk along with the input.
    if (same_folder(input, output)) {
        label->setText(QStringLiteral("输出文件夹不能与输入文件夹相同"));
        return;
    }
    if (!copy_radio->isChecked() && !move_radio->isChecked()) {
        label->setText(QStringLiteral("请选择复制或者移动文件"));
        return;
    }
    // Comes after the last check, because the early returns above do not enable the button again;
    // on_worker_finished does.
    start_button->setEnabled(false);
    progressBar->setValue(0);
    progressBar->show();

    FaceDetectionThread* worker = FaceDetectionThread::for_folder(input, move_radio->isChecked(), output);
    face_detection_thread = worker;
    // Connected before start() so that no early signal is lost. With the window as receiver,
    // signals emitted in run are queued to the GUI thread, and the connections vanish with the
    // window while the worker may still be running.
    connect(worker, &FaceDetectionThread::images_found, this, [this](int count) {
        label->setText(QStringLiteral("已发现 %1 张图片").arg(count));
    });
    connect(worker, &FaceDetectionThread::progress_updated, this, &FaceDetectWindow::update_progress);
    connect(worker, &FaceDetectionThread::progress_label, this, &FaceDetectWindow::update_progress_label);
    connect(worker, &FaceDetectionThread::failed, this, &FaceDetectWindow::update_progress_label);
    connect(worker, &QThread::finished, this, &FaceDetectWindow::on_worker_finished);
    // The worker's address in the key tells apart runs that overlap, such as one still stopping
    // after its window was replaced.
    BackgroundJobs::instance().adopt_thread(worker, QStringLiteral("face-sorting:%1").arg(quintptr(worker)));
    worker->start();
}

void FaceDetectWindow::update_progress(int value) { progressBar->setValue(value); }

void FaceDetectWindow::update_progress_label(const QString& value) { label->setText(value); }

void FaceDetectWindow::on_worker_finished()
{
    // Back to Ready however the run ended; the label keeps its last word.
    face_detection_thread = nullptr;
    start_button->setEnabled(true);
    progressBar->hide();
}

// Closing does not wait for the worker, so the start button stays disabled until its finished
// signal arrives.
void FaceDetectWindow::closeEvent(QCloseEvent* event)
{
    stop_worker();
    event->accept();
}

void FaceDetectWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_flag = true;
        m_Position = event->globalPosition().toPoint() - pos();
        event->accept();
    }
}

void FaceDetectWindow::mouseMoveEvent(QMouseEvent* event)
{
    // Both values are needed: the offset survives a release, and m_flag alone tells whether the
    // drag is still on.
    if (m_flag.value_or(false) && m_Position) {
        move(event->globalPosition().toPoint() - *m_Position);
        event->accept();
    }
}

void FaceDetectWindow::mouseReleaseEvent(QMouseEvent*) { m_flag = false; }
