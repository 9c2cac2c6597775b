#pragma once
// The updater's worker: ends the application, applies the package to the
// installation, starts the application again, and reports progress, a
// failure text and its end through three signals (delivered queued to the
// window). It works in the installation folder given to it, never in the
// working folder.

#include "updater/installer.h"

#include <QString>
#include <QThread>

#include <atomic>

class UpdateThread : public QThread
{
    Q_OBJECT
public:
    UpdateThread(const QString& zip_file, const QString& exe_file_name);

    QString zip_file;
    QString exe_file_name;
    QString backup_directory;

    // Where the installation lies (the updater's own folder), the process id
    // the application handed over (0: none), the updater's own file name, and
    // the pauses: 100 ms after each progress value, 3 s after a failure.
    QString install_dir;
    qint64 app_pid = 0;
    QString self_name;
    int step_pause_ms = 100;
    int failure_pause_ms = 3000;
    // How long the handed-over program gets to exit on its own before it is
    // ended forcibly.
    int exit_wait_ms = 60000;
    // How long the new program started after the update gets to tell that
    // its main window is up (a start under a sanitizer or on a slow disk
    // takes long; the bound is for one that never gets there): one that
    // does not, or ends before, brings the old installation back. The window
    // counts it down: it is as long as a person watching it would wait, and
    // still several times a first start on a slow disk.
    int ready_wait_ms = 60000;
    // A program that cannot tell (a version from before it could, or the
    // old one started again after a failure) has started once it still runs
    // after this long.
    int start_watch_ms = 1500;
    // How long the new updater gets to answer its self-check.
    int self_check_ms = 30000;

    // Set by run() before `finished` when any step failed (the package was
    // refused, the program could not be ended, the apply or the restart
    // failed); read after `finished`.
    std::atomic<bool> failed{false};

    void run_time(int start, int end);
    bool close_software(const QString& software_name, updater::Failure* error);
    // `new_version`: the program just installed, which must show that it
    // starts; otherwise a program that still runs after a moment has started.
    bool restart_software(const QString& software_path, bool new_version, updater::Failure* error);
    // Applies the package with `installer` (which keeps its backup until the
    // new program has started).
    bool apply_update(updater::Installer& installer, const QString& update_zip_path, updater::Failure* error);

signals:
    void update_progress_signal(int value);
    // The failure in the person's words (the log has the English).
    void error_signal(const QString& message);
    // A wait of at most `ms` milliseconds begins for what `what` says (the
    // window's words); `ms` < 0: the wait is over.
    void waiting_signal(const QString& what, int ms);
    // The worker's own end-of-work signal; only run() emits it.
    void finished();

protected:
    void run() override;

private:
    // Reports a failure: the program's log (English), the window (the
    // person's words), the pause.
    void fail(const updater::Failure& why);
    void log_line(const char* level, const QString& text) const;
    QString package_path() const;
    bool package_is_usable(updater::Failure* error) const;
    // Starts the new program; when it cannot run, puts the old installation
    // back and starts that one. Failures are reported.
    void start_new_program(updater::Installer& installer);
    // The update was refused before the program was ended: reports why and
    // starts the old program again once it has ended by itself.
    void keep_old_program(const updater::Failure& reason);
};
