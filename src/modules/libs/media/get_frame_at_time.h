#pragma once
// One frame of a video at a given second, as an RGB888 QImage, through
// OpenCV. Calls within a process are serialised by one lock held from opening
// the video to releasing it; processes do not share it.

#include "modules/libs/media/video_reader.h"
#include "platform/file_device.h"
#include "platform/file_primitives.h"

#include <QImage>
#include <QString>

#include <memory>
#include <optional>

// An opened capture for the length of a scope; throws std::invalid_argument
// ("Error: Could not open video.") when the video does not open, and
// std::runtime_error when the video module cannot be loaded.
class VideoCaptureScope {
public:
    explicit VideoCaptureScope(const QString& video_path);
    ~VideoCaptureScope();
    VideoCaptureScope(const VideoCaptureScope&) = delete;
    VideoCaptureScope& operator=(const VideoCaptureScope&) = delete;
    VideoReader& capture() { return *capture_; }

private:
    // The video as its check opened it; the capture reads that very file,
    // through a name of its own, whatever stands at the video's name by then.
    files::UniqueFd file_;
    std::unique_ptr<files::OpenFileName> name_;
    std::unique_ptr<VideoReader> capture_;
};

// The frame at `time_in_seconds` (nullopt counts as 0), or a null QImage when
// the video cannot be opened or no frame can be read (logged at error level).
// Never throws.
QImage get_frame_at_time(const QString& video_path, std::optional<double> time_in_seconds = 0.0);

// Seconds as the log lines show them: "0" for none, else the shortest decimal
// with a point ("2.5", "3.0").
QString frame_seconds_text(std::optional<double> seconds);

// An independent RGB888 QImage of an OpenCV BGR frame.
QImage bgr_mat_to_rgb_image(const cv::Mat& frame);
