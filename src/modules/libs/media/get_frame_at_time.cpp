/*
 * Reads one frame of a video as a QImage. get_frame_at_time takes the lock, builds a
 * VideoCaptureScope, seeks, reads once and passes the BGR frame to bgr_mat_to_rgb_image. Inside
 * the scope the checked descriptor comes first, then a name made from it, then the reader opened
 * by that name, so the three must be set up in this order. A video that does not open throws; a
 * frame that cannot be read does not; both end as a logged error and a null image.
 */
#include "modules/libs/media/get_frame_at_time.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/file_kind_check.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace {
std::mutex g_frame_lock;
// About 31 years.
constexpr double kLongestVideoSeconds = 1e9;
} // namespace

VideoCaptureScope::VideoCaptureScope(const QString& video_path)
{
    // Only a regular file, never waiting on a pipe at the name.
    OpenedMediaFile opened = open_readable_file(video_path);
    if (!opened.ok()) {
        logger().warning(QStringLiteral("video not opened: ") + video_path + QStringLiteral(": ") + opened.check.detail);
        throw std::invalid_argument("Error: Could not open video.");
    }
    file_ = std::move(opened.file.fd);
    name_ = std::make_unique<files::OpenFileName>(file_.get(), QStringLiteral(".") + QFileInfo(video_path).suffix());
    if (name_->path().isEmpty())
        throw std::invalid_argument("Error: Could not open video: no name for its open file");
    std::string error;
    capture_ = open_video_reader(QFile::encodeName(name_->path()).toStdString(), &error);
    if (!capture_)
        throw std::runtime_error(error);
    // A throw from this constructor skips the destructor, since the object was never complete; the
    // members already built are still destroyed.
    if (!capture_->is_open())
        throw std::invalid_argument("Error: Could not open video.");
}

VideoCaptureScope::~VideoCaptureScope()
{
    // Runs before the members go. They are destroyed in reverse order of declaration, so the
    // reader goes before the name and the descriptor it reads through.
    if (capture_)
        capture_->release();
}

QString frame_seconds_text(std::optional<double> seconds)
{
    if (!seconds)
        return QStringLiteral("0");
    const double v = *seconds;
    // NaN and infinity are handled first: "nan" and "inf" hold neither a point nor an "e" and
    // would get ".0" added below.
    if (std::isnan(v))
        return QStringLiteral("nan");
    if (std::isinf(v))
        return v > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    QString text = QString::number(v, 'g', QLocale::FloatingPointShortest);
    // 3.0 prints as "3" and becomes "3.0"; 2.5 and "1e+20" stay as they are.
    if (!text.contains(u'.') && !text.contains(u'e'))
        text += QStringLiteral(".0");
    return text;
}

QImage bgr_mat_to_rgb_image(const cv::Mat& frame)
{
    cv::Mat rgb;
    cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
    // The inner QImage only borrows rgb's buffer, so copy() must run before rgb is freed. The step
    // is passed because QImage otherwise expects rows padded to 4 bytes, while a row 5 pixels wide
    // may take just 15 here.
    return QImage(rgb.data, rgb.cols, rgb.rows, int(rgb.step), QImage::Format_RGB888).copy();
}

QImage get_frame_at_time(const QString& video_path, std::optional<double> time_in_seconds)
{
    const oriventa::ScopedTiming timing("get_frame_at_time");
    QImage result;
    {
        std::lock_guard lock(g_frame_lock);
        try {
            VideoCaptureScope scope(video_path);
            const double seconds = time_in_seconds.value_or(0.0);
            // The capture turns the position into a whole frame number; a time
            // that is no number or lies beyond any video would overflow there.
            const bool seekable = std::isfinite(seconds) && std::fabs(seconds) <= kLongestVideoSeconds;
            if (seekable)
                scope.capture().set(VideoReader::Property::PositionMs, seconds * 1000.0);
            cv::Mat frame;
            // An unusable time skips the read as well; otherwise the frame at the start would pass
            // for the one asked for.
            if (seekable && scope.capture().read(frame) && !frame.empty()) {
                result = bgr_mat_to_rgb_image(frame);
            } else {
                logger().error(QStringLiteral("Error: Could not read frame at ")
                               + frame_seconds_text(time_in_seconds)
                               + QStringLiteral(" seconds."));
            }
        } catch (const std::exception& e) {
            logger().error(QStringLiteral("Exception occurred: ") + QString::fromUtf8(e.what()));
            result = QImage();
        }
    }
    return result;
}
