/*
 * Exercises the index helpers on small in-memory inputs, then the manager against files in the
 * test's work folder. The manager test is one sequence: a failed load leaves the path that the
 * later save writes to, and a second manager reads the result back.
 */
#include "modules/search_module/search/index_file.h"
#include "modules/search_module/search/index_manager.h"
#include "search_test_support.h"

#include <QThreadPool>

#include <atomic>

TEST(IndexUtilities, AdditionNormalisesCopiesAndKeepsZeroRows)
{
    auto index = new_id_map_index(4);
    const std::vector<std::vector<float>> data{{3, 4, 0, 0}, {0, 0, 0, 0}};
    // An identifier of 2^60 shows that identifiers keep more than 32 bits.
    const std::vector<std::int64_t> ids{(std::int64_t(1) << 60), 5};
    make_index_id_map(index.get(), ids, data);
    EXPECT_EQ(data[0][0], 3.0f);
    std::vector<float> back(4);
    index->reconstruct(std::int64_t(1) << 60, back.data());
    // The row's length is 5, so 3 becomes 3/5 = 0.6.
    EXPECT_FLOAT_EQ(back[0], 0.6f);
    EXPECT_FLOAT_EQ(back[1], 0.8f);
    index->reconstruct(5, back.data());
    EXPECT_EQ(back, std::vector<float>(4, 0.0f));
    EXPECT_THROW(make_index_id_map(index.get(), {1}, {}), IndexError);
}

TEST(IndexUtilities, SoftmaxIsStableAndShiftInvariant)
{
    const auto equal = softmax({2, 2, 2, 2}, 4);
    for (double v : equal)
        EXPECT_DOUBLE_EQ(v, 0.25);
    // The second row is the first plus 999; exp(1000) overflows a double, so exponentiating
    // directly would give NaN.
    const auto a = softmax({1, 2, 3, 1000, 1001, 1002}, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[size_t(i)], a[size_t(i + 3)], 1e-12);
    // Axis 0 normalises down the columns: {0, 0} and {5, 5}.
    const auto columns = softmax({0, 5, 0, 5}, 2, 0);
    EXPECT_DOUBLE_EQ(columns[0], 0.5);
    EXPECT_DOUBLE_EQ(columns[1] + columns[3], 1.0);
}

TEST(IndexUtilities, WorkerProRunsOnThePool)
{
    std::atomic<int> runs{0};
    QThreadPool pool;
    pool.start(new WorkerPro([&] { ++runs; }));
    pool.waitForDone();
    EXPECT_EQ(runs, 1);
}

class IndexManagerTest : public SearchTest {};

TEST_F(IndexManagerTest, LoadRemoveSave)
{
    IndexManager manager;
    EXPECT_FALSE(manager.load_all_index());
    EXPECT_FALSE(manager.load_index(QStringLiteral("鞋子")));
    EXPECT_EQ(*manager.index_path, get_category_index_path(QStringLiteral("鞋子")));
    EXPECT_THROW(manager.remove({1}), IndexError);
    EXPECT_THROW(manager.save_index(), IndexError);

    manager.index = new_id_map_index(512);
    make_index_id_map(manager.index.get(), {1, 2}, {random_vector(1), random_vector(2)});
    // 99 is not in the index and is ignored, leaving one entry.
    manager.remove({2, 99});
    manager.save_index();
    IndexManager again;
    ASSERT_TRUE(again.load_index(QStringLiteral("鞋子")));
    EXPECT_EQ(again.index->ntotal, 1);
    EXPECT_FALSE(again.load_all_index());
}
