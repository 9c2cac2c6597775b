#pragma once
// Applies an update package to an installation folder so that, whatever
// happens to the process, the folder ends as the old installation or the new
// one, byte for byte. A journal in the installation records the phase:
//   prepare   – the staging copy and the backup are being made; the
//               installation is untouched;
//   apply     – the backup is complete; files are being replaced;
//   watch     – the installation is the new one, its backup is kept, and its
//               program has not yet been seen to start (keep_backup);
//   committed – the installation is the new one; only clean-up is left.
// recover() reads the journal left by a process that died and finishes or
// undoes its work: a new installation whose start nobody saw goes back to
// the old one. Everything under "data" at the top is left out of the
// backup; what a package does there is saved and undone path by path.

#include "updater/package_check.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>

namespace updater {

class Installer {
public:
    // `install_dir`: the installation folder; `self_name`: the updater's own
    // file name there, which no deletion line may name.
    Installer(const QString& install_dir, const QString& self_name);

    // Called between the steps with the progress bands (start, end) that the
    // window shows; the owner paces them.
    std::function<void(int, int)> band;
    PackageLimits limits;
    // The program's file name in the installation (besides the updater's own):
    // a package member that lands on either stays executable, whatever
    // permission bits the archive carries, so the restart and every later
    // update can run them.
    QString program_name;

    // When set, a successful apply keeps its backup and its journal (phase
    // "watch"): the new installation is in place, and undo() can still bring
    // the old one back, until discard_backup(). The updater keeps them until
    // the new program has started; a kill before that leaves the journal,
    // and recover() brings the old installation back.
    bool keep_backup = false;

    // Everything that can be checked of the package without changing the
    // installation: its directory and deletion list against the installation,
    // every member's data read through (checksums, sizes), and the free
    // space. Nothing is written.
    bool check(const QString& zip_path, Failure* error);

    // Applies the package. On a failure the installation is put back (when it
    // had been touched), nothing of the apply is left behind, and `error`
    // describes the failure; when putting it back fails as well, the journal
    // stays for the next recover().
    bool apply(const QString& zip_path, Failure* error);

    // After an apply with keep_backup: puts the old installation back from the
    // kept backup (journalled, so a kill in the middle is undone by
    // recover()), then removes the backup.
    bool undo(Failure* error);
    // After an apply with keep_backup: the new installation stays (the
    // journal says so before the backup goes), then the backup and the
    // journal are removed.
    bool discard_backup(Failure* error);

    // Finishes or undoes an apply that a dead process left, and removes what
    // an apply left behind that nothing needs any more (a backup or staging
    // folder without a journal). True when there was nothing to do or the
    // installation is whole again.
    bool recover(Failure* error);
    bool journal_present() const;
    // True when the journal says a new installation waits for its program to
    // be seen starting (an updater at work, or one killed meanwhile).
    bool journal_watches() const;

    // What an apply of `plan` writes beyond what lies on disk already: the
    // staged copy of the package's files, and the backup's copies (files
    // under data/ that the package replaces or deletes, and every file when
    // the file system cannot hard-link the rest).
    qint64 bytes_needed(const PackagePlan& plan) const;

    QString backup_dir() const { return root_ + QLatin1Char('/') + QLatin1String(kBackupDir); }
    QString staging_dir() const { return root_ + QLatin1Char('/') + QLatin1String(kStagingDir); }
    QString journal_path() const { return root_ + QLatin1Char('/') + QLatin1String(kJournalName); }
    const QString& root() const { return root_; }

private:
    struct Journal {
        QString phase;
        QStringList data_paths;    // paths below data/ that the package writes or deletes
        QStringList data_saved;    // those of them that existed and were saved
        QStringList data_folders;  // folders below data/ that the package creates
    };
    bool write_journal(const Journal& j, Failure* error);
    bool read_journal(Journal* j, Failure* error) const;
    bool take_backup(const PackagePlan& plan, Journal* j, Failure* error);
    bool install(const PackagePlan& plan, Failure* error);
    bool restore(const Journal& j, Failure* error);
    bool restore_tree(const QString& rel, Failure* error);
    bool finish(Failure* error);
    // After a restore: the journal first (the installation is whole again),
    // then the backup and the staging folder.
    bool clean_after_restore(Failure* error);
    bool check_space(const PackagePlan& plan, Failure* error) const;
    QStringList reserved_top() const;
    void report(int start, int end) const;

    QString root_;
    QString self_name_;
    // The journal of an apply whose backup is kept (keep_backup).
    Journal kept_;
    bool backup_kept_ = false;
};

// Backup of `software_directory` into `backup_directory` (replaced), leaving
// out the entries that ignore_folder() names at the top level.
bool backup_software(const QString& software_directory, const QString& backup_directory, Failure* error);
QStringList ignore_folder(const QString& path, const QStringList& filenames);
// Removes the entries directly inside `directory` except a folder named
// exactly `ignore_dir`; stops at the first failure.
bool delete_dir_except_ignore_dir(const QString& directory, const QString& ignore_dir, Failure* error);

// Small helpers beside the worker: trimmed lines of a text file, and JSON in
// and out (written atomically, indented by 4, non-ASCII escaped).
QStringList read_from_file(const QString& filename, bool* ok = nullptr);
QJsonValue read_json(const QString& json_file_name, bool* ok = nullptr);
bool write_json(const QString& json_file_name, const QJsonValue& data, Failure* error);

} // namespace updater
