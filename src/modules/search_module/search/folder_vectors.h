#pragma once
// A folder's vectors as the search process holds them: the folder file's
// vectors and identifiers read straight into memory of their own, plus what
// the file's journal added, ready for the vector scan.
//
// Faiss's reader value-initialises every vector array before it reads into
// it, so each page of a multi-gigabyte library is first faulted in and
// zeroed by one pass and then filled by another. Here the file's layout (an
// identifier map over a flat inner-product index, as the save process writes
// it) is found by position and its vectors are mapped copy-on-write: the
// search holds the system's cached pages of the file themselves, so nothing
// is allocated, zeroed or copied (fresh memory costs more per page than the
// copy into it, on a virtual machine several times more). The content
// checksum that ties the file to its journal is taken piece by piece on
// several threads, which also brings the pages in. Where a file cannot be
// mapped, its vectors are read into fresh memory instead. A file with this
// layout's header that does not hold what the header declares (cut short,
// grown with garbage, counts of more than it holds) is damaged, and nothing
// of it is mapped or read. Files of any other layout go through Faiss's
// reader, from the descriptor whose header was looked at.
//
// The save process never changes a folder file in place (it writes a new
// one and renames it), so a mapping always sees the version it was made of.
// A file that another program cuts short in place while it is held can no
// longer be read past its new end: every read of the mapping goes through
// read_mapped (mapped_read.h), so the read that meets the cut fails (the
// scan reports the run, the journal's removal throws FolderFileCut, the load
// reports the file damaged) and the search process lives on.
//
// Once read, a folder follows its journal: records appended since the last
// read are applied alone while the folder file itself is unchanged.

#include "modules/search_module/search/index_journal.h"
#include "modules/search_module/search/vector_scan.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

// Anonymous memory of its own (never part of the heap). Up to `*huge_budget`
// bytes of it (taken from the budget) are asked to be backed by huge pages,
// so they are faulted in 2 MB at a time by whatever first writes them.
// Throws std::bad_alloc.
class VectorMemory {
public:
    VectorMemory() = default;
    explicit VectorMemory(std::size_t bytes, std::size_t* huge_budget = nullptr);
    // The bytes [offset, offset + bytes) of the file behind `fd`, mapped
    // privately: reads see the file, writes go to a copy of their page.
    // Empty when the system refuses the mapping. The vectors of a folder
    // file start 2 bytes past a 4-byte boundary: read data() with unaligned
    // loads.
    static VectorMemory map_file(int fd, std::int64_t offset, std::size_t bytes);
    ~VectorMemory();
    VectorMemory(VectorMemory&& other) noexcept;
    VectorMemory& operator=(VectorMemory&& other) noexcept;
    VectorMemory(const VectorMemory&) = delete;
    VectorMemory& operator=(const VectorMemory&) = delete;

    float* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }
    bool mapped_file() const { return mapped_file_; }

private:
    void release();
    void* map_ = nullptr;
    std::size_t map_bytes_ = 0;
    float* data_ = nullptr;
    std::size_t bytes_ = 0;
    bool mapped_file_ = false;
};

// How much memory the system has free as whole huge pages right now. Asking
// for more makes the kernel compact memory at every fault (on a busy machine
// that cost 10 s of system time for 600 MB, twenty times the read itself).
std::size_t free_huge_page_bytes();

// The folder file behind a mapping was cut short while it was read or
// changed through the mapping; what was being changed is lost.
class FolderFileCut : public IndexError {
public:
    using IndexError::IndexError;
};

class FolderVectors : public JournalTarget {
public:
    explicit FolderVectors(int dim) : dim_(dim) {}

    int dim() const override { return dim_; }
    bool holds(std::int64_t id) const override;
    void add(const std::vector<std::int64_t>& ids, const void* vectors) override;
    void mark(const std::int64_t* ids, std::size_t n) override;
    // Throws FolderFileCut when the mapped file was cut short: the folder
    // must then be read anew.
    std::int64_t remove_marked() override;
    void unmark() override;
    // Removes every vector of the identifiers; returns how many. Throws as
    // remove_marked() does.
    std::int64_t remove(const std::vector<std::int64_t>& ids);

    std::size_t ntotal() const { return base_n_ + added_ids_.size(); }
    // Whether the file's vectors are held as a mapping of the file.
    bool maps_file() const { return base_.mapped_file(); }
    // Appends this folder's vectors to `runs` (valid until the next change).
    void append_runs(std::vector<VectorRun>& runs) const;

    // Applies the records that the journal of the folder file `path` gained
    // since the last read; false when the folder must be read anew (the
    // journal is gone, was started again, or is not of the file held).
    // `records` gets the number of vectors added and removed.
    bool catch_up(const QString& path, std::int64_t* records = nullptr);

    // The folder file version held, its content, and how much of its
    // journal has been applied.
    FileStamp file;
    ContentStamp content;
    std::optional<FileStamp> journal;
    std::int64_t journal_bytes = 0;

private:
    friend struct FolderReader;
    int dim_;
    VectorMemory base_;
    std::vector<std::int64_t> base_ids_;
    std::size_t base_n_ = 0;
    std::vector<float> added_;
    std::vector<std::int64_t> added_ids_;
    // Every identifier held, made when a journal of another version is folded in.
    mutable std::optional<std::unordered_set<std::int64_t>> held_;
    // One flag per vector held (the file's, then the journal's) while a
    // removal is read, and how many are set.
    std::vector<bool> marks_;
    std::size_t marked_ = 0;
};

struct FolderRead {
    enum class Failure {
        None,
        Missing, // no file
        Damaged, // not readable as an index
        Memory,  // no memory for its vectors
        Refused, // an index, but not one to search (`what` says why)
        Other    // `what` says what
    };
    std::unique_ptr<FolderVectors> vectors;
    Failure failure = Failure::None;
    QString what;
};

// Reads the folder files `paths` with their journals applied, in scope of
// `dim`-wide vectors, on up to `threads` threads (0: the machine's cores).
// One result per path, in order; a failure of one file leaves the others.
// `map_files` false reads every file's vectors into fresh memory (what a
// file that cannot be mapped gets).
std::vector<FolderRead> read_folder_vectors(const QStringList& paths, int dim, int threads = 0, bool map_files = true);
