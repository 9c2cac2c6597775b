#pragma once
// Closing the program while exports of results run. The program ends only
// after its exports have copied their last file: the close is held, and the
// window says so with a box that offers to quit at once. When the exports
// are over, the box goes and the window closes again by itself. Quitting at
// once stops the exports between two files (or two blocks of a large file)
// and tells the user every file that was not copied.
//
// GUI thread.

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace export_close {

// Called first by the main window's close. False when the close may go on:
// no export runs, or `unattended` (a termination signal, with nobody to
// answer a box), in which case the exports are stopped at once and what
// they did not copy goes to the log. True when the close must wait: the box
// is up (or already was), and `close_again` runs once the exports are over
// or the user chose to quit at once (after the report of what was not
// copied). The box's "取消退出" keeps the program running.
bool hold_close(QWidget* window, bool unattended, std::function<void()> close_again);

// The report of files that were not copied: one path a line, at most
// `max_lines` of them, then how many more there are.
QString not_copied_text(const QStringList& paths, int max_lines = 15);

}  // namespace export_close
