/*
 * Reads picture sizes, pictures and single video frames, each through a replaceable hook with a
 * built-in default. The set_ functions store a hook; the matching read function takes a copy of it
 * and calls that, or the default when none is set. The hooks are shared by all threads and guarded
 * by one read-write lock.
 */
#include "modules/libs/thumbnail_media.h"

#include "modules/libs/image_resample.h"
#include "modules/libs/libs_resources.h"
#include "modules/libs/logger.h"
#include "modules/libs/py_text.h"

#include <QFileInfo>
#include <QImageReader>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace {

struct Hooks {
    std::shared_mutex mutex;
    ImageSizeProbe size_probe;
    PictureOpener opener;
    VideoFrameReader frame_reader;
};

Hooks& hooks()
{
    // Built on first use, which C++ makes thread-safe, so hooks can be installed even during
    // static initialisation.
    static Hooks h;
    return h;
}

template <class F>
F current(F Hooks::*member)
{
    Hooks& h = hooks();
    std::shared_lock lock(h.mutex);
    // Returns a copy and releases the lock before the caller runs it. A slow hook therefore does
    // not block others, a hook may install another without deadlock, and a replaced hook stays
    // alive until its call ends.
    return h.*member;
}

template <class F>
void install(F Hooks::*member, F value)
{
    Hooks& h = hooks();
    std::unique_lock lock(h.mutex);
    h.*member = std::move(value);
}

} // namespace

void set_image_size_probe(ImageSizeProbe probe) { install(&Hooks::size_probe, std::move(probe)); }
void set_picture_opener(PictureOpener opener) { install(&Hooks::opener, std::move(opener)); }
void set_video_frame_reader(VideoFrameReader reader) { install(&Hooks::frame_reader, std::move(reader)); }

QSize probe_image_size(const QString& image_path)
{
    const ImageSizeProbe probe = current(&Hooks::size_probe);
    return probe ? probe(image_path) : default_image_size(image_path);
}

QImage open_picture(const QString& filepath, bool read_image)
{
    const PictureOpener opener = current(&Hooks::opener);
    return opener ? opener(filepath, read_image) : default_open_picture(filepath, read_image);
}

QImage read_video_frame(const QString& video_path, double time_in_seconds)
{
    const VideoFrameReader reader = current(&Hooks::frame_reader);
    return reader ? reader(video_path, time_in_seconds) : default_video_frame(video_path, time_in_seconds);
}

// The size comes from the reader without decoding the whole picture. A missing file and one whose
// size cannot be read both give 0 by 0, not Qt's invalid size of -1 by -1.
QSize default_image_size(const QString& image_path)
{
    if (!QFileInfo::exists(image_path))
        return {0, 0};
    QImageReader reader(image_path);
    const QSize size = reader.size();
    return size.isValid() ? size : QSize(0, 0);
}

// Throws std::runtime_error when the picture cannot be read, whereas default_video_frame logs and
// returns a null image, so callers have to handle the two differently.
QImage default_open_picture(const QString& filepath, bool read_image)
{
    init_libs();
    QImageReader reader(filepath);
    // Orientation stored in the file's metadata is not applied; the pixels come back as they are
    // stored.
    reader.setAutoTransform(false);
    QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error(reader.errorString().toStdString());
    image = image.convertToFormat(QImage::Format_RGB888);
    const int limit = read_image ? 5120 : 2048;
    if (image.width() > limit || image.height() > limit) {
        // The smaller ratio keeps both sides within the limit. A 6000 by 4000 picture with limit
        // 5120 gets scale 0.853 and becomes 5120 by 3413. The lower bound of 1 keeps a very thin
        // picture from rounding to zero height or width.
        const double scale = std::min(double(limit) / image.width(), double(limit) / image.height());
        const int w = std::max(1, int(std::lround(image.width() * scale)));
        const int h = std::max(1, int(std::lround(image.height() * scale)));
        image = lanczos_resize(image, QSize(w, h));
    }
    return image;
}

QImage default_video_frame(const QString& video_path, double time_in_seconds)
{
    // OpenCV's capture back ends are not safe to open from many threads at once.
    static std::mutex video_lock;
    // Held until the function returns, so frames are read one at a time across all threads.
    std::lock_guard lock(video_lock);
    try {
        cv::VideoCapture capture(video_path.toStdString());
        if (!capture.isOpened())
            throw std::runtime_error("Error: Could not open video.");
        // OpenCV takes the position in milliseconds, so 1.5 seconds becomes 1500. It has to be set
        // before the read, which returns the frame found there.
        capture.set(cv::CAP_PROP_POS_MSEC, time_in_seconds * 1000.0);
        cv::Mat frame;
        const bool ok = capture.read(frame);
        capture.release();
        if (!ok || frame.empty()) {
            logger().error("Error: Could not read frame at " + py_float_repr(time_in_seconds) + " seconds.");
            return {};
        }
        cv::Mat rgb;
        cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
        // OpenCV delivers blue first, hence the conversion above. The QImage only wraps the buffer
        // of rgb, which is freed on return, so copy() is needed to give the result its own pixels;
        // the step passes on the real row length in bytes.
        return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888).copy();
    } catch (const std::exception& error) {
        // Also catches the failed open thrown above and OpenCV's own exceptions, so the caller
        // sees a null image for these.
        logger().error(std::string("Exception occurred: ") + error.what());
        return {};
    }
}
