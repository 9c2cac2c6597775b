#pragma once
// Steps of the library journeys (deleting a folder, rescanning after changes
// on disk): a person's actions through the window, and what they would check
// on screen and on disk. Reading the whole screen is slow on a loaded
// machine, so most steps read only the part of the screen where the answer
// shows.

#include "suite.h"

#include <QRect>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace acceptance {

// Reads the text in `region` of a fresh whole-screen screenshot (saved as
// `<shot>.png`); boxes are in screen pixels.
std::vector<ScreenLine> read_region(ProgramSession& p, const QString& shot, const QRect& region);
// The first line that holds `text` (blanks and letter case ignored).
std::optional<QRect> line_with(const std::vector<ScreenLine>& lines, const QString& text);
// Waits until `region` shows `text`; where it shows.
std::optional<QRect> wait_region_text(ProgramSession& p, const QString& text, const QString& shot,
                                      const QRect& region, int timeout_ms = 20000);
// Whether `region` shows `text` now.
bool region_shows(ProgramSession& p, const QString& text, const QString& shot, const QRect& region);

// A right click at a screen point (the pointer comes from beside it).
void right_click(ProgramSession& p, const QString& display, QPoint point);

// Where the program's mapped window titled `title` stands on the screen
// (invalid when it has none).
QRect window_titled(const ProgramSession& p, const QString& display, const QString& title);

// The add-folder wizard's window on the screen (waited for up to 20 s).
std::optional<QRect> wizard_window(ProgramSession& p);
// Clicks the wizard's "下一步", looked for in the wizard's own bottom bar
// (found from where its window stands) for up to `timeout_ms`; false when
// it did not show.
bool click_wizard_next(ProgramSession& p, const QString& shot, int timeout_ms = 20000);

// Opens the menu of the library folder `folder` in the tree (a right click
// on its item) and clicks its entry `entry`; false when either is not shown.
bool choose_in_folder_menu(ProgramSession& p, const QString& display, const QString& folder, const QString& entry,
                           const QString& shot);

// Polls `done` every 250 ms until it holds or `timeout_ms` passed.
bool wait_until(const std::function<bool()>& done, int timeout_ms);

// The library folder row of `path` (its id; 0 when it is not stored).
long long folder_id_of(const QString& path);
// Whether the folder is stored and marked complete.
bool folder_complete(const QString& path);
// Rows stored for the folder's files (a video has one per frame kept).
long long rows_in_folder(long long folder_id);
// Rows stored under the file name `file_name` (any folder).
long long rows_named(const QString& file_name);

// What the library keeps of one folder outside its rows.
struct FolderTraces {
    bool thumbnails = false; // thumbnail/<id>/
    bool index = false;      // <id>.index
    bool journal = false;    // <id>.index.log
};
FolderTraces traces_of(long long folder_id);

// The main window's parts a journey reads (screen pixels, from the window's
// place): the folder tree at the left, the search row at the top, the page
// right of the tree.
QRect tree_region(const QRect& window);
QRect search_row_region(const QRect& window);
QRect page_region(const QRect& window);

// The library summary's two counts as the page shows them ("文件总数",
// "可搜索文件数"); -1 where a count is not shown.
struct SummaryCounts {
    int files = -1;
    int searchable = -1;
};
SummaryCounts summary_counts(const std::vector<ScreenLine>& lines);

// The details pane at the right of the library page, where a clicked folder's
// counts show.
QRect details_region(const QRect& window);
// The count shown beside `caption` (such as "待识别图片"), on its line or on
// a line level with it further right; -1 when it is not shown.
int details_count(const std::vector<ScreenLine>& lines, const QString& caption);

// The folder that the rescan journey changes inside the library folder, with
// the two files it starts from (stored by a scan before the journey changes
// them): one it changes, one it deletes.
struct ChangesFolder {
    QString folder;
    QString changed;
    QString deleted;
};
// Writes the folder and its two files under `library_root` where missing.
ChangesFolder prepare_changes_folder(const QString& library_root);
// A plain picture of one colour with a little structure.
bool write_picture(const QString& path, QSize size, const QColor& colour);

// A file-name search through the search row: the mode chosen in its menu the
// first time, the name typed into the box, Return.
class FileNameSearch {
public:
    explicit FileNameSearch(ProgramSession& p) : p_(p) {}
    // Searches `name`: the number of hits the result page counts, 0 when the
    // window says nothing was found, -1 when no answer showed.
    int search(const QString& name, const QString& shot);
    // What the window showed with the answer (below the search row).
    const QString& text() const { return text_; }
    // Leaves the result page ("返回").
    void back();

private:
    ProgramSession& p_;
    bool mode_set_ = false;
    std::optional<QRect> box_;
    std::optional<QRect> back_;
    QString text_;
};

} // namespace acceptance
