#include "updater/update_thread.h"

#include "updater/process_control.h"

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
    installer.band = [this](int start, int end) { run_time(start, end); };
    return installer.apply(update_zip_path, error);
}

void UpdateThread::fail(const QString& message)
{
    emit error_signal(message);
    if (failure_pause_ms > 0)
        QThread::msleep(ulong(failure_pause_ms));
}

void UpdateThread::run()
{
    // Everything here reports through the signals; nothing leaves run().
    QString error;
    updater::Installer previous(install_dir, self_name);
    const bool whole = previous.recover(&error);
    if (!whole) {
        // An earlier apply could not be finished or undone: touch nothing more.
        fail(error);
    } else if (!close_software(exe_file_name, &error)) {
        fail(error);
    } else {
        run_time(0, 10);
        if (!apply_update(zip_file, install_dir, &error))
            fail(error);
    }
    if (!restart_software(exe_file_name, &error))
        emit error_signal(error);
    emit finished();
}
