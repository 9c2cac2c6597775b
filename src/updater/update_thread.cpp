#include "updater/update_thread.h"

#include "platform/file_primitives.h"
#include "updater/failure.h"
#include "updater/file_ops.h"
#include "updater/pause_point.h"
#include "updater/process_control.h"
#include "updater/program_log.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>

UpdateThread::UpdateThread(const QString& zip_file_, const QString& exe_file_name_)
    : QThread(nullptr)
    , zip_file(zip_file_)
    , exe_file_name(exe_file_name_)
    , backup_directory(QStringLiteral("./backup_/"))
{
}

void UpdateThread::run_time(int start, int end)
{
    for (int value = start + 1; value <= end; ++value) {
        emit update_progress_signal(value);
        if (step_pause_ms > 0)
            QThread::msleep(ulong(step_pause_ms));
    }
}

bool UpdateThread::close_software(const QString& software_name, updater::Failure* error)
{
    if (app_pid > 0)
        emit waiting_signal(QStringLiteral("正在等待 %1 退出").arg(software_name), exit_wait_ms);
    const bool ended = updater::end_application(install_dir + QLatin1Char('/') + software_name, app_pid, exit_wait_ms, 10000, error);
    if (app_pid > 0)
        emit waiting_signal(QString(), -1);
    return ended;
}

bool UpdateThread::restart_software(const QString& software_path, bool new_version, updater::Failure* error)
{
    updater::StartWatch watch;
    watch.ready_ms = new_version ? ready_wait_ms : -1;
    watch.alive_ms = start_watch_ms;
    if (new_version)
        emit waiting_signal(QStringLiteral("正在启动新版本，等待它的窗口打开"), ready_wait_ms);
    const bool started = updater::start_application(install_dir + QLatin1Char('/') + software_path, install_dir, watch, error);
    if (new_version)
        emit waiting_signal(QString(), -1);
    return started;
}

bool UpdateThread::apply_update(updater::Installer& installer, const QString& update_zip_path, updater::Failure* error)
{
    installer.band = [this](int start, int end) { run_time(start, end); };
    return installer.apply(update_zip_path, error);
}

QString UpdateThread::package_path() const
{
    return QDir::isAbsolutePath(zip_file) ? zip_file : QDir(install_dir).absoluteFilePath(zip_file);
}

bool UpdateThread::package_is_usable(updater::Failure* error) const
{
    // Checked before the program is ended: a package that is not a plain
    // file (missing, a folder, a pipe that would block the reader for ever)
    // must leave the running program alone.
    struct stat st {};
    const QString path = package_path();
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return updater::failed(error, updater::errno_failure(errno, path, QStringLiteral("无法打开更新包")));
    if (files::kind_of(st.st_mode) != files::Kind::Regular)
        return updater::failed(error,
                               QStringLiteral("更新包不是普通文件，而是%1：%2")
                                   .arg(updater::kind_words(files::kind_of(st.st_mode)), updater::shown_path(path)),
                               QStringLiteral("the update package is not a regular file: '%1'").arg(path));
    return true;
}

void UpdateThread::log_line(const char* level, const QString& text) const
{
    updater::append_program_log(install_dir, level, text);
}

void UpdateThread::fail(const updater::Failure& why)
{
    failed = true;
    log_line("ERROR", why.logged);
    emit error_signal(why.shown);
    if (failure_pause_ms > 0)
        QThread::msleep(ulong(failure_pause_ms));
}

namespace {

// Whether `path` is the file this process runs from: the updater at work,
// which a package without a new updater leaves in place.
bool is_own_file(const QString& path)
{
    struct stat running {};
    struct stat on_disk {};
    return ::stat("/proc/self/exe", &running) == 0 && ::stat(QFile::encodeName(path).constData(), &on_disk) == 0
        && running.st_dev == on_disk.st_dev && running.st_ino == on_disk.st_ino;
}

// The last line of every failure that leaves the old installation in place.
updater::Failure old_version_back(updater::Failure reason)
{
    reason.add({QStringLiteral("已恢复更新前的版本"), QStringLiteral("the previous version is back")});
    return reason;
}

} // namespace

void UpdateThread::start_new_program(updater::Installer& installer)
{
    // The next update needs the new updater as much as the user needs the
    // new program: either one that cannot run fails the update.
    // (The one that runs now needs no trying.)
    updater::Failure error;
    QString failed_one = self_name;
    const QString updater_file = install_dir + QLatin1Char('/') + self_name;
    const auto new_updater_runs = [&] {
        emit waiting_signal(QStringLiteral("正在检查新版本的更新程序能否运行"), self_check_ms);
        const bool runs = updater::updater_runs(updater_file, install_dir, self_check_ms, &error);
        emit waiting_signal(QString(), -1);
        return runs;
    };
    if (is_own_file(updater_file) || new_updater_runs()) {
        failed_one = exe_file_name;
        if (restart_software(exe_file_name, true, &error)) {
            updater::Failure cleanup;
            // When this fails, the journal left says what the next recovery
            // does: the clean-up finished, or, when "committed" could not be
            // written, the old installation back.
            if (!installer.discard_backup(&cleanup))
                log_line("WARNING", cleanup.logged);
            return;
        }
    }
    // Whatever of the new program still runs goes before its files do (one
    // that hung was ended with its session; this finds any other).
    updater::Failure still_running;
    if (!updater::end_application(install_dir + QLatin1Char('/') + exe_file_name, 0, 0, 10000, &still_running)) {
        error.add(still_running);
        fail(error);
        return;
    }
    // The old installation comes back and runs.
    updater::Failure undo_error;
    if (!installer.undo(&undo_error)) {
        error.add(updater::within(QStringLiteral("更新前的版本无法恢复："), QStringLiteral("the previous version cannot be put back: "),
                                  undo_error));
        fail(error);
        return;
    }
    log_line("INFO", QStringLiteral("the new %1 cannot run; the previous installation is back").arg(failed_one));
    updater::Failure message = old_version_back(error);
    updater::Failure again;
    if (!restart_software(exe_file_name, false, &again))
        message.add(again);
    fail(message);
}

void UpdateThread::keep_old_program(const updater::Failure& reason)
{
    fail(old_version_back(reason));
    // The installation was never touched. The program that handed over ends
    // by itself; when it has, it is started again, as after any update.
    const QString exe_path = install_dir + QLatin1Char('/') + exe_file_name;
    if (app_pid <= 0 || !updater::wait_for_own_end(exe_path, app_pid, exit_wait_ms)
        || !updater::processes_running(exe_path).isEmpty())
        return;
    updater::Failure error;
    if (!restart_software(exe_file_name, false, &error))
        fail(error);
}

void UpdateThread::run()
{
    // Everything reports through the signals; nothing leaves run().
    updater::Failure error;
    updater::Installer installer(install_dir, self_name);
    installer.program_name = exe_file_name;
    installer.keep_backup = true;
    updater::pause_point("checking");
    // The whole package is checked while the program still runs: a package
    // that would be refused leaves it alone.
    if (!package_is_usable(&error) || !installer.check(package_path(), &error)) {
        keep_old_program(error);
        emit finished();
        return;
    }
    if (!close_software(exe_file_name, &error)) {
        // Still running: starting it again would make a second one.
        fail(old_version_back(error));
        emit finished();
        return;
    }
    log_line("INFO", QStringLiteral("ended %1 to apply %2").arg(exe_file_name, package_path()));
    // An earlier apply cut short is finished or undone only now that nothing
    // of the installation runs.
    updater::Installer previous(install_dir, self_name);
    const bool earlier = previous.journal_present();
    if (!previous.recover(&error)) {
        // It could be neither finished nor undone: touch nothing more.
        fail(error);
    } else {
        if (earlier)
            log_line("INFO", QStringLiteral("an earlier update that was cut short is whole again"));
        run_time(0, 10);
        if (apply_update(installer, package_path(), &error)) {
            log_line("INFO", QStringLiteral("update applied from %1").arg(package_path()));
            start_new_program(installer);
            emit finished();
            return;
        }
        // A failed apply puts the old installation back and removes its
        // journal; a journal left says it could not.
        fail(installer.journal_present() ? error : old_version_back(error));
    }
    if (!restart_software(exe_file_name, false, &error))
        fail(error);
    emit finished();
}
