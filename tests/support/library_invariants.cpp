/*
 * Reads a library folder back from disk and checks that its two stores agree. read_stored_folder()
 * takes the rows from SQLite and the vector ids through index_ids() into one StoredFolder, which
 * expect_sound() then compares with the folder's files and thumbnails. Problems are reported as
 * non-fatal gtest failures, so the reading goes on or returns what it has and one run can show
 * several.
 */
#include "library_invariants.h"

#include "modules/search_module/search/index_file.h"

#include <faiss/IndexIDMap.h>
#include <faiss/index_io.h>

#include <QFile>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

namespace library_invariants {

std::multiset<qint64> index_ids(const QString& path)
{
    std::multiset<qint64> ids;
    if (!QFile::exists(path))
        return ids;
    std::unique_ptr<faiss::Index> index;
    try {
        // Loaded alone first, so that a damaged index file is reported apart from a damaged
        // journal; this result is then replaced by the one with the journal.
        index.reset(faiss::read_index(QFile::encodeName(path).constData()));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "index file does not load: " << e.what();
        return ids;
    }
    // The folder's vectors are the file plus its journal (batches appended
    // since the file was last replaced).
    try {
        index = read_folder_index(path);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "index file and journal do not load: " << e.what();
        return ids;
    }
    auto* map = dynamic_cast<faiss::IndexIDMap2*>(index.get());
    EXPECT_TRUE(map) << "the index file holds no id map";
    // EXPECT_TRUE does not leave the function, so a null map has to be kept out here. The multiset
    // keeps an id as often as the map lists it.
    if (map)
        ids.insert(map->id_map.begin(), map->id_map.end());
    return ids;
}

StoredFolder read_stored_folder(const QString& database, const QString& index_file, qint64 folder_id)
{
    StoredFolder s;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "the database does not open: " << database.toStdString();
        // SQLite usually hands back a handle even when opening fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return s;
    }
    // Waits up to 10 seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    // When the check cannot run, integrity stays empty, which expect_sound() reports because it is
    // not "ok".
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        s.integrity = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT file_id, file_path, status FROM FileBase WHERE folder_id = ? ORDER BY file_path",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, folder_id);
        while (sqlite3_step(st) == SQLITE_ROW) {
            StoredRow r;
            r.file_id = sqlite3_column_int64(st, 0);
            r.file_path = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
            r.status = sqlite3_column_int(st, 2);
            s.rows[r.file_path].push_back(r);
        }
    } else {
        ADD_FAILURE() << "the rows cannot be read: " << sqlite3_errmsg(db);
    }
    // Finalized before the close, since sqlite3_close() refuses while a statement is open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    s.index = index_ids(index_file);
    return s;
}

void expect_sound(const StoredFolder& s, const QString& folder_path, const QStringList& files,
                  const std::function<QString(const QString&)>& thumbnail_of, bool final_round)
{
    EXPECT_EQ(s.integrity, QStringLiteral("ok")) << "the database is damaged";
    // Takes the ids of all rows, whatever their status and also for paths not in `files`, so a
    // vector counts as orphaned only when the folder has no row for it.
    std::set<qint64> row_ids;
    for (const auto& [path, rows] : s.rows)
        for (const StoredRow& r : rows)
            row_ids.insert(r.file_id);
    for (const QString& file : files) {
        // Cuts the folder and one separator: "/lib/a/b.png" under "/lib" becomes "a/b.png", the
        // key form of s.rows. folder_path must therefore not end in a slash.
        const QString rel = file.mid(folder_path.size() + 1);
        const auto it = s.rows.find(rel);
        const bool is_video = file.endsWith(QStringLiteral(".mp4"));
        // A file without rows counts as 0, which passes unless it has a thumbnail.
        const size_t n = it == s.rows.end() ? 0 : it->second.size();
        if (!is_video)
            EXPECT_LE(n, 1u) << "more than one row: " << rel.toStdString();
        if (QFile::exists(thumbnail_of(file)))
            EXPECT_GE(n, 1u) << "thumbnail without rows: " << rel.toStdString();
        // Only rows with status 0 must have a vector; the others are not looked up in the index.
        if (it != s.rows.end())
            for (const StoredRow& r : it->second)
                if (r.status == 0)
                    EXPECT_TRUE(s.index.count(r.file_id)) << "row without vectors: " << rel.toStdString();
    }
    if (final_round)
        for (qint64 id_in_index : s.index)
            EXPECT_TRUE(row_ids.count(id_in_index)) << "vector without a row: " << id_in_index;
}

} // namespace library_invariants
