#pragma once
// Named points of an update where a test can hold the updater to kill it
// there: with ORIVENTA_UPDATER_PAUSE_AT set to a point's name, the updater
// says "paused at <name>" on standard output when it reaches that point and
// waits there, at most a minute, for the test's kill. Without the variable
// (every real run) a point costs one look at the environment.
//   locked       – the lock is taken, nothing else is done;
//   checking     – the package is about to be checked, the program still runs;
//   journal-tmp  – the first journal is written to its temporary file, not
//                  yet renamed into place.

namespace updater {

void pause_point(const char* name);

} // namespace updater
