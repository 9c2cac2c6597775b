#include "modules/search_module/search/index_file.h"

#include "modules/libs/core/numeric_arrays.h"
#include "modules/search_module/search/index_journal.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>

#include <QFileInfo>

#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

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

void sync_folder_of(const QString& path)
{
    // fsync of the folder makes the rename itself durable.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    files::sync_folder(folder.constData());
}

void write_index_atomically(const faiss::Index& index, const QString& path, ContentStamp* written)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp_name = target + ".XXXXXX";
    const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
    if (fd < 0)
        throw IndexError("write_index " + path.toStdString() + ": cannot create a temporary file: "
                         + files::errno_text(errno));
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + files::errno_text(err));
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
        fail(files::errno_text(errno));
    // mkostemp makes the file 0600; an index file is as readable as any other.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(::fileno(f), 0666 & ~mask);
    if (std::fclose(f) != 0) {
        const int err = errno;
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + files::errno_text(err));
    }
    if (::rename(temp_name.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + files::errno_text(err));
    }
    sync_folder_of(path);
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
// `none_if_missing`, no descriptor when nothing is there.
files::UniqueFd open_for_reading(const QString& path, bool none_if_missing = false)
{
    files::Opened file = files::open_regular(AT_FDCWD, QFile::encodeName(path).constData(), O_RDONLY, files::Links::Follow);
    if (!file && none_if_missing && file.kind == files::Kind::Missing)
        return {};
    if (!file)
        throw IndexError(path.toStdString() + ": "
                         + (not_a_regular_file(file) ? std::string("not a regular file") : files::errno_text(file.error)));
    return std::move(file.fd);
}

std::unique_ptr<faiss::Index> read_with_stamp(int fd, const QString& path, FileStamp* stamp, ContentStamp* content)
{
    // The identity of exactly the version read (the descriptor's own inode).
    const std::optional<FileStamp> opened = open_file_stamp(fd);
    if (!opened)
        throw IndexError(path.toStdString() + ": " + files::errno_text(errno));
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
    const files::UniqueFd fd = open_for_reading(path);
    return read_with_stamp(fd.get(), path, stamp, content);
}

} // namespace

std::unique_ptr<faiss::Index> read_index_file(const QString& path, ContentStamp* content)
{
    return read_with_stamp(path, nullptr, content);
}

std::unique_ptr<faiss::Index> read_folder_index(const QString& path, FileStamp* stamp, JournalReplay* journal,
                                                ContentStamp* content)
{
    const files::UniqueFd fd = open_for_reading(path);
    return read_folder_index(fd.get(), path, stamp, journal, content);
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
    std::int64_t file_size = -1;
    int dim = 0;
    // No file is told by the open itself, so one removed meanwhile is none too.
    if (const files::UniqueFd fd = open_for_reading(path, /*none_if_missing=*/true)) {
        const std::optional<FileStamp> opened = open_file_stamp(fd.get());
        if (!opened)
            throw IndexError(path.toStdString() + ": " + files::errno_text(errno));
        file_size = opened->size;
        const FolderFileLayout layout = folder_file_layout(fd.get(), opened->size);
        switch (layout.shape) {
        case FolderFileLayout::Shape::Damaged:
            throw IndexError(path.toStdString() + ": " + layout.why);
        case FolderFileLayout::Shape::FlatMap: {
            // Held within the file: the header's count was checked against its size.
            dim = layout.dim;
            ids.resize(size_t(layout.n));
            const size_t bytes = ids.size() * sizeof(faiss::Index::idx_t);
            if (read_upto(fd.get(), ids.data(), bytes, layout.ids_at + 8) != bytes)
                throw IndexError(path.toStdString() + ": the index file ends early");
            break;
        }
        case FolderFileLayout::Shape::Foreign: {
            const std::unique_ptr<faiss::Index> index = read_with_stamp(fd.get(), path, nullptr, nullptr);
            if (const auto* map = dynamic_cast<const faiss::IndexIDMap*>(index.get()))
                ids = map->id_map;
            dim = index->d;
            break;
        }
        }
    }
    std::set<std::int64_t> held(ids.begin(), ids.end());
    // The journal's additions and removals, as a reader of the vectors
    // would apply them (bounded by the file read, of its width).
    IndexJournal::apply_ids(path, file_size, dim, held);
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

bool not_a_regular_file(const files::Opened& opened)
{
    // Nothing, a file the open refused (Other, with its error) and a regular
    // file are not "something else".
    return opened.kind != files::Kind::Regular && opened.kind != files::Kind::Missing
           && opened.kind != files::Kind::Other;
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
