/*
 * Describes the running installation as a set of paths and a process id, then uses them to check
 * for the updater and start it detached. Failures come back as a return value of 0 plus a text.
 */
#include "modules/window_utils/update_windows/updater_launch.h"

#include "app/update_recovery.h"  // kUpdaterLaunchToken
#include "modules/libs/log/logger.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

UpdaterLaunch UpdaterLaunch::for_this_program()
{
    // Paths come from the executable's location, not the current directory: /opt/app/main gives
    // /opt/app/updater and the file name main.
    UpdaterLaunch launch;
    const QString folder = QCoreApplication::applicationDirPath();
    launch.program = folder + QStringLiteral("/updater");
    launch.program_file_name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    launch.working_dir = folder;
    launch.program_pid = QCoreApplication::applicationPid();
    return launch;
}

QStringList UpdaterLaunch::arguments(const QString& package) const
{
    // The order is positional. A relative package path is resolved here, against this process's
    // current directory, because the updater starts in working_dir.
    return {updater_window_title(), QFileInfo(package).absoluteFilePath(), program_file_name,
            QLatin1String(kUpdaterLaunchToken), QString::number(program_pid)};
}

qint64 UpdaterLaunch::start(const QString& package, QString* error) const
{
    const QFileInfo updater(program);
    // A directory can carry the execute bit too, so both tests are needed.
    if (!updater.isFile() || !updater.isExecutable()) {
        if (error)
            *error = QStringLiteral("更新程序未找到：%1").arg(program);
        return 0;
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments(package));
    process.setWorkingDirectory(working_dir);
    // The updater must not share this program's standard streams: it
    // outlives the program.
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    // A start without a positive pid counts as failed, which keeps 0 unambiguous for callers.
    if (!process.startDetached(&pid) || pid <= 0) {
        // The system's words go to the log; the box says what they mean.
        logger().error(QStringLiteral("UpdaterLaunch: cannot start %1: %2").arg(program, process.errorString()));
        if (error)
            *error = QStringLiteral("更新程序无法启动：%1（系统无法运行它：没有执行权限、文件已损坏或缺少它需要的库）")
                         .arg(program);
        return 0;
    }
    return pid;
}
