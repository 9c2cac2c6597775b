#include "updater/update_thread.h"

#include "updater/file_ops.h"
#include "updater/process_control.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool UpdateThread::close_software(const QString& software_name, QString* error)
{
    return updater::end_application(install_dir + QLatin1Char('/') + software_name, app_pid, exit_wait_ms, 10000, error);
}

bool UpdateThread::restart_software(const QString& software_path, QString* error)
{
    return updater::start_application(install_dir + QLatin1Char('/') + software_path, install_dir, error);
}

bool UpdateThread::apply_update(const QString& update_zip_path, const QString& software_directory, QString* error)
{
    updater::Installer installer(software_directory, self_name);
    installer.program_name = exe_file_name;
    installer.band = [this](int start, int end) { run_time(start, end); };
    return installer.apply(update_zip_path, error);
}

QString UpdateThread::package_path() const
{
    return QDir::isAbsolutePath(zip_file) ? zip_file : QDir(install_dir).absoluteFilePath(zip_file);
}

bool UpdateThread::package_is_usable(QString* error) const
{
    // Checked before the program is ended: a package that is not a plain
    // file (missing, a folder, a pipe that would block the reader for ever)
    // must leave the running program alone.
    struct stat st {};
    const QString path = package_path();
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        *error = updater::errno_text(errno, path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("the update package is not a regular file: '%1'").arg(path);
        return false;
    }
    return true;
}

void UpdateThread::log_line(const char* level, const QString& text) const
{
    // The program's own log, in its line format, appended in one write so
    // lines of running processes never mix.
    const QString folder = install_dir + QStringLiteral("/logs");
    QDir().mkpath(folder);
    const QByteArray line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8()
                            + " | " + level + " | updater: " + text.toUtf8() + '\n';
    const int fd = ::open(QFile::encodeName(folder + QStringLiteral("/mylog.log")).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, line.constData(), size_t(line.size())) < 0) {
        // Nothing else can be told; the window shows the failure all the same.
    }
    ::close(fd);
}

void UpdateThread::fail(const QString& message)
{
    failed = true;
    log_line("ERROR", message);
    emit error_signal(message);
    if (failure_pause_ms > 0)
        QThread::msleep(ulong(failure_pause_ms));
}

void UpdateThread::run()
{
    // Everything here reports through the signals; nothing leaves run().
    QString error;
    if (!package_is_usable(&error)) {
        fail(error);
        emit finished();
        return;
    }
    if (!close_software(exe_file_name, &error)) {
        // Still running: starting it again would make a second one.
        fail(error);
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
        if (!apply_update(package_path(), install_dir, &error))
            fail(error);
        else
            log_line("INFO", QStringLiteral("update applied from %1").arg(package_path()));
    }
    if (!restart_software(exe_file_name, &error))
        fail(error);
    emit finished();
}
