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
#include <set>
#include <vector>
#include <stdexcept>

// Failures of index files and of index operations.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "<data_index_folder>/<folder_id>.index", always with a forward slash.
QString folder_index_path(const QString& data_index_folder, qint64 folder_id);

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

// Opens the file at `path` for reading without waiting on it (opening a FIFO
// waits for a writer): a descriptor only for a regular file. -1 otherwise,
// with `*regular` false when something else (a FIFO, socket, device or
// folder) is there, true with errno set when the open failed (as it does
// for anything this process may not read).
int open_regular_file(const QString& path, bool* regular);

// Reads up to `n` bytes at `at`, whatever pieces the system gives; how many
// there were. Fewer than `n`: the file ended first (errno 0) or the read
// failed (errno says why).
size_t read_upto(int fd, void* out, size_t n, std::int64_t at);

// Closes the descriptor it holds (none: -1) when it goes.
struct FdCloser {
    int fd = -1;
    ~FdCloser();
};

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

// ---- the folder file's journal ----
//
// Rewriting a whole folder file after every saved batch costs time in
// proportion to the folder (and an fsync of all of it), so a scan of a large
// folder would spend more time keeping its file current than analysing. A
// batch is therefore appended (and fsynced) to "<file>.log", a journal of
// additions and removals that extends one version of the folder file, named
// in its header by that version's content stamp; the folder file itself is
// replaced atomically whenever the journal has grown past a quarter of it.
// Readers apply the journal to the file they read. A torn last record (a
// crash while appending) ends the journal.
//
// A journal whose base is not the file beside it (the file was replaced and
// the crash came before the journal's removal, or an older file was put
// back) is folded in rather than dropped: its removals are applied and its
// additions are added for the identifiers the file does not hold, so nothing
// the journal alone holds is lost and nothing the file holds is doubled. The
// writer then makes the fold durable by replacing the file. A journal that
// cannot be read at all is set aside under a new name, never deleted.

QString journal_path(const QString& index_path);

struct JournalReplay {
    enum class Match {
        None,      // no journal
        Extends,   // the journal extends exactly the file read
        Folded,    // a journal of another version, folded in
        Unreadable // not a journal of this program: nothing applied
    };
    Match match = Match::None;
    std::int64_t valid_bytes = 0; // the journal's length up to its last whole record
    std::int64_t added = 0;       // vectors added from it
    std::int64_t removed = 0;     // entries removed by it
};

// What a journal's records are applied to: a folder's index as the save
// process holds it, or its vectors as the search process holds them.
class JournalTarget {
public:
    virtual ~JournalTarget() = default;
    virtual int dim() const = 0;
    // Whether the target holds a vector of `id` now (asked only while a
    // journal of another version is folded in).
    virtual bool holds(std::int64_t id) const = 0;
    // Appends ids.size() vectors of dim() values (their memory may be
    // unaligned for floats).
    virtual void add(const std::vector<std::int64_t>& ids, const void* vectors) = 0;
    // Removes every vector of the identifiers; returns how many.
    virtual std::int64_t remove(const std::vector<std::int64_t>& ids) = 0;
};

class IndexJournal {
public:
    // Appends one record and fsyncs. A journal of another base (or none) is
    // started afresh with `base` as its base. On failure the journal is cut
    // back to where it was and IndexError is thrown.
    static void append_add(const QString& index_path, const ContentStamp& base, const std::vector<std::int64_t>& ids,
                           const float* vectors, int dim);
    static void append_remove(const QString& index_path, const ContentStamp& base,
                              const std::vector<std::int64_t>& ids);

    // Applies the valid records of the journal to `index`, the version of the
    // folder file whose content stamp is `base` (a default stamp: no file).
    static JournalReplay apply(faiss::Index& index, const QString& index_path, const ContentStamp& base);
    static JournalReplay apply(JournalTarget& target, const QString& index_path, const ContentStamp& base);

    // Applies the records that begin at byte `from` or later (past the
    // header) to a target that holds the file `base` with every record
    // before `from` applied. Only a journal that extends `base` is applied:
    // for any other match nothing is, and the target must be read anew. A
    // journal shorter than `from` reads as Unreadable. `stamp` gets the
    // identity of the journal read.
    static JournalReplay apply_from(JournalTarget& target, const QString& index_path, const ContentStamp& base,
                                    std::int64_t from, std::optional<FileStamp>* stamp = nullptr);

    static void remove(const QString& index_path);
    // Renames the journal to "<journal>.unreadable-<ms since the epoch>";
    // returns the new name (empty when the rename failed).
    static QString set_aside(const QString& index_path);
};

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
