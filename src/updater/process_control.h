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

// Waits up to `exit_wait_ms` for the handed-over process `handed_pid` (0:
// none) to end on its own; true once it no longer runs `exe_path`.
bool wait_for_own_end(const QString& exe_path, qint64 handed_pid, int exit_wait_ms);

// Ends the application. The program that started us hands its process id
// over and then shuts down by itself (workers ended, its last batch
// committed): `handed_pid` (0: none), while it runs `exe_path`, gets up to
// `exit_wait_ms` to exit on its own. Then whatever still runs `exe_path` (the
// handed process, its worker processes, other instances) is ended forcibly,
// and we wait at most `timeout_ms` for it to be gone. False with `error`
// when one is left.
bool end_application(const QString& exe_path, qint64 handed_pid, int exit_wait_ms, int timeout_ms, QString* error);

// Starts `exe_path` without arguments in `working_dir`, in a session of its
// own (it outlives the updater). False with the real reason when it cannot
// be run ("[Errno 8] Exec format error: '<path>'", not found, not
// executable…), or when it ends within `watch_ms`: by a signal, with status
// 126 or 127 (what the loader and the shells report for a program that
// cannot run: a missing library, a missing interpreter), or with any other
// status; a program started to stay that is gone at once has not started.
bool start_application(const QString& exe_path, const QString& working_dir, int watch_ms, QString* error);

// True for a plain file name: no separator, not "." or "..", not empty.
bool is_bare_file_name(const QString& name);

} // namespace updater
