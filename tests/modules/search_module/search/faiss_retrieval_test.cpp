#include "modules/search_module/search/faiss_retrieval.h"
#include "modules/search_module/search/index_builder.h"
#include "search_test_support.h"

#include <QFile>

#include <memory>
#include <thread>

namespace {

// A vector whose cosine similarity to the unit vector `q` is exactly `cos`:
// q scaled plus an orthogonal part.
std::vector<float> at_similarity(const std::vector<float>& q, double cos, unsigned seed)
{
    std::vector<float> r = unit(random_vector(seed));
    double dot = 0;
    for (size_t i = 0; i < q.size(); ++i)
        dot += double(q[i]) * r[i];
    for (size_t i = 0; i < q.size(); ++i)
        r[i] = float(r[i] - dot * q[i]);
    r = unit(r);
    const double s = std::sqrt(1.0 - cos * cos);
    std::vector<float> v(q.size());
    for (size_t i = 0; i < q.size(); ++i)
        v[i] = float(cos * q[i] + s * r[i]);
    return v;
}

} // namespace

class RetrievalTest : public SearchTest {
protected:
    void select(const QStringList& folders)
    {
        Json list = Json::array();
        for (const QString& f : folders)
            list.push_back(f.toStdString());
        SettingChangeValueFactory::create_setting_change_value().set_value("selected_search_folder_list", list);
    }
    void store(SaveIndex& writer, const QString& folder, qint64 folder_id, qint64 file_id, const std::string& rel,
               const SubKeyVectors& vectors, std::optional<qint64> frame = std::nullopt)
    {
        db->add_data_batch(Json::array({file_row(file_id, folder_id, rel, frame)}));
        writer.save_data(folder, {{file_id, vectors}}, true);
    }
    static QStringList keys(const LoadReport& report)
    {
        QStringList k;
        for (const auto& [key, text] : report)
            k << key + QLatin1Char('=') + text;
        return k;
    }
    const std::vector<float> q = unit(random_vector(1000));
};

TEST_F(RetrievalTest, EmptyOrUnknownScopeLoadsNothing)
{
    FaissRetrieval retrieval;
    for (const QStringList& scope : {QStringList{}, QStringList{work.file(QStringLiteral("unknown"))}}) {
        select(scope);
        EXPECT_EQ(keys(retrieval.load_index_id_to_memory()), QStringList{QStringLiteral("error=faiss_client is None")});
        EXPECT_TRUE(retrieval.retrieve({q}, true).isEmpty());
    }
}

TEST_F(RetrievalTest, ProblemFoldersAreReportedAndTheOthersSearched)
{
    const QString a = add_folder(1, QStringLiteral("a")), b = add_folder(2, QStringLiteral("b")),
                  c = add_folder(3, QStringLiteral("c")), d = add_folder(4, QStringLiteral("d"));
    SaveIndex wa(*db), wb(*db);
    store(wa, a, 1, 11, "x.jpg", {{QStringLiteral("image"), at_similarity(q, 0.9, 1)}});
    store(wb, b, 2, 21, "y.jpg", {{QStringLiteral("image"), at_similarity(q, 0.8, 2)}});
    work.write(QStringLiteral("index/4.index"), "damaged index");
    // Folder c has no file; folder d's file is damaged. The path form in the
    // setting need not be the stored one.
    select({a, b + QStringLiteral("/../b"), c, d});
    FaissRetrieval retrieval;
    EXPECT_EQ(keys(retrieval.load_index_id_to_memory()),
              (QStringList{QStringLiteral("3=索引文件不存在"),
                           QStringLiteral("4=索引文件损坏，请删除这个文件夹，重新添加文件夹或者请联系客服解决")}));
    EXPECT_EQ(retrieval.ntotal(), 2);
    const SearchHits hits = retrieval.retrieve({q});
    ASSERT_EQ(hits.size(), 2);
    EXPECT_EQ(hits[0].path, a + QStringLiteral("/x.jpg"));
    EXPECT_NEAR(*hits[0].score, 90.0, 1e-3);
    EXPECT_EQ(hits[0].folder_id, 1);
    EXPECT_EQ(hits[0].folder_path, a);
    EXPECT_EQ(hits[1].path, b + QStringLiteral("/y.jpg"));

    // Same scope, nothing changed: nothing read, nothing reported.
    const int read = retrieval.files_read();
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    EXPECT_EQ(retrieval.files_read(), read);

    // The scope shrinks to a: rebuilt from what is held, a's file not read again.
    select({a});
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    EXPECT_EQ(retrieval.ntotal(), 1);
    EXPECT_EQ(retrieval.files_read(), read);
}

// More folders than reader threads, problems among them: every file is read
// once, the problems come back in scope order and the rest is searched.
TEST_F(RetrievalTest, ManyFoldersLoadInParallelAndReportInScopeOrder)
{
    const int n = int(std::thread::hardware_concurrency()) + 4;
    QStringList scope;
    QStringList expected;
    std::vector<std::unique_ptr<SaveIndex>> writers;
    for (int id = 1; id <= n; ++id) {
        const QString f = add_folder(id, QStringLiteral("f%1").arg(id));
        scope << f;
        if (id % 5 == 2) {
            expected << QStringLiteral("%1=索引文件不存在").arg(id);
        } else if (id % 5 == 4) {
            work.write(QStringLiteral("index/%1.index").arg(id), "damaged index");
            expected << QStringLiteral("%1=索引文件损坏，请删除这个文件夹，重新添加文件夹或者请联系客服解决").arg(id);
        } else {
            writers.push_back(std::make_unique<SaveIndex>(*db));
            store(*writers.back(), f, id, id * 10, "p.jpg",
                  {{QStringLiteral("image"), at_similarity(q, 0.3 + 0.01 * id, unsigned(id))}});
        }
    }
    select(scope);
    FaissRetrieval retrieval;
    EXPECT_EQ(keys(retrieval.load_index_id_to_memory()), expected);
    const int stored = n - int(expected.size());
    EXPECT_EQ(retrieval.ntotal(), stored);
    EXPECT_EQ(retrieval.files_read(), stored);
    const SearchHits hits = retrieval.retrieve({q}, true);
    ASSERT_EQ(hits.size(), stored);
    EXPECT_EQ(hits[0].folder_id, n - (n % 5 == 2 || n % 5 == 4 ? 1 : 0));
}

TEST_F(RetrievalTest, RewrittenFileIsReloadedAloneOnTheNextLoad)
{
    const QString a = add_folder(1, QStringLiteral("a")), b = add_folder(2, QStringLiteral("b")),
                  c = add_folder(3, QStringLiteral("c"));
    SaveIndex wa(*db), wb(*db), wc(*db);
    store(wa, a, 1, 11, "x.jpg", {{QStringLiteral("image"), at_similarity(q, 0.5, 1)}});
    store(wb, b, 2, 21, "y.jpg", {{QStringLiteral("image"), at_similarity(q, 0.6, 2)}});
    // Enough vectors in b's file that a batch goes to its journal (40 far from q, without rows).
    ImageFeatures filler;
    for (int i = 0; i < 40; ++i)
        filler[1000 + i] = {{QStringLiteral("image"), at_similarity(q, 0.0, unsigned(100 + i))}};
    wb.save_data(b, filler, true);
    ASSERT_FALSE(QFile::exists(journal_path(index_file(2))));
    select({a, b, c});
    FaissRetrieval retrieval;
    EXPECT_EQ(keys(retrieval.load_index_id_to_memory()), QStringList{QStringLiteral("3=索引文件不存在")});
    EXPECT_EQ(retrieval.files_read(), 2);

    // A scan saves a batch of b (to b's journal), and c's first batch: both
    // found at once; b's file is not read again, only its journal's new record.
    store(wb, b, 2, 22, "new.jpg", {{QStringLiteral("image"), at_similarity(q, 0.95, 3)}});
    store(wc, c, 3, 31, "first.jpg", {{QStringLiteral("image"), at_similarity(q, 0.7, 4)}});
    ASSERT_TRUE(QFile::exists(journal_path(index_file(2))));
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    EXPECT_EQ(retrieval.files_read(), 3);
    EXPECT_EQ(retrieval.journal_records_applied(), 1);
    SearchHits hits = retrieval.retrieve({q});
    ASSERT_EQ(hits.size(), 4);
    EXPECT_EQ(hits[0].path, b + QStringLiteral("/new.jpg"));
    EXPECT_EQ(hits[1].path, c + QStringLiteral("/first.jpg"));

    // The next batch and a removal: again from the journal alone.
    store(wb, b, 2, 23, "newer.jpg", {{QStringLiteral("image"), at_similarity(q, 0.96, 5)}});
    wb.remove_ids_from_index(b, {21});
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    EXPECT_EQ(retrieval.files_read(), 3);
    EXPECT_EQ(retrieval.journal_records_applied(), 3);
    EXPECT_EQ(retrieval.ntotal(), 4 + 40);
    EXPECT_EQ(retrieval.retrieve({q}).value(0).path, b + QStringLiteral("/newer.jpg"));

    // b's file replaced as a whole: read again.
    wb.write_index();
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    EXPECT_EQ(retrieval.files_read(), 4);
    EXPECT_EQ(retrieval.ntotal(), 4 + 40);

    // The folder's file is deleted: reported once, its vectors dropped.
    QFile::remove(index_file(2));
    EXPECT_EQ(keys(retrieval.load_index_id_to_memory()), QStringList{QStringLiteral("2=索引文件不存在")});
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    EXPECT_EQ(retrieval.ntotal(), 2);
}

TEST_F(RetrievalTest, HitsAreDedupedThresholdedAndSkipWhatIsGone)
{
    const QString a = add_folder(1, QStringLiteral("a")), b = add_folder(2, QStringLiteral("b"));
    SaveIndex wa(*db), wb(*db);
    constexpr qint64 kBig = (qint64(1) << 53) + 3;
    // One picture with a whole-picture and a crop vector: one hit, the better score.
    store(wa, a, 1, kBig, "p.jpg", {{QStringLiteral("image"), at_similarity(q, 0.62, 1)}, {QStringLiteral("crop_0"), at_similarity(q, 0.71, 2)}});
    // The same relative path in folder b is another picture: a hit of its own.
    store(wb, b, 2, 20, "p.jpg", {{QStringLiteral("image"), at_similarity(q, 0.65, 3)}});
    // Two frames of one video: two hits.
    store(wa, a, 1, 30, "v.mp4", {{QStringLiteral("image"), at_similarity(q, 0.5, 4)}}, 3);
    store(wa, a, 1, 31, "v.mp4", {{QStringLiteral("image"), at_similarity(q, 0.45, 5)}}, 4);
    // Below PERCENT 30 for pictures, above 0 for texts; a negative one never.
    store(wa, a, 1, 40, "low.jpg", {{QStringLiteral("image"), at_similarity(q, 0.2, 6)}});
    store(wa, a, 1, 41, "neg.jpg", {{QStringLiteral("image"), at_similarity(q, -0.3, 7)}});
    // A row deleted after the vectors were stored.
    store(wa, a, 1, 50, "gone.jpg", {{QStringLiteral("image"), at_similarity(q, 0.99, 8)}});
    db->del_data_path(1, QStringLiteral("gone.jpg"));
    select({a, b});
    FaissRetrieval retrieval;
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());

    SearchHits hits = retrieval.retrieve({q});
    QStringList got;
    for (const SearchHit& h : hits)
        got << QStringLiteral("%1 %2 %3").arg(h.path).arg(*h.score).arg(h.frame_second.value_or(-1));
    EXPECT_EQ(got, (QStringList{a + QStringLiteral("/p.jpg 71 -1"), b + QStringLiteral("/p.jpg 65 -1"),
                                a + QStringLiteral("/v.mp4 50 3"), a + QStringLiteral("/v.mp4 45 4")}));
    EXPECT_EQ(hits[0].folder_id, 1);
    hits = retrieval.retrieve({q}, true);
    ASSERT_EQ(hits.size(), 5);
    EXPECT_EQ(hits[4].path, a + QStringLiteral("/low.jpg"));

    // TOP_K counts hits, as "前N" reads: the deleted file's vector and the
    // picture's second vector take no place among the first three; the
    // minimum score still ends the list.
    auto paths_with = [&](int top_k, int percent, bool is_text) {
        SettingChangeValueFactory::create_setting_change_value().set_value(
            "search_param", Json{{"TOP_K", top_k}, {"PERCENT", percent}});
        QStringList paths;
        for (const SearchHit& h : retrieval.retrieve({q}, is_text))
            paths << QStringLiteral("%1 %2").arg(h.path).arg(h.frame_second.value_or(-1));
        return paths;
    };
    const QStringList best_three = {a + QStringLiteral("/p.jpg -1"), b + QStringLiteral("/p.jpg -1"),
                                    a + QStringLiteral("/v.mp4 3")};
    EXPECT_EQ(paths_with(3, 30, false), best_three);
    EXPECT_EQ(paths_with(3, 30, true), best_three);
    EXPECT_EQ(paths_with(10, 46, false), best_three);
    EXPECT_EQ(paths_with(1, 30, false), QStringList{a + QStringLiteral("/p.jpg -1")});

    // TOP_K larger than the vectors, PERCENT read fresh at every call.
    SettingChangeValueFactory::create_setting_change_value().set_value("search_param",
                                                                       Json{{"TOP_K", 500}, {"PERCENT", 60}});
    hits = retrieval.retrieve({q});
    ASSERT_EQ(hits.size(), 2);

    // A folder deleted while the merged index still holds its vectors.
    SettingChangeValueFactory::create_setting_change_value().set_value("search_param",
                                                                       Json{{"TOP_K", 120}, {"PERCENT", 0}});
    store(wb, b, 2, 60, "b_only.jpg", {{QStringLiteral("image"), at_similarity(q, 0.97, 9)}});
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    ASSERT_EQ(retrieval.retrieve({q}).value(0).folder_id, 2);
    // (Without the cascade, as when the deletion lands between the two reads.)
    db->execute_query_(QStringLiteral("PRAGMA foreign_keys = OFF; DELETE FROM FolderBase WHERE folder_id = 2;"), {},
                       true, false, false, true);
    hits = retrieval.retrieve({q});
    EXPECT_EQ(hits.size(), 4);
    for (const SearchHit& h : hits)
        EXPECT_EQ(h.folder_id, 1) << h.path.toStdString();
}

// The vectors of one picture (its whole picture and its subjects) often come
// close together. A request whose best vectors hold two of each of its
// pictures still reads the held vectors once, and gives the best k
// pictures, each scored with its better vector.
TEST_F(RetrievalTest, PicturesWithTwoCloseVectorsAreFoundInOneScan)
{
    const QString a = add_folder(1, QStringLiteral("a"));
    SaveIndex wa(*db);
    Json rows = Json::array();
    ImageFeatures batch;
    for (int i = 0; i < 20; ++i) {
        rows.push_back(file_row(100 + i, 1, "p" + std::to_string(i) + ".jpg"));
        batch[100 + i] = {{QStringLiteral("image"), at_similarity(q, 0.9 - 0.01 * i, unsigned(10 + i))},
                          {QStringLiteral("crop_0"), at_similarity(q, 0.895 - 0.01 * i, unsigned(40 + i))}};
    }
    db->add_data_batch(rows);
    wa.save_data(a, batch, true);
    select({a});
    SettingChangeValueFactory::create_setting_change_value().set_value("search_param", Json{{"TOP_K", 10}, {"PERCENT", 0}});
    FaissRetrieval retrieval;
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    const int scans = retrieval.scans();
    const SearchHits hits = retrieval.retrieve({q});
    EXPECT_EQ(retrieval.scans() - scans, 1) << "the vectors are read once";
    ASSERT_EQ(hits.size(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(hits[i].path, a + QStringLiteral("/p%1.jpg").arg(i));
        EXPECT_NEAR(*hits[i].score, 90.0 - i, 0.01);
    }
    // Fewer pictures than TOP_K asks for: every vector is seen, each picture once.
    SettingChangeValueFactory::create_setting_change_value().set_value("search_param", Json{{"TOP_K", 30}, {"PERCENT", 0}});
    EXPECT_EQ(retrieval.retrieve({q}).size(), 20);
}

// The scans take as many threads as their scans of a large library found to
// read faster (one per 16 MB of vectors at most); until that is known, and
// from scans of a small library, which teach nothing, the default.
TEST_F(RetrievalTest, ScansTakeTheThreadsTheirLargeScansFoundFastest)
{
    const QString a = add_folder(1, QStringLiteral("a"));
    SaveIndex wa(*db);
    // 64 MB of vectors: room for four threads of 16 MB.
    ImageFeatures batch;
    for (int i = 0; i < 32768; ++i)
        batch[1 + i] = {{QStringLiteral("image"), random_vector(unsigned(i), 512)}};
    wa.save_data(a, batch, true);
    select({a});
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    FaissRetrieval retrieval;
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    ScanResult by_default;
    for (int i = 0; i < 3 * ScanThreads::kRetryEvery; ++i)
        by_default = retrieval.search(q, 10);
    EXPECT_EQ(by_default.threads, std::min(4, cores));
    EXPECT_EQ(retrieval.scan_threads().chosen(), 0) << "a small library's scans teach nothing";
    struct Row {
        int fastest_from, expected; // the memory reads at full speed from this many threads
    } rows[] = {{3, 3}, {1, 1}, {12, 4}};
    for (const Row& row : rows) {
        if (row.fastest_from > cores)
            continue; // no more threads than cores are tried
        FaissRetrieval told;
        EXPECT_TRUE(told.load_index_id_to_memory().empty());
        // What scans of a large library would have taken on each count tried.
        for (int i = 0; told.scan_threads().chosen() == 0 && i < 64; ++i) {
            const int threads = told.scan_threads().threads_for(ScanThreads::kLearningBytes);
            told.scan_threads().scanned(ScanThreads::kLearningBytes, threads, 1.0 / std::min(threads, row.fastest_from));
        }
        ASSERT_EQ(told.scan_threads().chosen(), row.fastest_from);
        const ScanResult found = told.search(q, 10);
        EXPECT_EQ(found.threads, row.expected) << row.fastest_from << " fastest";
        EXPECT_EQ(found.ids, by_default.ids) << "the same hits on any number of threads";
    }
}

// A folder file cut short in place (by another program) while the search
// holds it: the search that meets the cut drops that folder, reports it with
// the damaged-file message and answers from the others; the next load reads
// it again without telling it twice; a whole file written again is searched.
TEST_F(RetrievalTest, AFolderFileCutShortWhileHeldIsDroppedAndReportedOnce)
{
    const QString a = add_folder(1, QStringLiteral("a")), b = add_folder(2, QStringLiteral("b"));
    SaveIndex wa(*db), wb(*db);
    db->add_data_batch(Json::array({file_row(11, 1, "x.jpg")}));
    ImageFeatures batch{{11, {{QStringLiteral("image"), at_similarity(q, 0.9, 1)}}}};
    for (int i = 0; i < 40; ++i)
        batch[1000 + i] = {{QStringLiteral("image"), at_similarity(q, 0.0, unsigned(100 + i))}};
    wa.save_data(a, batch, true);
    store(wb, b, 2, 21, "y.jpg", {{QStringLiteral("image"), at_similarity(q, 0.8, 2)}});
    select({a, b});
    FaissRetrieval retrieval;
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    ASSERT_TRUE(retrieval.maps_files());
    EXPECT_EQ(retrieval.retrieve({q}).value(0).path, a + QStringLiteral("/x.jpg"));

    ASSERT_TRUE(QFile(index_file(1)).resize(4096));
    const SearchHits hits = retrieval.retrieve({q});
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits[0].path, b + QStringLiteral("/y.jpg"));
    EXPECT_EQ(keys(retrieval.take_search_problems()),
              QStringList{QStringLiteral("1=索引文件损坏，请删除这个文件夹，重新添加文件夹或者请联系客服解决")});
    EXPECT_TRUE(retrieval.take_search_problems().empty());
    EXPECT_EQ(retrieval.ntotal(), 1);

    const int read = retrieval.files_read();
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    EXPECT_EQ(retrieval.files_read(), read);
    EXPECT_EQ(retrieval.retrieve({q}).size(), 1);
    EXPECT_TRUE(retrieval.take_search_problems().empty());

    wa.write_index();
    EXPECT_TRUE(retrieval.load_index_id_to_memory().empty());
    EXPECT_EQ(retrieval.files_read(), read + 1);
    EXPECT_EQ(retrieval.retrieve({q}).value(0).path, a + QStringLiteral("/x.jpg"));
}
