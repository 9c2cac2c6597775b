/*
 * Turns folder index files into vectors that can be scanned, and keeps them current as the journal
 * grows. read_folder_vectors opens the files one after another on the calling thread, hands the
 * reading and checking to a pool as tasks, and once those have joined runs a closing step per file
 * that combines the checksums and replays the journal. A Pending carries one file through these
 * steps, and its first failure decides the result. A FolderVectors has two parts, the base from
 * the file and the vectors added since; removal marks positions across both, then closes the gaps
 * in place.
 */
#include "modules/search_module/search/folder_vectors.h"

#include "modules/search_module/search/mapped_read.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/impl/FaissException.h>

#include <QFile>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- VectorMemory ----

namespace {

// Read once, at the first call, and kept for the life of the process. A file that cannot be opened
// or parsed counts as 0 and gives 2 MiB (2 << 20 = 2,097,152 bytes). VectorMemory builds an
// address mask from the result, so it has to be a power of two.
std::size_t huge_page_size()
{
    static const std::size_t size = [] {
        QFile f(QStringLiteral("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"));
        const std::size_t read = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toULongLong() : 0;
        return read ? read : std::size_t(2) << 20;
    }();
    return size;
}

} // namespace

std::size_t free_huge_page_bytes()
{
    // /proc/buddyinfo: per zone, the free blocks of 1, 2, 4 ... pages.
    QFile f(QStringLiteral("/proc/buddyinfo"));
    // 0 leads to an empty huge-page budget, so the vectors are then held in ordinary pages.
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::size_t bytes = 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // "Node 0, zone Normal" then the counts of orders 0, 1, ...
        for (qsizetype order = 0; order + 4 < fields.size(); ++order) {
            // Fields 0 to 3 are the words before the counts. With 4 KiB pages order 9 is 4096 << 9
            // = 2 MiB, so for 2 MiB huge pages the counts from order 9 up are added: 3 free blocks
            // of order 10 give 12 MiB.
            const std::size_t block = page << order;
            if (block >= huge_page_size())
                bytes += fields[order + 4].toULongLong() * block;
        }
    }
    return bytes;
}

// Anonymous memory for `bytes` bytes, zero-filled by the kernel. `huge_budget` may be null, which
// means no huge pages are asked for; otherwise it is lowered by what was granted, so several
// allocations can share one budget.
VectorMemory::VectorMemory(std::size_t bytes, std::size_t* huge_budget)
{
    if (bytes == 0)
        return;
    const std::size_t huge = huge_page_size();
    const bool aligned = bytes >= huge;
    // Room to start on a huge-page boundary.
    const std::size_t map_bytes = bytes + (aligned ? huge : 0);
    void* map = ::mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        throw std::bad_alloc();
    // munmap needs the address and length that mmap gave, and data_ may start further on, so both
    // are kept apart from data_ and bytes_.
    map_ = map;
    map_bytes_ = map_bytes;
    auto start = reinterpret_cast<std::uintptr_t>(map);
    if (aligned) {
        // Rounds up to the next multiple of `huge`: with 2 MiB, 0x7f0000123000 becomes
        // 0x7f0000200000. At most huge - 1 bytes are skipped, which the extra `huge` bytes of the
        // mapping cover.
        start = (start + huge - 1) & ~std::uintptr_t(huge - 1);
        // Whole huge pages only, as far as the budget goes: 5 MiB of vectors with a budget of 100
        // MiB asks for 4 MiB. A null budget gives 0, which also keeps the subtraction below from
        // touching it.
        const std::size_t asked = huge_budget ? std::min(bytes, *huge_budget) / huge * huge : 0;
        // Only a request: without huge pages the memory works the same.
        if (asked && ::madvise(reinterpret_cast<void*>(start), asked, MADV_HUGEPAGE) == 0)
            *huge_budget -= asked;
    }
    data_ = reinterpret_cast<float*>(start);
    bytes_ = bytes;
}

// Maps a part of the file, or returns an empty object when there is nothing to map or mmap
// refuses; the caller tells by data() being null and reads the file instead. The mapping stays
// valid after `fd` is closed.
VectorMemory VectorMemory::map_file(int fd, std::int64_t offset, std::size_t bytes)
{
    VectorMemory m;
    if (bytes == 0 || offset < 0)
        return m;
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    // mmap takes only offsets on a page boundary, so the mapping begins at the page that holds
    // `offset` and data_ points into it: with 4 KiB pages, offset 4150 maps from 4096 and data_
    // lies 54 bytes in.
    const std::int64_t start = offset / page * page;
    const std::size_t map_bytes = bytes + std::size_t(offset - start);
    // Writable but private: remove_marked moves vectors within this memory, and the pages it
    // writes become copies of this process while the file stays as it is.
    void* map = ::mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, off_t(start));
    if (map == MAP_FAILED)
        return m;
    m.map_ = map;
    m.map_bytes_ = map_bytes;
    m.data_ = reinterpret_cast<float*>(static_cast<char*>(map) + (offset - start));
    m.bytes_ = bytes;
    m.mapped_file_ = true;
    return m;
}

VectorMemory::~VectorMemory()
{
    release();
}

VectorMemory::VectorMemory(VectorMemory&& other) noexcept
{
    *this = std::move(other);
}

VectorMemory& VectorMemory::operator=(VectorMemory&& other) noexcept
{
    // Releasing first leaves this object empty, so the swaps hand `other` null fields and its
    // destructor unmaps nothing. Without the self check a self-move would unmap its own vectors.
    if (this != &other) {
        release();
        std::swap(map_, other.map_);
        std::swap(map_bytes_, other.map_bytes_);
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
        std::swap(mapped_file_, other.mapped_file_);
    }
    return *this;
}

void VectorMemory::release()
{
    if (map_)
        ::munmap(map_, map_bytes_);
    // Clearing the fields makes a second release harmless and is what operator= relies on when it
    // swaps.
    map_ = nullptr;
    map_bytes_ = 0;
    data_ = nullptr;
    bytes_ = 0;
    mapped_file_ = false;
}

// ---- FolderVectors ----

bool FolderVectors::holds(std::int64_t id) const
{
    // The set is built at the first question, so a folder that is never asked costs nothing. From
    // then on add and remove_marked have to keep it in step with the two identifier lists.
    if (!held_) {
        held_.emplace(base_ids_.begin(), base_ids_.begin() + std::ptrdiff_t(base_n_));
        held_->insert(added_ids_.begin(), added_ids_.end());
    }
    return held_->count(id) > 0;
}

// `vectors` holds ids.size() rows of dim_ floats, packed one after another in the order of `ids`;
// memcpy takes them at any alignment. Growing added_ may move it, so runs handed out by
// append_runs before this call must not be used after it.
void FolderVectors::add(const std::vector<std::int64_t>& ids, const void* vectors)
{
    const std::size_t old = added_.size();
    added_.resize(old + ids.size() * std::size_t(dim_));
    std::memcpy(added_.data() + old, vectors, ids.size() * std::size_t(dim_) * sizeof(float));
    added_ids_.insert(added_ids_.end(), ids.begin(), ids.end());
    if (held_)
        held_->insert(ids.begin(), ids.end());
}

// `ids` must be sorted ascending, since they are looked up by binary search. Marks are by
// position, base first and then added: with 3 base vectors, marks_[4] is the second added one.
// Only identifiers are read here, so a mapped file is not touched.
void FolderVectors::mark(const std::int64_t* ids, std::size_t n)
{
    const std::size_t total = ntotal();
    if (n == 0 || total == 0)
        return;
    if (marks_.size() != total)
        marks_.assign(total, false);
    const auto listed = [&](std::int64_t id) { return std::binary_search(ids, ids + n, id); };
    for (std::size_t i = 0; i < base_n_; ++i)
        if (!marks_[i] && listed(base_ids_[i])) {
            // A vector already marked is skipped by the test above, so overlapping lists do not
            // count it twice in marked_.
            marks_[i] = true;
            ++marked_;
        }
    for (std::size_t i = 0; i < added_ids_.size(); ++i)
        if (!marks_[base_n_ + i] && listed(added_ids_[i])) {
            marks_[base_n_ + i] = true;
            ++marked_;
        }
}

void FolderVectors::unmark()
{
    marks_.clear();
    marked_ = 0;
}

// Removes the marked vectors and returns how many went, counting vectors rather than identifiers.
// Pointers from append_runs are out of date afterwards.
std::int64_t FolderVectors::remove_marked()
{
    if (marked_ == 0) {
        unmark();
        return 0;
    }
    const std::size_t d = std::size_t(dim_);
    // Keeps the order of what stays, as Faiss's removal does. The vectors
    // marked go with every other vector of their identifier (a removal names
    // identifiers), so `held_` loses each of their identifiers.
    const auto compact = [&](float* vectors, std::int64_t* labels, std::size_t n, std::size_t first_mark) {
        // `kept` is the next free row and never passes `i`. With rows A B C D and B marked, A
        // stays, C moves to row 1, D to row 2, and 3 is returned.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (marks_[first_mark + i]) {
                if (held_)
                    held_->erase(labels[i]);
                continue;
            }
            // Rows before the first removal stay where they are and are not written, so in a
            // mapped base their pages need no private copy.
            if (kept != i) {
                std::memmove(vectors + kept * d, vectors + i * d, d * sizeof(float));
                labels[kept] = labels[i];
            }
            ++kept;
        }
        return kept;
    };
    const std::size_t before = ntotal();
    std::size_t base_kept = 0;
    const auto compact_base = [&] { base_kept = compact(base_.data(), base_ids_.data(), base_n_, 0); };
    // The base may be a mapping whose file has shrunk, so it is compacted under read_mapped, which
    // reports that as false. Some rows may have moved by then while base_n_ still has the old
    // count, so whoever catches the exception must discard this object and read the folder again.
    if (!read_mapped(base_.data(), base_.bytes(), compact_base)) {
        unmark();
        throw FolderFileCut("the index file was cut short while it was held");
    }
    // base_n_ is still the old count here, as the marks of the added vectors start at that
    // position; it may be lowered only after this line.
    const std::size_t added = compact(added_.data(), added_ids_.data(), added_ids_.size(), base_n_);
    base_n_ = base_kept;
    base_ids_.resize(base_n_);
    added_ids_.resize(added);
    added_.resize(added * d);
    unmark();
    return std::int64_t(before - ntotal());
}

std::int64_t FolderVectors::remove(const std::vector<std::int64_t>& ids)
{
    // mark needs a sorted list; repeats are dropped as well, so {7, 3, 7} becomes {3, 7}.
    // Identifiers that are not held are ignored, and one with several vectors loses them all.
    std::vector<std::int64_t> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    mark(sorted.data(), sorted.size());
    return remove_marked();
}

// Gives up to two runs, base before added, and none for an empty folder. They point into this
// object and last until the next add or removal. FaissRetrieval::search relies on the runs of a
// folder being appended together to trace a run back to its folder.
void FolderVectors::append_runs(std::vector<VectorRun>& runs) const
{
    if (base_n_)
        runs.push_back(VectorRun{base_.data(), base_ids_.data(), base_n_});
    if (!added_ids_.empty())
        runs.push_back(VectorRun{added_.data(), added_ids_.data(), added_ids_.size()});
}

// Applies what the journal gained since journal_bytes to the vectors held. False means the journal
// does not continue what was read; the stamps then stay as they were, and load_index_id_to_memory
// reads the folder whole.
bool FolderVectors::catch_up(const QString& path, std::int64_t* records)
{
    std::optional<FileStamp> stamp;
    const JournalReplay replay = IndexJournal::apply_from(*this, path, content, journal_bytes, &stamp);
    // Set before the match is tested, so the caller gets a count even when the result is false.
    if (records)
        *records = replay.added + replay.removed;
    if (replay.match != JournalReplay::Match::Extends)
        return false;
    journal = stamp;
    journal_bytes = replay.valid_bytes;
    return true;
}

// ---- Reading ----

namespace {

using idx_t = faiss::Index::idx_t;

// The share of the vectors one task reads and checks, 8 MiB: vectors of 20 MiB make pieces of 8, 8
// and 4 MiB.
constexpr std::size_t kPiece = std::size_t(8) << 20;

// Reads [at, at + n) into `out`; false when the file ends first or the read fails (errno).
bool read_at(int fd, void* out, std::size_t n, std::int64_t at)
{
    return read_upto(fd, out, n, at) == n;
}

// Everything of one file while it is read.
struct Pending {
    QString path;
    // Stays open until the results are collected, so the tasks read the inode that was stamped
    // even if another file is renamed over the path.
    files::UniqueFd file;
    FileStamp stamp;
    std::optional<FileStamp> journal;
    std::optional<FolderFileLayout> layout; // nullopt: Faiss's reader
    std::unique_ptr<FolderVectors> vectors;
    // One slot per piece, written by the one task that has that piece, so no lock is needed;
    // finish reads them after the threads have joined.
    std::vector<std::uint32_t> piece_crcs;
    std::uint32_t head_crc = 0, tail_crc = 0;
    std::atomic<bool> failed{false};
    FolderRead result;

    // Several tasks of one file may fail at once. The exchange lets exactly one of them write
    // `result`, and later failures are dropped.
    void fail(FolderRead::Failure failure, const QString& what = {})
    {
        bool expected = false;
        if (failed.compare_exchange_strong(expected, true)) {
            result.failure = failure;
            result.what = what;
        }
    }
};

// A failed read: the system's error, or a file that ends before its
// header says it does (errno 0).
void read_failed(Pending& p)
{
    // Saved before the strings are built, as those calls may change errno. Callers that found the
    // file cut short set errno to 0 first, which makes the failure Damaged instead of Other.
    const int err = errno;
    p.fail(err ? FolderRead::Failure::Other : FolderRead::Failure::Damaged,
           p.path + QStringLiteral(": ")
               + (err ? QString::fromStdString(files::errno_text(err)) : QStringLiteral("the index file ends early")));
}

} // namespace

// Fills a FolderVectors from a file (a friend: it writes the base vectors).
struct FolderReader {
    // Runs on the calling thread, file by file, so the plain `huge_budget` needs no lock.
    // Afterwards the file has failed, or has no layout and goes to through_faiss, or has a layout
    // and memory ready for rest and piece.
    static void start(Pending& p, int dim, std::size_t& huge_budget, bool map_files)
    {
        files::Opened opened =
            files::open_regular(AT_FDCWD, QFile::encodeName(p.path).constData(), O_RDONLY, files::Links::Follow);
        // The identity of exactly the version read (the descriptor's own
        // inode); the journal's first, so nothing appended after it is missed.
        const std::optional<FileStamp> stamp = opened ? open_file_stamp(opened.fd.get()) : std::nullopt;
        // Which error counts depends on the step that failed: errno when the file opened but could
        // not be stamped, the error of the open otherwise.
        const int err = opened ? errno : opened.error;
        p.file = std::move(opened.fd);
        if (!stamp) {
            if (not_a_regular_file(opened))
                p.fail(FolderRead::Failure::Damaged, p.path + QStringLiteral(": not a regular file"));
            else
                p.fail(err == ENOENT ? FolderRead::Failure::Missing : FolderRead::Failure::Other,
                       p.path + QStringLiteral(": ") + QString::fromStdString(files::errno_text(err)));
            return;
        }
        p.stamp = *stamp;
        // If records are appended during the read, this stamp is older than the journal's next
        // one, so the next load sees a difference and calls catch_up.
        p.journal = file_stamp(journal_path(p.path));
        // A file with the save process's header is told from its header
        // alone: what it declares is checked against what it holds before
        // anything is mapped or read, so a damaged one costs no memory.
        const FolderFileLayout layout = folder_file_layout(p.file.get(), stamp->size);
        switch (layout.shape) {
        case FolderFileLayout::Shape::Foreign:
            // Not a failure: the layout stays unset, and that sends the file to Faiss's reader.
            return;
        case FolderFileLayout::Shape::Damaged:
            p.fail(FolderRead::Failure::Damaged, p.path + QStringLiteral(": ") + QString::fromStdString(layout.why));
            return;
        case FolderFileLayout::Shape::FlatMap:
            break;
        }
        if (layout.dim != dim) {
            p.fail(FolderRead::Failure::Refused,
                   QStringLiteral("the index holds vectors of %1 values, not %2").arg(layout.dim).arg(dim));
            return;
        }
        if (layout.metric != faiss::METRIC_INNER_PRODUCT) {
            p.fail(FolderRead::Failure::Refused, QStringLiteral("the index does not measure inner products"));
            return;
        }
        p.layout = layout;
        try {
            p.vectors = std::make_unique<FolderVectors>(dim);
            FolderVectors& v = *p.vectors;
            // For example 1000 vectors of 512 values take 1000 * 512 * 4 = 2,048,000 bytes.
            const std::size_t bytes = std::size_t(p.layout->n) * std::size_t(dim) * sizeof(float);
            if (map_files)
                v.base_ = VectorMemory::map_file(p.file.get(), p.layout->vectors_at, bytes);
            // Reached when mapping was not wanted, was refused, or there are no vectors; in the
            // last case this stays empty too. Only memory taken here draws on the huge-page
            // budget.
            if (!v.base_.data())
                v.base_ = VectorMemory(bytes, &huge_budget);
            v.base_ids_.resize(std::size_t(p.layout->n));
            v.base_n_ = std::size_t(p.layout->n);
            v.file = p.stamp;
            v.content.size = stamp->size;
            // Rounded up, so a shorter last piece gets a slot; an index without vectors gets none
            // and needs only the Rest task.
            p.piece_crcs.assign((v.base_.bytes() + kPiece - 1) / kPiece, 0);
        } catch (const std::bad_alloc&) {
            p.vectors.reset();
            p.fail(FolderRead::Failure::Memory, QStringLiteral("out of memory"));
        }
    }

    // Piece `i` of the vectors.
    static void piece(Pending& p, std::size_t i)
    {
        // Once one task has failed the file is lost, so its remaining pieces are skipped.
        if (p.failed)
            return;
        const std::size_t at = i * kPiece;
        const std::size_t n = std::min(kPiece, p.vectors->base_.bytes() - at);
        char* out = reinterpret_cast<char*>(p.vectors->base_.data()) + at;
        if (p.vectors->base_.mapped_file()) {
            // The piece's pages in one call rather than a fault each. A file
            // cut short since its size was checked fails here (EFAULT)
            // instead of killing the process at the checksum; a system
            // without the call faults the pages in as the checksum reads.
            const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
            // madvise wants a page-aligned start, and the vectors may begin inside a page. The
            // length grows by what the start moved back, so the range still ends at out + n.
            const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(out) & ~(page - 1);
            if (::madvise(reinterpret_cast<void*>(from), reinterpret_cast<std::uintptr_t>(out) + n - from,
                          MADV_POPULATE_READ) != 0
                && errno == EFAULT) {
                // read_failed takes 0 as a file that ends early and reports Damaged; EFAULT left
                // in place would be reported as a system error.
                errno = 0;
                read_failed(p);
                return;
            }
        } else if (!read_at(p.file.get(), out, n, p.layout->vectors_at + std::int64_t(at))) {
            read_failed(p);
            return;
        }
        // Cut short after its pages came in: the checksum meets the cut.
        // The values are checked on the way, a slice at a time while it is
        // in the cache.
        std::uint32_t crc = 0;
        bool finite = true;
        const auto check = [&] {
            constexpr std::size_t kSlice = std::size_t(64) << 10;
            // `at` is the offset within this piece here. The checksum carries on from slice to
            // slice, and 64 KiB is 16,384 whole floats, so no value is split between two calls of
            // all_finite.
            for (std::size_t at = 0; at < n; at += kSlice) {
                const std::size_t m = std::min(kSlice, n - at);
                crc = std::uint32_t(libdeflate_crc32(crc, out + at, m));
                finite = all_finite(out + at, m) && finite;
            }
        };
        if (!read_mapped(out, n, check)) {
            errno = 0;
            read_failed(p);
            return;
        }
        if (!finite) {
            p.fail(FolderRead::Failure::Damaged, p.path + QStringLiteral(": the index file holds values that are not numbers"));
            return;
        }
        p.piece_crcs[i] = crc;
    }

    // What surrounds the vectors: the headers, the identifiers and any bytes
    // after them (part of the content too).
    static void rest(Pending& p)
    {
        // Does the parts of the checksum that no piece covers: head_crc for the bytes before the
        // vectors, tail_crc for those from ids_at to the end of the file.
        if (p.failed)
            return;
        FolderVectors& v = *p.vectors;
        std::vector<char> head(std::size_t(p.layout->vectors_at));
        const std::size_t id_bytes = std::size_t(p.layout->n) * 8;
        std::uint64_t count = 0;
        if (!read_at(p.file.get(), head.data(), head.size(), 0) || !read_at(p.file.get(), &count, 8, p.layout->ids_at)
            || !read_at(p.file.get(), v.base_ids_.data(), id_bytes, p.layout->ids_at + 8)) {
            read_failed(p);
            return;
        }
        p.head_crc = std::uint32_t(libdeflate_crc32(0, head.data(), head.size()));
        std::uint32_t tail = std::uint32_t(libdeflate_crc32(0, &count, 8));
        // crc32_combine gives the checksum of two stretches joined together from their separate
        // checksums and the length of the second, so the count and the identifiers can be read
        // into different places.
        tail = std::uint32_t(crc32_combine(tail, libdeflate_crc32(0, v.base_ids_.data(), id_bytes), z_off_t(id_bytes)));
        char more[65536];
        for (std::int64_t at = p.layout->end; at < v.content.size;) {
            const std::size_t n = std::size_t(std::min<std::int64_t>(sizeof more, v.content.size - at));
            if (!read_at(p.file.get(), more, n, at)) {
                read_failed(p);
                return;
            }
            tail = std::uint32_t(crc32_combine(tail, libdeflate_crc32(0, more, n), z_off_t(n)));
            at += std::int64_t(n);
        }
        p.tail_crc = tail;
    }

    // A file of another layout, through Faiss's reader (its journal applied
    // there); what is not an identifier map over a flat inner-product index
    // of `dim`-wide vectors is refused.
    static void through_faiss(Pending& p, int dim)
    {
        std::unique_ptr<faiss::Index> index;
        JournalReplay replay;
        ContentStamp content;
        try {
            // The file checked, not whatever has been renamed over it since.
            index = read_folder_index(p.file.get(), p.path, &p.stamp, &replay, &content);
        } catch (const faiss::FaissException&) {
            // FaissException is itself a std::exception, so this handler has to come before the
            // general one, which would report Other.
            p.fail(FolderRead::Failure::Damaged);
            return;
        } catch (const std::bad_alloc&) {
            p.fail(FolderRead::Failure::Memory, QStringLiteral("out of memory"));
            return;
        } catch (const std::exception& e) {
            p.fail(FolderRead::Failure::Other, QString::fromUtf8(e.what()));
            return;
        }
        // The casts accept derived classes too, such as IndexFlatIP for IndexFlat. `flat` stays
        // null when there is no identifier map, and the chain below tests `map` first so that the
        // message names the right cause.
        const auto* map = dynamic_cast<const faiss::IndexIDMap*>(index.get());
        const auto* flat = map ? dynamic_cast<const faiss::IndexFlat*>(map->index) : nullptr;
        QString refusal;
        if (index->d != dim)
            refusal = QStringLiteral("the index holds vectors of %1 values, not %2").arg(index->d).arg(dim);
        else if (index->metric_type != faiss::METRIC_INNER_PRODUCT)
            refusal = QStringLiteral("the index does not measure inner products");
        else if (!map)
            refusal = QStringLiteral("the index keeps no file identifiers");
        else if (!flat)
            refusal = QStringLiteral("the index does not keep its vectors as they are");
        if (!refusal.isEmpty()) {
            p.fail(FolderRead::Failure::Refused, refusal);
            return;
        }
        try {
            auto v = std::make_unique<FolderVectors>(dim);
            const std::size_t n = std::size_t(flat->ntotal);
            // No budget is passed: it belongs to start, and this runs on pool threads. The Faiss
            // index lives until the function returns, so the vectors are briefly held twice.
            v->base_ = VectorMemory(n * std::size_t(dim) * sizeof(float));
            if (n)
                std::memcpy(v->base_.data(), flat->get_xb(), v->base_.bytes());
            // The journal's changes are already in this index, so they become part of the base and
            // the added part starts empty.
            v->base_ids_.assign(map->id_map.begin(), map->id_map.end());
            v->base_n_ = n;
            v->file = p.stamp;
            v->content = content;
            v->journal = p.journal;
            // Where catch_up goes on from; 0 when the journal does not extend this content.
            v->journal_bytes = replay.match == JournalReplay::Match::Extends ? replay.valid_bytes : 0;
            p.result.vectors = std::move(v);
        } catch (const std::bad_alloc&) {
            p.fail(FolderRead::Failure::Memory, QStringLiteral("out of memory"));
        }
    }

    // The content checksum, then the journal.
    static void finish(Pending& p)
    {
        // Files read through Faiss have their result already. For the others this needs rest and
        // all pieces done, which is why it runs in a second round.
        if (p.failed || !p.layout)
            return;
        FolderVectors& v = *p.vectors;
        std::uint32_t crc = p.head_crc;
        for (std::size_t i = 0; i < p.piece_crcs.size(); ++i) {
            const std::size_t n = std::min(kPiece, v.base_.bytes() - i * kPiece);
            // Pieces finish in any order but have to be combined in file order, each with its own
            // length. For 20 MiB of vectors that is the head, then 8, 8 and 4 MiB, then the tail.
            crc = std::uint32_t(crc32_combine(crc, p.piece_crcs[i], z_off_t(n)));
        }
        v.content.crc = std::uint32_t(crc32_combine(crc, p.tail_crc, z_off_t(v.content.size - p.layout->ids_at)));
        try {
            // Has to follow the checksum, as v.content tells the journal which file content its
            // records must belong to.
            const JournalReplay replay = IndexJournal::apply(v, p.path, v.content);
            v.journal = p.journal;
            v.journal_bytes = replay.match == JournalReplay::Match::Extends ? replay.valid_bytes : 0;
            p.result.vectors = std::move(p.vectors);
        } catch (const std::bad_alloc&) {
            p.fail(FolderRead::Failure::Memory, QStringLiteral("out of memory"));
        } catch (const FolderFileCut& e) {
            // remove_marked raises this when a removal in the journal meets a cut in the mapped
            // file. Caught here, it is reported as damage; left to the general handler of the
            // caller it would become Other.
            p.fail(FolderRead::Failure::Damaged, p.path + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }
};

namespace {

// Runs job(0) ... job(n - 1) on up to `threads` threads, this one included.
template <class Job>
void run_parallel(std::size_t n, std::size_t threads, const Job& job)
{
    // The counter hands out each index once and in rising order, so jobs listed first start first.
    // A job must not throw: an exception leaving a std::thread ends the process.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < n; i = next++)
            job(i);
    };
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread works too: 3 jobs with 8 threads allowed start 2
    // more, and no jobs start none.
    for (std::size_t t = 1; t < std::min(threads, n); ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break; // the threads running, this one included, do the rest
        }
    }
    work();
    // The joins also make what the jobs wrote visible to the caller, including fields that are not
    // atomic.
    for (std::thread& t : pool)
        t.join();
}

} // namespace

std::vector<FolderRead> read_folder_vectors(const QStringList& paths, int dim, int threads, bool map_files)
{
    // hardware_concurrency may return 0 when the number is unknown, hence the minimum of 1.
    const std::size_t workers = threads > 0 ? std::size_t(threads) : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<Pending>> files;
    // Half of what is free as huge pages, so what others allocate meanwhile
    // does not make the kernel compact memory for the rest.
    std::size_t huge_budget = free_huge_page_bytes() / 2;
    for (const QString& path : paths) {
        // Held by pointer because tasks keep the address while the vector grows, and the atomic in
        // Pending rules out moving it.
        files.push_back(std::make_unique<Pending>());
        files.back()->path = path;
        FolderReader::start(*files.back(), dim, huge_budget, map_files);
    }
    // Files for Faiss's reader first (each one task, the longest), then the
    // pieces of the others.
    struct Task {
        Pending* file;
        enum class Kind { Faiss, Rest, Piece } kind;
        std::size_t piece;
    };
    std::vector<Task> tasks;
    for (const auto& f : files)
        if (!f->failed && !f->layout)
            tasks.push_back({f.get(), Task::Kind::Faiss, 0});
    for (const auto& f : files) {
        if (f->failed || !f->layout)
            continue;
        // A file with 20 MiB of vectors gives four tasks: this one and three pieces, which may run
        // in any order or at once.
        tasks.push_back({f.get(), Task::Kind::Rest, 0});
        for (std::size_t i = 0; i < f->piece_crcs.size(); ++i)
            tasks.push_back({f.get(), Task::Kind::Piece, i});
    }
    // Turns whatever a step throws into a failure of its own file, so the other files are still
    // read and no exception escapes a pool thread.
    const auto guarded = [](Pending& p, const auto& step) {
        try {
            step();
        } catch (const std::bad_alloc&) {
            p.fail(FolderRead::Failure::Memory, QStringLiteral("out of memory"));
        } catch (const std::exception& e) {
            p.fail(FolderRead::Failure::Other, QString::fromUtf8(e.what()));
        }
    };
    run_parallel(tasks.size(), workers, [&](std::size_t i) {
        const Task& t = tasks[i];
        guarded(*t.file, [&] {
            switch (t.kind) {
            case Task::Kind::Faiss:
                FolderReader::through_faiss(*t.file, dim);
                break;
            case Task::Kind::Rest:
                FolderReader::rest(*t.file);
                break;
            case Task::Kind::Piece:
                FolderReader::piece(*t.file, t.piece);
                break;
            }
        });
    });
    run_parallel(files.size(), workers, [&](std::size_t i) { guarded(*files[i], [&] { FolderReader::finish(*files[i]); }); });

    std::vector<FolderRead> results;
    results.reserve(files.size());
    for (const auto& f : files) {
        // A failure comes with null vectors, and Failure::None with vectors set;
        // load_index_id_to_memory uses them without a test in that case.
        if (f->failed)
            f->result.vectors.reset();
        // One result per path, in the order of `paths`, whatever order the tasks ended in; the
        // caller matches them by position.
        results.push_back(std::move(f->result));
    }
    return results;
}
