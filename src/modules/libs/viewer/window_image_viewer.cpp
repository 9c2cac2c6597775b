#include "modules/libs/viewer/window_image_viewer.h"

#include "fluent/buttons.h"
#include "fluent/fluent_icon.h"
#include "fluent/info_bar.h"
#include "modules/libs/core/format_judge.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/file_kind_check.h"
#include "modules/libs/media/image_orientation.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/libs/media/image_resample.h"
#include "modules/libs/media/plain_jpeg.h"
#include "modules/libs/media/work_thread.h"
#include "modules/libs/viewer/qt_image_viewer.h"
#include "platform/thread_post.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QThreadPool>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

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

// The formats the picture reader decodes itself (no converter, not GIF,
// whose first frame it takes as it is).
bool read_directly(const QString& path)
{
    return !read_by_converter(path) && !path.toLower().endsWith(QStringLiteral("gif"));
}

// A JPEG larger than the viewer's 2048 x 2048: decoded by libjpeg at the
// smallest M/8 scale that stays at or above the bound (a 12 MP picture at
// 5/8 instead of whole), then Lanczos-resampled to the reader's size. The
// picture reader reduces only by powers of two while decoding, which leaves
// such a picture whole and makes stepping through them twice as slow. Null
// when the file is no such JPEG.
QImage load_large_jpeg(int fd, const QString& path)
{
    FileImageReader file(fd, path);
    QImageReader& reader = *file.reader;
    if (!file.jpeg())
        return {};
    // Upright by its Exif orientation; the sizes here are those of the
    // stored picture, which the reader scales before it turns it.
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    const QSize cap(2048, 2048);
    if (!size.isValid() || (size.width() <= cap.width() && size.height() <= cap.height()))
        return {};
    const QSize fitted = fit_inside(size, cap);
    const QSize target = transformed_size(fitted, reader.transformation());
    const double ratio =
        std::max(double(fitted.width()) / size.width(), double(fitted.height()) / size.height());
    const int m = std::clamp(int(std::ceil(8.0 * ratio)), 1, 8);
    if (m < 8) {
        reader.setScaledSize(QSize(int(std::ceil(size.width() * m / 8.0)), int(std::ceil(size.height() * m / 8.0))));
    }
    const QImage decoded = reader.read();
    if (decoded.isNull())
        return {};
    return decoded.size() == target ? decoded : lanczos_resize(decoded, target);
}

// RGB888 to opaque RGB32 (bytes B, G, R, 255 in memory) through OpenCV's
// vectorised conversion, several times quicker than QImage's for a large
// picture; other formats through QImage.
QImage to_display_format(const QImage& image)
{
    if (image.isNull())
        return {};
    if (image.format() == QImage::Format_RGB32)
        return image;
    if (image.format() != QImage::Format_RGB888)
        return image.convertToFormat(QImage::Format_RGB32);  // alpha dropped, as the reader does
    QImage out(image.size(), QImage::Format_RGB32);
    if (out.isNull())
        return {};
    const cv::Mat from(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
                       size_t(image.bytesPerLine()));
    cv::Mat to(out.height(), out.width(), CV_8UC4, out.bits(), size_t(out.bytesPerLine()));
    cv::cvtColor(from, to, cv::COLOR_RGB2BGRA);
    return out;
}

FileStamp stamp_of(const struct stat& st)
{
    return {quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
            qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// What the name leads to now (links followed, as a read follows them).
FileStamp stamp_at(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return stamp_of(st);
}

FileStamp stamp_of_open(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? stamp_of(st) : FileStamp{};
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
    if (!info.isFile()) {
        // So looks a file in a folder this user may not search too (QFileInfo
        // may even call it existing): refused to this user, said as such, not
        // as gone or as a wrong format. A pipe, a socket or a device is told
        // as what it is.
        if (const FileKindCheck kind = check_regular_file(path); kind.denied || kind.special) {
            logger().warning(QStringLiteral("not shown: ") + path + QStringLiteral(": ") + kind.detail);
            return kind.reason;
        }
        return info.exists() ? kLoadFailed : QStringLiteral("文件不存在: ") + path;
    }
    // A refusal in the program's words, as the import gives it; the system's
    // own words go to the log. What is read next is what this opened.
    const OpenedMediaFile opened = open_readable_file(path);
    if (!opened.ok()) {
        logger().warning(QStringLiteral("not shown: ") + path + QStringLiteral(": ") + opened.check.detail);
        return opened.check.reason;
    }
    if (read_by_converter(path))
        return opened.file.st.st_size > 0 ? QString() : kLoadFailed;
    init_image_library();
    FileImageReader reader(opened.file.fd.get(), path);
    return reader.reader->canRead() ? QString() : kLoadFailed;
}

DecodedPicture WindowImageViewer::decode_picture(const QString& path)
{
    DecodedPicture decoded;
    init_image_library();
    QImage picture;
    if (read_directly(path)) {
        // Every read below is of the file this opened.
        const OpenedMediaFile opened = open_readable_file(path);
        if (!opened.ok()) {
            decoded.error = opened.check.reason;
            return decoded;
        }
        const int fd = opened.file.fd.get();
        decoded.file = stamp_of_open(fd);
        // A JPEG whose data ends before any of its picture decodes to grey:
        // told as not opened, as the picture reader tells it.
        if (jpeg_data_ends_before_image(fd)) {
            decoded.error = kLoadFailed;
            return decoded;
        }
        // What the picture reader does for these formats, without its RGB
        // copy that would only be turned back into 32 bits for the screen.
        picture = load_large_jpeg(fd, path);
        if (picture.isNull())
            picture = load_and_resize_if_necessary(fd, path, false);
        if (picture.isNull()) {
            decoded.error = kLoadFailed;
            return decoded;
        }
    } else {
        ImageReadContext context(path);
        const ImageOpenResult opened = context.open();
        if (context.file)
            decoded.file = stamp_of_open(context.file.get());
        if (!opened.ok()) {
            decoded.error = opened.error.isEmpty() ? kLoadFailed : opened.error;
            return decoded;
        }
        picture = opened.image.copy();  // independent of the reader, which releases its own
    }
    // The picture opaque, in the format a pixmap is made from without a
    // conversion on the GUI thread.
    decoded.image = to_display_format(format_judge(picture));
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
        // The opener says why over this window when it is on view: over no
        // picture, under the name of the one asked for.
        show_none(list.first(), true);
        if (error)
            *error = failure;
        return false;
    }
    path_list = list;
    at = 0;
    direction_ = 1;
    failed_at_ = -1;
    caller_reports_ = true;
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
        show_none(path_list.at(at), false);
        if (error)
            *error = failure;
        return false;
    }
    caller_reports_ = true;
    start_load(path_list.at(at));
    return true;
}

void WindowImageViewer::loadPreviousImage()
{
    oriventa::console_line(QStringLiteral("Loading previous image..."));
    const int from = failed_at_ >= 0 && failed_at_ < at ? failed_at_ : at;
    step_to(std::max(from - 1, 0));
}

void WindowImageViewer::loadNextImage()
{
    oriventa::console_line(QStringLiteral("Loading next image..."));
    const int last = int(path_list.size()) - 1;
    const int from = failed_at_ > at ? failed_at_ : at;
    step_to(std::min(from + 1, last));
}

void WindowImageViewer::step_to(int index)
{
    if (index < 0 || index >= path_list.size())
        return;
    caller_reports_ = false;
    const QString path = path_list.at(index);
    const QString failure = check_picture(path);
    if (!failure.isEmpty()) {
        failed_at_ = index;
        show_none(path, false);
        show_failure(path, failure);
        return;
    }
    if (index != at)
        direction_ = index > at ? 1 : -1;
    at = index;
    start_load(path);
}

void WindowImageViewer::start_load(const QString& path)
{
    wanted_ = path;
    setCursor(Qt::BusyCursor);
    const auto it = decodes_.find(path);
    if (it != decodes_.end() && it->done) {
        // Read ahead: shown when control returns to the event loop, like a
        // picture decoded now, unless the name leads to another file, or the
        // file changed, since.
        if (it->picture.file != FileStamp{} && stamp_at(path) == it->picture.file) {
            QMetaObject::invokeMethod(this, [this, path] { deliver(path); }, Qt::QueuedConnection);
            return;
        }
        decodes_.erase(it);
    }
    launch(path);
}

void WindowImageViewer::launch(const QString& path)
{
    if (decodes_.contains(path))
        return;  // under way: its result will do
    Decode& entry = decodes_[path];
    entry.token = ++next_token_;
    const quint64 token = entry.token;
    auto* job = new Worker([path] { return decode_picture(path); });
    connect(job->worker_signals.get(), &WorkerSignals::result, this, [this, path, token](const QVariant& value) {
        decoded(path, token, value.value<DecodedPicture>());
    });
    connect(job->worker_signals.get(), &WorkerSignals::error, this, [this, path, token](const WorkerError& failure) {
        decoded(path, token, DecodedPicture{QImage(), failure.value});
    });
    oriventa::start_in_pool(QThreadPool::globalInstance(), job);
}

void WindowImageViewer::decoded(const QString& path, quint64 token, const DecodedPicture& picture)
{
    const auto it = decodes_.find(path);
    if (it == decodes_.end() || it->token != token)
        return;  // dropped meanwhile
    it->done = true;
    it->picture = picture;
    if (path == wanted_)
        deliver(path);
    else
        read_ahead();  // keeps only what may still be asked for
}

void WindowImageViewer::deliver(const QString& path)
{
    if (path != wanted_)
        return;  // a newer picture was asked for meanwhile
    const auto it = decodes_.find(path);
    if (it == decodes_.end() || !it->done)
        return;
    const DecodedPicture picture = it->picture;
    decodes_.erase(it);
    wanted_.clear();
    unsetCursor();
    if (!picture.error.isEmpty() || picture.image.isNull()) {
        // Back to the picture on view; the buttons step from there, past
        // the failed one when it was a step within the list on view.
        failed_at_ = path_list == good_list_ && at != good_at_ ? at : -1;
        const bool asked_anew = path_list != good_list_;
        path_list = good_list_;
        at = good_at_;
        show_none(path, asked_anew);
        show_failure(path, picture.error.isEmpty() ? kLoadFailed : picture.error);
        read_ahead();
        return;
    }
    viewer->setImage(QPixmap::fromImage(picture.image));
    good_list_ = path_list;
    good_at_ = at;
    failed_at_ = -1;
    emit picture_shown(path);
    read_ahead();
}

void WindowImageViewer::read_ahead()
{
    QStringList keep;
    if (!wanted_.isEmpty())
        keep.append(wanted_);
    if (at >= 0 && at < path_list.size()) {
        for (const int offset : {direction_, 2 * direction_, -direction_}) {
            const int index = at + offset;
            if (index >= 0 && index < path_list.size() && index != at && !keep.contains(path_list.at(index)))
                keep.append(path_list.at(index));
        }
    }
    // Forget what is no longer near; a decode under way is dropped when it ends.
    for (auto it = decodes_.begin(); it != decodes_.end();)
        it = keep.contains(it.key()) || !it->done ? std::next(it) : decodes_.erase(it);
    int running = 0;
    for (const Decode& entry : std::as_const(decodes_))
        running += entry.done ? 0 : 1;
    for (const QString& path : std::as_const(keep)) {
        if (running >= kMaxDecodes)
            break;
        if (!decodes_.contains(path)) {
            launch(path);
            ++running;
        }
    }
}

void WindowImageViewer::show_failure(const QString& path, const QString& error)
{
    // A picture the opener asked for is the opener's to report.
    if (!caller_reports_)
        logger().error(QStringLiteral("WindowImageViewer: ") + path + QStringLiteral(": ") + error);
    emit picture_failed(path, error);
    // A hidden window would show the bar with the next picture it opens.
    if (!isVisible())
        return;
    show_not_opened(this, path, error);
}

void WindowImageViewer::show_none(const QString& path, bool retitle)
{
    viewer->clearImage();
    // A picture the opener asked for names the window: the bar then stands
    // under its name, not under that of the picture that went.
    if (retitle && isVisible())
        setWindowTitle(QFileInfo(path).fileName());
}

void WindowImageViewer::show_not_opened(QWidget* over, const QString& path, const QString& reason)
{
    InfoBarOptions options;
    options.parent = over;
    options.position = InfoBarPosition::TOP;
    options.duration = 5000;
    InfoBar::error(QFileInfo(path).fileName(), reason, options);
}
