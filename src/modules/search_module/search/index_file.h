#pragma once
// The per-folder vector index file: path rule, atomic replacement and a cheap
// identity stamp that tells a reader whether the file changed since it read it.
//
// Faiss writes its files in place; a crash or a full disk in the middle would
// leave a torn file that a search process might read. Every write therefore
// goes to a temporary file in the same folder, is flushed and fsynced, and is
// renamed over the old file (then the folder is fsynced), so a reader sees
// either the old or the new file.

#include "platform/file_primitives.h"

#include <faiss/Index.h>

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <stdexcept>

struct JournalReplay; // index_journal.h

// Failures of index files and of index operations.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "<data_index_folder>/<folder_id>.index", always with a forward slash.
QString folder_index_path(const QString& data_index_folder, qint64 folder_id);

// fsyncs the folder that holds `path`, which makes a rename into it, or a
// name made or removed there, durable.
void sync_folder_of(const QString& path);

// What identifies the content of one version of a folder file wherever it
// lies: its length and the CRC-32 of its bytes. A copy, a restore or a
// remount keeps it; any rewrite changes it.
struct ContentStamp {
    std::int64_t size = -1;
    std::uint32_t crc = 0;
    bool operator==(const ContentStamp&) const = default;
};

// Writes `index` in Faiss's own format to `path` atomically; `written` gets
// the content stamp of the new file. Throws IndexError with the cause; the
// previous file is then untouched and no temporary file is left behind.
void write_index_atomically(const faiss::Index& index, const QString& path, ContentStamp* written = nullptr);

// Reads an index file; `content` gets its content stamp. Throws
// faiss::FaissException for a damaged file and IndexError when the file
// cannot be opened or is not a regular file. A folder file whose header
// declares more than the file (or a folder) holds is damaged before anything
// is read; one whose flat vectors hold values that are not finite numbers is
// damaged too.
std::unique_ptr<faiss::Index> read_index_file(const QString& path, ContentStamp* content = nullptr);

// Folder files and journals are opened for reading with files::open_regular,
// through a link (an index folder may hold one): never waiting on a FIFO, a
// descriptor only for a regular file. (The journal's writer never writes
// through a link: index_journal.h.) Whether what such an open met is
// something other than a regular file (a FIFO, socket, device or folder),
// rather than nothing or a file the open refused (as it refuses anything
// this process may not read: `error` says why).
bool not_a_regular_file(const files::Opened& opened);

// Reads up to `n` bytes at `at`, whatever pieces the system gives; how many
// there were. Fewer than `n`: the file ended first (errno 0) or the read
// failed (errno says why).
size_t read_upto(int fd, void* out, size_t n, std::int64_t at);

// What the header of a folder file declares, read without reading its
// vectors: an identifier map ("IxM2", or "IxMp" without the reverse map)
// over a flat index ("IxFI", "IxF2" or "IxFl"), that is Faiss's header of
// each, the vectors as a count of 4-byte words and the words, then the
// identifiers as a count and 8 bytes each.
struct FolderFileLayout {
    enum class Shape {
        Foreign, // not an identifier map over a flat index
        Damaged, // such a header, but not what the file holds (`why` says how)
        FlatMap  // such a header, and the file holds what it declares
    };
    Shape shape = Shape::Foreign;
    std::string why;
    int dim = 0;
    std::int32_t metric = 0; // a faiss::MetricType, as stored
    std::int64_t n = 0;
    std::int64_t vectors_at = 0;
    std::int64_t ids_at = 0; // the identifier count
    std::int64_t end = 0;    // after the identifiers
};

// The layout of the file open as `fd`, `file_size` bytes long. A header
// that declares more than a folder can hold is damaged, whatever the file's
// length (a sparse file can be as long as any header says).
FolderFileLayout folder_file_layout(int fd, std::int64_t file_size);

// What one folder's vectors and identifiers can take at most, in bytes: the
// machine's memory and swap. Every reader holds a folder's vectors in
// memory, and the save process held all of them when it wrote the file.
std::int64_t folder_capacity_bytes();

// Whether the `bytes` / 4 floats at `data` (any alignment) are all finite
// numbers: a NaN or an infinity scores nothing against any query, so a
// vector holding one can never be found, and no writer of ours stores one.
bool all_finite(const void* data, size_t bytes);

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
// The stamp of the file open as `fd` (nullopt when fstat fails).
std::optional<FileStamp> open_file_stamp(int fd);

// The folder file with its journal applied; `stamp` gets the identity of the
// file version that was read, `content` its content stamp, `journal` what
// the journal added. Throws like read_index_file.
std::unique_ptr<faiss::Index> read_folder_index(const QString& path, FileStamp* stamp = nullptr,
                                                JournalReplay* journal = nullptr, ContentStamp* content = nullptr);
// The same for the folder file `path` already open as `fd` (read from its
// start whatever its offset; the descriptor stays open).
std::unique_ptr<faiss::Index> read_folder_index(int fd, const QString& path, FileStamp* stamp = nullptr,
                                                JournalReplay* journal = nullptr, ContentStamp* content = nullptr);

// The file identifiers of the folder file with its journal applied, read
// without loading the vectors (a folder of 100,000 pictures holds 600 MB of
// them). A journal without its file counts alone. Throws like
// read_index_file.
std::set<std::int64_t> read_folder_index_ids(const QString& path);
