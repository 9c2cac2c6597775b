/*
 * Polls a picture source on a timer, paints new pictures into a label and writes one to disk as a
 * JPEG on request. open_camera creates the source and starts the timer; update_frame and
 * take_snapshot then compare the source's delivery count with their own marks, shown_frame_ and
 * used_frame_, and pass over a picture already handled. Messages share the label with the preview,
 * and message_frame_ and message_age_ decide when pictures may cover them. Written files go to a
 * process-wide holder that keeps just the newest. Closing or destroying the window goes through
 * release_camera, after which open_camera can start afresh.
 */
#include "modules/window_utils/search_tools/window_camera.h"

#include "modules/window_utils/search_tools/frame_source.h"

#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QImageWriter>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QShortcut>
#include <QTimer>

#include <iostream>
#include <mutex>

namespace {

// The one snapshot that may still be a query picture: the newest. An older
// one is no longer needed once a newer snapshot has been searched with.
class SnapshotFiles {
public:
    static SnapshotFiles& instance()
    {
        // Allocated once and not deleted, so the handler run at quit finds a living object
        // whatever the order in which statics are destroyed.
        static SnapshotFiles* files = new SnapshotFiles;
        return *files;
    }
    void replace(const QString& path)
    {
        std::lock_guard lock(mutex_);
        // Handing in the path already held must not delete that file; with a.jpg held,
        // replace(b.jpg) removes a.jpg and keeps b.jpg.
        if (!current_.isEmpty() && current_ != path)
            QFile::remove(current_);
        current_ = path;
        // The quit hook is set once, on the first call made while an application object exists. At
        // quit it passes an empty path, which removes the last file and puts nothing in its place.
        if (!hooked_ && QCoreApplication::instance()) {
            hooked_ = true;
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
                SnapshotFiles::instance().replace(QString());
            });
        }
    }
    QString current()
    {
        std::lock_guard lock(mutex_);
        return current_;
    }

private:
    std::mutex mutex_;
    QString current_;
    bool hooked_ = false;
};

}  // namespace

CameraWindow::CameraWindow(QWidget* parent, SourceFactory make_source)
    : QDialog(parent), make_source_(std::move(make_source))
{
    setupUi(this);
    setFixedSize(size());
    setWindowTitle(QStringLiteral("摄像头搜图"));
    label->setTextFormat(Qt::PlainText);
    setting_change_value = &SettingChangeValueFactory::create_setting_change_value();
    temp_folder = setting_change_value->get_text("temp_folder");
    connect(open_camera_button, &QPushButton::clicked, this, &CameraWindow::open_camera);
    connect(searc_button, &QPushButton::clicked, this, &CameraWindow::take_snapshot);
}

CameraWindow::~CameraWindow() { release_camera(); }

QString CameraWindow::kept_snapshot() { return SnapshotFiles::instance().current(); }

QString CameraWindow::time_uuid_hex()
{
    // 100 ns intervals since 1582-10-15, the UUID epoch; a random clock
    // sequence and a random node with the multicast bit set (RFC 4122 4.5).
    static const qint64 kGregorianOffset = 122192928000000000LL;
    static std::mutex mutex;
    static quint64 last = 0;
    std::lock_guard lock(mutex);
    quint64 t = quint64(QDateTime::currentMSecsSinceEpoch()) * 10000ULL + quint64(kGregorianOffset);
    if (t <= last)
        t = last + 1;  // two calls in one millisecond still differ
    last = t;
    const quint32 time_low = quint32(t & 0xffffffffULL);
    const quint16 time_mid = quint16((t >> 32) & 0xffff);
    // The top 12 bits of the 60-bit time, with version 1 as the leading hex digit: 0x1ef becomes
    // 0x11ef.
    const quint16 time_hi = quint16(((t >> 48) & 0x0fff) | 0x1000);
    QRandomGenerator* rng = QRandomGenerator::global();
    const quint16 clock_seq = quint16((rng->generate() & 0x3fff) | 0x8000);
    const quint64 node = (rng->generate64() & 0xffffffffffffULL) | 0x010000000000ULL;
    return QStringLiteral("%1%2%3%4%5")
        .arg(time_low, 8, 16, QLatin1Char('0'))
        .arg(time_mid, 4, 16, QLatin1Char('0'))
        .arg(time_hi, 4, 16, QLatin1Char('0'))
        .arg(clock_seq, 4, 16, QLatin1Char('0'))
        .arg(node, 12, 16, QLatin1Char('0'));
}

quint64 CameraWindow::delivered() const { return cap ? cap->frames_delivered() : 0; }

void CameraWindow::show_message(const QString& text)
{
    label->setPixmap(QPixmap());
    label->setText(text);
    message_frame_ = delivered();
    message_age_.start();
}

void CameraWindow::camera_failed(const QString& text)
{
    // What the camera showed before it failed is no snapshot any more.
    used_frame_ = delivered();
    show_message(text);
}

void CameraWindow::open_camera()
{
    // One preview at a time: a second press while it runs changes nothing.
    if (cap && cap->is_open())
        return;
    cap = make_source_ ? make_source_() : make_default_camera_source();
    QString error;
    if (!cap || !cap->open(&error)) {
        // Dropped before the message is shown, so show_message records a count of 0 and the next
        // press starts with a new source.
        cap.reset();
        show_message(error.isEmpty() ? QStringLiteral("未检测到摄像头") : error);
        return;
    }
    shown_frame_ = 0;
    used_frame_ = 0;
    connect(cap.get(), &FrameSource::failed, this, &CameraWindow::camera_failed);
    if (!timer) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, &CameraWindow::update_frame);
    }
    timer->start(30);
    if (!space_shortcut) {
        space_shortcut = new QShortcut(QKeySequence(Qt::Key_Space), this);
        connect(space_shortcut, &QShortcut::activated, this, &CameraWindow::take_snapshot);
    }
    space_shortcut->setEnabled(true);
}

void CameraWindow::update_frame()
{
    if (!cap)
        return;
    const quint64 count = cap->frames_delivered();
    if (count == shown_frame_)
        return;  // nothing new
    // Both conditions must pass. For a message that came at count 40, picture 41 after one second
    // is held back; the first tick at 4000 ms or later with a count other than 40 takes the label
    // back.
    if (message_frame_ && (count == *message_frame_ || message_age_.elapsed() < kMessageMs))
        return;  // the message is still to be read
    const QImage frame = cap->latest_frame();
    if (frame.isNull())
        return;
    message_frame_.reset();
    shown_frame_ = count;
    label->setPixmap(
        QPixmap::fromImage(frame).scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void CameraWindow::take_snapshot()
{
    if (!cap)
        return;
    const quint64 count = cap->frames_delivered();
    if (count == used_frame_)
        return;  // no picture since the last snapshot (or since the camera failed)
    const QImage frame = cap->latest_frame();
    if (frame.isNull())
        return;
    const QString path = temp_folder + QStringLiteral("/") + time_uuid_hex() + QStringLiteral(".jpg");
    QImageWriter writer(path, "jpg");
    writer.setQuality(95);
    if (!writer.write(frame)) {
        QFile::remove(path);
        logger().error(QStringLiteral("take_snapshot ") + path + QStringLiteral(" ") + writer.errorString());
        show_message(QStringLiteral("截图保存失败：") + writer.errorString());
        return;
    }
    // Marked as used only after a successful write, so a failed one can be retried with the same
    // picture. The holder takes the path before the signal goes out, so a directly called slot
    // already finds it through kept_snapshot.
    used_frame_ = count;
    SnapshotFiles::instance().replace(path);
    emit camera_search_image({path});
    std::cout << "Snapshot saved!" << std::endl;
}

// Runs on close and again on destruction; the second pass finds cap empty and closes nothing
// twice.
void CameraWindow::release_camera()
{
    if (timer)
        timer->stop();
    if (space_shortcut)
        space_shortcut->setEnabled(false);
    if (cap) {
        cap->close();
        cap.reset();
        std::cout << "关闭摄像头" << std::endl;
    }
}

void CameraWindow::closeEvent(QCloseEvent* event)
{
    release_camera();
    event->accept();
}

void CameraWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_flag = true;
        // The cursor's offset from the window's corner: window at (100, 100) and press at (130,
        // 120) give (30, 20), so moving to (200, 150) puts the window at (170, 130).
        m_Position = event->globalPosition().toPoint() - pos();
        event->accept();
    }
}

void CameraWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (m_flag.value_or(false) && m_Position) {
        move(event->globalPosition().toPoint() - *m_Position);
        event->accept();
    }
}

void CameraWindow::mouseReleaseEvent(QMouseEvent*) { m_flag = false; }
