#pragma once
// Where the camera window's pictures come from. The program uses the default
// video input through Qt Multimedia; tests hand in a source of their own.

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>

class FrameSource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~FrameSource() override = default;

    // Starts the device; false with a text for the user when there is none
    // or it cannot be started.
    virtual bool open(QString* error) = 0;
    // Releases the device; a source can be opened again.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // The newest picture the device delivered (RGB), or a null image while
    // there is none.
    virtual QImage latest_frame() const = 0;
    // How many pictures the device has delivered since it was opened: the
    // count grows with every new picture, so a picture already used can be
    // told from a fresh one.
    virtual quint64 frames_delivered() const = 0;

signals:
    // The device stopped delivering (unplugged, taken by another program).
    void failed(const QString& error);
};

// The system's default camera through QCamera, QMediaCaptureSession and
// QVideoSink.
std::unique_ptr<FrameSource> make_default_camera_source(QObject* parent = nullptr);
