#include "private_x_server.h"
#include "screen_checks.h"
#include "temp_workdir.h"

#include "fluent/theme.h"
#include "modules/window_utils/media_player/window_media_player.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGraphicsVideoItem>
#include <QLabel>
#include <QMediaPlayer>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>

#include <gtest/gtest.h>

namespace {

// Playback goes through Qt's FFmpeg backend here as in the program: the
// machine has no GStreamer codecs.
const bool kBackendChosen = (qputenv("QT_MEDIA_BACKEND", "ffmpeg"), true);

constexpr int kFps = 10;  // one frame = 100 ms

class MediaPlayerTest : public WorkDirTest
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            << "ffmpeg is installed by tools/setup.sh";
    }
    void TearDown() override { setTheme(Theme::LIGHT); }

    // A 3-second clip (or `seconds`), every frame a key frame so that any
    // second can be reached exactly (or every `key_every`-th, as ffmpeg's
    // default of 12).
    QString make_clip(const QString& name, int seconds = 3, int key_every = 1)
    {
        const QString path = work.file(name);
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                      QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("testsrc=duration=%2:size=320x240:rate=%1").arg(kFps).arg(seconds), QStringLiteral("-c:v"),
                      QStringLiteral("mpeg4"), QStringLiteral("-g"), QString::number(key_every), QStringLiteral("-q:v"),
                      QStringLiteral("3"), path});
        EXPECT_TRUE(ffmpeg.waitForFinished(60000));
        EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
        return path;
    }

    static QVideoSink* sink_of(WindowMediaPlayer& window)
    {
        for (QGraphicsItem* item : window.videoWidget->scene()->items())
            if (auto* video = dynamic_cast<QGraphicsVideoItem*>(item))
                return video->videoSink();
        return nullptr;
    }
};

}  // namespace

TEST_F(MediaPlayerTest, StartsAtTheMatchedSecond)
{
    const QString clip = make_clip(QStringLiteral("clip.mp4"));
    for (const int second : {0, 2}) {
        WindowMediaPlayer window(clip, second);
        QVideoSink* sink = sink_of(window);
        ASSERT_NE(sink, nullptr);
        // The first frame that reaches the screen is the matched second's.
        qint64 first_frame = -1;
        QObject::connect(sink, &QVideoSink::videoFrameChanged, &window, [&](const QVideoFrame& frame) {
            if (first_frame < 0 && frame.isValid() && frame.startTime() >= 0)
                first_frame = frame.startTime() / 1000;
        });
        window.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.videoWidget->start_pending(); }, 20000)) << second;
        EXPECT_NE(window.videoWidget->player()->mediaStatus(), QMediaPlayer::LoadingMedia);
        EXPECT_LE(std::abs(window.videoWidget->player()->position() - second * 1000), 1000 / kFps)
            << "second " << second;
        ASSERT_TRUE(QTest::qWaitFor([&] { return first_frame >= 0; }, 20000)) << "second " << second;
        EXPECT_LE(std::abs(first_frame - second * 1000), 1000 / kFps) << "first frame shown, second " << second;
        EXPECT_TRUE(window.error_text().isEmpty());
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return window.videoWidget->player()->playbackState() == QMediaPlayer::PlayingState; }, 5000));
    }
}

// On an X server without a graphics card (a virtual machine, a remote
// desktop, Xvfb) Qt converted each frame through software OpenGL on the GUI
// thread, whose start froze the window for 0.5-3 s on the first frame: the
// player opened black at the hit's second with its bar already drawn. Runs
// as a real window on a private Xvfb: the test starts itself there.
TEST_F(MediaPlayerTest, FirstFrameReachesTheScreenAtOnce)
{
    if (!on_x_server()) {
        const XRun run = run_on_private_x(QStringLiteral("MediaPlayerTest.FirstFrameReachesTheScreenAtOnce"), QSize(1280, 800));
        if (!run.skipped.isEmpty())
            GTEST_SKIP() << run.skipped.toStdString();
        EXPECT_TRUE(run.passed()) << "exit " << run.exit_code << "\n" << run.output.toStdString();
        return;
    }

    // A 4-second clip with a key frame every 1.2 s, opened at second 3 as
    // the grid opens a video hit.
    const QString clip = make_clip(QStringLiteral("city walk.mp4"), 4, 12);
    WindowMediaPlayer window(clip, 3);
    QVideoSink* sink = sink_of(window);
    ASSERT_NE(sink, nullptr);
    // Connected after the video item: the item holds the frame when this
    // paints it.
    qint64 first_paint_ms = -1;
    QObject::connect(sink, &QVideoSink::videoFrameChanged, &window, [&](const QVideoFrame& frame) {
        if (first_paint_ms >= 0 || !frame.isValid())
            return;
        QElapsedTimer paint;
        paint.start();
        window.videoWidget->viewport()->repaint();
        first_paint_ms = paint.elapsed();
    });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first_paint_ms >= 0; }, 20000));
    // The CPU conversion paints it in 1-20 ms; software OpenGL took 0.5 s
    // on an idle machine.
    EXPECT_LT(first_paint_ms, 250) << "painting the first frame froze the window";

    // On the screen: the middle of the video area is the clip's picture, not
    // the black ground.
    const QRect area(window.videoWidget->mapTo(&window, QPoint(0, 0)), window.videoWidget->size());
    QImage shown;
    int lightness = 0;
    QTest::qWaitFor(
        [&] {
            shown = window.screen()->grabWindow(window.winId()).toImage();
            qint64 sum = 0, n = 0;
            const QRect middle(area.x() + area.width() / 4, area.y() + area.height() / 8, area.width() / 2,
                               area.height() / 3);  // above the play bar
            for (int y = middle.top(); y <= middle.bottom(); y += 4)
                for (int x = middle.left(); x <= middle.right(); x += 4, ++n)
                    sum += QColor(shown.pixel(x, y)).lightness();
            lightness = n ? int(sum / n) : 0;
            return lightness > 60;
        },
        5000);
    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    shown.save(dir + QStringLiteral("/media_player_xvfb_second_3.png"));
    EXPECT_GT(lightness, 60) << "the video area is black on the screen";
    EXPECT_TRUE(window.error_text().isEmpty()) << window.error_text().toStdString();
}

TEST_F(MediaPlayerTest, WindowLayoutTitleAndPlayBar)
{
    const QString clip = make_clip(QStringLiteral("旅行 片段.mp4"));
    QDir::setCurrent(work.path());
    WindowMediaPlayer window(QStringLiteral("旅行 片段.mp4"), 0);  // relative to the working folder
    EXPECT_EQ(window.windowTitle(), QStringLiteral("旅行 片段.mp4"));
    EXPECT_EQ(window.size(), QSize(800, 450));
    EXPECT_EQ(window.vBoxLayout->contentsMargins(), QMargins());
    EXPECT_TRUE(QFileInfo(window.videoWidget->video().toLocalFile()).canonicalFilePath()
                == QFileInfo(clip).canonicalFilePath())
        << "the player is given the clip (through a plain-named link)";
    EXPECT_EQ(window.videoWidget->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(currentTheme(), Theme::DARK);
    EXPECT_EQ(window.parentWidget(), nullptr);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(window.videoWidget, &leave);
    EXPECT_FALSE(window.videoWidget->isHover);
    EXPECT_TRUE(window.videoWidget->timer->isActive());
    EXPECT_EQ(window.videoWidget->timer->interval(), 1000);

    // Closing the window pauses the video.
    window.show();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.videoWidget->player()->playbackState() == QMediaPlayer::PlayingState; }, 20000));
    window.close();
    EXPECT_EQ(window.videoWidget->player()->playbackState(), QMediaPlayer::PausedState);
}

TEST_F(MediaPlayerTest, PlayBarShowsTheTimePlayedAndTheTimeLeft)
{
    // The right-hand label is the time left, counted in whole seconds up:
    // the clip's length at its start, never "00:00" before the end.
    const QString clip = make_clip(QStringLiteral("four.mp4"), 4);
    WindowMediaPlayer window(clip, 0);
    window.show();
    QMediaPlayer* player = window.videoWidget->player();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.videoWidget->start_pending() && player->duration() > 0; }, 20000));
    ASSERT_NEAR(player->duration(), 4000, 1000 / kFps);
    const StandardMediaPlayBar* bar = window.videoWidget->playBar;
    struct Case {
        qint64 at;
        const char* played;
        const char* left;
    };
    for (const Case c : {Case{0, "00:00", "00:04"}, Case{1500, "00:01", "00:03"}, Case{3300, "00:03", "00:01"}}) {
        window.videoWidget->pause();
        player->setPosition(c.at);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return std::abs(player->position() - c.at) <= 1000 / kFps && bar->remainTimeLabel->text() == QLatin1String(c.left); },
            5000))
            << "at " << c.at << " ms: " << bar->currentTimeLabel->text().toStdString() << " / "
            << bar->remainTimeLabel->text().toStdString();
        EXPECT_EQ(bar->currentTimeLabel->text(), QLatin1String(c.played)) << "at " << c.at << " ms";
    }
}

TEST_F(MediaPlayerTest, CorruptClipShowsTheError)
{
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    QByteArray noise(64 * 1024, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919) % 251);
    const Case cases[] = {{"noise", noise}, {"empty", QByteArray()}};
    for (const Case& c : cases) {
        const QString path = work.write(QStringLiteral("%1.mp4").arg(QLatin1String(c.name)), c.bytes);
        WindowMediaPlayer window(path, 2);
        window.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.error_text().isEmpty(); }, 20000)) << c.name;
        const QString backend = window.videoWidget->player()->errorString();
        EXPECT_TRUE(window.error_text().contains(backend.isEmpty() ? QStringLiteral("无法播放") : backend))
            << c.name << ": " << window.error_text().toStdString();
        EXPECT_TRUE(window.error_label->isVisible()) << c.name;
        EXPECT_FALSE(window.videoWidget->isVisible()) << c.name;
    }
}

TEST_F(MediaPlayerTest, SecondBeyondTheEndAndFileGone)
{
    // A second past the end of the clip (an index older than the file) is
    // handed to the player as it is: no error, no endless wait.
    const QString clip = make_clip(QStringLiteral("clip.mp4"));
    {
        WindowMediaPlayer window(clip, 12);
        window.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.videoWidget->start_pending(); }, 20000));
        EXPECT_EQ(window.videoWidget->position, 12000);
        QTest::qWait(200);
        EXPECT_TRUE(window.error_text().isEmpty()) << window.error_text().toStdString();
    }
    // A file removed after the grid listed it shows why it does not play.
    const QString gone = work.file(QStringLiteral("gone.mp4"));
    WindowMediaPlayer window(gone, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.error_text().isEmpty(); }, 20000));
    EXPECT_TRUE(window.error_label->isVisible());
}

// The clip's picture fills the window on the dark ground, the play bar over
// its foot with its texts whole, in either kit theme; a file that does not
// play shows why, whole, on the dark ground.
TEST_F(MediaPlayerTest, Screenshots)
{
    const QString clip = make_clip(QStringLiteral("clip.mp4"));
    const QString broken = work.write(QStringLiteral("broken.mp4"), QByteArray("not a video"));
    for (const auto& [theme, name] : {std::pair{Theme::LIGHT, "light"}, std::pair{Theme::DARK, "dark"}}) {
        SCOPED_TRACE(name);
        WindowMediaPlayer window(clip, 2);
        setTheme(theme);  // the player switches the kit to dark; light shows the other look
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.videoWidget->start_pending(); }, 20000));
        QTest::qWait(400);
        window.videoWidget->pause();
        QTest::qWait(100);
        const QImage shot = screen::save_shot(window, QStringLiteral("media_player_%1").arg(QLatin1String(name)));
        const QRect video = screen::area_in(*window.videoWidget, window);
        const QRect picture(video.x() + video.width() / 4, video.y() + video.height() / 8, video.width() / 2,
                            video.height() / 3);  // above the play bar
        EXPECT_TRUE(screen::has_detail(shot, picture)) << "the clip's picture";
        EXPECT_GT(screen::mean_lightness(shot, picture), 60) << "the clip's picture";
        EXPECT_TRUE(screen::shown_apart(window, {window.videoWidget}));
        EXPECT_FALSE(window.error_label->isVisible());
        EXPECT_TRUE(screen::texts_fit(window));

        WindowMediaPlayer failed(broken, 0);
        setTheme(theme);
        failed.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !failed.error_text().isEmpty(); }, 20000));
        QTest::qWait(20);
        const QImage error = screen::save_shot(failed, QStringLiteral("media_player_error_%1").arg(QLatin1String(name)));
        EXPECT_TRUE(screen::has_background(error, true));
        EXPECT_TRUE(screen::shown_apart(failed, {failed.error_label}));
        const QRect label = screen::area_in(*failed.error_label, failed);
        EXPECT_TRUE(screen::has_detail(error, QRect(label.center() - QPoint(150, 30), QSize(300, 60))))
            << "the reason, in the middle";
        EXPECT_TRUE(screen::texts_fit(failed));
    }
}

