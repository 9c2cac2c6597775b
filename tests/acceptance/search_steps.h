#pragma once
// Steps of the import and search journeys as a person does them: watching
// the scan strip, choosing a search mode, typing a query, reading the result
// grid's tiles, picking a path in Qt's own file chooser, and a second program
// on the desktop for pictures that come from outside (clipboard, drag).

#include "program_session.h"

#include <QColor>
#include <QImage>
#include <QProcess>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace acceptance {

// What the bottom scan strip showed while a folder was imported.
struct ScanStripWatch {
    bool label_seen = false; // "AI识别中" was shown
    int done = -1;           // the last "done/total" read
    int total = -1;
    double bar_share = -1;   // the filled share of the bar at the last read
    bool reached_end = false; // done == total and the bar (nearly) fills its gap
};

// Watches the strip at the window's bottom until `finished()` has held for a
// few seconds (the strip's end shows by then) or the time is up, and tells
// whether it showed the end of the job: every file done ("done/total", or the
// end's "扫描完成：成功 N，失败 M" with N + M the job's total) and the bar full.
// The last screenshot is `<shot>`, the one that showed the end `<shot>_end`.
ScanStripWatch watch_scan_strip(ProgramSession& p, const QString& shot, const std::function<bool()>& finished,
                                int timeout_ms);

// How much of the row `y` between `from_x` and `to_x` the filled part of a
// bar covers (the longest run of the theme's violet), 0 to 1.
double bar_share(const QImage& shot, int y, int from_x, int to_x);

// The bar under "概况" that mirrors the strip's percentage on the library
// page: how many pixels of it are filled (the longest run of the theme's
// violet on the rows just below the label `summary`, across the tree's
// column `column`); 0 when it is not shown.
int summary_bar_fill(const QImage& shot, const QRect& summary, const QRect& column);

// The text of one cell of a table on a screenshot, read alone: the cell is
// set on a ground of its own colour, so the reading cannot join it with the
// cells beside it. Blanks removed.
QString read_cell(const QImage& shot, const QRect& cell);

// The mean colour of a part of a screenshot.
QColor mean_colour(const QImage& shot, const QRect& region);

// Chooses an entry of the search-mode menu (the button left of the box).
bool choose_search_mode(ProgramSession& p, const QString& entry, const QString& shot);
// Clicks into the search box, replaces its text with `text` and presses
// Return.
bool search_for(ProgramSession& p, const QString& text, const QString& shot);

// The labels of the result grid's tiles that name one of the files `names`
// (a label is the name without its extension; blanks and case ignored), in
// the grid's order: rows top to bottom, left to right.
std::vector<ScreenLine> grid_tiles(ProgramSession& p, const QString& shot, const QStringList& names);
// What the results page shows in one screenshot: the hits its page bar
// counts ("<n> 张图片"; 0 when none is read), whether the search's "成功"
// note stands, and the grid's tiles among `names` (as grid_tiles reads them).
struct ResultsPage {
    int counted = 0;
    bool note = false;
    std::vector<ScreenLine> tiles;
};
ResultsPage read_results_page(ProgramSession& p, const QString& shot, const QStringList& names);
// Waits until the grid's first tile is the file `name`; its label line.
std::optional<ScreenLine> wait_for_first_hit(ProgramSession& p, const QString& name, const QString& shot,
                                             const QStringList& all_names, int timeout_ms = 60000);
// The picture of a tile whose label is `label` (the square above it).
QRect tile_picture(const ScreenLine& label);

// Clicks the result grid's "全部导出" (the right end of the filter bar above
// the grid) and waits for the folder chooser it opens; false when none
// opened. The button is looked for by reading the bar; when the reading
// misses it, it is found as the bar's right-most text (the details panel
// closed).
bool click_export_all(ProgramSession& p, const QString& shot);

// In Qt's own file or folder chooser (focused on its name field): types the
// path and accepts.
void choose_in_file_dialog(ProgramSession& p, const QString& path);

// The desktop's other program (tests/acceptance/peer_main.cpp).
class Peer {
public:
    Peer(const QString& display);
    ~Peer();
    // "copy": owns the clipboard with the picture; "drag": shows a small
    // window from which `file` is dragged. True once it says it is ready.
    bool start(const QString& mode, const QString& file);
    // The drag source's window on the screen.
    QRect window() const { return window_; }
    // What it printed (for "dropped <action>").
    QByteArray output();
    qint64 pid() const;

private:
    QString display_;
    std::unique_ptr<QProcess> process_;
    QRect window_;
    QByteArray out_;
};

} // namespace acceptance
