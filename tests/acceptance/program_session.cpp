/*
 * Drives a real program on a virtual X display and judges it by what the screen shows. XServer
 * brings up the display; ProgramSession starts the program there with a prepared environment,
 * sends pointer and key input through xdotool, and reads screenshots back as text lines with boxes
 * in screen coordinates. The order is start(), then wait_ready(), which finds the window id that
 * later calls rely on, then input and waiting. Those steps also pump the program's output, since
 * no event loop runs, and record its child processes so that the destructor can end them.
 */
#include "program_session.h"

#include "modules/search_module/ocr/rapid_ocr.h"
#include "time_scale.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <map>
#include <unistd.h>

namespace acceptance {

namespace {

// The command as it was run, for a failure's message.
QString command_line(const QString& program, const QStringList& args)
{
    // Only for reading: empty arguments and those with a space are put in quotes, so that xdotool
    // type "a b" shows where the argument ends. Quotes inside an argument are not escaped, so the
    // line is not meant to be fed back to a shell.
    QStringList words{program};
    for (const QString& a : args)
        words << (a.isEmpty() || a.contains(QLatin1Char(' ')) ? QLatin1Char('"') + a + QLatin1Char('"') : a);
    return words.join(QLatin1Char(' '));
}

} // namespace

// Runs a tool to its end and blocks meanwhile. The two kinds of empty answer differ: nullopt means
// the tool failed, and a warning with the reason has been printed; an empty byte array means it
// ran and had nothing to say. Callers that poll treat both as "not yet". The timeout is taken as
// given, not stretched by scaled_ms as the waits of ProgramSession are.
std::optional<QByteArray> run_tool(const QString& program, const QStringList& args, int timeout_ms,
                                   const QString& display)
{
    QProcess p;
    // With no display given, the tool inherits the environment of the test process unchanged,
    // including whatever DISPLAY that has.
    if (!display.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        p.setProcessEnvironment(env);
    }
    // A tool that reads its standard input gets end of file at once instead of waiting for input
    // until the timeout.
    p.setStandardInputFile(QProcess::nullDevice());
    // Returns nullopt itself, so that each failing path can warn and leave in one statement.
    const auto failed = [&](const QString& why) {
        qWarning("%s failed: %s", qPrintable(command_line(program, args)), qPrintable(why));
        return std::nullopt;
    };
    p.start(program, args);
    if (!p.waitForStarted(10000)) {
        // The reason is taken before the kill and the second wait, either of which could replace
        // the process's error string.
        const QString why = QStringLiteral("it did not start (%1)").arg(p.errorString());
        p.kill();
        p.waitForFinished(5000);
        return failed(why);
    }
    if (!p.waitForFinished(timeout_ms)) {
        // After the kill the process is waited for, so that it is gone before its remaining error
        // output is read and before QProcess is destroyed.
        p.kill();
        p.waitForFinished(5000);
        const QByteArray err = p.readAllStandardError().trimmed();
        return failed(QStringLiteral("it did not end within %1 ms and was killed%2")
                          .arg(timeout_ms)
                          .arg(err.isEmpty() ? QString() : QStringLiteral("; its error output: ") + QString::fromLocal8Bit(err)));
    }
    const QByteArray out = p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError().trimmed();
    // Checked before the exit code, because QProcess gives an exit code a meaning only after a
    // normal exit.
    if (p.exitStatus() != QProcess::NormalExit)
        return failed(QStringLiteral("it crashed (%1)%2")
                          .arg(p.errorString())
                          .arg(err.isEmpty() ? QString() : QStringLiteral("; its error output: ") + QString::fromLocal8Bit(err)));
    if (p.exitCode() != 0) {
        // xdotool's search ends with 1, saying nothing, when no window
        // matches: an answer the callers wait on, not a failure.
        if (program == QLatin1String("xdotool") && args.value(0) == QLatin1String("search") && p.exitCode() == 1 &&
            out.trimmed().isEmpty() && err.isEmpty())
            return QByteArray();
        return failed(QStringLiteral("it exited with %1; %2")
                          .arg(p.exitCode())
                          .arg(err.isEmpty() ? QStringLiteral("no error output")
                                             : QStringLiteral("its error output: ") + QString::fromLocal8Bit(err)));
    }
    // On success the error output is dropped; a tool's warnings are seen only when it also fails.
    return out;
}

// ---- X server.

XServer::XServer()
{
    // The display number comes on standard output and the server's messages on standard error.
    // Merged, a message could end up in the display's name.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    // -displayfd: the server picks a free display and writes its number.
    // -noreset: a server whose last client leaves starts itself anew and
    // refuses connections meanwhile; a program that looks at the screen
    // size and then connects again would meet that gap (a desktop always
    // has clients, so a person never does).
    process_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                                            QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1600x1000x24"),
                                            QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    // A constructor that fails leaves display_ unset and the reason in error_, so the error has to
    // be looked at before a session is given the display.
    if (!process_.waitForStarted(5000)) {
        error_ = QStringLiteral("Xvfb did not start: ") + process_.errorString();
        return;
    }
    QByteArray number;
    QElapsedTimer clock;
    clock.start();
    // The number may arrive in pieces, so reading goes on until the newline: "1" followed by "2\n"
    // is display 12, not display 1. A server that ends early stops the loop without using up the
    // whole time.
    while (!number.contains('\n') && clock.elapsed() < scaled_ms(15000) && process_.state() == QProcess::Running) {
        process_.waitForReadyRead(100);
        number += process_.readAllStandardOutput();
    }
    const QByteArray n = number.trimmed();
    if (n.isEmpty()) {
        error_ = QStringLiteral("Xvfb named no display: ") + QString::fromLocal8Bit(process_.readAllStandardError());
        return;
    }
    // The server writes the bare number, while DISPLAY wants a colon before it: "99\n" becomes
    // ":99".
    display_ = QLatin1Char(':') + QString::fromLatin1(n);
}

// Asks the server to end and kills it only if it is still there after five seconds. Programs on
// this display lose their connection here, so sessions that use it should be destroyed first.
XServer::~XServer()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
}

// ---- Reading the screen.

namespace {

// One engine for the whole test process, built at the first reading and used again by every later
// one, so a test that never reads the screen does not build it.
RapidOCR& ocr()
{
    static RapidOCR engine;
    return engine;
}

// Appends to out and leaves what is there, which lets read_screen collect two passes in one list.
// A picture without a result adds nothing.
void read_into(const QImage& picture, std::vector<ScreenLine>& out)
{
    const OcrResult r = ocr()(picture.convertToFormat(QImage::Format_RGB888));
    if (!r)
        return;
    for (const OcrLine& line : *r) {
        // The detector gives corner points that may be tilted; the smallest upright rectangle
        // around them is kept. Corners (10.7, 5.2), (50.9, 5.8), (50.1, 20.4) and (10.2, 19.6)
        // give the extremes 10.2, 5.2, 50.9 and 20.4, cut to whole pixels as (10, 5) to (50, 20).
        // The starting values lie far outside any screen, so the first point replaces them all.
        double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
        for (const auto& p : line.box) {
            x0 = std::min(x0, p[0]);
            y0 = std::min(y0, p[1]);
            x1 = std::max(x1, p[0]);
            y1 = std::max(y1, p[1]);
        }
        out.push_back({QString::fromStdString(line.text), QRect(QPoint(int(x0), int(y0)), QPoint(int(x1), int(y1)))});
    }
}

} // namespace

// Reads the picture as it is and again with its colours inverted, so that light text on a dark
// ground also gets a reading as dark on light. Lines of the first pass come before those of the
// second, and a line legible in both stands in the list twice, with boxes that may differ a
// little. A null picture gives an empty list.
std::vector<ScreenLine> read_screen(const QImage& shot)
{
    std::vector<ScreenLine> lines;
    if (shot.isNull())
        return lines;
    read_into(shot, lines);
    QImage inverted = shot.convertToFormat(QImage::Format_RGB888);
    inverted.invertPixels();
    read_into(inverted, lines);
    return lines;
}

// One recognised line per text line, with its spaces removed, because the spaces OCR reports are
// not dependable. Whoever searches this text must remove the spaces from the wanted text too: "Add
// folder" is found as "Addfolder". A text that wraps on the screen is split by a newline here and
// does not match as a whole.
QString screen_text(const std::vector<ScreenLine>& lines)
{
    QStringList texts;
    for (const ScreenLine& l : lines)
        texts.append(QString(l.text).remove(QLatin1Char(' ')));
    return texts.join(QLatin1Char('\n'));
}

// ---- Installation.

QString Installation::setting(const char* key) const
{
    // The file is read anew at each call, so a value the program has just saved is seen. A missing
    // file, broken JSON, an absent key and a value that is not a string all come back as an empty
    // string.
    QFile f(install + QStringLiteral("/settings.json"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object().value(QLatin1String(key)).toString();
}

// Starts from the test's own environment and overrides what would tie the program to the user's
// account or to the network. Whatever is not named here passes through unchanged.
QProcessEnvironment program_environment(const Installation& inst, const QString& display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), inst.home);
    // Without this variable, data falls back to its standard place below HOME, which now lies in
    // the test's installation. An inherited value would lead the program to the user's real data.
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), inst.home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), inst.root + QStringLiteral("/run"));
    env.insert(QStringLiteral("TMPDIR"), inst.root + QStringLiteral("/tmp"));
    // No model host: nothing is fetched, the stand-ins are in place.
    env.insert(QStringLiteral("ORIVENTA_MODEL_HOST"), QString());
    // Both hosts point at this machine itself, so requests to them do not leave it.
    env.insert(QStringLiteral("ORIVENTA_UPDATE_HOST"), QStringLiteral("http://127.0.0.1:9"));
    env.insert(QStringLiteral("ORIVENTA_WEB_HOST"), QStringLiteral("http://127.0.0.1:9"));
    // A test run may have chosen another Qt platform, such as offscreen, for itself. The program
    // must draw on the X display, or xdotool finds no window and the screenshots stay bare.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_MEDIA_BACKEND"), QStringLiteral("ffmpeg"));
    // The generated stand-in models are keyed and shifted like the real ones.
    const QString fixtures = QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR);
    // Without the key file the two variables are not set here. Its content is trimmed, since a
    // newline at the end of the file would otherwise become part of the value.
    QFile key(fixtures + QStringLiteral("/detector_fixture.key"));
    if (key.open(QIODevice::ReadOnly)) {
        const QString k = QString::fromLatin1(key.readAll().trimmed());
        env.insert(QStringLiteral("ORIVENTA_MODEL_DET"), k);
        env.insert(QStringLiteral("ORIVENTA_FACE_DET_KEY"), k);
    }
    env.insert(QStringLiteral("ORIVENTA_weight_offset"), QStringLiteral(ORIVENTA_FIXTURE_WEIGHT_OFFSET));
    return env;
}

// ---- One run of the program.

ProgramSession::ProgramSession(const Installation& inst, const QString& display) : inst_(inst), display_(display) {}

// The program is asked to end first and gets up to 30 seconds, so that it can stop its own child
// processes; only then is it killed. Its recorded children come last, because those it has ended
// properly need no signal. Without a call to start() there is nothing to do.
ProgramSession::~ProgramSession()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        ::kill(pid_t(pid_), SIGTERM);
        if (!process_->waitForFinished(30000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    // Nothing the program started may outlive the test.
    for (const qint64 p : workers())
        if (process_alive(p))
            ::kill(pid_t(p), SIGKILL);
}

void ProgramSession::add_environment(const QString& name, const QString& value)
{
    // Takes effect at the next start(); a program already running does not see it. A second value
    // for the same name replaces the first.
    extra_environment_.insert(name, value);
}

// Returns once the process exists, long before its window does; wait_ready() is the next step. The
// collected output and the recorded children are not cleared here, so a session serves one run:
// after a second start, wait_ready() would find the first run's readiness line.
bool ProgramSession::start()
{
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment env = program_environment(inst_, display_);
    // Inserted last, so that a test's own values win over those of program_environment().
    env.insert(extra_environment_);
    process_->setProcessEnvironment(env);
    // Started as its launcher does: in the program's own folder.
    process_->setWorkingDirectory(inst_.install);
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->start(inst_.install + QStringLiteral("/Oriventa"), {});
    if (!process_->waitForStarted(10000)) {
        error_ = process_->errorString();
        return false;
    }
    // Kept in a member because QProcess reports 0 once the process has ended, while window
    // searches and signals still refer to this id.
    pid_ = process_->processId();
    return true;
}

// Moves the program's output into out_ and err_, which only grow, so a search in them covers the
// whole run. It also takes stock of the child processes, so one that came and went between two
// calls is not recorded.
void ProgramSession::pump_output()
{
    if (!process_)
        return;
    out_ += process_->readAllStandardOutput();
    err_ += process_->readAllStandardError();
    // Children are looked up only while the program runs: once it has ended they get another
    // parent and can no longer be found from its id. Ids stay in the set after their process has
    // ended, which is why the destructor asks whether each is alive.
    if (process_->state() != QProcess::NotRunning)
        for (const qint64 p : descendants(pid_))
            workers_.insert(p);
}

std::set<qint64> ProgramSession::workers() const
{
    return workers_;
}

// Waits in two stages, first for the program's own readiness line and then for X to list the
// window, and stores the window's id for all later calls. One clock runs through both stages, so
// time spent on the first is missing from the second. Needs a start() that succeeded.
bool ProgramSession::wait_ready(int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!out_.contains("main window ready") && clock.elapsed() < scaled_ms(timeout_ms)) {
        // A program that ended will not print the line any more; giving up here saves the rest of
        // the timeout and puts its output into the error.
        if (process_->state() == QProcess::NotRunning) {
            pump_output();
            error_ = QStringLiteral("the program ended before its window stood (exit %1): %2")
                         .arg(process_->exitCode())
                         .arg(QString::fromLocal8Bit(out_ + err_));
            return false;
        }
        process_->waitForReadyRead(200);
        pump_output();
    }
    // The loop also ends when the line came with the last read, so the output decides here and not
    // the clock.
    if (!out_.contains("main window ready")) {
        error_ = QStringLiteral("no readiness line within %1 ms: ").arg(scaled_ms(timeout_ms)) + QString::fromLocal8Bit(out_ + err_);
        return false;
    }
    // The window as X sees it: mapped, with the program's title.
    while (clock.elapsed() < scaled_ms(timeout_ms)) {
        // --all: the program's window with that name (xdotool's default,
        // either condition, also finds the splash screen).
        const auto ids = run_tool(QStringLiteral("xdotool"),
                                  {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                   QStringLiteral("--pid"), QString::number(pid_), QStringLiteral("--name"),
                                   QStringLiteral("^Oriventa$")},
                                  10000, display_);
        // A failed search and one without a match are both tried again. Of several ids, one per
        // line, the first is taken.
        if (ids && !ids->trimmed().isEmpty()) {
            window_ = QString::fromLatin1(ids->trimmed().split('\n').first());
            return true;
        }
        pump_output();
        QThread::msleep(200);
    }
    error_ = QStringLiteral("the window named Oriventa was not mapped");
    return false;
}

// Asked of X at each call, so a window that was moved or resized is found where it is now. Valid
// only after wait_ready() has set window_.
QRect ProgramSession::window_rect() const
{
    return geometry_of(window_);
}

QRect ProgramSession::geometry_of(const QString& window_id) const
{
    const auto geometry = run_tool(QStringLiteral("xdotool"),
                                   {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window_id}, 10000,
                                   display_);
    if (!geometry)
        return {};
    std::map<QString, int> v;
    for (const QByteArray& line : geometry->split('\n')) {
        // The tool prints lines such as X=100 and WIDTH=800; anything that is not a name and a
        // value is skipped. A name that never came reads as 0 from the map, so missing sizes give
        // an empty rectangle, as a failed call does.
        const QList<QByteArray> kv = line.split('=');
        if (kv.size() == 2)
            v[QString::fromLatin1(kv[0])] = kv[1].toInt();
    }
    return QRect(v[QStringLiteral("X")], v[QStringLiteral("Y")], v[QStringLiteral("WIDTH")], v[QStringLiteral("HEIGHT")]);
}

// Captures the whole root window, so menus, dialogs and other programs' windows are in the picture
// too. The name is the file's name: a second shot with the same name replaces the first, so a
// polling loop leaves just its last picture among the artifacts. A capture that failed gives a
// null image.
QImage ProgramSession::screenshot(const QString& name)
{
    pump_output();
    QDir().mkpath(inst_.artifacts);
    const QString file = inst_.artifacts + QLatin1Char('/') + name + QStringLiteral(".png");
    // Without this, a failed capture would load the older picture of the same name, and the test
    // would judge a screen that is no longer there.
    QFile::remove(file);
    run_tool(QStringLiteral("import"), {QStringLiteral("-display"), display_, QStringLiteral("-window"),
                                        QStringLiteral("root"), file},
             30000);
    ++shots_;
    last_shot_ = QImage(file);
    keep_for_docs(name);
    return last_shot_;
}

void ProgramSession::keep_for_docs(const QString& name) const
{
    // The steps whose screenshots the README shows, and the names it gives
    // them. Written only when ORIVENTA_DOCS_IMAGES names a folder
    // (tools/docs_images.sh). A picture of the main window (the wizard opens
    // inside it) is cut to it; a window of its own (viewer, player,
    // settings) is cut to that window, found by its title, so each picture
    // has the size of what it shows on every run.
    struct Chosen {
        const char* shot;
        const char* file;
        const char* title;  // a pattern of the window's title; nullptr: the main window
    };
    static const Chosen kChosen[] = {
        {"j3_5_colour_all", "main-window-results", nullptr},
        {"j2_5_wizard_engines_on", "add-folder-wizard", nullptr},
        {"j3_6_viewer", "picture-viewer", "\\.(jpg|jpeg|png)$"},
        {"j3_14_player", "media-player", "\\.mp4$"},
        {"j2_13_summary", "summary-page", nullptr},
        {"j7_2_settings", "settings-window", "^设置$"},
    };
    const QString folder = qEnvironmentVariable("ORIVENTA_DOCS_IMAGES");
    if (folder.isEmpty() || last_shot_.isNull())
        return;
    for (const Chosen& chosen : kChosen) {
        if (name != QLatin1String(chosen.shot))
            continue;
        QRect area = chosen.title ? visible_window_rect(QString::fromUtf8(chosen.title)) : window_rect();
        // A window may reach past the screen's edge, and copying outside the picture would add
        // empty borders. If nothing is left, the main window is used, and failing that the whole
        // shot.
        area = area.intersected(last_shot_.rect());
        if (area.isEmpty())
            area = window_rect().intersected(last_shot_.rect());
        if (area.isEmpty())
            area = last_shot_.rect();
        QDir().mkpath(folder);
        last_shot_.copy(area).save(folder + QLatin1Char('/') + QLatin1String(chosen.file) + QStringLiteral(".png"));
    }
}

// The pattern is a regular expression for xdotool and may match several windows. The main window
// is left out, even if its title matches. An empty rectangle means that there is no such window.
QRect ProgramSession::visible_window_rect(const QString& title_pattern) const
{
    const auto ids = run_tool(QStringLiteral("xdotool"),
                              {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                               QStringLiteral("--pid"), QString::number(pid_), QStringLiteral("--name"), title_pattern},
                              10000, display_);
    if (!ids || ids->trimmed().isEmpty())
        return {};
    // The newest window of that title: X hands out window ids in order.
    QString newest;
    qulonglong newest_id = 0;
    // Ids are compared as numbers, not as text: as text, "9" would come after "10".
    for (const QByteArray& line : ids->trimmed().split('\n')) {
        const qulonglong id = line.trimmed().toULongLong();
        if (id >= newest_id && QString::fromLatin1(line.trimmed()) != window_) {
            newest_id = id;
            newest = QString::fromLatin1(line.trimmed());
        }
    }
    return newest.isEmpty() ? QRect() : geometry_of(newest);
}

QString ProgramSession::screenshot_path(const QString& name) const
{
    return inst_.artifacts + QLatin1Char('/') + name + QStringLiteral(".png");
}

namespace {

// The part of a screenshot that windows cover, with a margin: the bare
// screen around them is black, and reading it costs as much as reading text.
QRect drawn_area(const QImage& shot)
{
    // RGB32 sets the top byte of every pixel to 0xff, so the test below masks it out; otherwise
    // black pixels would count as drawn.
    const QImage rgb = shot.convertToFormat(QImage::Format_RGB32);
    int top = rgb.height(), bottom = -1, left = rgb.width(), right = -1;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            if ((line[x] & 0xffffff) != 0) {
                top = std::min(top, y);
                // Rows are visited from top to bottom, so the latest row with a drawn pixel is the
                // lowest and needs no comparison; the columns start again in each row and do.
                bottom = y;
                left = std::min(left, x);
                right = std::max(right, x);
            }
    }
    // An all-black or null picture has no drawn pixel. Its full rectangle is returned, so the
    // caller reads it uncut.
    if (bottom < 0)
        return shot.rect();
    // Content from x = 100 to x = 299 is widened to 84 to 315. Near an edge the margin is cut off
    // at the picture's border.
    return QRect(QPoint(left, top), QPoint(right, bottom)).adjusted(-16, -16, 16, 16).intersected(shot.rect());
}

} // namespace

// Takes a screenshot and reads the part that windows cover. Although it is called a window's
// reading, other windows on the screen are included. Returns the text without spaces; lines, if
// given, receives the same lines with their boxes.
QString ProgramSession::read_window(const QString& name, std::vector<ScreenLine>* lines)
{
    const QImage shot = screenshot(name);
    const QRect drawn = drawn_area(shot);
    std::vector<ScreenLine> read = read_screen(drawn == shot.rect() ? shot : shot.copy(drawn));
    // Boxes are relative to the cut picture and are moved back to screen coordinates, which
    // click() needs. With a cut that starts at (84, 60), a line at (10, 5) lies at (94, 65) on the
    // screen.
    for (ScreenLine& l : read)
        l.box.translate(drawn.topLeft());
    if (lines)
        *lines = read;
    return screen_text(read);
}

// Case matters here, unlike in find_text(). The screen is read at least once, even with a timeout
// of 0, and the clock is looked at only between readings, so a slow reading can end after the
// timeout.
bool ProgramSession::wait_for_text(const QString& text, const QString& name, int timeout_ms)
{
    const QString wanted = QString(text).remove(QLatin1Char(' '));
    QElapsedTimer clock;
    clock.start();
    do {
        if (read_window(name).contains(wanted))
            return true;
        QThread::msleep(300);
    } while (clock.elapsed() < scaled_ms(timeout_ms));
    return false;
}

namespace {

// xdotool steps that bring the pointer onto p. A press right after a jump
// can reach a widget before it saw the pointer enter (a window mapped under
// a resting pointer sees no motion at all): the pointer comes from beside
// the point, as a hand's does, and rests there a moment.
QStringList approach(QPoint p)
{
    // For the point (100, 50) the pointer goes to (96, 47), waits 0.1 s, moves on to (100, 50) and
    // rests for 0.2 s. The steps are returned rather than run, so that callers can append the
    // button steps and have a single xdotool process do it all.
    return {QStringLiteral("mousemove"), QString::number(p.x() - 4), QString::number(p.y() - 3),
            QStringLiteral("sleep"),     QStringLiteral("0.1"),      QStringLiteral("mousemove"),
            QString::number(p.x()),      QString::number(p.y()),     QStringLiteral("sleep"),
            QStringLiteral("0.2")};
}

}  // namespace

// Press and release are separate steps 80 ms apart, so the button is held for a moment. The pause
// afterwards gives the program time to react before its output is collected.
void ProgramSession::click(QPoint p)
{
    run_tool(QStringLiteral("xdotool"),
             approach(p) + QStringList{QStringLiteral("mousedown"), QStringLiteral("1"), QStringLiteral("sleep"),
                                       QStringLiteral("0.08"), QStringLiteral("mouseup"), QStringLiteral("1")},
             10000, display_);
    QThread::msleep(300);
    pump_output();
}

// Returns the box of the first recognised line that contains the text, ignoring spaces and case.
// The box spans the whole line, not just the wanted words, and lines of the uninverted pass are
// tried first.
std::optional<QRect> ProgramSession::find_text(const QString& text, const QString& name)
{
    const QString wanted = QString(text).remove(QLatin1Char(' '));
    std::vector<ScreenLine> lines;
    read_window(name, &lines);
    for (const ScreenLine& l : lines)
        if (QString(l.text).remove(QLatin1Char(' ')).contains(wanted, Qt::CaseInsensitive))
            return l.box;
    return std::nullopt;
}

bool ProgramSession::click_text(const QString& text, const QString& name, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    do {
        if (const auto box = find_text(text, name)) {
            // Clicks the middle of the line as it stood in the screenshot. If the window moves
            // between the shot and the click, the click lands beside it.
            click(box->center());
            return true;
        }
        QThread::msleep(300);
    } while (clock.elapsed() < scaled_ms(timeout_ms));
    return false;
}

// X has wheel buttons instead of a wheel: 5 scrolls down and 4 up. So 3 steps are three clicks of
// button 5, and -3 steps three clicks of button 4.
void ProgramSession::scroll(QPoint p, int steps)
{
    run_tool(QStringLiteral("xdotool"),
             {QStringLiteral("mousemove"), QString::number(p.x() - 4), QString::number(p.y() - 3), QStringLiteral("sleep"),
              QStringLiteral("0.1"), QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
              QStringLiteral("sleep"), QStringLiteral("0.1"), QStringLiteral("click"), QStringLiteral("--repeat"),
              QString::number(std::abs(steps)), QStringLiteral("--delay"), QStringLiteral("60"),
              steps > 0 ? QStringLiteral("5") : QStringLiteral("4")},
             20000, display_);
    QThread::msleep(300);
    pump_output();
}

void ProgramSession::type(const QString& text)
{
    // A character without a key of its own (Chinese) gets a key that stays
    // mapped (the peer's keymap), as a keyboard or an input method gives a
    // person: left to xdotool, each is mapped onto a spare key and mapped
    // back at once, and under load the program reads the keyboard map after
    // it was mapped back and loses the character.
    const bool plain = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 128; });
    // Plain ASCII needs no spare keys, so the peer is not started for it.
    if (!plain) {
        const auto mapped = run_tool(QStringLiteral(ORIVENTA_ACCEPTANCE_PEER), {QStringLiteral("keymap"), text}, 10000,
                                     display_);
        if (!mapped)
            qWarning("the keys for \"%s\" could not be mapped", qPrintable(text));
        // The program hears of the new keys before the first of them comes.
        QThread::msleep(300);
    }
    // The keys go to whatever has the keyboard focus, so the field has to be focused before this.
    // The delay is per character: a text of about 2000 characters would come near the 60-second
    // limit through the delays alone.
    run_tool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text},
             60000, display_);
    pump_output();
}

void ProgramSession::key(const QString& keys)
{
    run_tool(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}, 10000, display_);
    pump_output();
}

void ProgramSession::hover(QPoint p)
{
    run_tool(QStringLiteral("xdotool"), approach(p), 10000, display_);
    pump_output();
}

void ProgramSession::focus_window()
{
    // With no window manager running, nobody hands the focus to a window, so it is set directly.
    // --sync waits until the focus has arrived; keys sent earlier could go elsewhere.
    run_tool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window_},
             10000, display_);
    pump_output();
}

void ProgramSession::double_click(QPoint p)
{
    // Both clicks come from one xdotool call, 80 ms apart. Two calls of click() would be separated
    // by its pauses and could be taken for two single clicks.
    run_tool(QStringLiteral("xdotool"),
             approach(p) + QStringList{QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                                       QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")},
             10000, display_);
    QThread::msleep(300);
    pump_output();
}

void ProgramSession::right_click(QPoint p)
{
    run_tool(QStringLiteral("xdotool"),
             approach(p) + QStringList{QStringLiteral("mousedown"), QStringLiteral("3"), QStringLiteral("sleep"),
                                       QStringLiteral("0.08"), QStringLiteral("mouseup"), QStringLiteral("3")},
             10000, display_);
    QThread::msleep(300);
    pump_output();
}

void ProgramSession::drag(QPoint from, QPoint to)
{
    // The whole drag is one xdotool call, so the button stays down across all steps and no start
    // of a new process interrupts the movement.
    QStringList args = approach(from) + QStringList{QStringLiteral("mousedown"), QStringLiteral("1")};
    // Small steps first (a drag starts once the pointer has moved a few
    // pixels), then across, then a rest over the target before letting go.
    constexpr int kSteps = 12;
    // Each point is computed from the start, so rounding does not add up, and step 12 lands
    // exactly on the target. From (100, 100) to (220, 160) the pointer passes (110, 105), (120,
    // 110) and so on.
    for (int i = 1; i <= kSteps; ++i) {
        const QPoint at = from + (to - from) * i / kSteps;
        args << QStringLiteral("sleep") << QStringLiteral("0.08") << QStringLiteral("mousemove")
             << QString::number(at.x()) << QString::number(at.y());
    }
    // One more small move gives the target a motion event while the pointer is over it. The button
    // is therefore released at (2, 1) beside the given point, which should not be the very edge of
    // the target.
    args << QStringLiteral("sleep") << QStringLiteral("0.3") << QStringLiteral("mousemove") << QString::number(to.x() + 2)
         << QString::number(to.y() + 1) << QStringLiteral("sleep") << QStringLiteral("0.3") << QStringLiteral("mouseup")
         << QStringLiteral("1");
    run_tool(QStringLiteral("xdotool"), args, 20000, display_);
    QThread::msleep(300);
    pump_output();
}

// Like find_text(), but returns every matching line. A line that read_screen() found in both
// passes is listed twice, so the size of the result is not a count of what is on the screen.
std::vector<ScreenLine> ProgramSession::find_all(const QString& text, const QString& name)
{
    const QString wanted = QString(text).remove(QLatin1Char(' '));
    std::vector<ScreenLine> lines;
    read_window(name, &lines);
    std::vector<ScreenLine> found;
    for (const ScreenLine& l : lines)
        if (QString(l.text).remove(QLatin1Char(' ')).contains(wanted, Qt::CaseInsensitive))
            found.push_back(l);
    // From top to bottom, then from left to right. Only equal tops count as one row: lines at
    // heights 200 and 201 are ordered by height, even if they look level.
    std::sort(found.begin(), found.end(), [](const ScreenLine& a, const ScreenLine& b) {
        return a.box.top() != b.box.top() ? a.box.top() < b.box.top() : a.box.left() < b.box.left();
    });
    return found;
}

QString ProgramSession::read_region(const QString& name, const QRect& region, std::vector<ScreenLine>* lines)
{
    return read_region_of(screenshot(name), region, lines);
}

// Works on a picture already taken, so several regions of the same moment can be read from one
// screenshot. Both the region and the returned boxes are in the picture's coordinates.
QString ProgramSession::read_region_of(const QImage& shot, const QRect& region, std::vector<ScreenLine>* lines)
{
    // The text detector finds nothing in a thin strip: a band of some height
    // is read, and the lines whose middle lies in the region are kept.
    QRect band = region;
    // Grown by the same amount on both sides: a region 40 high gets 140 above and 140 below, which
    // makes 320. At the screen's edge the part outside is cut off again below, so the band may end
    // up smaller.
    if (band.height() < 320)
        band.adjust(0, -(320 - band.height()) / 2, 0, (320 - band.height()) / 2);
    if (band.width() < 320)
        band.adjust(-(320 - band.width()) / 2, 0, (320 - band.width()) / 2, 0);
    const QRect inside = band.intersected(shot.rect());
    std::vector<ScreenLine> read;
    for (ScreenLine& l : read_screen(shot.copy(inside))) {
        l.box.translate(inside.topLeft());
        // Tested against the region asked for, not the enlarged band; otherwise text from the
        // neighbourhood would count as the region's own.
        if (region.contains(l.box.center()))
            read.push_back(l);
    }
    if (lines)
        *lines = read;
    return screen_text(read);
}

// Finds a window of the program by its exact title. The title is escaped and anchored, so "a.mp4"
// matches neither "axmp4" nor "a.mp4 - copy". Returns the id together with the place, as nullopt
// if no such window appears in time.
std::optional<std::pair<QString, QRect>> ProgramSession::window_named(const QString& title, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    do {
        const auto ids = run_tool(QStringLiteral("xdotool"),
                                  // --all: both conditions (xdotool's default is either).
                                  {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                   QStringLiteral("--pid"), QString::number(pid_), QStringLiteral("--name"),
                                   QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')},
                                  10000, display_);
        if (ids && !ids->trimmed().isEmpty()) {
            const QString id = QString::fromLatin1(ids->trimmed().split('\n').first());
            return std::pair{id, geometry_of(id)};
        }
        QThread::msleep(300);
    } while (clock.elapsed() < scaled_ms(timeout_ms));
    return std::nullopt;
}

// Sends the window a close request through the peer. True means that the X server took the
// message, not that the window closed: the program may ask first or refuse, so the caller has to
// check what became of it.
bool ProgramSession::close_window(const QString& window_id)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    QProcess closer;
    closer.setProcessEnvironment(env);
    closer.start(QStringLiteral(ORIVENTA_ACCEPTANCE_PEER), {QStringLiteral("close"), window_id});
    // A loaded machine can take long to start even a small program; one
    // killed before it sent the message would look like a refused close.
    const bool sent = closer.waitForFinished(30000) && closer.exitStatus() == QProcess::NormalExit &&
                      closer.exitCode() == 0;
    if (closer.state() != QProcess::NotRunning) {
        closer.kill();
        closer.waitForFinished(5000);
    }
    QThread::msleep(500);
    pump_output();
    return sent;
}

QString ProgramSession::visible_windows() const
{
    // Every top-level window (with no window manager, the root's children),
    // named or not, that the program mapped.
    const auto children = run_tool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")},
                                   10000, display_);
    if (!children)
        return QStringLiteral("(no window listed)");
    // Matches just the lines of child windows, which begin with spaces and a hexadecimal id. The
    // heading lines, which name the root window, have words before the id.
    static const QRegularExpression child(QStringLiteral("^\\s+(0x[0-9a-f]+) "));
    QString listing;
    for (const QByteArray& line : children->split('\n')) {
        const QRegularExpressionMatch m = child.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        const QString id = m.captured(1);
        const auto pid = run_tool(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_PID")},
                                  10000, display_);
        // The space before the number belongs to the comparison: without it, process 234 would
        // also match a line that ends in 1234.
        if (!pid || !pid->trimmed().endsWith(" " + QByteArray::number(pid_)))
            continue;
        const auto info = run_tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, 10000, display_);
        if (!info || !info->contains("IsViewable"))
            continue;
        const auto props = run_tool(QStringLiteral("xprop"),
                                    {QStringLiteral("-id"), id, QStringLiteral("WM_NAME"),
                                     QStringLiteral("_NET_WM_WINDOW_TYPE"), QStringLiteral("WM_TRANSIENT_FOR"),
                                     QStringLiteral("_NET_WM_STATE"), QStringLiteral("WM_CLASS")},
                                    10000, display_);
        static const QRegularExpression place(QStringLiteral("-geometry (\\S+)"));
        // One line per window: its id, its size and position such as 800x600+10+20, and its
        // properties folded into one line. If the properties cannot be read, the window is still
        // listed.
        listing += id + QLatin1Char(' ') + place.match(QString::fromUtf8(*info)).captured(1) + QLatin1Char(' ') +
                   (props ? QString::fromUtf8(*props).simplified() : QString()) + QLatin1Char('\n');
    }
    return listing;
}

// The ids come bottom first and in decimal, as xdotool prints them, whereas visible_windows()
// lists them in hexadecimal. An empty list stands both for a failed call and for a screen without
// mapped windows.
QStringList ProgramSession::stacking() const
{
    const auto ids = run_tool(QStringLiteral(ORIVENTA_ACCEPTANCE_PEER), {QStringLiteral("stacking")}, 30000, display_);
    return ids ? QString::fromLatin1(ids->trimmed()).split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
}

// Like wait_for_text(), but text elsewhere on the screen does not count. Each try takes a new
// screenshot of the whole screen and reads the region from it.
bool ProgramSession::wait_for_text_in(const QString& text, const QString& name, const QRect& region, int timeout_ms)
{
    const QString wanted = QString(text).remove(QLatin1Char(' '));
    QElapsedTimer clock;
    clock.start();
    do {
        if (read_region(name, region).contains(wanted))
            return true;
        QThread::msleep(200);
    } while (clock.elapsed() < scaled_ms(timeout_ms));
    return false;
}

// The first reading without the text ends the wait. Since a reading taken before the text appeared
// would count as well, wait until the text is on the screen before calling this.
bool ProgramSession::wait_for_text_gone(const QString& text, const QString& name, int timeout_ms)
{
    const QString wanted = QString(text).remove(QLatin1Char(' '));
    QElapsedTimer clock;
    clock.start();
    do {
        if (!read_window(name).contains(wanted))
            return true;
        QThread::msleep(300);
    } while (clock.elapsed() < scaled_ms(timeout_ms));
    return false;
}

// True if the program has ended, also when it had done so before the call. On a timeout it is left
// running, and the caller or the destructor deals with it.
bool ProgramSession::close(int timeout_ms)
{
    if (!process_ || process_->state() == QProcess::NotRunning)
        return true;
    click_close();
    return wait_ended(timeout_ms);
}

void ProgramSession::click_close()
{
    if (!process_ || process_->state() == QProcess::NotRunning)
        return;
    // Children are recorded here while the program still runs; wait_ended() collects only output.
    pump_output();
    // The frameless window's own close button, the last of the title bar's
    // buttons at its top right.
    const QRect r = window_rect();
    // The click alone: what the close sets off is the caller's to watch.
    if (r.isValid())
        run_tool(QStringLiteral("xdotool"),
                 approach(QPoint(r.right() - 35, r.top() + 38))
                     + QStringList{QStringLiteral("mousedown"), QStringLiteral("1"), QStringLiteral("sleep"),
                                   QStringLiteral("0.08"), QStringLiteral("mouseup"), QStringLiteral("1")},
                 10000, display_);
    else
        ::kill(pid_t(pid_), SIGTERM);
}

// Compares whole lines with the id found by wait_ready(), so another window with the same title
// does not count, nor does an id that merely contains this one.
bool ProgramSession::window_mapped() const
{
    if (window_.isEmpty())
        return false;
    const auto ids = run_tool(QStringLiteral("xdotool"),
                              {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                               QStringLiteral("--pid"), QString::number(pid_), QStringLiteral("--name"),
                               QStringLiteral("^Oriventa$")},
                              10000, display_);
    return ids && ids->split('\n').contains(window_.toLatin1());
}

// Looks through all standard output since the start, so a text printed before the call succeeds at
// once. Error output is not searched. The wait also ends when the program does.
bool ProgramSession::wait_for_output(const QByteArray& text, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    pump_output();
    while (!out_.contains(text) && process_ && process_->state() != QProcess::NotRunning &&
           clock.elapsed() < scaled_ms(timeout_ms)) {
        process_->waitForReadyRead(100);
        pump_output();
    }
    // Picks up what the program wrote just before it ended or before the time ran out, so a last
    // line is not missed.
    pump_output();
    return out_.contains(text);
}

// Waits in short turns and collects output between them, so that the program's last messages are
// kept. A session that was never started counts as ended.
bool ProgramSession::wait_ended(int timeout_ms)
{
    if (!process_ || process_->state() == QProcess::NotRunning)
        return true;
    QElapsedTimer clock;
    clock.start();
    while (process_->state() != QProcess::NotRunning && clock.elapsed() < scaled_ms(timeout_ms)) {
        process_->waitForFinished(200);
        out_ += process_->readAllStandardOutput();
        err_ += process_->readAllStandardError();
    }
    // Output can still be waiting when the loop ends, and if the process ended in the last turn
    // this is where the rest is collected.
    out_ += process_->readAllStandardOutput();
    err_ += process_->readAllStandardError();
    return process_->state() == QProcess::NotRunning;
}

bool ProgramSession::running() const
{
    // The test runs no event loop: an ended child is seen only when asked.
    if (process_ && process_->state() != QProcess::NotRunning)
        process_->waitForFinished(0);
    return process_ && process_->state() != QProcess::NotRunning;
}

int ProgramSession::exit_code() const
{
    // Useful only after wait_ended() has returned true or running() false, and only for a normal
    // exit. A session that was never started gives -1.
    return process_ ? process_->exitCode() : -1;
}

} // namespace acceptance
