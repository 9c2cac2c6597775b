#include "modules/search_module/search/folder_vectors.h"
#include "modules/search_module/search/index_builder.h"
#include "process_memory.h"
#include "search_test_support.h"
#include "time_scale.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIDMap.h>
#include <faiss/index_io.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Everything a reader can hold of a folder: identifiers and vector bytes, in order.
struct Held {
    std::vector<std::int64_t> ids;
    std::vector<float> vectors;
    bool operator==(const Held&) const = default;
};

Held held(const FolderVectors& v)
{
    Held h;
    std::vector<VectorRun> runs;
    v.append_runs(runs);
    for (const VectorRun& r : runs) {
        h.ids.insert(h.ids.end(), r.ids, r.ids + r.n);
        // Mapped vectors are not 4-byte aligned: copied as bytes.
        const size_t at = h.vectors.size();
        h.vectors.resize(at + r.n * size_t(v.dim()));
        if (r.n)
            std::memcpy(h.vectors.data() + at, r.vectors, r.n * size_t(v.dim()) * sizeof(float));
    }
    return h;
}

Held held(const faiss::Index& index)
{
    const auto& map = dynamic_cast<const faiss::IndexIDMap&>(index);
    const auto& flat = dynamic_cast<const faiss::IndexFlat&>(*map.index);
    Held h;
    h.ids.assign(map.id_map.begin(), map.id_map.end());
    h.vectors.assign(flat.get_xb(), flat.get_xb() + flat.ntotal * flat.d);
    return h;
}

ImageFeatures batch(std::int64_t first, int count)
{
    ImageFeatures f;
    for (int i = 0; i < count; ++i)
        f[first + i] = {{QStringLiteral("image"), random_vector(unsigned(first + i))}};
    return f;
}

// What one reader held of a folder, read in a process of its own: "held
// <entries> <each identifier once>" or "failed <why>", and how far the read
// raised that process's peak memory above its size just before.
struct ReaderRun {
    std::string held;
    qint64 growth = -1;
};

// Runs the reader `reader` ("search", "save" or "ids") of the folder file
// `path` in a fresh process (tests/modules/search_module/search/journal_reader.cpp).
// A fresh process's peak is its own: nothing needs resetting, so the
// measure is taken wherever the test runs.
ReaderRun run_reader(const char* reader, const QString& path)
{
    ReaderRun run;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OPENBLAS_NUM_THREADS"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORIVENTA_JOURNAL_READER), {QString::fromLatin1(reader), path});
    if (!p.waitForStarted(scaled_ms(30000))) {
        ADD_FAILURE() << "the reader did not start: " << p.errorString().toStdString();
        return run;
    }
    const auto line = [&](int ms) {
        QElapsedTimer clock;
        clock.start();
        while (!p.canReadLine() && clock.elapsed() < ms && p.state() == QProcess::Running)
            p.waitForReadyRead(int(std::max<qint64>(1, ms - clock.elapsed())));
        return p.canReadLine() ? p.readLine().trimmed().toStdString() : std::string();
    };
    const std::string ready = line(scaled_ms(60000));
    const qint64 before = process_memory("VmRSS:", p.processId());
    if (ready == "ready" && before > 0) {
        p.write("go\n");
        run.held = line(scaled_ms(120000));
        const qint64 peak = process_memory("VmHWM:", p.processId());
        if (peak > 0 && !run.held.empty())
            run.growth = peak - before;
    }
    p.closeWriteChannel();
    if (!p.waitForFinished(scaled_ms(30000))) {
        p.kill();
        p.waitForFinished(scaled_ms(10000));
    }
    EXPECT_EQ(ready, "ready") << p.readAllStandardError().toStdString();
    EXPECT_GT(before, 0) << "the reader's size could not be read";
    EXPECT_GE(run.growth, 0) << "the reader's peak could not be read; it said \"" << run.held << "\"";
    return run;
}

} // namespace

class FolderVectorsTest : public SearchTest {
protected:
    void SetUp() override
    {
        SearchTest::SetUp();
        folder = add_folder(7, QStringLiteral("photos"));
        path = index_file(7);
    }
    FolderRead read(bool map_file = true) { return std::move(read_folder_vectors({path}, 512, 0, map_file).front()); }
    QString folder, path;
};

// The search's own reader holds exactly what Faiss's reader does with the
// journal applied: identifiers, vector bytes, file version and content
// checksum (which ties the file to its journal), for a file alone and with a
// journal of additions and a removal; mapped or read into memory. A removal
// applied to a mapped file changes what the search holds, never the file.
TEST_F(FolderVectorsTest, ReadMatchesFaissReadWithTheJournalApplied)
{
    SaveIndex writer(*db);
    writer.save_data(folder, batch(1, 40), true);
    for (const bool journal : {false, true})
        for (const bool map_file : {true, false}) {
            SCOPED_TRACE(journal ? "with a journal" : "without a journal");
            SCOPED_TRACE(map_file ? "mapped" : "read into memory");
            if (journal && map_file) {
                writer.save_data(folder, batch(100, 3), true);
                writer.remove_ids_from_index(folder, {5, 101});
            }
            ASSERT_EQ(QFile::exists(journal_path(path)), journal);
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            FileStamp stamp;
            ContentStamp content;
            JournalReplay replay;
            const auto full = read_folder_index(path, &stamp, &replay, &content);
            FolderRead r = read(map_file);
            ASSERT_EQ(r.failure, FolderRead::Failure::None) << r.what.toStdString();
            EXPECT_EQ(r.vectors->maps_file(), map_file);
            ASSERT_TRUE(file.seek(0));
            EXPECT_EQ(file.readAll(), bytes) << "the file was changed by reading it";
            EXPECT_EQ(held(*r.vectors), held(*full));
            EXPECT_EQ(r.vectors->ntotal(), size_t(full->ntotal));
            EXPECT_EQ(r.vectors->file, stamp);
            EXPECT_EQ(r.vectors->content, content);
            EXPECT_EQ(r.vectors->journal_bytes, replay.valid_bytes);
            EXPECT_EQ(r.vectors->journal, file_stamp(journal_path(path)));
        }
}

// Batches saved after the read reach the reader from the journal alone, a
// torn record once it is whole; a journal that no longer extends the file
// held asks for a new read.
TEST_F(FolderVectorsTest, CatchUpAppliesOnlyWhatTheJournalGained)
{
    SaveIndex writer(*db);
    writer.save_data(folder, batch(1, 40), true);
    FolderRead r = read();
    ASSERT_TRUE(r.vectors);
    FolderVectors& v = *r.vectors;
    std::int64_t records = -1;
    EXPECT_FALSE(v.catch_up(path, &records)) << "no journal: nothing to catch up with";

    writer.save_data(folder, batch(100, 3), true); // the journal starts
    ASSERT_TRUE(QFile::exists(journal_path(path)));
    ASSERT_TRUE(v.catch_up(path, &records));
    EXPECT_EQ(records, 3);
    writer.save_data(folder, batch(200, 2), true);
    writer.remove_ids_from_index(folder, {7, 100});
    ASSERT_TRUE(v.catch_up(path, &records));
    EXPECT_EQ(records, 2 + 2);
    EXPECT_EQ(held(v), held(*read_folder_index(path)));
    EXPECT_EQ(v.journal, file_stamp(journal_path(path)));

    // Half a record (a writer that died while appending) waits; the next
    // writer cuts it away and appends after the last whole record.
    const qint64 whole = QFileInfo(journal_path(path)).size();
    {
        QFile j(journal_path(path));
        ASSERT_TRUE(j.open(QIODevice::Append));
        j.write(QByteArray("OVJR\x01\x00\x00\x00", 8));
    }
    ASSERT_TRUE(v.catch_up(path, &records));
    EXPECT_EQ(records, 0);
    EXPECT_EQ(v.journal_bytes, whole);
    SaveIndex next_writer(*db);
    next_writer.save_data(folder, batch(300, 1), true);
    ASSERT_TRUE(v.catch_up(path, &records));
    EXPECT_EQ(records, 1);
    EXPECT_EQ(held(v), held(*read_folder_index(path)));

    // The file is replaced and a new journal begun: not this file's journal.
    next_writer.write_index();
    next_writer.save_data(folder, batch(400, 1), true);
    ASSERT_TRUE(QFile::exists(journal_path(path)));
    EXPECT_FALSE(v.catch_up(path, &records));
}

// Files the save process does not write go through Faiss's reader: an
// identifier map over a flat inner-product index is read; anything else is
// refused or reported damaged, as a missing file is reported missing. A
// file whose header does not fit what it holds is damaged, and something
// that is no file in place of the folder file or its journal holds nothing
// up. A symbolic link is followed; what it leads to is told by the open
// descriptor, as a file in place would be.
TEST_F(FolderVectorsTest, FilesOfOtherLayoutsAreReadOrRefused)
{
    const std::vector<float> v = unit(random_vector(1));
    const std::vector<float> v256 = unit(random_vector(1, 256));
    const std::vector<faiss::Index::idx_t> id{42};
    // Where a link in place of the folder file leads.
    const QString elsewhere = work.file(QStringLiteral("index/elsewhere"));
    const auto write = [&](faiss::Index* index) {
        std::unique_ptr<faiss::Index> owned(index);
        faiss::write_index(owned.get(), QFile::encodeName(path).constData());
    };
    // One vector under identifier 42 in `map`.
    const auto write_map = [&](auto* map, const std::vector<float>& vector) {
        map->own_fields = true;
        map->add_with_ids(1, vector.data(), id.data());
        write(map);
    };
    // The identifiers that the scan's own reader of them finds in the
    // file, or nullopt where it fails.
    using Ids = std::optional<std::set<std::int64_t>>;
    const Ids only_42 = std::set<std::int64_t>{42};
    struct Case {
        const char* name;
        std::function<void()> make;
        FolderRead::Failure failure;
        QString what;
        Ids ids;
    };
    const Case cases[] = {
        {"an identifier map without the reverse map",
         [&] { write_map(new faiss::IndexIDMap(new faiss::IndexFlatIP(512)), v); },
         FolderRead::Failure::None, {}, only_42},
        {"distances instead of inner products",
         [&] { write_map(new faiss::IndexIDMap2(new faiss::IndexFlatL2(512)), v); },
         FolderRead::Failure::Refused, QStringLiteral("the index does not measure inner products"), only_42},
        {"no identifiers",
         [&] {
             auto* flat = new faiss::IndexFlatIP(512);
             flat->add(1, v.data());
             write(flat);
         },
         FolderRead::Failure::Refused, QStringLiteral("the index keeps no file identifiers"), std::set<std::int64_t>{}},
        {"vectors of another width",
         [&] { write_map(new faiss::IndexIDMap2(new faiss::IndexFlatIP(256)), v256); },
         FolderRead::Failure::Refused, QStringLiteral("the index holds vectors of 256 values, not 512"), only_42},
        {"vectors not kept as they are",
         [&] { write_map(new faiss::IndexIDMap2(new faiss::IndexHNSWFlat(512, 8, faiss::METRIC_INNER_PRODUCT)), v); },
         FolderRead::Failure::Refused, QStringLiteral("the index does not keep its vectors as they are"), only_42},
        {"cut short",
         [&] {
             SaveIndex writer(*db);
             writer.save_data(folder, batch(1, 40), true);
             QFile::resize(path, QFileInfo(path).size() / 2);
         },
         FolderRead::Failure::Damaged, {}, std::nullopt},
        {"cut short and grown back (a hole where the identifiers were)",
         [&] {
             SaveIndex writer(*db);
             writer.save_data(folder, batch(1, 40), true);
             const qint64 size = QFileInfo(path).size();
             QFile::resize(path, size / 2);
             QFile::resize(path, size);
         },
         FolderRead::Failure::Damaged, {}, std::nullopt},
        {"counts of more than the file holds",
         [&] { ASSERT_TRUE(write_sparse_folder_file(path, 1 << 16, 4096)); }, FolderRead::Failure::Damaged, {},
         std::nullopt},
        // A header as the save process writes it, over values no vector has:
        // no search could ever find them.
        {"vectors that are not numbers",
         [&] {
             std::vector<float> nan = v;
             nan[100] = std::numeric_limits<float>::quiet_NaN();
             write_map(new faiss::IndexIDMap2(new faiss::IndexFlatIP(512)), nan);
         },
         FolderRead::Failure::Damaged, {}, only_42},
        {"a vector with an infinity",
         [&] {
             std::vector<float> inf = v;
             inf[511] = -std::numeric_limits<float>::infinity();
             write_map(new faiss::IndexIDMap2(new faiss::IndexFlatIP(512)), inf);
         },
         FolderRead::Failure::Damaged, {}, only_42},
        // 2^40 words of vectors and 2^31 identifiers: no folder holds that
        // much, however long the file.
        {"a header of 2^40 words in a sparse file as long as it says",
         [&] { ASSERT_TRUE(write_sparse_folder_file(path, std::int64_t(1) << 31)); }, FolderRead::Failure::Damaged, {},
         std::nullopt},
        {"not an index", [&] { work.write(QStringLiteral("index/7.index"), "damaged index"); },
         FolderRead::Failure::Damaged, {}, std::nullopt},
        {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); },
         FolderRead::Failure::Damaged, {}, std::nullopt},
        {"a folder in its place", [&] { ASSERT_TRUE(QDir().mkdir(path)); }, FolderRead::Failure::Damaged, {},
         std::nullopt},
        {"a Unix socket in its place", [&] { ASSERT_TRUE(bind_socket_file(path)); }, FolderRead::Failure::Damaged,
         {}, std::nullopt},
        // A link is followed: what it leads to is judged as a file in place would be.
        {"a link to a folder file",
         [&] {
             const std::unique_ptr<faiss::Index> map = new_id_map_index(512);
             map->add_with_ids(1, v.data(), id.data());
             write_index_atomically(*map, elsewhere);
             ASSERT_TRUE(QFile::link(elsewhere, path));
         },
         FolderRead::Failure::None, {}, only_42},
        {"a link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo(QFile::encodeName(elsewhere).constData(), 0600), 0);
             ASSERT_TRUE(QFile::link(elsewhere, path));
         },
         FolderRead::Failure::Damaged, {}, std::nullopt},
        {"a link to a Unix socket",
         [&] {
             ASSERT_TRUE(bind_socket_file(elsewhere));
             ASSERT_TRUE(QFile::link(elsewhere, path));
         },
         FolderRead::Failure::Damaged, {}, std::nullopt},
        {"a link to a cut folder file",
         [&] {
             ASSERT_TRUE(write_sparse_folder_file(elsewhere, 1 << 16, 4096));
             ASSERT_TRUE(QFile::link(elsewhere, path));
         },
         FolderRead::Failure::Damaged, {}, std::nullopt},
        {"a link that leads nowhere", [&] { ASSERT_TRUE(QFile::link(elsewhere, path)); },
         FolderRead::Failure::Missing, {}, std::set<std::int64_t>{}},
        {"a FIFO in place of its journal",
         [&] {
             write_map(new faiss::IndexIDMap2(new faiss::IndexFlatIP(512)), v);
             ASSERT_EQ(::mkfifo(QFile::encodeName(journal_path(path)).constData(), 0600), 0);
         },
         FolderRead::Failure::None, {}, only_42},
        {"missing", [&] {}, FolderRead::Failure::Missing, {}, std::set<std::int64_t>{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir().rmdir(path);
        QFile::remove(path);
        QFile::remove(journal_path(path));
        QFile::remove(elsewhere);
        c.make();
        FolderRead r = read();
        EXPECT_EQ(r.failure, c.failure) << r.what.toStdString();
        if (c.failure == FolderRead::Failure::Refused) {
            EXPECT_EQ(r.what, c.what);
        }
        EXPECT_EQ(r.vectors != nullptr, c.failure == FolderRead::Failure::None);
        if (r.vectors) {
            EXPECT_EQ(held(*r.vectors).ids, std::vector<std::int64_t>{42});
        }
        if (c.ids) {
            EXPECT_EQ(read_folder_index_ids(path), *c.ids);
        } else {
            EXPECT_THROW(read_folder_index_ids(path), std::exception);
        }
        // The save process's reader agrees on what is damaged.
        if (c.failure == FolderRead::Failure::Damaged) {
            EXPECT_THROW(read_folder_index(path), std::exception);
        }
    }
}

// Whatever bytes lie beside a sound folder file as its journal, every reader
// (the search's, the save process's and the scan's of the identifiers) holds
// the file's one vector and nothing of the journal's, dies of none of them,
// and takes no memory for what the journal claims to hold: each reader runs
// in a process of its own, whose peak grows by less than 64 MiB. A record
// that does not fit, does not hold numbers or holds more than the file
// beside it allows ends the journal as a torn one does, whatever base the
// journal's header claims.
TEST_F(FolderVectorsTest, AJournalOfAnyBytesCostsNoMoreThanItsWholeRecords)
{
    const std::vector<float> v = unit(random_vector(1));
    const faiss::Index::idx_t id = 42;
    const qint64 gib = qint64(1) << 30;
    const auto vector_bytes = [](std::vector<float> x) {
        return QByteArray(reinterpret_cast<const char*>(x.data()), qsizetype(x.size() * sizeof(float)));
    };
    const auto id_bytes = [](std::int64_t first, int count) {
        QByteArray out;
        for (std::int64_t i = first; i < first + count; ++i)
            out.append(reinterpret_cast<const char*>(&i), 8);
        return out;
    };
    const auto fields = [](std::uint32_t type, std::uint32_t count, std::uint32_t dim) {
        const std::uint32_t f[3] = {type, count, dim};
        return QByteArray(reinterpret_cast<const char*>(f), 12);
    };
    // The header of a journal of another version of the folder file that
    // claims its base held `size` bytes.
    const auto claiming = [](std::uint64_t size) {
        const std::uint64_t stamp[2] = {size, 0x1234};
        return QByteArray("OVJ2") + QByteArray(reinterpret_cast<const char*>(stamp), 16);
    };
    struct Case {
        const char* name;
        std::function<QByteArray(const QByteArray& header)> journal;
        qint64 length; // the journal made this long (a hole) when longer than its bytes
        JournalReplay::Match match;
        bool sealed = false; // the one record's checksum put behind it, the hole included
    };
    const Case cases[] = {
        {"a record whose sizes overflow (44 bytes)",
         [&](const QByteArray& header) { return header + "OVJR" + fields(1, 0xFFFFFFFFu, 0xFFFFFFFEu) + QByteArray(8, '\0'); },
         0, JournalReplay::Match::Extends},
        {"a removal whose sizes overflow",
         [&](const QByteArray& header) { return header + "OVJR" + fields(2, 0xFFFFFFFFu, 0xFFFFFFFFu) + QByteArray(8, '\0'); },
         0, JournalReplay::Match::Extends},
        {"1 GiB of zeros", [](const QByteArray&) { return QByteArray(); }, gib, JournalReplay::Match::Unreadable},
        {"the file's own header, then 1 GiB of zeros", [](const QByteArray& header) { return header; }, gib,
         JournalReplay::Match::Extends},
        // Sound in every byte (the checksum has no key), and far more than
        // the file it extends: the writer never removes more than it holds.
        {"a removal of 2^25 identifiers (256 MiB) naming the file's one, its checksum whole",
         [&](const QByteArray& header) { return header + "OVJR" + fields(2, 1u << 25, 0) + id_bytes(42, 1); },
         20 + 4 + 12 + (qint64(1) << 28) + 8, JournalReplay::Match::Extends, true},
        {"an addition of a NaN, its checksum whole",
         [&](const QByteArray& header) {
             std::vector<float> nan = unit(random_vector(2));
             nan[7] = std::numeric_limits<float>::quiet_NaN();
             return header + journal_record(1, 1, 512, id_bytes(43, 1) + vector_bytes(nan));
         },
         0, JournalReplay::Match::Extends},
        {"an addition of an infinity, its checksum whole",
         [&](const QByteArray& header) {
             std::vector<float> inf = unit(random_vector(2));
             inf[0] = std::numeric_limits<float>::infinity();
             return header + journal_record(1, 1, 512, id_bytes(43, 1) + vector_bytes(inf));
         },
         0, JournalReplay::Match::Extends},
        // The readers of the vectors cannot take it; the reader of the
        // identifiers takes what they take.
        {"an addition of vectors of another width, its checksum whole",
         [&](const QByteArray& header) {
             return header + journal_record(1, 1, 256, id_bytes(43, 1) + vector_bytes(unit(random_vector(2, 256))));
         },
         0, JournalReplay::Match::Extends},
        // The writer keeps its additions to a quarter of the file they extend.
        {"additions of far more than the file, their checksum whole",
         [&](const QByteArray& header) {
             QByteArray vectors;
             for (int i = 0; i < 64; ++i)
                 vectors += vector_bytes(unit(random_vector(unsigned(100 + i))));
             return header + journal_record(1, 64, 512, id_bytes(100, 64) + vectors);
         },
         0, JournalReplay::Match::Extends},
        // What a header claims is no bound: the file beside it is.
        {"a journal of another version claiming a base of 16 GiB, adding 128 MiB, its checksum whole",
         [&](const QByteArray&) { return claiming(std::uint64_t(16) * gib) + "OVJR" + fields(1, 1u << 16, 512) + id_bytes(43, 1); },
         20 + 4 + 12 + (qint64(1) << 16) * (8 + 512 * 4) + 8, JournalReplay::Match::Folded, true},
        {"a journal of another version claiming a base of 16 GiB, removing 256 MiB, its checksum whole",
         [&](const QByteArray&) { return claiming(std::uint64_t(16) * gib) + "OVJR" + fields(2, 1u << 25, 0) + id_bytes(42, 1); },
         20 + 4 + 12 + (qint64(1) << 28) + 8, JournalReplay::Match::Folded, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(journal_path(path));
        const std::unique_ptr<faiss::Index> map = new_id_map_index(512);
        map->add_with_ids(1, v.data(), &id);
        write_index_atomically(*map, path);
        const QByteArray header = journal_header_of(path);
        const QByteArray bytes = c.journal(header);
        {
            QFile j(journal_path(path));
            ASSERT_TRUE(j.open(QIODevice::WriteOnly));
            ASSERT_EQ(j.write(bytes), bytes.size());
            if (c.length > bytes.size()) {
                ASSERT_TRUE(j.resize(c.length));
            }
        }
        if (c.sealed) {
            seal_record(journal_path(path), 20, bytes);
            ASSERT_EQ(QFileInfo(journal_path(path)).size(), c.length) << "the record fills the journal";
        }
        for (const char* reader : {"search", "save", "ids"}) {
            SCOPED_TRACE(reader);
            const ReaderRun run = run_reader(reader, path);
            EXPECT_EQ(run.held, "held 1 42");
            EXPECT_LT(run.growth, qint64(64) << 20) << "grew by " << (run.growth >> 20) << " MiB";
        }
        FolderRead r = read();
        JournalReplay replay;
        const std::unique_ptr<faiss::Index> full = read_folder_index(path, nullptr, &replay);
        const std::set<std::int64_t> ids = read_folder_index_ids(path);
        ASSERT_EQ(r.failure, FolderRead::Failure::None) << r.what.toStdString();
        EXPECT_EQ(held(*r.vectors).ids, std::vector<std::int64_t>{42});
        EXPECT_EQ(held(*full).ids, std::vector<std::int64_t>{42});
        EXPECT_EQ(ids, std::set<std::int64_t>{42});
        EXPECT_EQ(replay.match, c.match);
        if (c.match == JournalReplay::Match::Extends) {
            EXPECT_EQ(replay.valid_bytes, header.size()) << "the journal's valid end is its header";
            EXPECT_EQ(r.vectors->journal_bytes, header.size());
        }
    }
}

// A removal as long as the file beside it allows is the writer's (it may
// name every vector of the file) and is applied, by every reader alike; it is
// read in pieces, so the read costs each reader less than 64 MiB more than
// reading the same file with an empty journal does.
TEST_F(FolderVectorsTest, ARemovalAsLongAsItsFileIsReadInPieces)
{
    // 2^17 vectors of zeros under the identifier 0 (a hole): 257 MiB.
    const std::int64_t n = std::int64_t(1) << 17;
    ASSERT_TRUE(write_sparse_folder_file(path, n));
    const QByteArray header = journal_header_of(path);
    const auto journal_of = [&](const QByteArray& records, qint64 length) {
        QFile::remove(journal_path(path));
        write_at(journal_path(path), 0, header + records);
        if (length > 0) {
            ASSERT_TRUE(QFile(journal_path(path)).resize(length));
        }
    };
    journal_of({}, 0);
    std::map<std::string, qint64> empty_journal;
    const std::map<std::string, std::string> whole = {
        {"search", "held " + std::to_string(n) + " 0"}, {"save", "held " + std::to_string(n) + " 0"}, {"ids", "held 1 0"}};
    for (const char* reader : {"search", "save", "ids"}) {
        SCOPED_TRACE(reader);
        const ReaderRun run = run_reader(reader, path);
        EXPECT_EQ(run.held, whole.at(reader));
        empty_journal[reader] = run.growth;
    }

    // 2^25 identifiers, all 0 (a hole), 256 MiB: within the file's 257.
    const std::uint32_t fields[3] = {2, 1u << 25, 0};
    const QByteArray record = QByteArray("OVJR") + QByteArray(reinterpret_cast<const char*>(fields), 12);
    const qint64 length = header.size() + record.size() + (qint64(1) << 28) + 8;
    ASSERT_LT(length - header.size(), QFileInfo(path).size());
    journal_of(record, length);
    seal_record(journal_path(path), header.size(), header + record);
    ASSERT_EQ(QFileInfo(journal_path(path)).size(), length);
    for (const char* reader : {"search", "save", "ids"}) {
        SCOPED_TRACE(reader);
        const ReaderRun run = run_reader(reader, path);
        EXPECT_EQ(run.held, "held 0");
        EXPECT_LT(run.growth - empty_journal[reader], qint64(64) << 20)
            << "grew by " << (run.growth >> 20) << " MiB, with an empty journal by " << (empty_journal[reader] >> 20)
            << " MiB";
    }
    JournalReplay replay;
    EXPECT_EQ(read_folder_index(path, nullptr, &replay)->ntotal, 0);
    EXPECT_EQ(replay.match, JournalReplay::Match::Extends);
    EXPECT_EQ(replay.valid_bytes, length);
    EXPECT_EQ(replay.removed, n);
}

// Records of no identifiers at all are whole records that change nothing:
// the records after them are applied, by every reader alike.
TEST_F(FolderVectorsTest, RecordsOfNoIdentifiersChangeNothing)
{
    // Three vectors: the journal's records hold less than the file.
    std::vector<float> v;
    for (unsigned i = 0; i < 3; ++i) {
        const std::vector<float> u = unit(random_vector(i));
        v.insert(v.end(), u.begin(), u.end());
    }
    const faiss::Index::idx_t ids[3] = {40, 41, 42};
    const std::unique_ptr<faiss::Index> map = new_id_map_index(512);
    map->add_with_ids(3, v.data(), ids);
    write_index_atomically(*map, path);
    const std::vector<float> added = unit(random_vector(2));
    const std::int64_t added_id = 43;
    const QByteArray journal = journal_header_of(path) + journal_record(1, 0, 512, {}) + journal_record(2, 0, 0, {})
                               + journal_record(1, 1, 512,
                                                QByteArray(reinterpret_cast<const char*>(&added_id), 8)
                                                    + QByteArray(reinterpret_cast<const char*>(added.data()), 512 * 4))
                               + journal_record(2, 0, 512, {});
    write_at(journal_path(path), 0, journal);

    FolderRead r = read();
    ASSERT_EQ(r.failure, FolderRead::Failure::None) << r.what.toStdString();
    EXPECT_EQ(held(*r.vectors).ids, (std::vector<std::int64_t>{40, 41, 42, 43}));
    EXPECT_EQ(r.vectors->journal_bytes, journal.size());
    JournalReplay replay;
    EXPECT_EQ(held(*read_folder_index(path, nullptr, &replay)).ids, (std::vector<std::int64_t>{40, 41, 42, 43}));
    EXPECT_EQ(replay.valid_bytes, journal.size());
    EXPECT_EQ(replay.added, 1);
    EXPECT_EQ(replay.removed, 0);
    EXPECT_EQ(read_folder_index_ids(path), (std::set<std::int64_t>{40, 41, 42, 43}));
}

// The journal is the writer's own file. Whatever else stands at its name
// (a link to a file of someone else's, to a journal, to nothing; another
// name of a file; a pipe) is never written through, cut or waited on: what
// it leads to stays as it was, and every batch is kept all the same (the
// folder file takes it).
TEST_F(FolderVectorsTest, TheJournalIsNeverWrittenThroughWhatStandsAtItsName)
{
    const QString elsewhere = work.file(QStringLiteral("elsewhere"));
    const QString journal = journal_path(path);
    struct Case {
        const char* name;
        // Puts something at the journal's name, given the journal's bytes.
        std::function<void(const QByteArray& journal_bytes)> make;
        bool new_writer; // a writer that loads the folder after it was made
    };
    const auto link_to = [&](const QByteArray& bytes) {
        if (!bytes.isNull())
            write_at(elsewhere, 0, bytes);
        ASSERT_TRUE(QFile::remove(journal));
        ASSERT_TRUE(QFile::link(elsewhere, journal));
    };
    const Case cases[] = {
        {"a link to a file of someone else's", [&](const QByteArray&) { link_to("someone else's bytes"); }, false},
        {"a link to a copy of the journal", [&](const QByteArray& bytes) { link_to(bytes); }, false},
        {"a link to a copy of the journal with a torn end",
         [&](const QByteArray& bytes) { link_to(bytes + QByteArrayLiteral("OVJR\x01\x00")); }, true},
        {"a link that leads nowhere", [&](const QByteArray&) { link_to(QByteArray()); }, false},
        {"a second name of a copy of the journal",
         [&](const QByteArray& bytes) {
             write_at(elsewhere, 0, bytes);
             ASSERT_TRUE(QFile::remove(journal));
             ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(journal).constData()), 0);
         },
         false},
        {"a pipe", [&](const QByteArray&) {
             ASSERT_TRUE(QFile::remove(journal));
             ASSERT_EQ(::mkfifo(QFile::encodeName(journal).constData(), 0600), 0);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        QFile::remove(journal);
        QFile::remove(elsewhere);
        SaveIndex writer(*db);
        writer.save_data(folder, batch(1, 40), true); // the file, whole
        writer.save_data(folder, batch(100, 1), true); // the journal begins
        QFile j(journal);
        ASSERT_TRUE(j.open(QIODevice::ReadOnly));
        c.make(j.readAll());
        j.close();
        const bool target = QFile::exists(elsewhere);
        QByteArray before;
        if (target) {
            QFile e(elsewhere);
            ASSERT_TRUE(e.open(QIODevice::ReadOnly));
            before = e.readAll();
        }

        std::optional<SaveIndex> fresh;
        SaveIndex* w = &writer;
        if (c.new_writer)
            w = &fresh.emplace(*db);
        EXPECT_NO_THROW(w->save_data(folder, batch(200, 1), true));
        EXPECT_NO_THROW(w->remove_ids_from_index(folder, {100}));

        EXPECT_EQ(QFile::exists(elsewhere), target) << "the link made what it leads to";
        if (target) {
            QFile e(elsewhere);
            ASSERT_TRUE(e.open(QIODevice::ReadOnly));
            EXPECT_EQ(e.readAll(), before) << "written through the link";
        }
        EXPECT_EQ(files::kind_at(AT_FDCWD, QFile::encodeName(journal).constData()), files::Kind::Regular)
            << "the writer's journal is a file of its own again";
        std::set<std::int64_t> expected;
        for (std::int64_t i = 1; i <= 40; ++i)
            expected.insert(i);
        expected.insert(200);
        const Held now = held(*read_folder_index(path));
        EXPECT_EQ(std::set<std::int64_t>(now.ids.begin(), now.ids.end()), expected);
        EXPECT_EQ(now.ids.size(), expected.size());
        EXPECT_EQ(read_folder_index_ids(path), expected);
    }
}

// A file renamed over the folder file while it is being read: what is read
// is the version whose header was looked at, never the one that took its
// place (which need not have passed any check).
TEST_F(FolderVectorsTest, AFileRenamedOverTheOneBeingReadDoesNotTakeItsPlace)
{
    const std::vector<float> v = unit(random_vector(1));
    // Read through Faiss's reader: a flat index, which keeps no identifiers.
    faiss::IndexFlatIP flat(512);
    flat.add(1, v.data());
    faiss::write_index(&flat, QFile::encodeName(path).constData());
    // Renamed over it once it has been opened: a folder file that would be read.
    const QString other = work.file(QStringLiteral("index/other.index"));
    const std::unique_ptr<faiss::Index> map = new_id_map_index(512);
    const faiss::Index::idx_t id = 42;
    map->add_with_ids(1, v.data(), &id);
    write_index_atomically(*map, other);
    const QString sound = work.file(QStringLiteral("index/sound.index"));
    write_index_atomically(*map, sound);
    // Read with many others on one thread, so that a while passes between
    // the file's opening and its reading.
    QStringList paths{path};
    for (int i = 0; i < 500; ++i)
        paths << sound;

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(path).constData(), IN_OPEN), 0);
    std::thread swap([&] {
        pollfd opened{watch, POLLIN, 0};
        if (::poll(&opened, 1, 10000) == 1)
            ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData());
    });
    const std::vector<FolderRead> reads = read_folder_vectors(paths, 512, 1);
    swap.join();
    ::close(watch);
    ASSERT_FALSE(QFile::exists(other)) << "nothing was renamed";
    EXPECT_EQ(reads[0].failure, FolderRead::Failure::Refused);
    EXPECT_EQ(reads[0].what, QStringLiteral("the index keeps no file identifiers"));
    EXPECT_FALSE(reads[0].vectors);
    EXPECT_EQ(reads[1].failure, FolderRead::Failure::None) << reads[1].what.toStdString();
}

// Many files at once, in pieces on several threads: each gets its own vectors.
TEST_F(FolderVectorsTest, ManyFilesReadTogetherKeepTheirOwnVectors)
{
    QStringList paths;
    std::vector<Held> expected;
    std::vector<std::unique_ptr<SaveIndex>> writers;
    for (int f = 0; f < 5; ++f) {
        const QString name = QStringLiteral("f%1").arg(f);
        const QString library = add_folder(20 + f, name);
        writers.push_back(std::make_unique<SaveIndex>(*db));
        // One file large enough for several pieces.
        writers.back()->save_data(library, batch(10000 * (f + 1), f == 2 ? 9000 : 10 + f), true);
        paths << index_file(20 + f);
        expected.push_back(held(*read_folder_index(paths.back())));
    }
    for (const int threads : {1, 3}) {
        std::vector<FolderRead> reads = read_folder_vectors(paths, 512, threads);
        ASSERT_EQ(reads.size(), 5u);
        for (int f = 0; f < 5; ++f) {
            ASSERT_TRUE(reads[size_t(f)].vectors) << reads[size_t(f)].what.toStdString();
            EXPECT_EQ(held(*reads[size_t(f)].vectors), expected[size_t(f)]) << "file " << f;
        }
    }
}

// A file cut short in place (by another program) while its vectors are held
// mapped: the scan reports the run instead of faulting, a removal from the
// journal throws, and vectors read into memory of their own do not notice.
TEST_F(FolderVectorsTest, AFileCutShortWhileHeldIsReportedNotAFault)
{
    SaveIndex writer(*db);
    writer.save_data(folder, batch(1, 40), true);
    FolderRead mapped = read(true), copied = read(false);
    ASSERT_TRUE(mapped.vectors && copied.vectors);
    ASSERT_TRUE(mapped.vectors->maps_file());
    ASSERT_TRUE(QFile(path).resize(4096)); // the header and a few vectors are left

    const std::vector<float> q = unit(random_vector(20));
    std::vector<VectorRun> runs;
    copied.vectors->append_runs(runs);
    mapped.vectors->append_runs(runs);
    const ScanResult found = scan_top_k(q.data(), 512, runs, 5);
    EXPECT_EQ(found.unreadable, std::vector<std::size_t>{1});
    EXPECT_TRUE(found.ids.empty());
    runs.pop_back();
    EXPECT_EQ(scan_top_k(q.data(), 512, runs, 1).ids, std::vector<std::int64_t>{20});

    // The first entry removed: every later one moves, into the cut pages.
    EXPECT_THROW(mapped.vectors->remove({1}), FolderFileCut);
    EXPECT_EQ(copied.vectors->remove({1}), 1);
    // Read again, the cut file is damaged.
    EXPECT_EQ(read().failure, FolderRead::Failure::Damaged);
}

// The finiteness check, wherever the bad value lies (in a whole cache line
// or the rest after the last), at any alignment: the largest finite values
// pass, NaN and both infinities do not.
TEST(AllFinite, FindsEveryValueThatIsNoNumber)
{
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (const size_t n : {1u, 15u, 16u, 17u, 33u, 100u})
        for (const size_t shift : {0u, 1u, 2u, 3u}) {
            std::vector<float> v(n, std::numeric_limits<float>::max());
            for (size_t i = 0; i < n; i += 2)
                v[i] = -std::numeric_limits<float>::max();
            std::vector<char> bytes(n * 4 + shift);
            std::memcpy(bytes.data() + shift, v.data(), n * 4);
            EXPECT_TRUE(all_finite(bytes.data() + shift, n * 4)) << n << " values, shifted " << shift;
            for (size_t at = 0; at < n; ++at)
                for (const float b : bad) {
                    std::memcpy(bytes.data() + shift + at * 4, &b, 4);
                    EXPECT_FALSE(all_finite(bytes.data() + shift, n * 4)) << "value " << at << " of " << n << ": " << b;
                    std::memcpy(bytes.data() + shift + at * 4, &v[at], 4);
                }
        }
}
