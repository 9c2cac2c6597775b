#include "modules/search_module/search/index_file.h"

#include "modules/libs/core/numeric_arrays.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>

#include <QDateTime>
#include <QFileInfo>

#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

QString errno_text(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// fsync of the folder makes the rename itself durable.
void sync_folder(const QByteArray& folder)
{
    const int fd = ::open(folder.isEmpty() ? "." : folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// CRC-32 of everything that passes, in pieces of any size.
struct Crc {
    uLong value = crc32(0L, Z_NULL, 0);
    std::int64_t bytes = 0;
    void add(const void* data, size_t n)
    {
        value = crc32_z(value, static_cast<const Bytef*>(data), n);
        bytes += std::int64_t(n);
    }
    ContentStamp stamp() const { return ContentStamp{bytes, std::uint32_t(value)}; }
};

// Faiss's file reader and writer with the content stamp taken on the way, so
// knowing a file's content costs no second pass over it. The reader reads by
// position from the start of a descriptor it does not own.
struct CrcReader : faiss::IOReader {
    int fd;
    std::int64_t at = 0;
    Crc crc;
    CrcReader(int file, const std::string& file_name) : fd(file) { name = file_name; }
    size_t read(void* out, size_t n)
    {
        const size_t done = read_upto(fd, out, n, at);
        crc.add(out, done);
        at += std::int64_t(done);
        return done;
    }
    size_t operator()(void* ptr, size_t size, size_t nitems) override
    {
        if (size == 0 || nitems == 0)
            return nitems;
        return read(ptr, size * nitems) / size;
    }
    int fileno() override { return fd; }
    // Bytes after the index (none in a file of ours) belong to the content too.
    void drain()
    {
        char buf[65536];
        while (read(buf, sizeof buf) > 0) {
        }
    }
};

struct CrcWriter : faiss::IOWriter {
    std::FILE* f;
    Crc crc;
    explicit CrcWriter(std::FILE* file, const std::string& file_name) : f(file) { name = file_name; }
    size_t operator()(const void* ptr, size_t size, size_t nitems) override
    {
        // Faiss writes empty arrays with a null pointer: nothing to write.
        if (size == 0 || nitems == 0)
            return nitems;
        const size_t n = std::fwrite(ptr, size, nitems, f);
        crc.add(ptr, n * size);
        return n;
    }
    int fileno() override { return ::fileno(f); }
};

} // namespace

QString folder_index_path(const QString& data_index_folder, qint64 folder_id)
{
    return data_index_folder + QLatin1Char('/') + QString::number(folder_id) + QStringLiteral(".index");
}

void write_index_atomically(const faiss::Index& index, const QString& path, ContentStamp* written)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    QByteArray temp_name = target + ".XXXXXX";
    const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
    if (fd < 0)
        throw IndexError("write_index " + path.toStdString() + ": cannot create a temporary file: "
                         + errno_text(errno).toStdString());
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + errno_text(err).toStdString());
    }
    auto fail = [&](const std::string& why) {
        std::fclose(f);
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + why);
    };
    CrcWriter writer(f, temp_name.toStdString());
    try {
        faiss::write_index(&index, &writer);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0)
        fail(errno_text(errno).toStdString());
    // mkostemp makes the file 0600; an index file is as readable as any other.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(::fileno(f), 0666 & ~mask);
    if (std::fclose(f) != 0) {
        const int err = errno;
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + errno_text(err).toStdString());
    }
    if (::rename(temp_name.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + errno_text(err).toStdString());
    }
    sync_folder(folder);
    if (written)
        *written = writer.crc.stamp();
}

namespace {

FileStamp stamp_of(const struct stat& st)
{
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}

// The regular file at `path`, open for reading; throws IndexError. With
// `none_if_missing`, -1 when nothing is there.
int open_for_reading(const QString& path, bool none_if_missing = false)
{
    bool regular = true;
    const int fd = open_regular_file(path, &regular);
    if (fd < 0 && none_if_missing && regular && errno == ENOENT)
        return -1;
    if (fd < 0)
        throw IndexError(path.toStdString() + ": "
                         + (regular ? errno_text(errno).toStdString() : std::string("not a regular file")));
    return fd;
}

std::unique_ptr<faiss::Index> read_with_stamp(int fd, const QString& path, FileStamp* stamp, ContentStamp* content)
{
    // The identity of exactly the version read (the descriptor's own inode).
    const std::optional<FileStamp> opened = open_file_stamp(fd);
    if (!opened)
        throw IndexError(path.toStdString() + ": " + errno_text(errno).toStdString());
    if (stamp)
        *stamp = *opened;
    // Faiss's reader makes room for what a header declares before it reads
    // it: a damaged header would have it fill memory the file never holds.
    const FolderFileLayout layout = folder_file_layout(fd, opened->size);
    if (layout.shape == FolderFileLayout::Shape::Damaged)
        throw faiss::FaissException(path.toStdString() + ": " + layout.why);
    CrcReader reader(fd, path.toStdString());
    std::unique_ptr<faiss::Index> index(faiss::read_index(&reader));
    reader.drain();
    const auto* map = dynamic_cast<const faiss::IndexIDMap*>(index.get());
    if (const auto* flat = dynamic_cast<const faiss::IndexFlat*>(map ? map->index : index.get());
        flat && !all_finite(flat->get_xb(), size_t(flat->ntotal) * size_t(flat->d) * sizeof(float)))
        throw faiss::FaissException(path.toStdString() + ": the index file holds values that are not numbers");
    if (content)
        *content = reader.crc.stamp();
    return index;
}

std::unique_ptr<faiss::Index> read_with_stamp(const QString& path, FileStamp* stamp, ContentStamp* content)
{
    const FdCloser closer{open_for_reading(path)};
    return read_with_stamp(closer.fd, path, stamp, content);
}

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
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        throw IndexError("journal " + path.toStdString() + ": " + errno_text(errno).toStdString());
    const FdCloser closer{fd};
    const QByteArray header = journal_header(base);
    struct stat st {};
    ::fstat(fd, &st);
    QByteArray existing(int(std::min<qint64>(st.st_size, kJournalHeader)), Qt::Uninitialized);
    const bool same_base = st.st_size >= kJournalHeader && ::pread(fd, existing.data(), existing.size(), 0) == existing.size()
                           && existing == header;
    const off_t old_size = same_base ? st.st_size : 0;
    QByteArray out = same_base ? record : header + record;
    auto fail = [&](int err) {
        // Cut back to the last whole record, so nothing half-written stays.
        if (::ftruncate(fd, old_size) == 0)
            ::fsync(fd);
        throw IndexError("journal " + path.toStdString() + ": " + errno_text(err).toStdString());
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
        sync_folder(QFile::encodeName(QFileInfo(path).path()));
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
    FdCloser file;
    FileStamp stamp;
};

// Opens the journal of `index_path` without waiting on it. A journal whose
// stamp cannot be taken is as good as none that is a file.
void open_journal(OpenJournal& journal, const QString& index_path)
{
    bool regular = true;
    journal.file.fd = open_regular_file(journal_path(index_path), &regular);
    if (journal.file.fd < 0) {
        journal.state = regular ? OpenJournal::State::Missing : OpenJournal::State::NotAFile;
        return;
    }
    const std::optional<FileStamp> opened = open_file_stamp(journal.file.fd);
    if (!opened) {
        journal.state = OpenJournal::State::NotAFile;
        return;
    }
    journal.stamp = *opened;
    journal.state = OpenJournal::State::Open;
}

} // namespace

std::unique_ptr<faiss::Index> read_index_file(const QString& path, ContentStamp* content)
{
    return read_with_stamp(path, nullptr, content);
}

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

namespace {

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

JournalReplay IndexJournal::apply(faiss::Index& index, const QString& index_path, const ContentStamp& base)
{
    IndexTarget target(index);
    return apply(target, index_path, base);
}

JournalReplay IndexJournal::apply(JournalTarget& target, const QString& index_path, const ContentStamp& base)
{
    JournalReplay replay;
    OpenJournal journal;
    open_journal(journal, index_path);
    switch (journal.state) {
    case OpenJournal::State::Missing:
        return replay;
    case OpenJournal::State::NotAFile:
        replay.match = JournalReplay::Match::Unreadable;
        return replay;
    case OpenJournal::State::Open:
        break;
    }
    bool exact = false;
    std::int64_t declared = 0;
    const qint64 header = header_length(journal.file.fd, base, &exact, &declared);
    if (header == 0) {
        replay.match = JournalReplay::Match::Unreadable;
        return replay;
    }
    replay.match = exact ? JournalReplay::Match::Extends : JournalReplay::Match::Folded;
    replay.valid_bytes = apply_records(target, journal.file.fd, journal.stamp.size, header,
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
    open_journal(journal, index_path);
    switch (journal.state) {
    case OpenJournal::State::Missing:
        return replay;
    case OpenJournal::State::NotAFile:
        replay.match = JournalReplay::Match::Unreadable;
        return replay;
    case OpenJournal::State::Open:
        break;
    }
    if (stamp)
        *stamp = journal.stamp;
    bool exact = false;
    std::int64_t declared = 0;
    const qint64 header = header_length(journal.file.fd, base, &exact, &declared);
    if (header == 0 || journal.stamp.size < from) {
        replay.match = JournalReplay::Match::Unreadable;
        return replay;
    }
    replay.match = exact ? JournalReplay::Match::Extends : JournalReplay::Match::Folded;
    if (!exact)
        return replay;
    const qint64 start = std::max<qint64>(from, header);
    replay.valid_bytes = apply_records(target, journal.file.fd, journal.stamp.size, start,
                                       addition_allowance(declared), false, replay);
    return replay;
}

void IndexJournal::remove(const QString& index_path)
{
    const QString path = journal_path(index_path);
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        sync_folder(QFile::encodeName(QFileInfo(path).path()));
}

QString IndexJournal::set_aside(const QString& index_path)
{
    const QString path = journal_path(index_path);
    const QString aside = path + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0)
        return {};
    sync_folder(QFile::encodeName(QFileInfo(path).path()));
    return aside;
}

std::unique_ptr<faiss::Index> read_folder_index(const QString& path, FileStamp* stamp, JournalReplay* journal,
                                                ContentStamp* content)
{
    const FdCloser closer{open_for_reading(path)};
    return read_folder_index(closer.fd, path, stamp, journal, content);
}

std::unique_ptr<faiss::Index> read_folder_index(int fd, const QString& path, FileStamp* stamp, JournalReplay* journal,
                                                ContentStamp* content)
{
    FileStamp read_stamp;
    ContentStamp read_content;
    std::unique_ptr<faiss::Index> index = read_with_stamp(fd, path, &read_stamp, &read_content);
    const JournalReplay replay = IndexJournal::apply(*index, path, read_content);
    if (journal)
        *journal = replay;
    if (stamp)
        *stamp = read_stamp;
    if (content)
        *content = read_content;
    return index;
}

std::set<std::int64_t> read_folder_index_ids(const QString& path)
{
    std::vector<faiss::Index::idx_t> ids;
    // No file is told by the open itself, so one removed meanwhile is none too.
    if (const int fd = open_for_reading(path, /*none_if_missing=*/true); fd >= 0) {
        const FdCloser closer{fd};
        const std::optional<FileStamp> opened = open_file_stamp(fd);
        if (!opened)
            throw IndexError(path.toStdString() + ": " + errno_text(errno).toStdString());
        const FolderFileLayout layout = folder_file_layout(closer.fd, opened->size);
        switch (layout.shape) {
        case FolderFileLayout::Shape::Damaged:
            throw IndexError(path.toStdString() + ": " + layout.why);
        case FolderFileLayout::Shape::FlatMap: {
            // Held within the file: the header's count was checked against its size.
            ids.resize(size_t(layout.n));
            const size_t bytes = ids.size() * sizeof(faiss::Index::idx_t);
            if (read_upto(closer.fd, ids.data(), bytes, layout.ids_at + 8) != bytes)
                throw IndexError(path.toStdString() + ": the index file ends early");
            break;
        }
        case FolderFileLayout::Shape::Foreign: {
            const std::unique_ptr<faiss::Index> index = read_with_stamp(closer.fd, path, nullptr, nullptr);
            if (const auto* map = dynamic_cast<const faiss::IndexIDMap*>(index.get()))
                ids = map->id_map;
            break;
        }
        }
    }
    std::set<std::int64_t> held(ids.begin(), ids.end());
    // The journal's additions and removals, as a reader would apply them;
    // which version it extends does not matter for the identifiers.
    OpenJournal journal;
    open_journal(journal, path);
    if (journal.state == OpenJournal::State::Open) {
        bool exact = false;
        std::int64_t declared = 0;
        if (const qint64 header = header_length(journal.file.fd, ContentStamp{}, &exact, &declared)) {
            walk_records(journal.file.fd, journal.stamp.size, header, addition_allowance(declared), [&](const Record& r) {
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
    return held;
}

void normalise_rows(float* x, size_t n, size_t d)
{
    // The array arithmetic is made at the search engine's first call into it.
    static LazyImport<NumericArrays> np(QString::fromLatin1(NumericArrays::kName));
    np->normalise_rows(x, n, d);
}

std::unique_ptr<faiss::Index> new_id_map_index(int dim)
{
    auto flat = new faiss::IndexFlatIP(dim);
    auto map = std::make_unique<faiss::IndexIDMap2>(flat);
    map->own_fields = true;
    return map;
}

size_t read_upto(int fd, void* out, size_t n, std::int64_t at)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, static_cast<char*>(out) + done, n - done, off_t(at + std::int64_t(done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = 0;
            break;
        }
        done += size_t(got);
    }
    return done;
}

FdCloser::~FdCloser()
{
    if (fd >= 0)
        ::close(fd);
}

std::optional<FileStamp> open_file_stamp(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return stamp_of(st);
}

std::optional<FileStamp> file_stamp(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return stamp_of(st);
}

int open_regular_file(const QString& path, bool* regular)
{
    *regular = true;
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so that a FIFO is seen for what it is instead of waited on.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) {
        // A socket (or a device without its driver) cannot be opened at all;
        // it is no file either.
        if (errno == ENXIO)
            *regular = false;
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *regular = false;
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

namespace {

template <class T>
bool take(const char* data, std::size_t size, std::size_t& pos, T& out)
{
    if (pos + sizeof(T) > size)
        return false;
    std::memcpy(&out, data + pos, sizeof(T));
    pos += sizeof(T);
    return true;
}

struct FaissHeader {
    std::int32_t d = 0;
    faiss::Index::idx_t n = 0;
    std::int32_t metric = 0;
};

// Faiss's index header: dimension, count, two unused counts, trained flag,
// metric and (for metrics past the second) its argument.
bool take_header(const char* data, std::size_t size, std::size_t& pos, FaissHeader& h)
{
    faiss::Index::idx_t unused;
    std::uint8_t trained;
    float argument;
    return take(data, size, pos, h.d) && take(data, size, pos, h.n) && take(data, size, pos, unused)
           && take(data, size, pos, unused) && take(data, size, pos, trained) && take(data, size, pos, h.metric)
           && (h.metric <= 1 || take(data, size, pos, argument));
}

bool is_fourcc(const char* fourcc, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return std::memcmp(fourcc, name, 4) == 0; });
}

} // namespace

FolderFileLayout folder_file_layout(int fd, std::int64_t file_size)
{
    FolderFileLayout layout;
    // Both headers and the word count fit easily.
    char head[128];
    const std::size_t size = read_upto(fd, head, sizeof head, 0);
    const auto damaged = [&](const char* why) {
        layout.shape = FolderFileLayout::Shape::Damaged;
        layout.why = why;
        return layout;
    };
    constexpr const char* kEndsEarly = "the index file ends early";
    constexpr const char* kDamaged = "the index file is damaged";
    std::size_t pos = 0;
    char fourcc[4];
    if (!take(head, size, pos, fourcc) || !is_fourcc(fourcc, {"IxM2", "IxMp"}))
        return layout;
    FaissHeader outer, inner;
    if (!take_header(head, size, pos, outer) || !take(head, size, pos, fourcc))
        return damaged(kEndsEarly);
    if (!is_fourcc(fourcc, {"IxFI", "IxF2", "IxFl"}))
        return layout; // a map over another kind of index
    std::uint64_t words = 0;
    if (!take_header(head, size, pos, inner) || !take(head, size, pos, words))
        return damaged(kEndsEarly);
    if (outer.d <= 0 || inner.d != outer.d || outer.n < 0 || inner.n != outer.n
        || __int128(words) != __int128(outer.n) * outer.d)
        return damaged(kDamaged);
    const __int128 vectors_at = __int128(pos);
    const __int128 ids_at = vectors_at + __int128(words) * 4;
    const __int128 end = ids_at + 8 + __int128(outer.n) * 8;
    if (end > file_size)
        return damaged(kEndsEarly);
    if (end - vectors_at > folder_capacity_bytes())
        return damaged("the index file declares more than a folder can hold");
    std::uint64_t count = 0;
    if (read_upto(fd, &count, 8, std::int64_t(ids_at)) != 8)
        return damaged(kEndsEarly);
    if (count != std::uint64_t(outer.n))
        return damaged(kDamaged);
    layout.shape = FolderFileLayout::Shape::FlatMap;
    layout.dim = outer.d;
    layout.metric = outer.metric;
    layout.n = outer.n;
    layout.vectors_at = std::int64_t(vectors_at);
    layout.ids_at = std::int64_t(ids_at);
    layout.end = std::int64_t(end);
    return layout;
}

std::int64_t folder_capacity_bytes()
{
    struct sysinfo si {};
    if (::sysinfo(&si) != 0)
        return std::numeric_limits<std::int64_t>::max();
    return std::int64_t((std::uint64_t(si.totalram) + si.totalswap) * si.mem_unit);
}

bool all_finite(const void* data, size_t bytes)
{
    // A float is finite when its exponent bits are not all ones, that is
    // when its magnitude as an integer is below 0x7f800000: adding 0x00800000
    // to the magnitude carries into bit 31 exactly for the others. Four
    // floats a step in the compiler's vector type, whole cache lines at a
    // time (a gigabyte of vectors is checked as it is loaded).
    using Lanes = std::uint64_t __attribute__((vector_size(16)));
    constexpr std::uint64_t kMagnitude = 0x7fffffff7fffffffULL;
    constexpr std::uint64_t kStep = 0x0080000000800000ULL;
    constexpr std::uint64_t kCarry = 0x8000000080000000ULL;
    const Lanes magnitude = {kMagnitude, kMagnitude};
    const Lanes step = {kStep, kStep};
    const auto* p = static_cast<const unsigned char*>(data);
    Lanes lanes = {0, 0};
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        Lanes w[4];
        std::memcpy(w, p + i, sizeof w);
        for (const Lanes x : w)
            lanes |= (x & magnitude) + step;
    }
    std::uint64_t carries = lanes[0] | lanes[1];
    for (; i + 4 <= bytes; i += 4) {
        std::uint32_t x;
        std::memcpy(&x, p + i, 4);
        carries |= (x & 0x7fffffffu) + 0x00800000u;
    }
    return (carries & kCarry) == 0;
}
