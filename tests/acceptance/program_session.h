#pragma once
// The real program as a person meets it: a private X server, an installation
// folder of its own (a hard link of the built Oriventa, its settings.json
// pointing into the suite's temporary folder, the stand-in models), the
// program started as a process, its window found with xdotool, screenshots
// saved into the build's test artifacts, what the screen shows read back with
// our own text recognition, and every process it started ended.
//
// The suite's time limits are written for the normal build; every wait of
// the suite grows with the build's time scale (time_scale.h), since in a
// sanitizer build the program and the suite's own text recognition both run
// several times slower.

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "process_tree.h"

namespace acceptance {


// Runs a helper program to its end (bounded); its standard output, or
// nullopt when it failed or did not end in time, with a warning that names
// the command and why (it did not start, ran out of time, crashed, or its
// exit code and error output). An xdotool search that matched no window
// gives empty output, without a warning.
std::optional<QByteArray> run_tool(const QString& program, const QStringList& args, int timeout_ms = 30000,
                                   const QString& display = {});

// A private Xvfb for the whole suite; the server picks a free display.
class XServer {
public:
    XServer();
    ~XServer();
    bool ok() const { return !display_.isEmpty(); }
    const QString& display() const { return display_; }
    QString error() const { return error_; }

private:
    QProcess process_;
    QString display_;
    QString error_;
};

// A line of text read off the screen, in screen pixels.
struct ScreenLine {
    QString text;
    QRect box;
};

// Reads the text of a screenshot (the program's dark theme is read both as it
// is and inverted, so light text on dark ground is found as well).
std::vector<ScreenLine> read_screen(const QImage& shot);
// The read lines joined by newlines, blanks removed (recognition splits or
// joins blanks freely).
QString screen_text(const std::vector<ScreenLine>& lines);

// The installation and data folders the journeys share: made once, removed
// with the suite.
struct Installation {
    QString root;      // the suite's temporary folder
    QString install;   // the program folder (Oriventa, settings.json, model/)
    QString data;      // all_data_folder of the settings
    QString home;      // HOME of the program
    QString artifacts; // build/test_artifacts/acceptance

    // The data folders the program uses now (read from its settings.json).
    QString setting(const char* key) const;
    QString database() const { return setting("data_index_folder") + QStringLiteral("/img.db"); }
};

// One run of the program under the suite's X server.
class ProgramSession {
public:
    ProgramSession(const Installation& inst, const QString& display);
    ~ProgramSession(); // ends the program and everything it started if still running

    // Starts the program; false (with `error()`) when it did not start.
    bool start();
    // A variable of the program's environment at its next start, beside
    // those every start has.
    void add_environment(const QString& name, const QString& value);
    // Waits until the program said it is ready ("main window ready", printed
    // once its window stands) and its main window is mapped.
    bool wait_ready(int timeout_ms = 90000);
    // The program's main window (X id) and where it is on the screen.
    QString window_id() const { return window_; }
    QRect window_rect() const;

    // Saves a whole-screen screenshot `<artifacts>/<name>.png`; returns it.
    QImage screenshot(const QString& name);
    // Where the screenshot `name` is saved; the last screenshot taken.
    QString screenshot_path(const QString& name) const;
    const QImage& last_screenshot() const { return last_shot_; }
    // Screenshot plus what it shows (read with the text recognition).
    QString read_window(const QString& name, std::vector<ScreenLine>* lines = nullptr);
    // Waits until the screen shows `text` (blanks ignored); the last
    // screenshot is kept under `name`.
    bool wait_for_text(const QString& text, const QString& name, int timeout_ms = 30000);

    // Moves the pointer and clicks at a screen point; types text; presses keys.
    void click(QPoint screen_point);
    // Finds `text` on the screen (blanks and letter case ignored) and clicks
    // the middle of the line that holds it; false when it is not shown.
    bool click_text(const QString& text, const QString& name, int timeout_ms = 15000);
    // Where the screen shows `text` (the first line holding it), if it does.
    std::optional<QRect> find_text(const QString& text, const QString& name);
    // Turns the mouse wheel at a point: positive steps scroll down.
    void scroll(QPoint screen_point, int steps);
    void type(const QString& text);
    void key(const QString& keys);
    // Brings the pointer onto a screen point and leaves it resting there.
    void hover(QPoint screen_point);
    // Gives the main window the input focus, as a window manager does when
    // the user turns to it (the journeys run without one): Qt shows the
    // tooltips of the active window only.
    void focus_window();
    // A double click, a right click at a screen point.
    void double_click(QPoint screen_point);
    void right_click(QPoint screen_point);
    // Presses the left button at `from`, moves the pointer there in steps
    // (as a hand drags) and lets go at `to`.
    void drag(QPoint from, QPoint to);
    // Every line on the screen holding `text` (blanks and letter case
    // ignored), top to bottom.
    std::vector<ScreenLine> find_all(const QString& text, const QString& name);
    // Screenshot of the whole screen saved under `name`, but only `region`
    // read (quicker; the lines keep screen coordinates).
    QString read_region(const QString& name, const QRect& region, std::vector<ScreenLine>* lines = nullptr);
    // The same on a screenshot taken before: what the screen showed then.
    static QString read_region_of(const QImage& shot, const QRect& region, std::vector<ScreenLine>* lines = nullptr);
    // A mapped window of the program titled `title` (its X id and place),
    // waited for up to `timeout_ms`.
    std::optional<std::pair<QString, QRect>> window_named(const QString& title, int timeout_ms = 15000);
    // Asks a window to close as a window manager's close button does; false
    // when the message could not be sent.
    bool close_window(const QString& window_id);
    // The program's mapped windows, one line each (id, place, title, type),
    // for a failure's message.
    QString visible_windows() const;
    // Every mapped top-level window of the screen (X ids as window_named
    // gives them), bottom first: with no window manager, which covers which.
    QStringList stacking() const;
    // wait_for_text reading only `region` of the screen (quicker).
    bool wait_for_text_in(const QString& text, const QString& name, const QRect& region, int timeout_ms = 30000);
    // Waits until the screen no longer shows `text`.
    bool wait_for_text_gone(const QString& text, const QString& name, int timeout_ms = 30000);

    // Closes the window with its own close button (at its top right),
    // then waits for the process to end.
    bool close(int timeout_ms = 60000);
    // Only clicks that close button (SIGTERM when the window is not known);
    // `wait_ended` then waits for the process to end.
    void click_close();
    bool wait_ended(int timeout_ms = 60000);
    // Whether the program's main window is mapped now.
    bool window_mapped() const;
    // Whether the program still runs; its exit code once ended.
    bool running() const;
    int exit_code() const;
    qint64 pid() const { return pid_; }
    // Every process the program started (seen while it ran).
    std::set<qint64> workers() const;

    // Waits until the standard output holds `text` (false once the
    // program ended without it, or after `timeout_ms`).
    bool wait_for_output(const QByteArray& text, int timeout_ms = 30000);
    QByteArray output() const { return out_; }
    QByteArray errors() const { return err_; }
    QString error() const { return error_; }

private:
    void pump_output();

    const Installation& inst_;
    QString display_;
    std::unique_ptr<QProcess> process_;
    qint64 pid_ = 0;
    QString window_;
    QByteArray out_;
    QByteArray err_;
    QString error_;
    // Copies the last screenshot into the README's pictures when `name` is
    // one of them and ORIVENTA_DOCS_IMAGES is set.
    void keep_for_docs(const QString& name) const;
    // The geometry of the newest visible window of the program whose title
    // matches the pattern (xdotool's regular expression); empty when none.
    QRect visible_window_rect(const QString& title_pattern) const;
    // A window's geometry as X reports it; empty when it cannot be asked.
    QRect geometry_of(const QString& window_id) const;

    int shots_ = 0;
    QImage last_shot_;
    std::set<qint64> workers_;
    QProcessEnvironment extra_environment_;
};

QProcessEnvironment program_environment(const Installation& inst, const QString& display);

} // namespace acceptance
