// A folder file and its journal as every reader meets them: the folder
// file's header check, then the journal's records applied by the search
// process's reader (whole and from a point on), the save process's reader
// and the scan's reader of the identifiers, which hold the same identifiers
// wherever the readers of the vectors take the file.
//
// Input: a flags byte, the folder file's length (2 bytes, little-endian),
// the folder file, then the journal. Flags: 1 no folder file at all; 2 the
// journal's first 20 bytes become the header that names the folder file (so
// the records are applied as extending it); 4 the journal's last 8 bytes
// become the checksum of what lies between that header and them (so one
// record is whole). Only files whose header the check accepts reach Faiss's
// reader: files of other layouts are Faiss's own parsing, not ours.
#include "fuzz_support.h"
#include "modules/search_module/search/folder_vectors.h"
#include "modules/search_module/search/index_journal.h"

#include <faiss/IndexIDMap.h>

#include <QFile>

#include <zlib.h>

#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <fcntl.h>
#include <unistd.h>

namespace {

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        fuzz_support::invariant_broken("cannot write", path.toStdString());
}

void check_replay(const JournalReplay& replay, qint64 journal_size)
{
    if (replay.valid_bytes < 0 || replay.valid_bytes > journal_size)
        fuzz_support::invariant_broken("the journal's valid end lies outside it");
    if (replay.match == JournalReplay::Match::Extends && replay.valid_bytes < 20)
        fuzz_support::invariant_broken("the journal's valid end lies inside its header");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    (void)fuzz_support::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const std::uint8_t flags = data[0];
    const size_t file_length = std::min<size_t>(size - 3, size_t(data[1]) | size_t(data[2]) << 8);
    const QByteArray file = fuzz_support::bytes(data + 3, file_length);
    QByteArray journal = fuzz_support::bytes(data + 3 + file_length, size - 3 - file_length);
    const bool no_file = flags & 1;
    ContentStamp content;
    if (!no_file) {
        content.size = file.size();
        content.crc = std::uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(file.constData()), uInt(file.size())));
    }
    if ((flags & 2) && journal.size() >= 20) {
        journal.replace(0, 4, "OVJ2");
        const std::uint64_t stamp[2] = {std::uint64_t(content.size), content.crc};
        std::memcpy(journal.data() + 4, stamp, 16);
    }
    if ((flags & 4) && journal.size() >= 20 + 4 + 12 + 8) {
        std::uint64_t h = 1469598103934665603ULL;
        for (qsizetype i = 24; i < journal.size() - 8; ++i)
            h = (h ^ std::uint8_t(journal[i])) * 1099511628211ULL;
        std::memcpy(journal.data() + journal.size() - 8, &h, 8);
    }

    const QString path = fuzz_support::scratch_folder() + QStringLiteral("/7.index");
    QFile::remove(path);
    if (!no_file)
        write_file(path, file);
    write_file(journal_path(path), journal);

    FolderFileLayout layout;
    if (!no_file) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fuzz_support::invariant_broken("cannot open the folder file");
        layout = folder_file_layout(fd, file.size());
        ::close(fd);
        if (layout.shape == FolderFileLayout::Shape::FlatMap && (layout.end > file.size() || layout.n < 0))
            fuzz_support::invariant_broken("an accepted header declares more than the file holds");
        if (layout.shape == FolderFileLayout::Shape::Foreign)
            return 0;
    }
    const int dim = layout.shape == FolderFileLayout::Shape::FlatMap ? layout.dim : 4;

    std::optional<std::set<std::int64_t>> ids;
    try {
        ids = read_folder_index_ids(path);
    } catch (const std::exception&) {
        // A damaged file is refused.
    }
    FolderVectors alone(dim);
    check_replay(IndexJournal::apply(alone, path, content), journal.size());
    FolderVectors from_point(dim);
    check_replay(IndexJournal::apply_from(from_point, path, content, qint64(flags >> 3)), journal.size());
    if (no_file)
        return 0;
    // Every reader applies the same records: what the search holds is what
    // the scan's reader of the identifiers says is held.
    const auto agrees = [&](const std::set<std::int64_t>& held) {
        if (ids && held != *ids)
            fuzz_support::invariant_broken("the readers hold different identifiers");
    };
    for (const bool map : {true, false}) {
        std::vector<FolderRead> reads = read_folder_vectors({path}, dim, 1, map);
        if (reads.size() != 1)
            fuzz_support::invariant_broken("one read per path");
        if (reads[0].vectors && (reads[0].vectors->journal_bytes < 0 || reads[0].vectors->journal_bytes > journal.size()))
            fuzz_support::invariant_broken("the journal applied lies outside it");
        if (reads[0].vectors) {
            std::vector<VectorRun> runs;
            reads[0].vectors->append_runs(runs);
            std::set<std::int64_t> held;
            for (const VectorRun& r : runs)
                held.insert(r.ids, r.ids + r.n);
            agrees(held);
        }
    }
    try {
        JournalReplay replay;
        const std::unique_ptr<faiss::Index> index = read_folder_index(path, nullptr, &replay);
        check_replay(replay, journal.size());
        if (const auto* map = dynamic_cast<const faiss::IndexIDMap*>(index.get()))
            agrees(std::set<std::int64_t>(map->id_map.begin(), map->id_map.end()));
    } catch (const std::exception&) {
        // A damaged file is refused.
    }
    return 0;
}
