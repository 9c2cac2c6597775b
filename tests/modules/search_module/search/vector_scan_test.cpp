#include "modules/search_module/search/vector_scan.h"
#include "search_test_support.h"

#include <faiss/IndexFlat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <thread>

namespace {

struct Library {
    int dim;
    std::vector<std::vector<float>> runs; // each with one spare float in front
    std::vector<std::vector<std::int64_t>> ids;
    // The runs as the scan gets them: 2 bytes past a 4-byte boundary, where
    // a folder file's vectors lie when it is mapped.
    std::vector<VectorRun> view() const
    {
        std::vector<VectorRun> v;
        shifted.clear();
        for (size_t r = 0; r < runs.size(); ++r) {
            const size_t bytes = (runs[r].size() - 1) * sizeof(float);
            shifted.emplace_back(bytes + 2);
            std::memcpy(shifted.back().data() + 2, runs[r].data() + 1, bytes);
            v.push_back(VectorRun{reinterpret_cast<const float*>(shifted.back().data() + 2), ids[r].data(), ids[r].size()});
        }
        return v;
    }
    mutable std::vector<std::vector<char>> shifted;
};

Library make_library(int dim, const std::vector<size_t>& sizes, unsigned seed)
{
    Library lib{dim, {}, {}, {}};
    std::int64_t next = 1000;
    for (const size_t n : sizes) {
        std::vector<float> run(1 + n * size_t(dim));
        std::vector<std::int64_t> ids;
        for (size_t i = 0; i < n; ++i) {
            const std::vector<float> v = unit(random_vector(seed++, size_t(dim)));
            std::copy(v.begin(), v.end(), run.begin() + 1 + std::ptrdiff_t(i * size_t(dim)));
            ids.push_back(next++);
        }
        lib.runs.push_back(std::move(run));
        lib.ids.push_back(std::move(ids));
    }
    return lib;
}

// Every vector's similarity in double precision, best first.
std::vector<std::pair<double, std::int64_t>> exact(const Library& lib, const std::vector<float>& q)
{
    std::vector<std::pair<double, std::int64_t>> all;
    for (size_t r = 0; r < lib.runs.size(); ++r)
        for (size_t i = 0; i < lib.ids[r].size(); ++i) {
            double s = 0;
            for (int j = 0; j < lib.dim; ++j)
                s += double(lib.runs[r][1 + i * size_t(lib.dim) + size_t(j)]) * q[size_t(j)];
            all.emplace_back(s, lib.ids[r][i]);
        }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a > b; });
    return all;
}

} // namespace

// The scan gives the hits of the exact scan, in its order, with its scores
// (to the rounding of single-precision sums), whatever the kernel, the
// number of threads or how the vectors lie in runs; and the same hits as
// Faiss's flat index.
TEST(VectorScanTest, HitsAreThoseOfTheExactScan)
{
    struct Case {
        const char* name;
        int dim;
        std::vector<size_t> sizes;
        int k;
    };
    const Case cases[] = {
        {"one run", 512, {3000}, 120},
        {"runs of odd sizes", 512, {1, 7, 0, 1021, 5, 2000}, 120},
        {"k above the vectors", 512, {3, 2}, 50},
        {"k of one", 512, {777}, 1},
        {"a width the vector kernel does not take", 20, {500, 33}, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Library lib = make_library(c.dim, c.sizes, 17);
        const std::vector<float> q = unit(random_vector(99, size_t(c.dim)));
        const auto truth = exact(lib, q);
        const size_t want = std::min(size_t(c.k), truth.size());

        // Faiss takes float arrays as C++ has them, aligned: it gets the
        // runs' aligned copies. Only the scan reads the shifted ones.
        faiss::IndexFlatIP flat(c.dim);
        std::vector<std::int64_t> flat_ids;
        for (size_t r = 0; r < lib.runs.size(); ++r) {
            flat.add(faiss::Index::idx_t(lib.ids[r].size()), lib.runs[r].data() + 1);
            flat_ids.insert(flat_ids.end(), lib.ids[r].begin(), lib.ids[r].end());
        }
        std::vector<float> fd(size_t(c.k));
        std::vector<faiss::Index::idx_t> fl(size_t(c.k));
        flat.search(1, q.data(), c.k, fd.data(), fl.data());

        for (const ScanKernel kernel : {ScanKernel::Best, ScanKernel::Portable})
            for (const int threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << (kernel == ScanKernel::Best ? best_scan_kernel() : "portable") << ", "
                                                << threads << " thread(s)");
                const ScanResult got = scan_top_k(q.data(), c.dim, lib.view(), c.k, threads, kernel);
                ASSERT_EQ(got.ids.size(), want);
                ASSERT_EQ(got.scores.size(), want);
                for (size_t i = 0; i < want; ++i) {
                    EXPECT_EQ(got.ids[i], truth[i].second) << "position " << i;
                    EXPECT_NEAR(got.scores[i], truth[i].first, 1e-5) << "position " << i;
                    EXPECT_EQ(got.ids[i], flat_ids[size_t(fl[i])]) << "position " << i;
                }
            }
    }
}

// Copies of one vector (the same picture stored twice) score the same: the
// ones kept are the same however the scan is split, highest labels first.
TEST(VectorScanTest, EqualScoresKeepTheHighestLabelsAnyWayTheScanIsSplit)
{
    Library lib = make_library(512, {400}, 5);
    const std::vector<float> q = unit(random_vector(6));
    for (const size_t at : {3, 97, 150, 222, 398})
        std::copy(q.begin(), q.end(), lib.runs[0].begin() + 1 + std::ptrdiff_t(at * 512));
    for (const int threads : {1, 2, 4, 7}) {
        const ScanResult got = scan_top_k(q.data(), 512, lib.view(), 3, threads);
        EXPECT_EQ(got.ids, (std::vector<std::int64_t>{1398, 1222, 1150})) << threads << " thread(s)";
    }
}

// As many threads as add speed, none that add none: the fewest within 3 %
// of the fastest count measured.
TEST(VectorScanTest, TheFewestThreadsThatReadAtTheMemorysFullSpeed)
{
    struct Row {
        const char* name;
        std::vector<double> gb_per_s; // [t - 1]: t threads
        int expected;
    } rows[] = {
        {"faster to the last core", {10, 19, 27, 34, 40, 45, 49, 52}, 8},
        {"full from eight threads of fifteen (noise above)",
         {9, 18, 26, 33, 40, 46, 52, 62.5, 62, 63, 62, 64, 62, 63, 61}, 8},
        {"two threads take all there is", {20, 39, 40, 39, 40, 38}, 2},
        {"one thread is enough", {30, 30, 29}, 1},
        {"a slower middle", {10, 30.5, 20, 31}, 2},
        {"nothing measured", {}, 0},
        {"no speed", {0, 0}, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(fewest_threads_at_full_speed(row.gb_per_s), row.expected) << row.name;
}

// The threads the scans take are learnt from scans of a large library: one
// count of the trial order each, every count keeping its fastest speed, then
// the fewest within 3 % of the fastest; downward while the fewest tried is
// as fast as any. Scans of a small library neither teach nor try.
TEST(VectorScanTest, TheScansLearnHowManyThreadsReadTheMemoryFastest)
{
    struct Row {
        const char* name;
        int cores;
        std::vector<double> memory; // GB/s with t threads at [t - 1]
        std::vector<int> tried;     // the counts tried, in order
        int chosen;
    } rows[] = {
        {"full from eight threads of fifteen", 15, {9, 18, 26, 33, 40, 46, 52, 62.5, 62, 63, 62, 64, 62, 63, 61},
         {4, 6, 8, 10, 12, 14, 15}, 8},
        {"faster to the last core", 15, {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75},
         {4, 6, 8, 10, 12, 14, 15}, 15},
        {"two threads take all there is", 8, {20, 39, 40, 39, 40, 38, 40, 39}, {4, 6, 8, 3, 2, 1}, 2},
        {"one thread is enough", 8, {30, 30, 30, 30, 29.5, 30, 30, 30}, {4, 6, 8, 3, 2, 1}, 1},
        {"two cores", 2, {10, 19}, {2, 1}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScanThreads threads(row.cores);
        std::vector<int> tried;
        for (int i = 0; threads.chosen() == 0 && i < 64; ++i) {
            const int t = threads.threads_for(ScanThreads::kLearningBytes);
            tried.push_back(t);
            threads.scanned(ScanThreads::kLearningBytes, t, double(ScanThreads::kLearningBytes) / 1e9 / row.memory[size_t(t - 1)]);
        }
        EXPECT_EQ(tried, row.tried);
        EXPECT_EQ(threads.chosen(), row.chosen);
        EXPECT_EQ(threads.threads_for(ScanThreads::kLearningBytes), row.chosen);
        // A small library: one thread per 16 MB, at most the chosen count.
        EXPECT_EQ(threads.threads_for(std::size_t(32) << 20), std::min(2, row.chosen));
    }

    // Before anything is learnt: the default; small scans teach nothing.
    ScanThreads fresh(15);
    EXPECT_EQ(fresh.threads_for(std::size_t(256) << 20), std::min(4, default_scan_threads()));
    fresh.scanned(std::size_t(256) << 20, 4, 0.01);
    EXPECT_EQ(fresh.gb_per_s()[3], 0.0);
    EXPECT_EQ(fresh.threads_for(ScanThreads::kLearningBytes), 4) << "the first count of the trial order";
}

// A count first measured while others read the memory too is measured again,
// one scan in kRetryEvery, and keeps its fastest speed: the choice follows.
TEST(VectorScanTest, ACountMeasuredOnABusyMomentIsMeasuredAgain)
{
    const std::vector<double> memory = {9, 18, 26, 33, 40, 46, 52, 62.5, 62, 63, 62, 64, 62, 63, 61};
    ScanThreads threads(15);
    bool first_eight = true;
    const auto scan = [&] {
        const int t = threads.threads_for(ScanThreads::kLearningBytes);
        // The first scan on eight threads met another program reading the memory.
        const double gb = t == 8 && first_eight ? 30.0 : memory[size_t(t - 1)];
        first_eight = first_eight && t != 8;
        threads.scanned(ScanThreads::kLearningBytes, t, double(ScanThreads::kLearningBytes) / 1e9 / gb);
        return t;
    };
    while (threads.chosen() == 0)
        scan();
    EXPECT_EQ(threads.chosen(), 10) << "eight measured busy";
    std::vector<int> retried;
    for (int i = 0; i < 3 * ScanThreads::kRetryEvery; ++i) {
        const int chosen = threads.chosen();
        if (const int t = scan(); t != chosen)
            retried.push_back(t);
    }
    EXPECT_EQ(retried, (std::vector<int>{4, 6, 8})) << "one count again every " << ScanThreads::kRetryEvery;
    EXPECT_EQ(threads.chosen(), 8);
    EXPECT_NEAR(threads.gb_per_s()[7], 62.5, 1e-9);
}

// The threads a scan runs on: the ones asked for, no more than its pieces
// of 8 MB; by default one per 16 MB, at most default_scan_threads().
TEST(VectorScanTest, AScanRunsOnTheThreadsItWasGiven)
{
    const size_t n = 16384; // 32 MB: four pieces
    std::vector<float> vectors(n * 512, 0.0f);
    std::vector<std::int64_t> ids(n);
    std::iota(ids.begin(), ids.end(), 1);
    const std::vector<VectorRun> runs{VectorRun{vectors.data(), ids.data(), n}};
    const std::vector<float> q = unit(random_vector(3));
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(scan_top_k(q.data(), 512, runs, 5, 1).threads, 1);
    EXPECT_EQ(scan_top_k(q.data(), 512, runs, 5, 3).threads, std::min(3, cores));
    EXPECT_EQ(scan_top_k(q.data(), 512, runs, 5, 12).threads, 4) << "four pieces";
    EXPECT_EQ(scan_top_k(q.data(), 512, runs, 5).threads, std::min(2, default_scan_threads())) << "two 16 MB shares";
    EXPECT_EQ(default_scan_threads(), std::min(4, cores));
    EXPECT_GE(scan_top_k(q.data(), 512, runs, 5, 1).cpu_seconds, 0.0);
}

TEST(VectorScanTest, NothingToScanGivesNoHits)
{
    const std::vector<float> q = unit(random_vector(1));
    EXPECT_TRUE(scan_top_k(q.data(), 512, {}, 10).ids.empty());
    EXPECT_TRUE(scan_top_k(q.data(), 512, {VectorRun{nullptr, nullptr, 0}}, 10).ids.empty());
}
