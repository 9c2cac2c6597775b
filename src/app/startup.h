#pragma once
// The start-up of the application process (not of a worker: main() hands
// worker-mode starts to their role first). In order: the resource bundle,
// the program folder as the working folder, the display scaling, the log,
// the application object, the single-instance lock (a start while a closed
// instance still ends its workers waits for it); a second instance says so
// and ends with status 1; then the repair of an update cut short, the
// splash, the program's units (timed), a move of the data folders cut short,
// the window icon, the main window, and the event loop. Every wait before
// the window shows its note (startup_note.h) from its first moment.
//
// Exit statuses: the event loop's result (0) after a normal close; 1 for a
// second instance; 2 for every failed start (missing splash picture,
// unreadable settings, unusable data folder, a failed start-up step), after
// its message. Every exit path ends the workers and joins their threads.
//
// ORIVENTA_BOX_TIMEOUT_MS (for unattended runs and tests): the start-up's
// own message boxes close themselves after that many milliseconds.

#include <QString>

int run_application(int argc, char** argv);

// Shows a blocking message box of the start-up (no parent): closes itself
// after ORIVENTA_BOX_TIMEOUT_MS when that is set.
void show_startup_box(const QString& title, const QString& text, bool error);
