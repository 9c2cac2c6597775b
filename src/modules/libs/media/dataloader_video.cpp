#include "modules/libs/media/dataloader.h"

#include "modules/libs/media/file_kind_check.h"
#include "modules/libs/media/get_frame_at_time.h"
#include "modules/libs/media/video_reader.h"
#include "modules/libs/log/logger.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <limits>
#include <stdexcept>

double py_floordiv(double x, double y)
{
    // Float floor division as a script language computes it: through fmod,
    // so 58 // 29.97 is 1.0 and 1 // 0.1 is 9.0.
    double mod = std::fmod(x, y);
    double div = (x - mod) / y;
    if (mod != 0.0 && ((y < 0) != (mod < 0)))
        div -= 1.0;
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5)
            floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, x / y);
    }
    return floordiv;
}

namespace {

BatchData video_record(double total_seconds)
{
    BatchData r;
    r.file_type = QStringLiteral("video");
    r.total_seconds = total_seconds;
    r.frame_seconds = QList<double>();
    return r;
}

void produce_video_batches(const QString& video_path, const std::optional<StopEvent>& stop_signal, int batch_size,
                           const Prefetcher<BatchData>::Sink& sink)
{
    auto stopped = [&stop_signal] { return stop_signal && stop_signal->is_set(); };
    if (stopped())
        return;

    // A video that cannot be read becomes one failure record (a failed row
    // with its white tile), like a broken picture, never nothing at all. The
    // row says what happened in the program's language; the technical
    // detail goes to the log.
    const auto fail = [&](const QString& reason, const QString& detail, double total_seconds) {
        logger().error(QStringLiteral("video cannot be read: ") + video_path + QStringLiteral(": ") + detail);
        BatchData failure = video_record(total_seconds);
        failure.set_error(video_path, reason);
        sink(std::move(failure));
    };
    const QString unreadable = QStringLiteral("视频无法打开，文件可能已损坏或格式不受支持");
    // A named pipe would hold the capture in its open for ever: the capture
    // reads the file this check opened, by the name of its descriptor.
    OpenedMediaFile opened = open_readable_file(video_path);
    if (!opened.ok()) {
        fail(opened.check.reason, opened.check.detail, 0);
        return;
    }
    const files::UniqueFd video_file = std::move(opened.file.fd);
    const files::OpenFileName open_name(video_file.get(), QStringLiteral(".") + QFileInfo(video_path).suffix());
    if (open_name.path().isEmpty()) {
        fail(unreadable, QStringLiteral("no name for the open video file"), 0);
        return;
    }
    std::unique_ptr<VideoReader> reader;
    try {
        std::string error;
        reader = open_video_reader(QFile::encodeName(open_name.path()).toStdString(), &error);
        if (!reader) {
            fail(unreadable, QString::fromStdString(error), 0);
            return;
        }
    } catch (const std::exception& e) {
        fail(unreadable, QStringLiteral("video is not open: ") + QString::fromUtf8(e.what()), 0);
        return;
    }
    VideoReader& capture = *reader;
    if (!capture.is_open()) {
        fail(unreadable, QStringLiteral("video is not open"), 0);
        return;
    }
    // A rate of 0 or one that is no number gives no seconds: the failure
    // instead of a division by zero.
    const double fps = capture.get(VideoReader::Property::Fps);
    if (!(fps > 0.0) || !std::isfinite(fps)) {
        fail(QStringLiteral("视频帧率无法读取，无法取帧"), QStringLiteral("video frame rate is 0: the video cannot be sampled"),
             0);
        return;
    }
    const double frame_total = capture.get(VideoReader::Property::FrameCount);
    if (!std::isfinite(frame_total)) {
        fail(QStringLiteral("视频帧数无法读取，无法取帧"), QStringLiteral("video frame count is not a number"), 0);
        return;
    }
    const double total_seconds = py_floordiv(std::trunc(frame_total), fps);

    // One frame per whole second, each second once: the first frame whose
    // second (frame / rate, rounded down) is past the last one taken. A
    // fixed step of the truncated rate would take second 0 twice at 29.97
    // frames per second and nothing below one frame per second.
    BatchData current = video_record(total_seconds);
    qint64 frame_index = 0;
    double next_second = 0;
    qint64 taken = 0;
    try {
        for (;;) {
            if (stopped())
                return;
            const double second = py_floordiv(double(frame_index), fps);
            bool more = false;
            if (second >= next_second) {
                cv::Mat frame;
                more = capture.read(frame);
                if (more) {
                    current.batch.append(bgr_mat_to_rgb_image(frame));
                    current.frame_seconds->append(second);
                    current.img_paths.append(video_path);
                    next_second = second + 1;
                    ++taken;
                }
            } else {
                // A failed grab is the end of the stream (the capture retries
                // broken packets itself). A damaged header that claims billions
                // of frames per second ends with the file's real frames.
                more = capture.grab();
            }
            if (!more) {
                if (taken == 0 && frame_index == 0) {
                    fail(QStringLiteral("视频中没有可读取的画面"), QStringLiteral("video has no frame that can be read"),
                         total_seconds);
                    return;
                }
                current.save = true;
                // Key order of the last record: done, save, file_type, ...
                sink(std::move(current));
                capture.release();
                return;
            }
            if (current.batch.size() == batch_size) {
                if (!sink(std::move(current)))
                    return;
                current = video_record(total_seconds);
            }
            ++frame_index;
        }
    } catch (const std::exception& e) {
        fail(QStringLiteral("读取视频画面时出错，视频可能已损坏"), QString::fromUtf8(e.what()), total_seconds);
    }
}

} // namespace

std::unique_ptr<Prefetcher<BatchData>> run_video_loader(const QString& video_path,
                                                        std::optional<StopEvent> stop_signal, int batch_size,
                                                        int prefetch_size)
{
    try {
        const int size = std::max(1, batch_size);
        return std::make_unique<Prefetcher<BatchData>>(
            [video_path, stop_signal, size](const Prefetcher<BatchData>::Sink& sink) {
                produce_video_batches(video_path, stop_signal, size, sink);
            },
            prefetch_size);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("Error in run_video_loader: ") + QString::fromUtf8(e.what()));
        return nullptr;
    }
}
