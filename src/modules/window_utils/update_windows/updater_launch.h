#pragma once
// Handing a verified package to the updater program. The updater lies beside
// this program and is started by its absolute path, with an argument list and
// no shell, detached: it outlives the program, which it waits for and then
// replaces.
//
//     updater <window title> <package, absolute> <program file name> <launch token> <program's pid>
//
// The updater ends only processes whose executable is exactly
// "<its folder>/<program file name>", so the name is this program's real file
// name. It waits a bounded time for the handed-over process to exit on its
// own (the program shuts down cleanly once the updater runs) before it ends
// what is left.

#include <QString>
#include <QStringList>

struct UpdaterLaunch {
    QString program;            // absolute path of the updater
    QString program_file_name;  // this program's file name in its folder
    QString working_dir;        // the program folder
    qint64 program_pid = 0;     // this process

    // The installed layout: "<program folder>/updater", this executable's
    // name and process id.
    static UpdaterLaunch for_this_program();

    // The updater's arguments for `package` (made absolute).
    QStringList arguments(const QString& package) const;

    // Starts the updater; its process id, or 0 with `error` set.
    qint64 start(const QString& package, QString* error) const;
};

// The title of the updater's window.
inline QString updater_window_title()
{
    return QStringLiteral("Oriventa 安装中...");
}
