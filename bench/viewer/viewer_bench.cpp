// viewer_bench [--pictures N] [--dir FOLDER]
//
// 1. The longest stall of the GUI thread (a 10 ms timer measuring its own
//    lateness) while the picture window opens a 24 MP JPEG and a 24 MP
//    picture that only the outside converter reads, against the time a bare
//    decode of the same file would hold the GUI thread. Goal: <= 50 ms.
// 2. Next and previous through N pictures of 12 MP (default 50), pictures
//    shown per second, against a bare QImageReader decode of the same files.
//    Goal: >= 0.8 x the bare decode.

#include "../bench_args.h"
#include "modules/libs/media/image_converter.h"
#include "modules/libs/viewer/window_image_viewer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Lateness of a 10 ms timer on the GUI thread: the longest stall seen.
class StallProbe
{
public:
    // The timer is a member, so the connection that captures this ends together with the probe.
    // Ticks arrive only while the thread that owns the probe processes events, which is what makes
    // a blocked thread visible.
    StallProbe()
    {
        timer_.setInterval(kIntervalMs);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            // A tick 37 ms after the previous one is 27 ms late; an early tick gives a negative
            // value, which the maximum drops.
            const double late = double(now - last_) / 1e6 - kIntervalMs;
            longest_ = std::max(longest_, late);
            last_ = now;
        });
    }
    void start()
    {
        longest_ = 0;
        clock_.start();
        // Zero is the moment the clock started, so the first tick is measured from start() and an
        // earlier run leaves no trace.
        last_ = 0;
        timer_.start();
    }
    // Only ticks already delivered count. The time since the last one is left out, which is why
    // measure_open goes on processing events for a moment before it stops the probe.
    double stop()
    {
        timer_.stop();
        return longest_;
    }

private:
    static constexpr int kIntervalMs = 10;
    QTimer timer_;
    QElapsedTimer clock_;
    // Time of the previous tick in nanoseconds on clock_, while longest_ is in milliseconds.
    qint64 last_ = 0;
    double longest_ = 0;
};

// The seed sets the hues, the line positions and the number drawn in the middle, so pictures of a
// series differ. Seed 10 gives hues 10 and 130. Drawing text needs the application object to exist
// already.
QImage make_picture(int width, int height, int seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 180, 220));
    gradient.setColorAt(1, QColor::fromHsv((seed * 37 + 120) % 360, 200, 90));
    p.fillRect(image.rect(), gradient);
    p.setPen(QPen(Qt::white, 6));
    for (int i = 0; i < 40; ++i)
        p.drawLine((i * 97 + seed * 13) % width, 0, (i * 53 + seed * 29) % width, height);
    QFont font = p.font();
    font.setPixelSize(height / 4);
    p.setFont(font);
    p.drawText(image.rect(), Qt::AlignCenter, QString::number(seed));
    return image;
}

// Keeps the GUI thread's events running until the condition holds, and returns false once the time
// is up. The condition is tested before any event is processed, so one that already holds returns
// at once.
bool wait_for(const std::function<bool()>& done, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms)
            return false;
        // The 5 ms limit is checked between events: a handler that blocks for longer is not cut
        // short, and so shows up in a running StallProbe.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct OpenFigures {
    double stall_ms = 0;
    double bare_decode_ms = 0;
    double shown_after_ms = 0;
};

// Times the blocking decode first, before the probe runs, so that it does not count as a stall of
// the window. bare_is_qt picks the reader for that decode: QImageReader, or the window's own
// decode_picture for files that need the converter.
OpenFigures measure_open(WindowImageViewer& window, const QString& path, bool bare_is_qt)
{
    OpenFigures figures;
    // The same work done on the GUI thread: what opening it there would stall.
    QElapsedTimer t;
    t.start();
    if (bare_is_qt) {
        QImageReader reader(path);
        const QImage image = reader.read();
        (void)image;
    } else {
        const DecodedPicture decoded = WindowImageViewer::decode_picture(path);
        (void)decoded;
    }
    figures.bare_decode_ms = double(t.nsecsElapsed()) / 1e6;

    StallProbe probe;
    int shown = 0;
    const QMetaObject::Connection c =
        QObject::connect(&window, &WindowImageViewer::picture_shown, [&shown] { ++shown; });
    probe.start();
    // Handles events left over from the blocking decode before the opening is timed.
    QCoreApplication::processEvents();
    t.restart();
    QString error;
    if (!window.set_paths({path}, &error))
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), qPrintable(error));
    wait_for([&] { return shown > 0; }, 180000);
    figures.shown_after_ms = double(t.nsecsElapsed()) / 1e6;
    // A few more ticks after the picture came on view.
    wait_for([&t, start = t.elapsed()] { return t.elapsed() > start + 50; }, 1000);
    figures.stall_ms = probe.stop();
    // The slot holds a reference to the local counter, so it must be gone before this function
    // returns.
    QObject::disconnect(c);
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv,
                             "usage: viewer_bench [--pictures N] [--dir FOLDER]\n"
                             "Opens 24 MP pictures in the picture window and steps through N 12 MP pictures; prints\n"
                             "the longest GUI stall and pictures per second against bare decoding.\n"))
        return 0;
    // Qt picks its platform plugin when the application object is made, so this has to come first;
    // a platform the user has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int pictures = 50;
    QString base;
    const QStringList args = app.arguments();
    // Stopping one short of the end keeps args[i + 1] in range; an option given last without a
    // value is ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QStringLiteral("--pictures"))
            pictures = std::max(2, args[i + 1].toInt());
        else if (args[i] == QStringLiteral("--dir"))
            base = args[i + 1];
    }
    if (!bench::folder_or_empty("viewer_bench", "--dir", base))
        return 2;
    QTemporaryDir dir(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/viewer_bench-XXXXXX")
                                     : base + QStringLiteral("/viewer_bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }

    std::printf("making pictures in %s\n", qPrintable(dir.path()));
    std::fflush(stdout);
    const QString big_jpeg = dir.filePath(QStringLiteral("big_24mp.jpg"));
    make_picture(6000, 4000, 1).save(big_jpeg, "JPEG", 90);
    // A format only the outside converter reads (TGA goes through it).
    const QString big_converted = dir.filePath(QStringLiteral("big_24mp.tga"));
    // The converter's input is the JPEG saved just above, so both cases show the same picture.
    const ConverterRun run = run_image_converter({big_jpeg, QStringLiteral("tga:") + big_converted}, 300000, false);
    const bool have_converted = run.succeeded() && QFileInfo::exists(big_converted);
    if (!have_converted)
        std::printf("outside converter unavailable (%s): its case is skipped\n", qPrintable(run.error));

    QStringList series;
    for (int i = 0; i < pictures; ++i) {
        // Padded to three digits, as in p007.jpg.
        const QString path = dir.filePath(QStringLiteral("p%1.jpg").arg(i, 3, 10, QLatin1Char('0')));
        make_picture(4000, 3000, i + 10).save(path, "JPEG", 90);
        series.append(path);
    }

    WindowImageViewer window;
    window.show();
    // The condition never holds, so this simply processes events for 100 ms and lets the window
    // settle before the first measurement.
    wait_for([] { return false; }, 100);

    bool ok = true;
    const OpenFigures jpeg = measure_open(window, big_jpeg, true);
    std::printf("open 24 MP JPEG: longest GUI stall %.1f ms (shown after %.0f ms); a bare decode on the GUI "
                "thread would stall %.0f ms: ratio %.3f; goal <= 50 ms: %s\n",
                jpeg.stall_ms, jpeg.shown_after_ms, jpeg.bare_decode_ms, jpeg.stall_ms / jpeg.bare_decode_ms,
                jpeg.stall_ms <= 50 ? "met" : "NOT met");
    ok = ok && jpeg.stall_ms <= 50;
    if (have_converted) {
        const OpenFigures conv = measure_open(window, big_converted, false);
        std::printf("open 24 MP TGA through the converter: longest GUI stall %.1f ms (shown after %.0f ms); the "
                    "same read on the GUI thread would stall %.0f ms: ratio %.3f; goal <= 50 ms: %s\n",
                    conv.stall_ms, conv.shown_after_ms, conv.bare_decode_ms, conv.stall_ms / conv.bare_decode_ms,
                    conv.stall_ms <= 50 ? "met" : "NOT met");
        ok = ok && conv.stall_ms <= 50;
    }

    // The window against a bare decode of the same files, alternating so that
    // both see the machine's load alike: bare, next to the end, bare,
    // previous back to the start.
    const auto bare_pass = [&series] {
        QElapsedTimer pass;
        pass.start();
        for (const QString& path : std::as_const(series)) {
            QImageReader reader(path);
            const QImage image = reader.read();
            (void)image;
        }
        return double(pass.nsecsElapsed()) / 1e9;
    };
    // Counts on through both directions without a reset. With 50 pictures it is 1 after the series
    // opens, 50 after the last next and 99 after the last previous, which the wait conditions
    // below rely on.
    int shown = 0;
    QObject::connect(&window, &WindowImageViewer::picture_shown, [&shown] { ++shown; });
    window.set_paths(series);
    wait_for([&] { return shown >= 1 && !window.is_loading(); }, 180000);
    StallProbe probe;
    // Runs while the probe is stopped, because this pass blocks the GUI thread on purpose.
    double bare_seconds = bare_pass();
    probe.start();
    QElapsedTimer t;
    t.start();
    for (int i = 1; i < series.size(); ++i) {
        window.loadNextImage();
        // Each step waits until its picture is shown and loading is over, so steps never overlap
        // and none is skipped.
        wait_for([&] { return shown >= i + 1 && !window.is_loading(); }, 180000);
    }
    double window_seconds = double(t.nsecsElapsed()) / 1e9;
    double stall = probe.stop();
    const double bare_first = bare_seconds;
    const double window_next = window_seconds;
    bare_seconds += bare_pass();
    // start() clears the longest stall, so the value of the first direction was saved above and
    // the larger of the two is taken afterwards.
    probe.start();
    t.restart();
    for (int i = 1; i < series.size(); ++i) {
        window.loadPreviousImage();
        wait_for([&] { return shown >= int(series.size()) + i && !window.is_loading(); }, 180000);
    }
    window_seconds += double(t.nsecsElapsed()) / 1e9;
    stall = std::max(stall, probe.stop());
    std::printf("passes: bare %.1f s, next %.1f s, bare %.1f s, previous %.1f s\n", bare_first, window_next,
                bare_seconds - bare_first, window_seconds - window_next);
    // The bare passes decode every picture twice, but the window takes one step fewer each way, as
    // its first picture was shown before timing. With 50 pictures that is 100 decodes against 98
    // steps; 10 s and 9.8 s would both give 10 per second.
    const double bare_rate = 2 * series.size() / bare_seconds;
    const double window_rate = 2 * (series.size() - 1) / window_seconds;
    const double ratio = window_rate / bare_rate;
    std::printf("next/previous through %lld pictures of 12 MP: %.2f pictures/s against a bare decode's %.2f: "
                "ratio %.2f; goal >= 0.8: %s (longest GUI stall meanwhile %.1f ms)\n",
                static_cast<long long>(series.size()), window_rate, bare_rate, ratio, ratio >= 0.8 ? "met" : "NOT met",
                stall);
    ok = ok && ratio >= 0.8;
    // 2 means a measured goal was missed; a skipped converter case does not count, and the stall
    // while stepping is only printed.
    return ok ? 0 : 2;
}
