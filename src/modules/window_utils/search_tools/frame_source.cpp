/*
 * Delivers images from the default camera by keeping only the newest one. After open(), a frame
 * the sink reports is converted to RGB888 and replaces latest_, while a counter goes up; callers
 * poll both instead of queueing frames. close() returns to the state before open(), so the source
 * can be opened again.
 */
#include "modules/window_utils/search_tools/frame_source.h"

#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

namespace {

class CameraSource : public FrameSource
{
public:
    using FrameSource::FrameSource;

    bool open(QString* error) override
    {
        if (camera_)
            return true;
        const QCameraDevice device = QMediaDevices::defaultVideoInput();
        if (device.isNull()) {
            if (error)
                *error = QStringLiteral("未检测到摄像头");
            return false;
        }
        camera_ = std::make_unique<QCamera>(device);
        session_ = std::make_unique<QMediaCaptureSession>();
        sink_ = std::make_unique<QVideoSink>();
        session_->setCamera(camera_.get());
        session_->setVideoSink(sink_.get());
        connect(sink_.get(), &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            // A frame that gives no image is passed over: the last image and the count stay as
            // they were.
            const QImage image = frame.toImage();
            if (!image.isNull()) {
                latest_ = image.convertToFormat(QImage::Format_RGB888);
                ++delivered_;
            }
        });
        connect(camera_.get(), &QCamera::errorOccurred, this, [this](QCamera::Error, const QString& text) {
            emit failed(QStringLiteral("摄像头出错：") + text);
        });
        camera_->start();
        // The error text is copied before close(), which destroys the camera it comes from.
        if (camera_->error() != QCamera::NoError) {
            if (error)
                *error = QStringLiteral("摄像头无法打开：") + camera_->errorString();
            close();
            return false;
        }
        return true;
    }
    void close() override
    {
        if (camera_)
            camera_->stop();
        // The session goes first, as it refers to the camera and the sink.
        session_.reset();
        camera_.reset();
        sink_.reset();
        latest_ = QImage();
        // A count remembered from before the close cannot be compared with later ones.
        delivered_ = 0;
    }
    bool is_open() const override { return camera_ != nullptr; }
    QImage latest_frame() const override { return latest_; }
    quint64 frames_delivered() const override { return delivered_; }
    ~CameraSource() override { close(); }

private:
    std::unique_ptr<QCamera> camera_;
    std::unique_ptr<QMediaCaptureSession> session_;
    std::unique_ptr<QVideoSink> sink_;
    QImage latest_;
    quint64 delivered_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> make_default_camera_source(QObject* parent)
{
    return std::make_unique<CameraSource>(parent);
}
