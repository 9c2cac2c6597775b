#include "modules/libs/media/dataloader.h"

#include "modules/libs/media/get_frame_at_time.h"
#include "modules/libs/log/logger.h"

#include <QFile>

#include <opencv2/videoio.hpp>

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

    cv::VideoCapture capture;
    try {
        capture.open(QFile::encodeName(video_path).toStdString());
    } catch (const std::exception&) {
        BatchData r;
        r.file_type = QStringLiteral("video");
        r.frame_seconds = QList<double>();
        r.set_error(video_path, QStringLiteral("video is not open"));
        sink(std::move(r));
        return;
    }

    // Sampling values. A rate of 0 (what a capture reports when the video did
    // not open) or one that is no number gives no length: the consumer gets
    // the failure instead of a division by zero.
    const double fps = capture.isOpened() ? capture.get(cv::CAP_PROP_FPS) : 0.0;
    if (!(fps > 0.0) || !std::isfinite(fps))
        throw std::runtime_error("video frame rate is 0: the video cannot be sampled");
    const double frame_interval_f = std::trunc(fps);
    const qint64 frame_interval = frame_interval_f > double(std::numeric_limits<int>::max())
                                      ? std::numeric_limits<int>::max()
                                      : qint64(frame_interval_f);
    const double frame_total = capture.get(cv::CAP_PROP_FRAME_COUNT);
    if (!std::isfinite(frame_total))
        throw std::runtime_error("video frame count is not a number");
    const double total_seconds = py_floordiv(std::trunc(frame_total), fps);

    BatchData current = video_record(total_seconds);
    qint64 frame_count = 0;
    try {
        for (;;) {
            if (stopped())
                return;
            cv::Mat frame;
            if (!capture.read(frame)) {
                current.save = true;
                // Key order of the last record: done, save, file_type, ...
                sink(std::move(current));
                capture.release();
                return;
            }
            if (frame_interval == 0)
                throw std::runtime_error(
                    QStringLiteral("frame interval is 0: the frame rate %1 is below 1").arg(fps).toStdString());
            if (frame_count % frame_interval == 0) {
                current.batch.append(bgr_mat_to_rgb_image(frame));
                current.frame_seconds->append(py_floordiv(double(frame_count), fps));
                current.img_paths.append(video_path);
                if (current.batch.size() == batch_size) {
                    if (!sink(std::move(current)))
                        return;
                    current = video_record(total_seconds);
                }
            }
            // A failed grab is the end of the stream (the capture retries
            // broken packets itself); the next read fails and ends the video.
            // Grabbing on would take as long as the claimed frame rate is
            // high, which a damaged header can put at billions.
            for (qint64 i = 0; i < frame_interval - 1; ++i)
                if (!capture.grab())
                    break;
            frame_count += frame_interval;
        }
    } catch (const std::exception& e) {
        BatchData failure = video_record(total_seconds);
        failure.set_error(video_path, QString::fromUtf8(e.what()));
        sink(std::move(failure));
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
