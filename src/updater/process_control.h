#pragma once
// Ending and starting the application. A process is ended only when its
// executable is exactly the installation's program (read from /proc), never
// by a name match; the program is started again from its full path with an
// argument list, no shell.

#include "updater/failure.h"
#include "updater/ready_channel.h"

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
bool end_application(const QString& exe_path, qint64 handed_pid, int exit_wait_ms, int timeout_ms, Failure* error);

// The program's ready channel (ready_channel.h): a program file that holds
// the variable's name knows the channel; one that does not (a version from
// before it) cannot be asked.

// Whether the regular file at `path` holds the bytes `text`.
bool file_mentions(const QString& path, const QByteArray& text);

struct StartWatch {
    // When >= 0, a program that knows the ready channel must send its mark
    // within this many milliseconds and before it ends; one that does not
    // comes back ended.
    int ready_ms = -1;
    // Otherwise (not asked, or a program that cannot be asked) a program
    // still running after this many milliseconds has started.
    int alive_ms = 1500;
};

// Starts `exe_path` without arguments in `working_dir`, in a session of its
// own (it outlives the updater), and watches it as `watch` says. False with
// the real reason when it cannot be run ("[Errno 8] Exec format error:
// '<path>'", not found, not executable…), when it ends before it has started
// (by a signal, with status 126 or 127 – what the loader and the shells
// report for a program that cannot run – or with any other status: a program
// started to stay that is gone has not started), or when its mark does not
// come in time; such a program is ended, with everything of its session.
bool start_application(const QString& exe_path, const QString& working_dir, const StartWatch& watch, Failure* error);

// Runs `exe_path --version` (no shell, in `working_dir`, ended with the
// updater should it die meanwhile) and checks that it runs: it answers
// "updater <version>" on its standard output and ends with status 0 within
// `timeout_ms`. An updater from before that answer refuses the argument
// with its own status 2 and a line on standard output, which shows that it
// runs as well. False with the reason otherwise; one that is still running
// at the end of the time is ended.
bool updater_runs(const QString& exe_path, const QString& working_dir, int timeout_ms, Failure* error);

// True for a plain file name: no separator, not "." or "..", not empty.
bool is_bare_file_name(const QString& name);

} // namespace updater
