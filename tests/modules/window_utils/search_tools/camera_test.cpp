// The camera snapshot window with a picture source of the test's own: the
// preview, snapshots and their files, no camera, a failing write, the drag.

#include "modules/window_utils/search_tools/frame_source.h"
#include "modules/window_utils/search_tools/window_camera.h"

#include "modules/settings/setting_change_value.h"
#include "shots.h"
#include "test_wait.h"
#include "temp_workdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QRegularExpression>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

struct FakeSource : FrameSource {
    bool available = true;
    bool opened = false;
    int* closes = nullptr;
    QImage frame;
    bool open(QString* error) override
    {
        if (!available) {
            *error = QStringLiteral("未检测到摄像头");
            return false;
        }
        opened = true;
        return true;
    }
    void close() override
    {
        opened = false;
        if (closes)
            ++*closes;
    }
    bool is_open() const override { return opened; }
    QImage latest_frame() const override { return opened ? frame : QImage(); }
    quint64 frames_delivered() const override { return opened && !frame.isNull() ? delivered : 0; }
    // A new picture from the device.
    void deliver(const QImage& picture)
    {
        frame = picture;
        ++delivered;
    }
    quint64 delivered = 1;
};

QImage solid(QColor c)
{
    QImage image(320, 240, QImage::Format_RGB888);
    image.fill(c);
    return image;
}

// What a camera sees: a room in soft light with a red object in the middle.
QImage scene()
{
    QImage image(320, 240, QImage::Format_RGB888);
    QPainter p(&image);
    QLinearGradient wall(0, 0, 0, 240);
    wall.setColorAt(0, QColor(196, 206, 214));
    wall.setColorAt(0.62, QColor(150, 158, 170));
    wall.setColorAt(0.63, QColor(120, 92, 70));
    wall.setColorAt(1, QColor(84, 62, 46));
    p.fillRect(image.rect(), wall);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 30, 36, 90));
    p.drawEllipse(QRectF(96, 168, 128, 22));  // its shadow
    p.setBrush(Qt::red);
    p.drawRoundedRect(QRectF(110, 80, 100, 95), 10, 10);
    return image;
}

class CameraTest : public WorkDirTest {
protected:
    CameraWindow::SourceFactory factory(FakeSource** made, bool available = true)
    {
        return [this, made, available] {
            auto source = std::make_unique<FakeSource>();
            source->available = available;
            source->frame = scene();
            source->closes = &closes;
            ++created;
            *made = source.get();
            return source;
        };
    }
    QString temp() const { return SettingChangeValueFactory::create_setting_change_value().get_text("temp_folder"); }
    int created = 0;
    int closes = 0;
};

TEST_F(CameraTest, SnapshotsBecomeSearchesAndOldOnesGo)
{
    FakeSource* source = nullptr;
    CameraWindow w(nullptr, factory(&source));
    EXPECT_EQ(w.size(), QSize(400, 342));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_EQ(w.windowTitle(), QStringLiteral("摄像头搜图"));
    QSignalSpy searched(&w, &CameraWindow::camera_search_image);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    // Before the camera is open: neither the button nor Space takes one.
    QTest::mouseClick(w.searc_button, Qt::LeftButton);
    QTest::keyClick(&w, Qt::Key_Space);
    EXPECT_EQ(searched.count(), 0);
    EXPECT_FALSE(w.timer);

    QTest::mouseClick(w.open_camera_button, Qt::LeftButton);
    ASSERT_TRUE(source && w.timer);
    EXPECT_EQ(w.timer->interval(), 30);
    QTest::mouseClick(w.open_camera_button, Qt::LeftButton);  // ignored while open
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(wait_until([&] { return !w.label->pixmap().isNull(); }, 60000));
    const QImage shown = w.label->pixmap().toImage();
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(Qt::red));
    EXPECT_TRUE(save_shots(w, QStringLiteral("search_tools_camera_preview")));

    QTest::mouseClick(w.searc_button, Qt::LeftButton);
    ASSERT_EQ(searched.count(), 1);
    const QStringList first = searched[0][0].toStringList();
    ASSERT_EQ(first.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(temp()) +
                                   QStringLiteral("/[0-9a-f]{32}\\.jpg$"))
                    .match(first[0])
                    .hasMatch())
        << first[0].toStdString();
    const QImage saved(first[0]);
    ASSERT_FALSE(saved.isNull());
    const QColor c = saved.pixelColor(160, 120);
    EXPECT_GT(c.red(), 240);
    EXPECT_LT(c.green(), 20);
    EXPECT_EQ(CameraWindow::kept_snapshot(), first[0]);

    // No new picture since: the same picture is no second snapshot.
    QTest::keyClick(&w, Qt::Key_Space);
    EXPECT_EQ(searched.count(), 1);
    source->deliver(solid(Qt::blue));
    QTest::keyClick(&w, Qt::Key_Space);
    ASSERT_EQ(searched.count(), 2);
    const QString second = searched[1][0].toStringList().value(0);
    EXPECT_NE(second, first[0]);
    EXPECT_TRUE(QFile::exists(second));
    EXPECT_FALSE(QFile::exists(first[0]));  // replaced as the query picture
    EXPECT_TRUE(w.isVisible());

    w.close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(w.timer->isActive());
    EXPECT_FALSE(w.cap);

    // The program's end takes the last snapshot along (nothing else in this
    // test program listens for it).
    EXPECT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_FALSE(QFile::exists(second));
    EXPECT_TRUE(CameraWindow::kept_snapshot().isEmpty());
}

TEST_F(CameraTest, NoCameraAndAFailingWriteAreSaid)
{
    FakeSource* source = nullptr;
    {
        CameraWindow w(nullptr, factory(&source, false));
        QSignalSpy searched(&w, &CameraWindow::camera_search_image);
        w.open_camera();
        EXPECT_EQ(w.label->text(), QStringLiteral("未检测到摄像头"));
        EXPECT_FALSE(w.cap);
        w.take_snapshot();
        EXPECT_EQ(searched.count(), 0);
        w.show();
        EXPECT_TRUE(save_shots(w, QStringLiteral("search_tools_camera_no_camera")));
    }
    CameraWindow w(nullptr, factory(&source));
    w.temp_folder = work.file(QStringLiteral("no/such/folder"));
    QSignalSpy searched(&w, &CameraWindow::camera_search_image);
    w.open_camera();
    w.take_snapshot();
    EXPECT_EQ(searched.count(), 0);
    EXPECT_TRUE(w.label->text().startsWith(QStringLiteral("截图保存失败"))) << w.label->text().toStdString();
    EXPECT_FALSE(QDir(work.file(QStringLiteral("no"))).exists());
}

// The preview goes on every 30 ms: a message stays readable until it has
// stood its time and the camera has a newer picture; a camera that failed
// gives no snapshot of its last picture.
TEST_F(CameraTest, MessagesStayReadableAndAFailedCameraGivesNoSnapshot)
{
    FakeSource* source = nullptr;
    CameraWindow w(nullptr, factory(&source));
    QSignalSpy searched(&w, &CameraWindow::camera_search_image);
    w.show();
    w.open_camera();
    ASSERT_TRUE(wait_until([&] { return !w.label->pixmap().isNull(); }, 60000));

    // A write that fails while the camera goes on delivering. The clock
    // starts before the message comes, so it is never behind the message's
    // own age.
    w.temp_folder = work.file(QStringLiteral("no/such/folder"));
    QElapsedTimer shown;
    shown.start();
    w.take_snapshot();
    ASSERT_TRUE(w.label->text().startsWith(QStringLiteral("截图保存失败"))) << w.label->text().toStdString();
    source->deliver(solid(Qt::green));
    // Ten preview ticks with a newer picture waiting, run here rather than
    // left to the window's timer: they come well inside the message's time
    // however slow the machine, so the check below always means something.
    for (int tick = 0; tick < 10; ++tick)
        w.update_frame();
    const QString after_ticks = w.label->text();
    ASSERT_LT(shown.elapsed(), CameraWindow::kMessageMs) << "the ticks came after the message's time: nothing checked";
    EXPECT_TRUE(after_ticks.startsWith(QStringLiteral("截图保存失败"))) << "wiped by the preview";
    // Then the preview comes back by itself.
    EXPECT_TRUE(wait_until([&] { return !w.label->pixmap().isNull(); }, CameraWindow::kMessageMs + 60000));
    EXPECT_TRUE(w.label->text().isEmpty());

    // The device fails: its message stays, and its last picture is no snapshot.
    w.temp_folder = temp();
    emit source->failed(QStringLiteral("摄像头出错：unplugged"));
    QTest::qWait(300);
    EXPECT_EQ(w.label->text(), QStringLiteral("摄像头出错：unplugged"));
    w.take_snapshot();
    QTest::keyClick(&w, Qt::Key_Space);
    EXPECT_EQ(searched.count(), 0);
    // A picture delivered after the failure can be taken.
    source->deliver(solid(Qt::blue));
    w.take_snapshot();
    EXPECT_EQ(searched.count(), 1);
}

TEST_F(CameraTest, TimeBasedNamesAndTheBodyDrag)
{
    QStringList names;
    for (int i = 0; i < 50; ++i)
        names << CameraWindow::time_uuid_hex();
    names.removeDuplicates();
    EXPECT_EQ(names.size(), 50);
    for (const QString& n : names) {
        ASSERT_EQ(n.size(), 32);
        EXPECT_EQ(n[12], QLatin1Char('1')) << n.toStdString();              // version 1
        EXPECT_TRUE(QStringLiteral("89ab").contains(n[16])) << n.toStdString();  // RFC 4122 variant
    }

    CameraWindow w;
    w.move(100, 100);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QPoint start = w.pos();
    QMouseEvent right(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(start + QPoint(5, 5)), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &right);
    QMouseEvent move0(QEvent::MouseMove, QPointF(50, 50), QPointF(start + QPoint(50, 50)), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &move0);
    EXPECT_EQ(w.pos(), start);
    QMouseEvent left(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(start + QPoint(5, 5)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &left);
    QMouseEvent move1(QEvent::MouseMove, QPointF(35, 25), QPointF(start + QPoint(35, 25)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &move1);
    EXPECT_EQ(w.pos(), start + QPoint(30, 20));
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(35, 25), QPointF(start + QPoint(35, 25)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &release);
    EXPECT_FALSE(w.m_flag.value_or(true));
}

}  // namespace
