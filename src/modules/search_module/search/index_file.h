#pragma once
// The per-folder vector index file: path rule, atomic replacement and a cheap
// identity stamp that tells a reader whether the file changed since it read it.
//
// Faiss writes its files in place; a crash or a full disk in the middle would
// leave a torn file that a search process might read. Every write therefore
// goes to a temporary file in the same folder, is flushed and fsynced, and is
// renamed over the old file (then the folder is fsynced), so a reader sees
// either the old or the new file.

#include <faiss/Index.h>

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <stdexcept>

// Failures of index files and of index operations.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "<data_index_folder>/<folder_id>.index", always with a forward slash.
QString folder_index_path(const QString& data_index_folder, qint64 folder_id);

// Writes `index` in Faiss's own format to `path` atomically. Throws IndexError
// with the cause; the previous file is then untouched and no temporary file
// is left behind.
void write_index_atomically(const faiss::Index& index, const QString& path);

// Reads an index file. Throws faiss::FaissException for a damaged file and
// IndexError when the file cannot be opened.
std::unique_ptr<faiss::Index> read_index_file(const QString& path);

// Scales every row of an n × d matrix to unit L2 length in place; a row of
// zeros stays zeros. (Faiss's fvec_renorm_L2 opens an OpenMP team for every
// call, which costs far more than the arithmetic for a batch or one query.)
void normalise_rows(float* x, size_t n, size_t d);

// A new, empty IndexIDMap2 over an IndexFlatIP of dimension `dim`.
std::unique_ptr<faiss::Index> new_id_map_index(int dim);

// What identifies one version of a file without reading it: a rename gives a
// new inode, a rewrite a new size or modification time.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// nullopt when nothing exists at `path`.
std::optional<FileStamp> file_stamp(const QString& path);

// ---- the folder file's journal ----
//
// Rewriting a whole folder file after every saved batch costs time in
// proportion to the folder (and an fsync of all of it), so a scan of a large
// folder would spend more time keeping its file current than analysing. A
// batch is therefore appended (and fsynced) to "<file>.log", a journal of
// additions and removals that extends exactly one version of the folder file;
// the folder file itself is replaced atomically whenever the journal has
// grown past a quarter of it. Readers apply the journal to the file they
// read; a journal of an older version of the file (a crash between the
// replacement and the journal's removal) is ignored, and a torn last record
// (a crash while appending) ends the journal. The folder file alone stays a
// plain Faiss index that lags the journal's last batches at most.

QString journal_path(const QString& index_path);

class IndexJournal {
public:
    // Appends one record and fsyncs. A journal of another base (or none) is
    // started afresh with `base` as its base. On failure the journal is cut
    // back to where it was and IndexError is thrown.
    static void append_add(const QString& index_path, const FileStamp& base, const std::vector<std::int64_t>& ids,
                           const float* vectors, int dim);
    static void append_remove(const QString& index_path, const FileStamp& base, const std::vector<std::int64_t>& ids);

    // Applies the valid records of the journal of `base` to `index`; returns
    // the bytes they take (0 when there is no journal of that base).
    static std::int64_t apply(faiss::Index& index, const QString& index_path, const FileStamp& base);

    static void remove(const QString& index_path);
};

// The folder file with its journal applied; `stamp` gets the identity of the
// file version that was read, `journal_bytes` the length of the journal's
// valid part (0: no journal of this version). Throws like read_index_file.
std::unique_ptr<faiss::Index> read_folder_index(const QString& path, FileStamp* stamp = nullptr,
                                                std::int64_t* journal_bytes = nullptr);

// As read_folder_index, for searching only: a file written as an IndexIDMap2
// comes back as a plain IndexIDMap, so no reverse map of its identifiers is
// built (a hash-map insert per vector, most of the load time of a large
// file). Searches, additions and removals behave the same; what needs the
// reverse map (reconstruct by identifier) is not offered.
std::unique_ptr<faiss::Index> read_folder_index_for_search(const QString& path, FileStamp* stamp = nullptr);
