#pragma once
// Reading a video's frames. OpenCV's video module drags in some 240 shared
// libraries (FFmpeg, GStreamer, GDAL through its picture codecs) whose
// loading costs every process a quarter of a CPU-second at its start, and
// most processes never open a video. So the module lives in a library of our
// own, `kVideoReaderModule`, loaded the first time a video is opened, from
// the running program's folder and nowhere else.

#include <opencv2/core/mat.hpp>

#include <memory>
#include <string>

inline constexpr char kVideoReaderModule[] = "liboriventa_video_reader.so";

class VideoReader {
public:
    enum class Property { Fps, FrameCount, PositionMs };

    virtual ~VideoReader() = default;
    virtual bool is_open() const = 0;
    // NaN when the property cannot be read.
    virtual double get(Property property) = 0;
    virtual bool set(Property property, double value) = 0;
    // The next frame (BGR, as the capture gives it); false at the end.
    virtual bool read(cv::Mat& frame) = 0;
    // Steps over the next frame without decoding it into a picture.
    virtual bool grab() = 0;
    virtual void release() = 0;
};

// The video at `path` (an encoded file name), opened; may throw what the
// capture throws. Null when the video module cannot be loaded, with the
// reason in `error`; otherwise a reader that may not be open (`is_open()`).
std::unique_ptr<VideoReader> open_video_reader(const std::string& path, std::string* error);
