#include "modules/search_module/search/index_journal.h"
#include "platform/file_primitives.h"

#include <faiss/IndexIDMap.h>
#include <faiss/impl/IDSelector.h>

#include <QByteArray>
#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <tuple>
#include <unistd.h>
#include <unordered_set>

namespace {

// Journal layout: a header, then records. Header "OVJ2", the base's content
// size (8 bytes) and CRC-32 (8 bytes, the upper half zero). (Journals of
// earlier builds have the header "OVJ1" with the base's device, inode, size
// and modification time, 8 bytes each; they are folded in.) A record:
// "OVJR", type (1 add, 2 remove), count, dimension (4 bytes each), count
// identifiers (8 bytes), for an addition count × dim floats, then an FNV-1a
// 64 checksum of everything after "OVJR". Host byte order: the journal never
// leaves the machine that wrote it.
constexpr char kJournalMagic[4] = {'O', 'V', 'J', '2'};
constexpr char kOldJournalMagic[4] = {'O', 'V', 'J', '1'};
constexpr char kRecordMagic[4] = {'O', 'V', 'J', 'R'};
constexpr qint64 kJournalHeader = 4 + 2 * 8;
constexpr qint64 kOldJournalHeader = 4 + 4 * 8;

std::uint64_t fnv1a(const char* data, size_t n, std::uint64_t h = 1469598103934665603ULL)
{
    for (size_t i = 0; i < n; ++i) {
        h ^= std::uint8_t(data[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

QByteArray journal_header(const ContentStamp& base)
{
    QByteArray h(kJournalMagic, 4);
    for (const std::uint64_t v : {std::uint64_t(base.size), std::uint64_t(base.crc)})
        h.append(reinterpret_cast<const char*>(&v), 8);
    return h;
}

// Opens the journal `path` to change it. The journal is its writer's own
// file, made by it under this one name: whatever else stands there (a link,
// a pipe, a folder, a file that has another name too) is neither written
// through, cut nor waited on. Throws IndexError.
files::Opened open_own_journal(const QString& path, int flags)
{
    files::Opened file = files::open_regular(AT_FDCWD, QFile::encodeName(path).constData(), flags, files::Links::Refuse, 0666);
    if (!file)
        throw IndexError("journal " + path.toStdString() + ": " + files::failure_text(file));
    if (file.st.st_nlink != 1)
        throw IndexError("journal " + path.toStdString() + ": a file with another name too");
    return file;
}

void append_record(const QString& index_path, const ContentStamp& base, std::uint32_t type,
                   const std::vector<std::int64_t>& ids, const float* vectors, int dim)
{
    QByteArray body;
    const std::uint32_t head[3] = {type, std::uint32_t(ids.size()), std::uint32_t(dim)};
    body.append(reinterpret_cast<const char*>(head), sizeof head);
    body.append(reinterpret_cast<const char*>(ids.data()), qsizetype(ids.size() * 8));
    if (vectors)
        body.append(reinterpret_cast<const char*>(vectors), qsizetype(ids.size() * size_t(dim) * 4));
    const std::uint64_t sum = fnv1a(body.constData(), size_t(body.size()));
    QByteArray record(kRecordMagic, 4);
    record.append(body);
    record.append(reinterpret_cast<const char*>(&sum), 8);

    const QString path = journal_path(index_path);
    const files::Opened file = open_own_journal(path, O_RDWR | O_CREAT);
    const int fd = file.fd.get();
    const QByteArray header = journal_header(base);
    const struct stat& st = file.st;
    QByteArray existing(int(std::min<qint64>(st.st_size, kJournalHeader)), Qt::Uninitialized);
    const bool same_base = st.st_size >= kJournalHeader && ::pread(fd, existing.data(), existing.size(), 0) == existing.size()
                           && existing == header;
    const off_t old_size = same_base ? st.st_size : 0;
    QByteArray out = same_base ? record : header + record;
    auto fail = [&](int err) {
        // Cut back to the last whole record, so nothing half-written stays.
        if (::ftruncate(fd, old_size) == 0)
            ::fsync(fd);
        throw IndexError("journal " + path.toStdString() + ": " + files::errno_text(err));
    };
    if (!same_base && ::ftruncate(fd, 0) != 0)
        fail(errno);
    qint64 done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pwrite(fd, out.constData() + done, size_t(out.size() - done), old_size + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        done += n;
    }
    if (::fsync(fd) != 0)
        fail(errno);
    if (!same_base)
        sync_folder_of(path);
}

// One whole addition of a journal, held in memory.
struct Addition {
    std::uint32_t dim = 0;
    const std::int64_t* ids = nullptr; // `count` identifiers
    std::size_t count = 0;
    const char* vectors = nullptr; // count × dim floats
};

constexpr qint64 kRecordHead = 4 + 12;
// An addition up to this long is read whole at once; a longer one (none
// that the writer makes: a batch is a few megabytes at most) has its
// checksum taken piece by piece first, so that bytes that only claim to be
// a record cost no memory.
constexpr qint64 kReadWhole = qint64(16) << 20;
// A removal's identifiers are read this many at a time (8 MiB).
constexpr std::size_t kRemovalPiece = std::size_t(1) << 20;

// The FNV-1a sum of [at, at + n) of `fd`, read piece by piece; nullopt when
// the file ends first.
std::optional<std::uint64_t> streamed_sum(int fd, qint64 at, qint64 n)
{
    constexpr size_t kPiece = size_t(1) << 20;
    const std::unique_ptr<char[]> buf(new char[kPiece]);
    std::uint64_t h = 1469598103934665603ULL;
    while (n > 0) {
        const size_t want = size_t(std::min<qint64>(n, qint64(kPiece)));
        if (read_upto(fd, buf.get(), want, at) != want)
            return std::nullopt;
        h = fnv1a(buf.get(), want, h);
        at += qint64(want);
        n -= qint64(want);
    }
    return h;
}

// Reads the identifiers of the removal record at `pos` (whose head, read
// already, is `head`) piece by piece, each piece taken into the checksum
// and then marked, sorted and each identifier once. The checksum is of the
// very bytes marked, so nothing read twice can differ: true when the record
// is whole (its marks are then removed), false when it is torn (they are
// forgotten).
template <class Visitor>
bool read_removal(int fd, qint64 pos, const char* head, std::uint32_t count, Visitor& visitor)
{
    std::uint64_t h = fnv1a(head + 4, 12);
    const std::size_t room = std::min<std::size_t>(count, kRemovalPiece);
    const std::unique_ptr<std::int64_t[]> piece(room ? new std::int64_t[room] : nullptr);
    qint64 at = pos + kRecordHead;
    for (std::size_t left = count; left > 0;) {
        const std::size_t n = std::min(left, room);
        const std::size_t bytes = n * sizeof(std::int64_t);
        if (read_upto(fd, piece.get(), bytes, at) != bytes) {
            visitor.unmark();
            return false;
        }
        h = fnv1a(reinterpret_cast<const char*>(piece.get()), bytes, h);
        std::sort(piece.get(), piece.get() + n);
        visitor.mark(piece.get(), std::size_t(std::unique(piece.get(), piece.get() + n) - piece.get()));
        at += qint64(bytes);
        left -= n;
    }
    std::uint64_t sum = 0;
    if (read_upto(fd, &sum, 8, at) != 8 || sum != h) {
        visitor.unmark();
        return false;
    }
    visitor.remove_marked();
    return true;
}

// Walks the valid records of the journal open as `fd` (`size` bytes long)
// from `pos` on, one record (or one piece of a removal) in memory at a
// time; returns the offset after the last whole one. A record is whole when
// it lies within the file, its checksum matches and an addition holds
// numbers only; the first that is not ends the journal (a crash while
// appending leaves such a torn end). So does the first record that ends
// past `limit`: the writer keeps a journal to a share of its base, so more
// is not a journal it wrote. The visitor sees each whole addition
// (add(), false to end the journal there) and each removal as its pieces
// (mark(), then remove_marked() or unmark()).
template <class Visitor>
qint64 walk_records(int fd, qint64 size, qint64 pos, qint64 limit, Visitor& visitor)
{
    // In 8-byte words, so that an addition's identifiers are read in place.
    std::unique_ptr<std::int64_t[]> record;
    qint64 held = 0;
    for (;;) {
        char head[kRecordHead];
        if (size - pos < kRecordHead + 8 || read_upto(fd, head, size_t(kRecordHead), pos) != size_t(kRecordHead)
            || std::memcmp(head, kRecordMagic, 4) != 0)
            return pos;
        std::uint32_t fields[3];
        std::memcpy(fields, head + 4, sizeof fields);
        const auto [type, count, dim] = std::tuple(fields[0], fields[1], fields[2]);
        if (type != 1 && type != 2)
            return pos;
        // Sizes in 64 bits that cannot overflow: the count and dimension are
        // below 2^32 each, and every product is checked against the bytes
        // left before it is taken.
        const qint64 left = size - pos - 4 - 8; // room for the body
        const qint64 id_bytes = qint64(count) * 8;
        qint64 vec_bytes = 0;
        if (type == 1 && count > 0) {
            if (std::uint64_t(dim) > std::uint64_t(left) / 4 / count)
                return pos;
            vec_bytes = qint64(count) * qint64(dim) * 4;
        }
        if (vec_bytes > left - 12 || id_bytes > left - 12 - vec_bytes)
            return pos;
        const qint64 body = 12 + id_bytes + vec_bytes;
        const qint64 whole = 4 + body + 8;
        if (whole > limit - pos)
            return pos;
        if (type == 2) {
            if (!read_removal(fd, pos, head, count, visitor))
                return pos;
            pos += whole;
            continue;
        }
        std::uint64_t sum;
        if (whole > kReadWhole) {
            const std::optional<std::uint64_t> streamed = streamed_sum(fd, pos + 4, body);
            if (!streamed || read_upto(fd, &sum, 8, pos + 4 + body) != 8 || sum != *streamed)
                return pos;
        }
        if (whole > held) {
            record.reset(new std::int64_t[size_t(whole + 7) / 8]);
            held = whole;
        }
        char* const bytes = reinterpret_cast<char*>(record.get());
        if (read_upto(fd, bytes, size_t(whole), pos) != size_t(whole))
            return pos;
        std::memcpy(&sum, bytes + 4 + body, 8);
        // Checked again on the bytes held: the file may have changed since.
        if (std::memcmp(bytes, kRecordMagic, 4) != 0 || std::memcmp(bytes + 4, head + 4, 12) != 0
            || sum != fnv1a(bytes + 4, size_t(body)))
            return pos; // torn by a crash while appending
        Addition a;
        a.dim = dim;
        a.ids = record.get() + kRecordHead / 8;
        a.count = count;
        a.vectors = bytes + kRecordHead + id_bytes;
        if (!all_finite(a.vectors, size_t(vec_bytes)) || !visitor.add(a))
            return pos;
        pos += whole;
        // A large record's memory goes with it.
        if (held > kReadWhole) {
            record.reset();
            held = 0;
        }
    }
}

// How far past the header a journal's records may reach: the size of the
// folder file beside it (`file_size`; -1 when there is none, and then the
// size of the base its header names), never more than the base it names,
// and never more than a folder can hold. The writer keeps its journal to a
// quarter of that.
qint64 record_allowance(std::int64_t declared_base, std::int64_t file_size)
{
    const std::int64_t base = file_size >= 0 ? std::min(declared_base, file_size) : declared_base;
    return std::clamp<std::int64_t>(base, 0, folder_capacity_bytes());
}

// The header's length when the journal open as `fd` starts like a journal
// of this program, else 0; `exact` tells whether it names `base`, `declared`
// gets the size of the base it names.
qint64 header_length(int fd, const ContentStamp& base, bool* exact, std::int64_t* declared)
{
    *exact = false;
    *declared = 0;
    char head[std::max(kJournalHeader, kOldJournalHeader)];
    const size_t got = read_upto(fd, head, sizeof head, 0);
    if (got >= size_t(kJournalHeader) && std::memcmp(head, kJournalMagic, 4) == 0) {
        *exact = QByteArray(head, int(kJournalHeader)) == journal_header(base);
        std::memcpy(declared, head + 4, 8);
        return kJournalHeader;
    }
    if (got >= size_t(kOldJournalHeader) && std::memcmp(head, kOldJournalMagic, 4) == 0) {
        std::memcpy(declared, head + 4 + 16, 8);
        return kOldJournalHeader;
    }
    return 0;
}

// The journal of an index file, open for reading.
struct OpenJournal {
    enum class State { Missing, Open, NotAFile };
    State state = State::Missing;
    files::UniqueFd file;
    FileStamp stamp;
};

// Opens the journal of `index_path` without waiting on it. A journal whose
// stamp cannot be taken is as good as none that is a file.
void open_journal(OpenJournal& journal, const QString& index_path)
{
    files::Opened file = files::open_regular(AT_FDCWD, QFile::encodeName(journal_path(index_path)).constData(), O_RDONLY,
                                             files::Links::Follow);
    if (!file) {
        journal.state = not_a_regular_file(file) ? OpenJournal::State::NotAFile : OpenJournal::State::Missing;
        return;
    }
    journal.file = std::move(file.fd);
    const std::optional<FileStamp> opened = open_file_stamp(journal.file.get());
    if (!opened) {
        journal.state = OpenJournal::State::NotAFile;
        return;
    }
    journal.stamp = *opened;
    journal.state = OpenJournal::State::Open;
}

// The same for a replay: false when there is no journal to apply, with
// `replay` told which (none, or Unreadable for one that is no file).
bool open_journal(OpenJournal& journal, const QString& index_path, JournalReplay& replay)
{
    open_journal(journal, index_path);
    if (journal.state == OpenJournal::State::NotAFile)
        replay.match = JournalReplay::Match::Unreadable;
    return journal.state == OpenJournal::State::Open;
}

// Marks over the entries of a target, one flag each: a removal's pieces
// mark what they name, so the marks never take more than the target holds.
struct EntryMarks {
    std::vector<bool> marked;
    std::size_t count = 0;

    // Marks every entry i < n whose label(i) is among the ascending `ids`.
    template <class Label>
    void mark(std::size_t n, const Label& label, const std::int64_t* ids, std::size_t m)
    {
        if (m == 0 || n == 0)
            return;
        if (marked.size() != n)
            marked.assign(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            if (!marked[i] && std::binary_search(ids, ids + m, label(i))) {
                marked[i] = true;
                ++count;
            }
        }
    }
    void clear()
    {
        marked.clear();
        count = 0;
    }
};

// The save process's index as a journal target.
struct IndexTarget : JournalTarget {
    explicit IndexTarget(faiss::Index& i)
        : index(i), map(dynamic_cast<faiss::IndexIDMap2*>(&i)), labels(dynamic_cast<faiss::IndexIDMap*>(&i))
    {
    }
    int dim() const override { return index.d; }
    bool holds(std::int64_t id) const override { return map && map->rev_map.count(id); }
    void add(const std::vector<std::int64_t>& ids, const void* vectors) override
    {
        std::vector<float> copy(ids.size() * size_t(index.d));
        if (!copy.empty())
            std::memcpy(copy.data(), vectors, copy.size() * sizeof(float));
        const std::vector<faiss::Index::idx_t> xids(ids.begin(), ids.end());
        index.add_with_ids(faiss::Index::idx_t(ids.size()), copy.data(), xids.data());
    }
    // An index without identifiers removes by position, as Faiss's own
    // removal does.
    std::int64_t label(std::size_t i) const { return labels ? std::int64_t(labels->id_map[i]) : std::int64_t(i); }
    void mark(const std::int64_t* ids, std::size_t n) override
    {
        marks.mark(std::size_t(index.ntotal), [&](std::size_t i) { return label(i); }, ids, n);
    }
    std::int64_t remove_marked() override
    {
        std::vector<faiss::Index::idx_t> gone;
        gone.reserve(marks.count);
        for (std::size_t i = 0; i < marks.marked.size(); ++i)
            if (marks.marked[i])
                gone.push_back(label(i));
        marks.clear();
        if (gone.empty())
            return 0;
        std::sort(gone.begin(), gone.end());
        gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
        faiss::IDSelectorBatch selector(gone.size(), gone.data());
        return std::int64_t(index.remove_ids(selector));
    }
    void unmark() override { marks.clear(); }
    faiss::Index& index;
    faiss::IndexIDMap2* map;
    faiss::IndexIDMap* labels;
    EntryMarks marks;
};

// Applies the whole records of a journal to a target. Folding a journal of
// another version (whose batches the file may already hold): identifiers
// the file holds get nothing from it, so nothing is doubled. A journal that
// extends the file is applied as its writer applied it.
struct TargetVisitor {
    TargetVisitor(JournalTarget& t, bool f, JournalReplay& r) : target(t), folding(f), replay(r) {}

    bool held_before(std::int64_t id) const { return folding && target.holds(id) && !from_journal.count(id); }

    bool add(const Addition& r)
    {
        if (int(r.dim) != target.dim())
            return false;
        const size_t row = size_t(r.dim) * sizeof(float);
        std::vector<std::int64_t> ids;
        QByteArray kept;
        const bool filter = folding && std::any_of(r.ids, r.ids + r.count, [&](std::int64_t id) { return held_before(id); });
        if (filter) {
            for (size_t i = 0; i < r.count; ++i) {
                if (held_before(r.ids[i]))
                    continue;
                ids.push_back(r.ids[i]);
                kept.append(r.vectors + i * row, qsizetype(row));
            }
        } else {
            ids.assign(r.ids, r.ids + r.count);
        }
        if (!ids.empty()) {
            target.add(ids, filter ? static_cast<const void*>(kept.constData()) : r.vectors);
            if (folding)
                from_journal.insert(ids.begin(), ids.end());
            replay.added += std::int64_t(ids.size());
        }
        return true;
    }
    void mark(const std::int64_t* ids, std::size_t n)
    {
        target.mark(ids, n);
        // Forgotten at once: a torn removal ends the walk, and nothing
        // asks after what was folded in once it has ended.
        if (folding)
            for (std::size_t i = 0; i < n; ++i)
                from_journal.erase(ids[i]);
    }
    void remove_marked() { replay.removed += target.remove_marked(); }
    void unmark() { target.unmark(); }

    JournalTarget& target;
    bool folding;
    JournalReplay& replay;
    std::unordered_set<std::int64_t> from_journal;
};

// Applies the whole records of the journal open as `fd` (`size` bytes
// long) from `pos` on, up to `limit`; returns the offset after the last one
// applied.
qint64 apply_records(JournalTarget& target, int fd, qint64 size, qint64 pos, qint64 limit, bool folding,
                     JournalReplay& replay)
{
    TargetVisitor visitor(target, folding, replay);
    return walk_records(fd, size, pos, limit, visitor);
}

// Applies a journal's records to a set of identifiers alone.
struct IdsVisitor {
    IdsVisitor(std::set<std::int64_t>& h, int d) : held(h), dim(d) {}
    bool add(const Addition& r)
    {
        if (dim > 0 && int(r.dim) != dim)
            return false;
        held.insert(r.ids, r.ids + r.count);
        return true;
    }
    // What is marked is held, so it never outgrows the set.
    void mark(const std::int64_t* ids, std::size_t n)
    {
        const std::size_t before = marked.size();
        for (std::size_t i = 0; i < n; ++i)
            if (held.count(ids[i]))
                marked.push_back(ids[i]);
        if (before > 0 && marked.size() > before) {
            std::inplace_merge(marked.begin(), marked.begin() + std::ptrdiff_t(before), marked.end());
            marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
        }
    }
    void remove_marked()
    {
        for (const std::int64_t id : marked)
            held.erase(id);
        marked.clear();
    }
    void unmark() { marked.clear(); }

    std::set<std::int64_t>& held;
    int dim;
    std::vector<std::int64_t> marked;
};

} // namespace

QString journal_path(const QString& index_path)
{
    return index_path + QStringLiteral(".log");
}

void IndexJournal::append_add(const QString& index_path, const ContentStamp& base,
                              const std::vector<std::int64_t>& ids, const float* vectors, int dim)
{
    append_record(index_path, base, 1, ids, vectors, dim);
}

void IndexJournal::append_remove(const QString& index_path, const ContentStamp& base,
                                 const std::vector<std::int64_t>& ids)
{
    append_record(index_path, base, 2, ids, nullptr, 0);
}

JournalReplay IndexJournal::apply(faiss::Index& index, const QString& index_path, const ContentStamp& base)
{
    IndexTarget target(index);
    return apply(target, index_path, base);
}

JournalReplay IndexJournal::apply(JournalTarget& target, const QString& index_path, const ContentStamp& base)
{
    JournalReplay replay;
    OpenJournal journal;
    if (!open_journal(journal, index_path, replay))
        return replay;
    bool exact = false;
    std::int64_t declared = 0;
    const qint64 header = header_length(journal.file.get(), base, &exact, &declared);
    if (header == 0) {
        replay.match = JournalReplay::Match::Unreadable;
        return replay;
    }
    replay.match = exact ? JournalReplay::Match::Extends : JournalReplay::Match::Folded;
    replay.valid_bytes = apply_records(target, journal.file.get(), journal.stamp.size, header,
                                       header + record_allowance(declared, base.size), !exact, replay);
    return replay;
}

JournalReplay IndexJournal::apply_from(JournalTarget& target, const QString& index_path, const ContentStamp& base,
                                       std::int64_t from, std::optional<FileStamp>* stamp)
{
    JournalReplay replay;
    if (stamp)
        stamp->reset();
    OpenJournal journal;
    if (!open_journal(journal, index_path, replay))
        return replay;
    if (stamp)
        *stamp = journal.stamp;
    bool exact = false;
    std::int64_t declared = 0;
    const qint64 header = header_length(journal.file.get(), base, &exact, &declared);
    if (header == 0 || journal.stamp.size < from) {
        replay.match = JournalReplay::Match::Unreadable;
        return replay;
    }
    replay.match = exact ? JournalReplay::Match::Extends : JournalReplay::Match::Folded;
    if (!exact)
        return replay;
    const qint64 start = std::max<qint64>(from, header);
    // The bound is the whole journal's: what lies before `from` counts too.
    replay.valid_bytes = apply_records(target, journal.file.get(), journal.stamp.size, start,
                                       header + record_allowance(declared, base.size), false, replay);
    return replay;
}

void IndexJournal::remove(const QString& index_path)
{
    const QString path = journal_path(index_path);
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        sync_folder_of(path);
}

QString IndexJournal::set_aside(const QString& index_path)
{
    const QString path = journal_path(index_path);
    const QString stamp = path + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    // An earlier journal set aside within the same millisecond keeps its name.
    for (int n = 0; n < 100; ++n) {
        const QString aside = n == 0 ? stamp : stamp + QLatin1Char('-') + QString::number(n);
        int err = files::rename_no_replace(AT_FDCWD, QFile::encodeName(path).constData(), AT_FDCWD,
                                           QFile::encodeName(aside).constData());
        if (err == EEXIST)
            continue;
        if (err != 0 && files::kind_at(AT_FDCWD, QFile::encodeName(aside).constData()) == files::Kind::Missing) {
            // A file system with neither a no-replace rename nor hard links:
            // the name was free a moment ago, and no other writer sets this
            // folder's journals aside. An unreadable journal must never keep
            // its folder from loading.
            err = ::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0 ? 0 : errno;
        }
        if (err != 0)
            return {};
        sync_folder_of(path);
        return aside;
    }
    return {};
}

void IndexJournal::apply_ids(const QString& index_path, std::int64_t file_size, int dim, std::set<std::int64_t>& held)
{
    // Which version it extends does not matter for the identifiers.
    OpenJournal journal;
    open_journal(journal, index_path);
    if (journal.state != OpenJournal::State::Open)
        return;
    bool exact = false;
    std::int64_t declared = 0;
    if (const qint64 header = header_length(journal.file.get(), ContentStamp{}, &exact, &declared)) {
        IdsVisitor visitor(held, dim);
        walk_records(journal.file.get(), journal.stamp.size, header, header + record_allowance(declared, file_size),
                     visitor);
    }
}

void IndexJournal::cut(const QString& index_path, std::int64_t valid_bytes)
{
    const QString path = journal_path(index_path);
    const files::Opened file = open_own_journal(path, O_WRONLY);
    if (file.st.st_size <= valid_bytes)
        return;
    if (::ftruncate(file.fd.get(), off_t(valid_bytes)) != 0 || ::fsync(file.fd.get()) != 0)
        throw IndexError("journal " + path.toStdString() + ": " + files::errno_text(errno));
}
