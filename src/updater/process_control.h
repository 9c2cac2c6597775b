#pragma once
// Ending and starting the application. A process is ended only when its
// executable is exactly the installation's program (read from /proc), never
// by a name match; the program is started again from its full path with an
// argument list, no shell.

#include <QList>
#include <QString>

namespace updater {

// Processes (other than this one) whose executable is `exe_path`.
QList<qint64> processes_running(const QString& exe_path);

// Ends, forcibly, the process `handed_pid` (0: none) when it runs `exe_path`,
// and every other process that runs it (its worker processes), then waits at
// most `timeout_ms` for them to be gone. False with `error` when one is left.
bool end_application(const QString& exe_path, qint64 handed_pid, int timeout_ms, QString* error);

// Starts `exe_path` without arguments in `working_dir`, detached.
bool start_application(const QString& exe_path, const QString& working_dir, QString* error);

// True for a plain file name: no separator, not "." or "..", not empty.
bool is_bare_file_name(const QString& name);

} // namespace updater
