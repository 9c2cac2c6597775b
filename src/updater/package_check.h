#pragma once
// What an update package may ask of an installation, checked before anything
// is written: member names and deletion lines confined to the installation,
// only regular files, sizes within limits, a deletion list at the root.

#include "updater/failure.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace updater {

inline constexpr char kBackupDir[] = "backup_";
inline constexpr char kStagingDir[] = "temp_update";
inline constexpr char kJournalName[] = "update_journal.json";
inline constexpr char kLockName[] = "updater.lock";
inline constexpr char kDeletedList[] = "deleted_files.txt";
inline constexpr char kDataDir[] = "data";

struct PackageLimits {
    qint64 max_member_bytes = qint64(4) << 30;
    qint64 max_total_bytes = qint64(16) << 30;
    qint64 max_members = 100000;
    qint64 max_list_bytes = qint64(4) << 20;
};

// A path from a package (member name without its trailing "/" for folder
// entries, or a line of the deletion list): relative, "/"-separated, no
// backslash, drive letter, empty, "." or ".." part, no control character,
// and not inside the updater's own working entries (backup, staging,
// journal, lock). True when it passes; otherwise `error` says why, the
// person's words beginning with "路径" for the caller to say whose path.
bool check_relative_path(const QString& path, Failure* error);

// Decodes and splits a deletion list: UTF-8 (a leading byte-order mark
// dropped), lines ending in LF, CR or CR LF, each trimmed; blank lines
// skipped; every other line must pass check_relative_path.
bool parse_deleted_list(const QByteArray& bytes, QStringList* lines, Failure* error);

struct PackageMember {
    qint64 index = 0;      // position in the archive
    QString path;          // relative target path
    qint64 size = 0;       // declared size
    qint64 mtime = 0;      // seconds since the epoch, 0 when unknown
    int mode = -1;         // permission bits stored in the archive, -1 when none
};

struct PackagePlan {
    QList<PackageMember> files;   // in archive order
    QStringList deletions;        // relative paths, in list order
    qint64 total_bytes = 0;
};

// Reads the archive's directory and its root deletion list and checks both
// against the installation `install_dir` (canonical): no target or listed
// path may lead through a symbolic link or name a folder; a file the package
// installs finds folders (or nothing) on its way, never a file, and has
// names and a path the file system can hold wherever the apply puts it; no
// line may name the updater (`self_name`). Nothing is written. Messages cut
// long paths (shown_path()).
bool inspect_package(const QString& zip_path, const QString& install_dir, const QString& self_name,
                     const PackageLimits& limits, PackagePlan* plan, Failure* error);

// Reads every planned member through to its end without writing it, so a
// member whose data is damaged (checksum, size) is found before anything is
// changed: what unpack_package() would find, found while the program runs on.
bool verify_package(const QString& zip_path, const PackagePlan& plan, const PackageLimits& limits, Failure* error);

// Unpacks the planned members below `staging`, reading each one in blocks
// and refusing a member whose real size or checksum differs from its entry.
bool unpack_package(const QString& zip_path, const PackagePlan& plan, const QString& staging,
                    const PackageLimits& limits, Failure* error);

} // namespace updater
