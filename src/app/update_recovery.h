#pragma once
// An update that was cut short (the updater killed or the machine stopped in
// the middle) leaves its journal in the program folder. Before anything else
// reads the folder, the program asks the updater to finish or undo it, so the
// program never runs from a half-replaced installation.

#include <QString>

// The word the program passes to the updater; the updater holds the same.
inline constexpr char kUpdaterLaunchToken[] = "q7v2m9x4k1r8t3";

// Runs "<program folder>/updater --recover <token>" when the journal is
// there, waiting at most `timeout_ms`. False when the journal remains.
bool recover_interrupted_update(const QString& program_dir, int timeout_ms = 120000);
