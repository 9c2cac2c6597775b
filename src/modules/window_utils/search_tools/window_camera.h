#pragma once
// The camera snapshot window: a live preview of the default camera and a
// snapshot (button "搜图" or Space) that becomes a picture search. The
// snapshot is a JPEG in the temporary folder named by a fresh time-based
// UUID; its path is announced as a one-element list.
//
// Snapshots are the program's own temporary files: the previous one is
// deleted when a newer one takes its place as the query picture, and the last
// one when the program quits. No camera, or a snapshot that cannot be
// written, is said in the preview area; nothing is announced then. Such a
// message stays at least kMessageMs, and until the camera delivers a newer
// picture, before the preview takes the area back.
//
// A snapshot is of a picture the camera delivered since the camera was
// opened and since the snapshot before: a camera that stopped delivering
// (unplugged, failed) gives no further snapshot of its last picture.

#include "modules/forms/camera_window_form.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QPoint>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class FrameSource;
class QShortcut;
class QTimer;
class SettingChangeValue;

class CameraWindow : public QDialog, public Ui_CameraWindow
{
    Q_OBJECT
public:
    using SourceFactory = std::function<std::unique_ptr<FrameSource>()>;
    static constexpr int kMessageMs = 4000;

    // `make_source` gives the picture source when the camera is opened (the
    // default camera when empty).
    explicit CameraWindow(QWidget* parent = nullptr, SourceFactory make_source = {});
    ~CameraWindow() override;

    void open_camera();
    void update_frame();
    void take_snapshot();

    // A fresh RFC 4122 version 1 (time-based) UUID as 32 lower-case hex digits.
    static QString time_uuid_hex();
    // The snapshot file currently kept (empty when none).
    static QString kept_snapshot();

    std::optional<QPoint> m_Position;
    std::optional<bool> m_flag;
    std::unique_ptr<FrameSource> cap;
    SettingChangeValue* setting_change_value = nullptr;
    QString temp_folder;
    QTimer* timer = nullptr;
    QShortcut* space_shortcut = nullptr;

signals:
    void camera_search_image(const QStringList& paths);

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void release_camera();
    void show_message(const QString& text);
    void camera_failed(const QString& text);
    quint64 delivered() const;
    SourceFactory make_source_;
    // Counts of the source's pictures: the one on display, the one of the
    // last snapshot (or the last one before the camera failed).
    quint64 shown_frame_ = 0;
    quint64 used_frame_ = 0;
    // While a message stands: the picture count when it came, its age.
    std::optional<quint64> message_frame_;
    QElapsedTimer message_age_;
};
