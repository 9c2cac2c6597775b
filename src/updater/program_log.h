#pragma once
// The updater writes what it did and why it failed to the program's own log
// ("<installation>/logs/mylog.log"), in the program's line format, so that
// one file tells the story of an update.

#include <QString>

namespace updater {

// Appends "<date time> | <level> | updater: <text>" in one write (lines of
// processes writing at the same time never mix). A log that cannot be
// written is passed over: the failure is shown in the window all the same.
void append_program_log(const QString& install_dir, const char* level, const QString& text);

} // namespace updater
