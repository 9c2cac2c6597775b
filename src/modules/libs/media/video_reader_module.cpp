// The video module: OpenCV's capture behind the reader interface. Loaded by
// open_video_reader() only, so only processes that open a video load OpenCV's
// video libraries.
#include "modules/libs/media/video_reader.h"

#include <opencv2/videoio.hpp>

#include <limits>

namespace {

// Gives -1 for a value outside the enumeration; get() and set() check for it before they ask the
// capture.
int capture_property(VideoReader::Property property)
{
    switch (property) {
    case VideoReader::Property::Fps:
        return cv::CAP_PROP_FPS;
    case VideoReader::Property::FrameCount:
        return cv::CAP_PROP_FRAME_COUNT;
    case VideoReader::Property::PositionMs:
        return cv::CAP_PROP_POS_MSEC;
    }
    return -1;
}

class CaptureReader final : public VideoReader {
public:
    // A failed open still leaves a usable object, so callers ask is_open() before reading.
    explicit CaptureReader(const char* path) { capture_.open(path); }
    bool is_open() const override { return capture_.isOpened(); }
    double get(Property property) override
    {
        const int id = capture_property(property);
        return id < 0 ? std::numeric_limits<double>::quiet_NaN() : capture_.get(id);
    }
    bool set(Property property, double value) override
    {
        const int id = capture_property(property);
        // An unknown property gives false without touching the capture.
        return id >= 0 && capture_.set(id, value);
    }
    bool read(cv::Mat& frame) override { return capture_.read(frame); }
    bool grab() override { return capture_.grab(); }
    void release() override { capture_.release(); }

private:
    cv::VideoCapture capture_;
};

} // namespace

// C linkage keeps the name unmangled, and default visibility exports it, so dlsym() finds it by
// this exact text. The caller owns the reader: open_video_reader() puts it in a unique_ptr, which
// deletes it through the virtual destructor.
extern "C" __attribute__((visibility("default"))) VideoReader* oriventa_open_video_reader(const char* path)
{
    return new CaptureReader(path);
}
