#pragma once
// A data root with real files (thumbnails, index files, a library database,
// temporary pictures, a link, a hidden file), the settings naming it, and
// checks that a library is whole at one root and byte-identical.

#include "modules/window_utils/settings_window/data_relocation.h"
#include "temp_workdir.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <string>
#include <vector>

// The rows of a table that cannot run here (no permission to mount) skip
// only themselves; the test is skipped only when no row could run.
struct SkippedRows {
    std::vector<std::string> rows;  // "row: why"
    void add(const std::string& row, const char* why) { rows.push_back(row + ": " + why); }
    bool all_of(std::size_t total) const { return rows.size() == total; }
    std::string text() const;
};

class RelocationTest : public WorkDirTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Fills <work>/data (or `where`) with the library files and points the
    // settings at it.
    void make_library(int extra_files = 0, const QString& where = {});
    // The same for the next row of a table: the process state reset and
    // <work>/data made anew.
    void remake_library(int extra_files = 0);
    relocation::Folders stored_folders() const;
    // Relative path -> content of every file (links as "-> target").
    static QMap<QString, QByteArray> contents(const QString& root);
    // `files` without the mark a move leaves at the top of its new root
    // until it has ended.
    static QMap<QString, QByteArray> without_mark(QMap<QString, QByteArray> files);
    // True when `root` holds exactly the library made by make_library.
    bool whole_at(const QString& root) const;
    // Number of files (not folders) under `root`.
    static int file_count(const QString& root);
    // A small tmpfs (another file system) mounted under the work folder, or
    // "" when mounting is not allowed here.
    QString mount_tmpfs(const QString& size);
    // A ramfs (a file system that keeps no birth times) mounted under the
    // work folder, or "" when mounting is not allowed here.
    QString mount_ramfs();
    // `source` bind-mounted on a new folder under the work folder (one
    // folder under a second name), or "" when mounting is not allowed here.
    QString bind_mount(const QString& source);
    // `path` bind-mounted onto itself: it keeps its inode and bytes but
    // cannot be renamed or removed (EBUSY) until `release`. False when
    // mounting is not allowed here.
    bool hold(const QString& path);
    void release(const QString& path);

    // Tells which rows of the table were skipped, in the output and the
    // test's record.
    void report(const SkippedRows& skipped);

    QString root;  // the current data root, canonical
    QMap<QString, QByteArray> library;

private:
    QStringList mounts_;
};
