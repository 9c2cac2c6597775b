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
    const QByteArray name = QFile::encodeName(path);
    const files::Opened file = files::open_regular(AT_FDCWD, name.constData(), O_RDWR | O_CREAT, files::Links::Follow, 0666);
    if (!file)
        throw IndexError("journal " + path.toStdString() + ": " + files::errno_text(file.error));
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

// One whole record of a journal.
struct Record {
    std::uint32_t type = 0; // 1 add, 2 remove
    std::uint32_t dim = 0;
    std::vector<faiss::Index::idx_t> ids;
    const char* vectors = nullptr; // count × dim floats of an addition
};

constexpr qint64 kRecordHead = 4 + 12;
// A record up to this long is read whole at once; a longer one (none that
// the writer makes: a batch is a few megabytes at most) has its checksum
// taken piece by piece first, so that bytes that only claim to be a record
// cost no memory.
constexpr qint64 kReadWhole = qint64(16) << 20;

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

// Walks the valid records of the journal open as `fd` (`size` bytes long)
// from `pos` on, one record in memory at a time; returns the offset after
// the last whole one. A record is whole when it lies within the file, its
// checksum matches and an addition holds numbers only; the first that is
// not ends the journal (a crash while appending leaves such a torn end).
// Additions end the journal too once they hold more than `allowance`
// bytes: the writer keeps a journal to a share of its base, so more is not
// a journal it wrote. `visit` sees each record in order.
template <class Visit>
qint64 walk_records(int fd, qint64 size, qint64 pos, qint64 allowance, Visit visit)
{
    std::unique_ptr<char[]> record;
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
        if (type == 1 && id_bytes + vec_bytes > allowance)
            return pos;
        const qint64 body = 12 + id_bytes + vec_bytes;
        const qint64 whole = 4 + body + 8;
        std::uint64_t sum;
        if (whole > kReadWhole) {
            const std::optional<std::uint64_t> streamed = streamed_sum(fd, pos + 4, body);
            if (!streamed || read_upto(fd, &sum, 8, pos + 4 + body) != 8 || sum != *streamed)
                return pos;
        }
        if (whole > held) {
            record.reset(new char[size_t(whole)]);
            held = whole;
        }
        if (read_upto(fd, record.get(), size_t(whole), pos) != size_t(whole))
            return pos;
        std::memcpy(&sum, record.get() + 4 + body, 8);
        // Checked again on the bytes held: the file may have changed since.
        if (std::memcmp(record.get(), kRecordMagic, 4) != 0 || std::memcmp(record.get() + 4, head + 4, 12) != 0
            || sum != fnv1a(record.get() + 4, size_t(body)))
            return pos; // torn by a crash while appending
        const char* vectors = record.get() + kRecordHead + id_bytes;
        if (type == 1 && !all_finite(vectors, size_t(vec_bytes)))
            return pos;
        Record r;
        r.type = type;
        r.dim = dim;
        r.ids.resize(count);
        std::memcpy(r.ids.data(), record.get() + kRecordHead, size_t(id_bytes));
        if (type == 1)
            r.vectors = vectors;
        if (!visit(r))
            return pos;
        if (type == 1)
            allowance -= id_bytes + vec_bytes;
        pos += whole;
        // A large record's memory goes with it.
        if (held > kReadWhole) {
            record.reset();
            held = 0;
        }
    }
}

// What a journal's additions may hold at most: the size of the base its
// header names (the writer keeps the journal to a quarter of it), and never
// more than a folder can hold.
qint64 addition_allowance(std::int64_t declared_base)
{
    return std::clamp<std::int64_t>(declared_base, 0, folder_capacity_bytes());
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


// The save process's index as a journal target.
struct IndexTarget : JournalTarget {
    explicit IndexTarget(faiss::Index& i) : index(i), map(dynamic_cast<faiss::IndexIDMap2*>(&i)) {}
    int dim() const override { return index.d; }
    bool holds(std::int64_t id) const override { return map && map->rev_map.count(id); }
    void add(const std::vector<std::int64_t>& ids, const void* vectors) override
    {
        std::vector<float> copy(ids.size() * size_t(index.d));
        std::memcpy(copy.data(), vectors, copy.size() * sizeof(float));
        const std::vector<faiss::Index::idx_t> xids(ids.begin(), ids.end());
        index.add_with_ids(faiss::Index::idx_t(ids.size()), copy.data(), xids.data());
    }
    std::int64_t remove(const std::vector<std::int64_t>& ids) override
    {
        const std::vector<faiss::Index::idx_t> xids(ids.begin(), ids.end());
        faiss::IDSelectorBatch selector(xids.size(), xids.data());
        return std::int64_t(index.remove_ids(selector));
    }
    faiss::Index& index;
    faiss::IndexIDMap2* map;
};

// Applies the whole records of the journal open as `fd` (`size` bytes
// long) from `pos` on; returns the offset after the last one applied.
qint64 apply_records(JournalTarget& target, int fd, qint64 size, qint64 pos, qint64 allowance, bool folding,
                     JournalReplay& replay)
{
    // Folding a journal of another version (whose batches the file may
    // already hold): identifiers the file holds get nothing from it, so
    // nothing is doubled. A journal that extends the file is applied as its
    // writer applied it.
    std::unordered_set<std::int64_t> from_journal;
    auto held_before = [&](std::int64_t id) { return folding && target.holds(id) && !from_journal.count(id); };
    return walk_records(fd, size, pos, allowance, [&](const Record& r) {
        if (r.type == 1) {
            if (int(r.dim) != target.dim())
                return false;
            const size_t row = size_t(r.dim) * sizeof(float);
            std::vector<std::int64_t> ids;
            QByteArray kept;
            const bool filter = folding && std::any_of(r.ids.begin(), r.ids.end(), held_before);
            if (filter) {
                for (size_t i = 0; i < r.ids.size(); ++i) {
                    if (held_before(r.ids[i]))
                        continue;
                    ids.push_back(r.ids[i]);
                    kept.append(r.vectors + i * row, qsizetype(row));
                }
            } else {
                ids.assign(r.ids.begin(), r.ids.end());
            }
            if (!ids.empty()) {
                target.add(ids, filter ? static_cast<const void*>(kept.constData()) : r.vectors);
                if (folding)
                    from_journal.insert(ids.begin(), ids.end());
                replay.added += std::int64_t(ids.size());
            }
        } else {
            replay.removed += target.remove(std::vector<std::int64_t>(r.ids.begin(), r.ids.end()));
            for (const auto id : r.ids)
                from_journal.erase(id);
        }
        return true;
    });
}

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
                                       addition_allowance(declared), !exact, replay);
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
    replay.valid_bytes = apply_records(target, journal.file.get(), journal.stamp.size, start,
                                       addition_allowance(declared), false, replay);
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

void IndexJournal::apply_ids(const QString& index_path, std::set<std::int64_t>& held)
{
    // Which version it extends does not matter for the identifiers.
    OpenJournal journal;
    open_journal(journal, index_path);
    if (journal.state != OpenJournal::State::Open)
        return;
    bool exact = false;
    std::int64_t declared = 0;
    if (const qint64 header = header_length(journal.file.get(), ContentStamp{}, &exact, &declared)) {
        walk_records(journal.file.get(), journal.stamp.size, header, addition_allowance(declared), [&](const Record& r) {
            for (const auto id : r.ids) {
                if (r.type == 1)
                    held.insert(id);
                else
                    held.erase(id);
            }
            return true;
        });
    }
}
