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
