#include "modules/search_module/search/index_file.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>

#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <fcntl.h>
#include <sys/stat.h>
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

} // namespace

QString folder_index_path(const QString& data_index_folder, qint64 folder_id)
{
    return data_index_folder + QLatin1Char('/') + QString::number(folder_id) + QStringLiteral(".index");
}

void write_index_atomically(const faiss::Index& index, const QString& path)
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
    try {
        faiss::write_index(&index, f);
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

// Reads through stdio and hands faiss the top-level "IxM2" of an identifier
// map as "IxMp": the layout behind the two tags is the same, only the reverse
// map that IxM2 builds after reading is skipped.
struct SearchOnlyReader : faiss::IOReader {
    explicit SearchOnlyReader(std::FILE* file) : f(file) { name = "index file"; }
    size_t operator()(void* ptr, size_t size, size_t nitems) override
    {
        const size_t got = std::fread(ptr, size, nitems, f);
        if (first && size * got == 4 && std::memcmp(ptr, "IxM2", 4) == 0)
            std::memcpy(ptr, "IxMp", 4);
        first = false;
        return got;
    }
    int fileno() override { return ::fileno(f); }
    std::FILE* f;
    bool first = true;
};

std::unique_ptr<faiss::Index> read_with_stamp(const QString& path, FileStamp* stamp, bool search_only = false)
{
    const QByteArray name = QFile::encodeName(path);
    std::FILE* f = std::fopen(name.constData(), "rbe");
    if (!f)
        throw IndexError(path.toStdString() + ": " + errno_text(errno).toStdString());
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    // The identity of exactly the version read (the descriptor's own inode).
    struct stat st {};
    if (stamp && ::fstat(::fileno(f), &st) == 0)
        *stamp = stamp_of(st);
    if (search_only) {
        SearchOnlyReader reader(f);
        return std::unique_ptr<faiss::Index>(faiss::read_index(&reader));
    }
    return std::unique_ptr<faiss::Index>(faiss::read_index(f));
}

// Journal layout: header "OVJ1", base device, inode, size, mtime (8 bytes
// each); then records: "OVJR", type (1 add, 2 remove), count, dimension
// (4 bytes each), count identifiers (8 bytes), for an addition count × dim
// floats, then an FNV-1a 64 checksum of everything after "OVJR". Host byte
// order: the journal never leaves the machine that wrote it.
constexpr char kJournalMagic[4] = {'O', 'V', 'J', '1'};
constexpr char kRecordMagic[4] = {'O', 'V', 'J', 'R'};
constexpr qint64 kJournalHeader = 4 + 4 * 8;

std::uint64_t fnv1a(const char* data, size_t n, std::uint64_t h = 1469598103934665603ULL)
{
    for (size_t i = 0; i < n; ++i) {
        h ^= std::uint8_t(data[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

QByteArray journal_header(const FileStamp& base)
{
    QByteArray h(kJournalMagic, 4);
    for (const std::uint64_t v : {base.device, base.inode, std::uint64_t(base.size), std::uint64_t(base.mtime_ns)})
        h.append(reinterpret_cast<const char*>(&v), 8);
    return h;
}

void append_record(const QString& index_path, const FileStamp& base, std::uint32_t type,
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
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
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

} // namespace

std::unique_ptr<faiss::Index> read_index_file(const QString& path)
{
    return read_with_stamp(path, nullptr);
}

QString journal_path(const QString& index_path)
{
    return index_path + QStringLiteral(".log");
}

void IndexJournal::append_add(const QString& index_path, const FileStamp& base, const std::vector<std::int64_t>& ids,
                              const float* vectors, int dim)
{
    append_record(index_path, base, 1, ids, vectors, dim);
}

void IndexJournal::append_remove(const QString& index_path, const FileStamp& base,
                                 const std::vector<std::int64_t>& ids)
{
    append_record(index_path, base, 2, ids, nullptr, 0);
}

std::int64_t IndexJournal::apply(faiss::Index& index, const QString& index_path, const FileStamp& base)
{
    QFile file(journal_path(index_path));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray data = file.readAll();
    if (data.size() < kJournalHeader || data.left(kJournalHeader) != journal_header(base))
        return 0; // no journal, or one of another version of the file
    qint64 pos = kJournalHeader;
    for (;;) {
        if (data.size() - pos < 4 + 12 || std::memcmp(data.constData() + pos, kRecordMagic, 4) != 0)
            break;
        std::uint32_t head[3];
        std::memcpy(head, data.constData() + pos + 4, sizeof head);
        const auto [type, count, dim] = std::tuple(head[0], head[1], head[2]);
        const qint64 vec_bytes = type == 1 ? qint64(count) * dim * 4 : 0;
        const qint64 body = 12 + qint64(count) * 8 + vec_bytes;
        if ((type != 1 && type != 2) || (type == 1 && int(dim) != index.d) || data.size() - pos < 4 + body + 8)
            break;
        std::uint64_t sum;
        std::memcpy(&sum, data.constData() + pos + 4 + body, 8);
        if (sum != fnv1a(data.constData() + pos + 4, size_t(body)))
            break; // torn by a crash while appending
        std::vector<faiss::Index::idx_t> ids(count);
        std::memcpy(ids.data(), data.constData() + pos + 16, size_t(count) * 8);
        if (type == 1) {
            std::vector<float> vectors(size_t(count) * dim);
            std::memcpy(vectors.data(), data.constData() + pos + 16 + qint64(count) * 8, size_t(vec_bytes));
            index.add_with_ids(count, vectors.data(), ids.data());
        } else {
            faiss::IDSelectorBatch selector(ids.size(), ids.data());
            index.remove_ids(selector);
        }
        pos += 4 + body + 8;
    }
    return pos;
}

void IndexJournal::remove(const QString& index_path)
{
    const QString path = journal_path(index_path);
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        sync_folder(QFile::encodeName(QFileInfo(path).path()));
}

std::unique_ptr<faiss::Index> read_folder_index(const QString& path, FileStamp* stamp, std::int64_t* journal_bytes)
{
    FileStamp read_stamp;
    std::unique_ptr<faiss::Index> index = read_with_stamp(path, &read_stamp);
    const std::int64_t valid = IndexJournal::apply(*index, path, read_stamp);
    if (journal_bytes)
        *journal_bytes = valid;
    if (stamp)
        *stamp = read_stamp;
    return index;
}

std::unique_ptr<faiss::Index> read_folder_index_for_search(const QString& path, FileStamp* stamp)
{
    FileStamp read_stamp;
    std::unique_ptr<faiss::Index> index = read_with_stamp(path, &read_stamp, true);
    IndexJournal::apply(*index, path, read_stamp);
    if (stamp)
        *stamp = read_stamp;
    return index;
}

void normalise_rows(float* x, size_t n, size_t d)
{
    for (size_t i = 0; i < n; ++i) {
        float* row = x + i * d;
        double sum = 0;
        for (size_t j = 0; j < d; ++j)
            sum += double(row[j]) * row[j];
        if (sum <= 0)
            continue;
        const float scale = float(1.0 / std::sqrt(sum));
        for (size_t j = 0; j < d; ++j)
            row[j] *= scale;
    }
}

std::unique_ptr<faiss::Index> new_id_map_index(int dim)
{
    auto flat = new faiss::IndexFlatIP(dim);
    auto map = std::make_unique<faiss::IndexIDMap2>(flat);
    map->own_fields = true;
    return map;
}

std::optional<FileStamp> file_stamp(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return stamp_of(st);
}
