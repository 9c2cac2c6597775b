/*
 * Puts a small frameless window on screen while the start waits, and keeps nested waits as a
 * stack. g_current is the top note and previous_ links each note to the one it covered: the
 * constructor hides that one and takes its place, the destructor brings it back, so notes have to
 * go in the reverse order of their making. say() sets the texts and restarts the clock; pump()
 * refreshes the seconds of the top note and runs the event loop so that they get painted.
 */
#include "app/startup_note.h"

#include "modules/libs/log/logger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace {

StartupNote* g_current = nullptr;

// Whole seconds, the fraction dropped: 12900 ms with a bound of 60 reads as 12 seconds waited, 60
// at most. A bound of 0 or less leaves the second half out.
QString waited_text(qint64 ms, int longest_s)
{
    const QString waited = QStringLiteral("已等待 %1 秒").arg(ms / 1000);
    return longest_s > 0 ? waited + QStringLiteral("，最多等待 %1 秒").arg(longest_s) : waited;
}

} // namespace

struct StartupNote::Window {
    QFrame frame;
    QLabel* title = nullptr;
    QLabel* what = nullptr;
    QLabel* waited = nullptr;
    QElapsedTimer clock;
    int longest_s = 0;
    qint64 shown_s = -1;

    Window()
    {
        // Above whatever else stands (the splash during a move's recovery),
        // in no window manager's task list, never taking the focus.
        frame.setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        frame.setAttribute(Qt::WA_ShowWithoutActivating);
        frame.setWindowTitle(QStringLiteral("Oriventa 正在启动"));
        frame.setFrameShape(QFrame::Box);
        frame.setLineWidth(1);
        QPalette palette = frame.palette();
        palette.setColor(QPalette::Window, QColor(255, 255, 255));
        palette.setColor(QPalette::WindowText, QColor(32, 32, 32));
        frame.setPalette(palette);
        frame.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&frame);
        layout->setContentsMargins(28, 22, 28, 22);
        layout->setSpacing(10);
        const auto label = [&](int pixels, bool bold, const QColor& colour) {
            auto* l = new QLabel(&frame);
            l->setTextFormat(Qt::PlainText);
            l->setWordWrap(true);
            QFont font = l->font();
            font.setPixelSize(pixels);
            font.setBold(bold);
            l->setFont(font);
            QPalette p = l->palette();
            p.setColor(QPalette::WindowText, colour);
            l->setPalette(p);
            layout->addWidget(l);
            return l;
        };
        title = label(22, true, QColor(32, 32, 32));
        title->setText(QStringLiteral("Oriventa 正在启动"));
        what = label(18, false, QColor(32, 32, 32));
        waited = label(16, false, QColor(96, 96, 96));
        frame.setFixedWidth(560);
        clock.start();
    }

    // The width is fixed, so wrapped text changes the height: the frame is sized to its labels
    // first, then centred by that size. Without a primary screen it is sized but not moved.
    void place()
    {
        frame.adjustSize();
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            frame.move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
        }
    }

    void count()
    {
        // Calls come several times a second, but the label changes only with the whole second: at
        // 2100 ms and 2900 ms s is 2, and the second call returns here.
        const qint64 s = clock.elapsed() / 1000;
        if (s == shown_s)
            return;
        shown_s = s;
        waited->setText(waited_text(clock.elapsed(), longest_s));
    }
};

StartupNote::StartupNote(const QString& what, int longest_s, const QString& log_line)
    : window_(std::make_unique<Window>()), previous_(g_current)
{
    // A wait inside another one says what it waits for in its place.
    if (previous_)
        previous_->window_->frame.hide();
    g_current = this;
    say(what, longest_s, log_line);
    window_->frame.show();
    window_->frame.raise();
    pump();
}

StartupNote::~StartupNote()
{
    window_->frame.hide();
    // The covered note's clock ran on while it was hidden, so pump() brings its seconds up to
    // date.
    if (g_current == this) {
        g_current = previous_;
        if (previous_) {
            previous_->window_->frame.show();
            pump();
        }
    }
    logger().info(QStringLiteral("start-up: the wait is over"));
}

void StartupNote::say(const QString& what, int longest_s, const QString& log_line)
{
    window_->what->setText(what);
    // Each step counts from its own start, against its own bound.
    window_->longest_s = longest_s;
    window_->clock.restart();
    // No elapsed second equals -1, so count() surely writes the line. Otherwise a step begun
    // within the first second of the last one would keep the old bound on screen.
    window_->shown_s = -1;
    window_->count();
    window_->place();
    logger().info(QStringLiteral("start-up: ") + log_line);
}

// The seconds are those of the last count(), not of this moment.
QString StartupNote::text() const
{
    return window_->title->text() + QLatin1Char('\n') + window_->what->text() + QLatin1Char('\n')
         + window_->waited->text();
}

void StartupNote::pump()
{
    if (!g_current)
        return;
    g_current->window_->count();
    // Drawing and the program's own signals only: nothing a person does
    // reaches a window that is not there yet.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

StartupNote* StartupNote::current()
{
    return g_current;
}

void StartupNote::set_hidden(bool hidden)
{
    if (!g_current)
        return;
    g_current->window_->frame.setVisible(!hidden);
    if (!hidden)
        pump();
}
