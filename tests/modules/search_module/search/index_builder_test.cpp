#include "modules/libs/core/numeric_arrays.h"
#include "modules/search_module/search/index_builder.h"
#include "modules/search_module/search/index_journal.h"
#include "search_test_support.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/impl/IDSelector.h>

#include <QFile>

#include <csignal>
#include <cstdio>
#include <functional>
#include <set>
#include <limits>
#include <sys/resource.h>

namespace {

constexpr std::int64_t kBigId = (std::int64_t(1) << 53) + 1; // not representable as a double

std::vector<std::int64_t> stored_ids(const faiss::Index& index)
{
    const auto& map = dynamic_cast<const faiss::IndexIDMap2&>(index);
    return std::vector<std::int64_t>(map.id_map.begin(), map.id_map.end());
}

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class SaveIndexTest : public SearchTest {
protected:
    void SetUp() override
    {
        SearchTest::SetUp();
        folder = add_folder(7, QStringLiteral("photos"));
    }
    QString folder;
};

TEST_F(SaveIndexTest, RoundTripKeepsLargeIdsAndNormalisesVectors)
{
    SaveIndex writer(*db);
    ImageFeatures batch;
    batch[kBigId] = {{QStringLiteral("image"), random_vector(1)}, {QStringLiteral("crop_0"), random_vector(2)}, {QStringLiteral("crop_1"), random_vector(3)},
                     {QStringLiteral("face_0"), random_vector(4)}};
    batch[kBigId + 1] = {{QStringLiteral("image"), random_vector(5)}};
    const auto ids = writer.save_data(folder, batch, true);
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), (std::set<std::int64_t>{kBigId, kBigId + 1}));
    EXPECT_EQ(ids.size(), 2u);

    const auto index = read_folder_index(index_file(7));
    ASSERT_EQ(index->ntotal, 5);
    EXPECT_EQ(index->d, 512);
    const auto ids_in_file = stored_ids(*index);
    EXPECT_EQ(std::count(ids_in_file.begin(), ids_in_file.end(), kBigId), 4);
    EXPECT_EQ(std::count(ids_in_file.begin(), ids_in_file.end(), kBigId + 1), 1);

    // Entries are unit length: the query of a stored vector finds itself at 1.0.
    std::vector<float> q = random_vector(5);
    float norm = 0;
    for (float x : q)
        norm += x * x;
    for (float& x : q)
        x /= std::sqrt(norm);
    float score = 0;
    faiss::Index::idx_t label = 0;
    index->search(1, q.data(), 1, &score, &label);
    EXPECT_EQ(label, kBigId + 1);
    EXPECT_NEAR(score, 1.0f, 1e-5f);

    // Removal of a large id is exact: the neighbour id stays.
    writer.remove_ids_from_index(folder, {kBigId});
    const auto after = read_folder_index(index_file(7));
    EXPECT_EQ(stored_ids(*after), std::vector<std::int64_t>{kBigId + 1});
    EXPECT_TRUE(work.log_lines().filter(QStringLiteral("load indexes 0")).size() == 1);
}

TEST_F(SaveIndexTest, TwoBatchesReadTheFileOnce)
{
    SaveIndex writer(*db);
    writer.save_data(folder, {{1, {{QStringLiteral("image"), random_vector(1)}}}}, true);
    writer.save_data(folder, {{2, {{QStringLiteral("image"), random_vector(2)}}}}, true);
    const auto index = read_folder_index(index_file(7));
    EXPECT_EQ(stored_ids(*index), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(work.log_lines().filter(QStringLiteral("load indexes")).size(), 1);
}

TEST_F(SaveIndexTest, TheArrayArithmeticIsMadeAtTheWritersFirstCallIntoIt)
{
    // In a process of its own, where no earlier test has made it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString unit = QString::fromLatin1(NumericArrays::kName);
    const auto first_use = [&] {
        SaveIndex writer(*db);
        const bool after_setup = lazy_units::is_loaded(unit);
        const auto ids = writer.save_data(folder, {{1, {{QStringLiteral("image"), random_vector(1)}}}}, true);
        std::fprintf(stderr, "made after set-up: %d; after the first write: %d; ids written: %zu\n",
                     int(after_setup), int(lazy_units::is_loaded(unit)), ids.size());
        std::_Exit(0);
    };
    EXPECT_EXIT(first_use(), testing::ExitedWithCode(0),
                "made after set-up: 0; after the first write: 1; ids written: 1");
}

TEST_F(SaveIndexTest, InvalidVectorsAreSkippedWithTheirWarnings)
{
    SaveIndex writer(*db);
    std::vector<float> nan_vector = random_vector(1);
    nan_vector[17] = std::numeric_limits<float>::quiet_NaN();
    ImageFeatures batch;
    batch[11] = {{QStringLiteral("image"), nan_vector}, {QStringLiteral("crop_0"), random_vector(2)}};
    batch[12] = {{QStringLiteral("image"), random_vector(3, 511)}};
    // An infinity sums to no NaN, but its unit length would be one.
    std::vector<float> inf_vector = random_vector(5);
    inf_vector[3] = std::numeric_limits<float>::infinity();
    batch[14] = {{QStringLiteral("image"), inf_vector}};
    const auto ids = writer.save_data(folder, batch, true);
    EXPECT_EQ(ids, std::vector<std::int64_t>{11});
    EXPECT_EQ(stored_ids(*read_folder_index(index_file(7))), std::vector<std::int64_t>{11});
    const QStringList log = work.log_lines();
    EXPECT_EQ(log.filter(QStringLiteral("11 feature is None")).size(), 1);
    EXPECT_EQ(log.filter(QStringLiteral("14 feature is None")).size(), 1);
    EXPECT_EQ(log.filter(QStringLiteral("12 feature len is error")).size(), 1);

    // A batch with nothing valid writes nothing: a missing file stays missing.
    const QString other = add_folder(8, QStringLiteral("other"));
    EXPECT_TRUE(writer.save_data(other, {{13, {{QStringLiteral("image"), random_vector(4, 100)}}}}, true).empty());
    EXPECT_FALSE(QFile::exists(index_file(8)));
}

TEST_F(SaveIndexTest, UnsavedAdditionsReachTheFileWithTheNextWrite)
{
    SaveIndex writer(*db);
    writer.save_data(folder, {{1, {{QStringLiteral("image"), random_vector(1)}}}}, false);
    EXPECT_FALSE(QFile::exists(index_file(7)));
    writer.write_index();
    EXPECT_EQ(stored_ids(*read_folder_index(index_file(7))), std::vector<std::int64_t>{1});
}

TEST_F(SaveIndexTest, RemovalIsWrittenAtOnce)
{
    SaveIndex writer(*db);
    writer.save_data(folder, {{1, {{QStringLiteral("image"), random_vector(1)}}}, {2, {{QStringLiteral("image"), random_vector(2)}}}}, true);
    writer.remove_ids_from_index(folder, {2, 99});
    // No further save follows: the file already lacks the removed vectors.
    EXPECT_EQ(stored_ids(*read_folder_index(index_file(7))), std::vector<std::int64_t>{1});
    writer.save_data(folder, {{3, {{QStringLiteral("image"), random_vector(3)}}}}, true);
    EXPECT_EQ(stored_ids(*read_folder_index(index_file(7))), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(SaveIndexTest, DamagedFileAndUnknownFolderRaiseLoadIndex)
{
    work.write(QStringLiteral("index/7.index"), "damaged");
    SaveIndex writer(*db);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            writer.save_data(folder, {{1, {{QStringLiteral("image"), random_vector(1)}}}}, true);
            ADD_FAILURE() << "no error";
        } catch (const IndexError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("load_index ", 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(read_all(index_file(7)), QByteArray("damaged"));
    EXPECT_THROW(writer.save_data(work.file(QStringLiteral("nowhere")), {}, true), IndexError);
}

TEST_F(SaveIndexTest, AFailedLoadOfAnotherFolderLeavesWritesWhereTheyBelong)
{
    const QString other = add_folder(8, QStringLiteral("other"));
    work.write(QStringLiteral("index/8.index"), "damaged");
    SaveIndex writer(*db);
    writer.save_data(folder, {{1, {{QStringLiteral("image"), random_vector(1)}}}}, true);
    EXPECT_THROW(writer.save_data(other, {{2, {{QStringLiteral("image"), random_vector(2)}}}}, true), IndexError);
    EXPECT_EQ(writer.index_path(), index_file(7));
    // The loaded folder is still the first one: its next batches go to its file.
    writer.save_data(folder, {{3, {{QStringLiteral("image"), random_vector(3)}}}}, true);
    writer.write_index();
    EXPECT_EQ(read_all(index_file(8)), QByteArray("damaged"));
    EXPECT_EQ(stored_ids(*read_folder_index(index_file(7))), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(SaveIndexTest, FailedWriteKeepsThePreviousFile)
{
    SaveIndex writer(*db);
    writer.save_data(folder, {{1, {{QStringLiteral("image"), random_vector(1)}}}}, true);
    const QByteArray before = read_all(index_file(7));

    // Writes past a small size limit fail (EFBIG); a read-only folder does not
    // stop root, which these tests may run as.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    ImageFeatures big;
    for (int i = 0; i < 20; ++i)
        big[100 + i] = {{QStringLiteral("image"), random_vector(100 + i)}};
    EXPECT_THROW(writer.save_data(folder, big, true), IndexError);
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_EQ(read_all(index_file(7)), before);
    const QStringList files = QDir(index_folder).entryList({QStringLiteral("*.index*")}, QDir::Files);
    EXPECT_TRUE(files == QStringList{QStringLiteral("7.index")}
                || files == (QStringList{QStringLiteral("7.index"), QStringLiteral("7.index.log")}))
        << files.join(QLatin1Char(' ')).toStdString();
    // The vectors stayed in memory and reach the file with the next write.
    writer.write_index();
    EXPECT_EQ(read_folder_index(index_file(7))->ntotal, 21);
}

TEST_F(SaveIndexTest, BatchesGoToTheJournalUntilTheFileIsReplaced)
{
    SaveIndex writer(*db);
    ImageFeatures first;
    for (int i = 0; i < 40; ++i)
        first[i + 1] = {{QStringLiteral("image"), random_vector(unsigned(i))}};
    writer.save_data(folder, first, true); // no file yet: written whole
    const QString journal = index_file(7) + QStringLiteral(".log");
    EXPECT_FALSE(QFile::exists(journal));
    const QByteArray base = read_all(index_file(7));
    writer.save_data(folder, {{100, {{QStringLiteral("image"), random_vector(100)}}}}, true);
    writer.remove_ids_from_index(folder, {5});
    // The folder file is untouched; readers see it with the journal applied.
    EXPECT_EQ(read_all(index_file(7)), base);
    ASSERT_TRUE(QFile::exists(journal));
    auto seen = stored_ids(*read_folder_index(index_file(7)));
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 5), 0);
    EXPECT_EQ(seen.back(), 100);

    // A torn last record (a crash while appending) is ignored, and cut away
    // before the next batch is appended by a new writer.
    const QByteArray whole = read_all(journal);
    QFile j(journal);
    ASSERT_TRUE(j.open(QIODevice::Append));
    j.write(QByteArrayLiteral("OVJR") + QByteArray(11, 'x'));
    j.close();
    EXPECT_EQ(stored_ids(*read_folder_index(index_file(7))), seen);
    SaveIndex next(*db);
    next.save_data(folder, {{101, {{QStringLiteral("image"), random_vector(101)}}}}, true);
    seen.push_back(101);
    EXPECT_EQ(stored_ids(*read_folder_index(index_file(7))), seen);

    // Past a quarter of the file the file is replaced and the journal goes.
    ImageFeatures big;
    for (int i = 0; i < 20; ++i)
        big[200 + i] = {{QStringLiteral("image"), random_vector(unsigned(200 + i))}};
    next.save_data(folder, big, true);
    EXPECT_FALSE(QFile::exists(journal));
    EXPECT_EQ(read_index_file(index_file(7))->ntotal, 61);

    // A journal left from an older file (crash between replacement and its
    // removal) is ignored.
    QFile old(journal);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(whole);
    old.close();
    EXPECT_EQ(read_folder_index(index_file(7))->ntotal, 61);
}

// Journals set aside one after the other, within the same millisecond as
// often as not: each keeps a name of its own and its bytes.
TEST_F(SaveIndexTest, EachJournalSetAsideKeepsItsOwnName)
{
    const QString index = index_file(9);
    std::set<QString> asides;
    for (int i = 0; i < 30; ++i) {
        QFile journal(journal_path(index));
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
        journal.write(QByteArray::number(i));
        journal.close();
        const QString aside = IndexJournal::set_aside(index);
        ASSERT_FALSE(aside.isEmpty());
        asides.insert(aside);
        EXPECT_EQ(read_all(aside), QByteArray::number(i));
    }
    EXPECT_EQ(asides.size(), 30u);
    for (const QString& aside : asides)
        EXPECT_TRUE(QFile::exists(aside)) << aside.toStdString();
    EXPECT_FALSE(QFile::exists(journal_path(index)));
}

TEST(IndexBuilderHelpers, Md5OfPathText)
{
    EXPECT_EQ(generate_md5(QStringLiteral("abc")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(generate_md5(QStringLiteral("图片")).size(), 32);
}

namespace {

// The identifiers of a folder file as the search process sees it.
std::multiset<std::int64_t> seen_by_readers(const QString& path)
{
    const auto ids = stored_ids(*read_folder_index(path));
    return {ids.begin(), ids.end()};
}

} // namespace

TEST_F(SaveIndexTest, AJournalIsRecognisedByContentAndNeverDropped)
{
    // A file of 40 pictures and a journal of two more batches.
    auto make_library = [&](const QString& index_dir) {
        QDir(index_dir).removeRecursively();
        QDir().mkpath(index_dir);
        SettingsManager::instance().set_value("data_index_folder", index_dir.toStdString());
        SaveIndex writer(*db);
        ImageFeatures first;
        for (int i = 0; i < 40; ++i)
            first[i + 1] = {{QStringLiteral("image"), random_vector(unsigned(i))}};
        writer.save_data(folder, first, true);
        writer.save_data(folder, {{100, {{QStringLiteral("image"), random_vector(100)}}}}, true);
        writer.save_data(folder, {{101, {{QStringLiteral("image"), random_vector(101)}, {QStringLiteral("crop_0"), random_vector(102)}}}}, true);
        writer.remove_ids_from_index(folder, {5});
    };
    std::multiset<std::int64_t> all;
    for (std::int64_t id = 1; id <= 40; ++id)
        if (id != 5)
            all.insert(id);
    all.insert({100, 101, 101});

    struct Case {
        const char* name;
        std::function<void(const QString& file)> disturb; // done to the data folder
        JournalReplay::Match seen_as;                      // how readers take the journal
    };
    const QString aside_marker = QStringLiteral(".unreadable-");
    const Case cases[] = {
        // Copied or restored whole to another place, or remounted: new
        // inodes and times, the same content.
        {"copied_elsewhere",
         [&](const QString& file) {
             for (const QString& f : {file, journal_path(file)}) {
                 const QByteArray bytes = read_all(f);
                 QFile::remove(f);
                 QFile out(f);
                 ASSERT_TRUE(out.open(QIODevice::WriteOnly));
                 out.write(bytes);
             }
         },
         JournalReplay::Match::Extends},
        // An older copy of the file put back under a newer journal: the
        // journal's batches are folded in.
        {"older_file_restored",
         [&](const QString& file) {
             auto older = read_index_file(file);
             faiss::IDSelectorRange last(38, 41);
             older->remove_ids(last);
             write_index_atomically(*older, file);
         },
         JournalReplay::Match::Folded},
        // A crash after the file was replaced and before its journal went: the
        // file already holds what the journal holds.
        {"replaced_before_the_journal_went",
         [&](const QString& file) {
             const QByteArray journal = read_all(journal_path(file));
             write_index_atomically(*read_folder_index(file), file);
             QFile out(journal_path(file));
             ASSERT_TRUE(out.open(QIODevice::WriteOnly));
             out.write(journal);
         },
         JournalReplay::Match::Folded},
        // The file is lost, its journal is not.
        {"file_lost", [&](const QString& file) { QFile::remove(file); }, JournalReplay::Match::Folded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = work.file(QStringLiteral("index_") + QString::fromLatin1(c.name));
        make_library(dir);
        const QString file = folder_index_path(dir, 7);
        ASSERT_TRUE(QFile::exists(journal_path(file)));
        c.disturb(file);
        std::multiset<std::int64_t> expected = all;
        if (std::string(c.name) == "older_file_restored")
            expected.erase(38), expected.erase(39), expected.erase(40); // the journal never held them
        if (std::string(c.name) == "file_lost")
            expected = {100, 101, 101};
        if (QFile::exists(file)) {
            JournalReplay replay;
            EXPECT_EQ(seen_by_readers(file), expected);
            read_folder_index(file, nullptr, &replay);
            EXPECT_EQ(replay.match, c.seen_as);
        }
        EXPECT_EQ(read_folder_index_ids(file), std::set<std::int64_t>(expected.begin(), expected.end()));

        // The next save job keeps every vector and makes a fold durable.
        SaveIndex next(*db);
        next.save_data(folder, {{200, {{QStringLiteral("image"), random_vector(200)}}}}, true);
        expected.insert(200);
        EXPECT_EQ(seen_by_readers(file), expected);
        EXPECT_EQ(stored_ids(*next.index()).size(), expected.size());
        if (c.seen_as == JournalReplay::Match::Folded) {
            JournalReplay replay;
            read_folder_index(file, nullptr, &replay);
            EXPECT_NE(replay.match, JournalReplay::Match::Folded);
        }
        EXPECT_TRUE(QDir(dir).entryList({QStringLiteral("*") + aside_marker + QStringLiteral("*")}).isEmpty());
    }

    // A journal that is not one of ours is set aside, not deleted.
    const QString dir = work.file(QStringLiteral("index_unreadable"));
    make_library(dir);
    const QString file = folder_index_path(dir, 7);
    write_index_atomically(*read_folder_index(file), file);
    QFile junk(journal_path(file));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a journal at all");
    junk.close();
    JournalReplay replay;
    EXPECT_EQ(seen_by_readers(file), all);
    read_folder_index(file, nullptr, &replay);
    EXPECT_EQ(replay.match, JournalReplay::Match::Unreadable);
    SaveIndex next(*db);
    next.load_index(folder);
    const QStringList aside = QDir(dir).entryList({QStringLiteral("7.index.log") + aside_marker + QStringLiteral("*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(read_all(dir + QLatin1Char('/') + aside[0]), QByteArray("not a journal at all"));
    EXPECT_FALSE(QFile::exists(journal_path(file)));
}

TEST_F(SaveIndexTest, AJournalOfAnEarlierBuildIsFoldedIn)
{
    // Header "OVJ1" and the base's device, inode, size and time; then one
    // addition record as that build wrote it.
    SaveIndex writer(*db);
    writer.save_data(folder, {{1, {{QStringLiteral("image"), random_vector(1)}}}}, true);
    QByteArray journal("OVJ1");
    journal.append(QByteArray(32, '\x07'));
    QByteArray body;
    const std::uint32_t head[3] = {1, 1, 512};
    body.append(reinterpret_cast<const char*>(head), sizeof head);
    const std::int64_t id = 2;
    body.append(reinterpret_cast<const char*>(&id), 8);
    const std::vector<float> v = unit(random_vector(2));
    body.append(reinterpret_cast<const char*>(v.data()), 512 * 4);
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : body)
        h = (h ^ std::uint8_t(c)) * 1099511628211ULL;
    journal.append("OVJR").append(body).append(reinterpret_cast<const char*>(&h), 8);
    QFile out(journal_path(index_file(7)));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(journal);
    out.close();
    EXPECT_EQ(seen_by_readers(index_file(7)), (std::multiset<std::int64_t>{1, 2}));
    SaveIndex next(*db);
    next.load_index(folder);
    EXPECT_FALSE(QFile::exists(journal_path(index_file(7))));
    EXPECT_EQ(stored_ids(*read_index_file(index_file(7))), (std::vector<std::int64_t>{1, 2}));
}
