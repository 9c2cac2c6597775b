#pragma once
// What a library must satisfy after every job, finished or cut short by a
// killed process: the database is sound, no picture has two rows, every
// stored picture has its vectors in the folder's index file, every thumbnail
// belongs to a row and, once the last job has ended, every vector belongs to
// a row. The scanning tests and the acceptance suite check the same things.

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace library_invariants {

struct StoredRow {
    qint64 file_id = 0;
    QString file_path; // relative to the library folder
    int status = 0;    // 0: analysed, with vectors
};

// One library folder as stored: its rows and its index file's ids.
struct StoredFolder {
    QString integrity; // PRAGMA integrity_check's first line ("ok")
    std::map<QString, std::vector<StoredRow>> rows; // relative path -> rows
    std::multiset<qint64> index;
};

// Ids of a folder's index file with the journal beside it; empty when there
// is no file. Fails the test when the file exists and cannot be loaded.
std::multiset<qint64> index_ids(const QString& index_file);

// Reads folder `folder_id` from the database file (read-only) and its index
// file with the journal beside it. A missing index file holds no ids; one
// Faiss cannot load fails the test.
StoredFolder read_stored_folder(const QString& database, const QString& index_file, qint64 folder_id);

// Checks `stored` against the files of the library folder `folder_path`
// (absolute paths; a name ending in .mp4 is a video, which has a row per
// frame). `thumbnail_of` gives a file's thumbnail path. With `final_round`
// every id of the index file must also have its row (a killed save may leave
// vectors whose rows the next scan writes).
void expect_sound(const StoredFolder& stored, const QString& folder_path, const QStringList& files,
                  const std::function<QString(const QString&)>& thumbnail_of, bool final_round);

} // namespace library_invariants
