#include "modules/libs/viewer/window_image_viewer.h"

#include "fluent/buttons.h"
#include "fluent/fluent_icon.h"
#include "fluent/info_bar.h"
#include "modules/libs/core/format_judge.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/libs/media/work_thread.h"
#include "modules/libs/viewer/qt_image_viewer.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QThreadPool>
#include <QVBoxLayout>

namespace {

const QString kLoadFailed = QStringLiteral("图片加载失败或格式不正确");

bool read_by_converter(const QString& path)
{
    const QString lower = path.toLower();
    const auto ends_with_any = [&lower](const QStringList& endings) {
        for (const QString& e : endings)
            if (lower.endsWith(e))
                return true;
        return false;
    };
    return lower.endsWith(QStringLiteral("psd")) || ends_with_any(ImageReadContext::convert_suffix)
           || ends_with_any(ImageReadContext::magick_suffix);
}

}  // namespace

WindowImageViewer::WindowImageViewer(QWidget* parent) : QDialog(parent)
{
    static const int registered = qRegisterMetaType<DecodedPicture>();
    (void)registered;
    setupUi(this);
    setFixedSize(size());
    at = 0;
    viewer = new QtImageViewer(ImageViewer);
    viewer->setFrameStyle(QFrame::NoFrame);
    viewerLayout = new QVBoxLayout(ImageViewer);
    viewerLayout->addWidget(viewer);
    viewerLayout->setContentsMargins(0, 0, 0, 0);
    // The window is always white: dark chevrons show on it in either theme.
    toolButton_Previous->setIcon(FluentIcon::CHEVRON_LEFT.icon(Theme::LIGHT));
    toolButton_Next->setIcon(FluentIcon::CHEVRON_RIGHT.icon(Theme::LIGHT));
    for (QToolButton* button : {static_cast<QToolButton*>(toolButton_Previous), static_cast<QToolButton*>(toolButton_Next)})
        button->setIconSize(QSize(20, 20));
    connect(toolButton_Previous, &QToolButton::clicked, this, &WindowImageViewer::loadPreviousImage);
    connect(toolButton_Next, &QToolButton::clicked, this, &WindowImageViewer::loadNextImage);
}

// A decode still running finishes on its own: it holds nothing of the window,
// and its result has nowhere to go once the window is gone.
WindowImageViewer::~WindowImageViewer() = default;

QString WindowImageViewer::check_picture(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("文件不存在: ") + path;
    if (!info.isFile())
        return kLoadFailed;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取文件: ") + file.errorString();
    if (read_by_converter(path))
        return file.size() > 0 ? QString() : kLoadFailed;
    file.close();
    init_image_library();
    QImageReader reader(path);
    return reader.canRead() ? QString() : kLoadFailed;
}

DecodedPicture WindowImageViewer::decode_picture(const QString& path)
{
    DecodedPicture decoded;
    ImageReadContext context(path);
    const ImageOpenResult opened = context.open();
    if (!opened.ok()) {
        decoded.error = opened.error.isEmpty() ? kLoadFailed : opened.error;
        return decoded;
    }
    // The picture opaque, in the format a pixmap is made from without a
    // conversion on the GUI thread.
    decoded.image = format_judge(opened.image).convertToFormat(QImage::Format_RGB32);
    if (decoded.image.isNull())
        decoded.error = kLoadFailed;
    return decoded;
}

bool WindowImageViewer::set_paths(const QStringList& list, QString* error)
{
    if (list.isEmpty()) {
        if (error)
            *error = QStringLiteral("no picture to show");
        return false;
    }
    const QString failure = check_picture(list.first());
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return false;
    }
    path_list = list;
    at = 0;
    start_load(path_list.at(at));
    return true;
}

bool WindowImageViewer::set_image(QString* error)
{
    if (at < 0 || at >= path_list.size()) {
        if (error)
            *error = QStringLiteral("no picture to show");
        return false;
    }
    const QString failure = check_picture(path_list.at(at));
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return false;
    }
    start_load(path_list.at(at));
    return true;
}

void WindowImageViewer::loadPreviousImage()
{
    oriventa::console_line(QStringLiteral("Loading previous image..."));
    step_to(std::max(at - 1, 0));
}

void WindowImageViewer::loadNextImage()
{
    oriventa::console_line(QStringLiteral("Loading next image..."));
    const int last = int(path_list.size()) - 1;
    step_to(std::min(at + 1, last));
}

void WindowImageViewer::step_to(int index)
{
    if (index < 0 || index >= path_list.size())
        return;
    const QString path = path_list.at(index);
    const QString failure = check_picture(path);
    if (!failure.isEmpty()) {
        show_failure(path, failure);
        return;
    }
    at = index;
    start_load(path);
}

void WindowImageViewer::start_load(const QString& path)
{
    const quint64 generation = ++generation_;
    setCursor(Qt::BusyCursor);
    if (running_) {
        // One decode at a time: the newest request waits, older waiting ones are dropped.
        pending_ = Pending{generation, path};
        return;
    }
    launch(generation, path);
}

void WindowImageViewer::launch(quint64 generation, const QString& path)
{
    running_ = true;
    auto* job = new Worker([path] { return decode_picture(path); });
    connect(job->worker_signals.get(), &WorkerSignals::result, this,
            [this, generation, path](const QVariant& value) {
                load_finished(generation, path, value.value<DecodedPicture>());
            });
    connect(job->worker_signals.get(), &WorkerSignals::error, this,
            [this, generation, path](const WorkerError& failure) {
                load_finished(generation, path, DecodedPicture{QImage(), failure.value});
            });
    QThreadPool::globalInstance()->start(job);
}

void WindowImageViewer::load_finished(quint64 generation, const QString& path, const DecodedPicture& picture)
{
    running_ = false;
    if (pending_) {
        const Pending next = *pending_;
        pending_.reset();
        launch(next.generation, next.path);
    }
    if (generation != generation_)
        return;  // a newer picture was asked for meanwhile
    unsetCursor();
    if (!picture.error.isEmpty() || picture.image.isNull()) {
        // Back to the picture on view; the buttons step from there.
        path_list = good_list_;
        at = good_at_;
        show_failure(path, picture.error.isEmpty() ? kLoadFailed : picture.error);
        return;
    }
    viewer->setImage(QPixmap::fromImage(picture.image));
    good_list_ = path_list;
    good_at_ = at;
    emit picture_shown(path);
}

void WindowImageViewer::show_failure(const QString& path, const QString& error)
{
    logger().error(QStringLiteral("WindowImageViewer: ") + path + QStringLiteral(": ") + error);
    InfoBarOptions options;
    options.parent = this;
    options.position = InfoBarPosition::TOP;
    options.duration = 5000;
    InfoBar::error(QFileInfo(path).fileName(), error, options);
    emit picture_failed(path, error);
}
