// The lazy unit proxy: loading on first use and once, the dotted-name walk,
// the missing-unit and missing-member errors, retries after failures, the
// process's table of units, first use from many threads, and the array
// arithmetic the pipeline and the search engine share through it.

#include "modules/libs/core/lazy_import.h"
#include "modules/libs/core/numeric_arrays.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

namespace {

// A unit with named parts, counting how often a member is asked for.
struct Part : LazyUnit {
    // A null counter turns the counting off.
    explicit Part(int value, std::atomic<int>* asked = nullptr) : value(value), asked(asked) {}
    // Counts before looking up, so failed lookups count too. The pointer returned stays owned by
    // the map, and null means there is no such part.
    LazyUnit* member(const QString& name) override
    {
        if (asked)
            ++*asked;
        const auto it = parts.find(name);
        return it == parts.end() ? nullptr : it->second.get();
    }
    // Returns the new part, so chained calls nest deeper instead of adding siblings. The counter
    // is handed down, which lets one number cover the whole tree; adding a name again destroys the
    // part it held.
    Part& add(const QString& name, int v)
    {
        auto& p = parts[name];
        p = std::make_unique<Part>(v, asked);
        return *p;
    }
    int value;
    std::atomic<int>* asked;
    std::map<QString, std::unique_ptr<Part>> parts;
};

TEST(LazyImport, ANameWithoutDotsLoadsOnFirstUseOnceAndRetriesAFailure)
{
    // Declared before the proxy, whose loader refers to them, so that they outlive it.
    int loads = 0;
    bool fail = true;
    std::atomic<int> asked{0};
    LazyImport<Part> proxy(QStringLiteral("numpy"), [&]() -> std::unique_ptr<LazyUnit> {
        ++loads;
        if (fail)
            throw std::runtime_error("No module named 'numpy'");
        auto unit = std::make_unique<Part>(42, &asked);
        unit->add(QStringLiteral("linalg"), 7);
        return unit;
    });
    EXPECT_EQ(loads, 0) << "constructing loads nothing";
    EXPECT_FALSE(proxy.is_loaded());
    EXPECT_THROW(proxy.get(), std::runtime_error);
    EXPECT_THROW(proxy.get(), std::runtime_error);
    EXPECT_FALSE(proxy.is_loaded());
    EXPECT_EQ(loads, 2) << "a failed load is tried again";
    fail = false;
    // This third load succeeds; the calls after it reuse the unit, which is why the count checked
    // below is 3.
    EXPECT_EQ(proxy->value, 42);
    EXPECT_EQ(asked.load(), 0) << "nothing walked for a single name";
    EXPECT_EQ(static_cast<Part&>(proxy.member(QStringLiteral("linalg"))).value, 7);
    // A member the unit does not have: the error, and the unit stays.
    try {
        proxy.member(QStringLiteral("fft"));
        ADD_FAILURE() << "a missing member was found";
    } catch (const MissingMember& e) {
        EXPECT_STREQ(e.what(), "module 'numpy' has no attribute 'fft'");
    }
    EXPECT_TRUE(proxy.is_loaded());
    EXPECT_EQ(proxy->value, 42);
    EXPECT_EQ(loads, 3) << "a loaded unit is never loaded again";
    EXPECT_EQ(proxy.module_name, QStringLiteral("numpy"));

    // A loader that returns null counts as a missing unit, not as a loaded one.
    LazyImport<Part> empty(QStringLiteral("missing"), [] { return std::unique_ptr<LazyUnit>(); });
    EXPECT_THROW(empty.get(), MissingMember);
}

TEST(LazyImport, ADottedNameWalksItsMembersOnce)
{
    int loads = 0;
    std::atomic<int> asked{0};
    const auto loader = [&]() -> std::unique_ptr<LazyUnit> {
        ++loads;
        auto top = std::make_unique<Part>(1, &asked);
        // The second add works on the part returned by the first, giving a.b.c and not a.c.
        top->add(QStringLiteral("b"), 2).add(QStringLiteral("c"), 3);
        return top;
    };
    LazyImport<Part> deep(QStringLiteral("a.b.c"), loader);
    EXPECT_EQ(deep->value, 3);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(asked.load(), 2) << "b of a, then c of b";
    EXPECT_EQ(deep->value, 3);
    EXPECT_EQ(asked.load(), 2) << "a loaded proxy walks no more";

    // A component that is not a member of the one before: the error names
    // the path walked, nothing is stored, and each use fails again.
    LazyImport<Part> broken(QStringLiteral("a.b.x.y"), loader);
    for (int i = 0; i < 2; ++i) {
        try {
            broken.get();
            ADD_FAILURE() << "a missing component was walked";
        } catch (const MissingMember& e) {
            EXPECT_STREQ(e.what(), "module 'a.b' has no attribute 'x'");
        }
        EXPECT_FALSE(broken.is_loaded());
    }
    // One load for deep and one for each of the two failed attempts: the unit is fetched anew when
    // the walk failed.
    EXPECT_EQ(loads, 3);
}

TEST(LazyImport, UnitsOfTheProcessTableAreMadeOnceAndShared)
{
    std::atomic<int> made{0};
    lazy_units::define(QStringLiteral("test_shared"), [&]() -> std::unique_ptr<LazyUnit> {
        ++made;
        auto unit = std::make_unique<Part>(5);
        unit->add(QStringLiteral("inner"), 6);
        return unit;
    });
    LazyImport<Part> first(QStringLiteral("test_shared"));
    LazyImport<Part> second(QStringLiteral("test_shared.inner"));
    EXPECT_EQ(made.load(), 0);
    EXPECT_FALSE(lazy_units::is_loaded(QStringLiteral("test_shared")));
    // Loading through the dotted name makes the top unit, so first then finds it in the table and
    // the loader runs once.
    EXPECT_EQ(second->value, 6);
    EXPECT_TRUE(lazy_units::is_loaded(QStringLiteral("test_shared")));
    EXPECT_EQ(first->value, 5);
    EXPECT_EQ(made.load(), 1) << "one unit for the process";
    // Same address, not just equal values: the proxy hands out the table's own unit.
    EXPECT_EQ(&first.get(), &lazy_units::load(QStringLiteral("test_shared")));

    // A name nothing defines: the proxy is made, every use fails.
    LazyImport<Part> nowhere(QStringLiteral("test_nowhere.x"));
    for (int i = 0; i < 2; ++i) {
        try {
            nowhere.get();
            ADD_FAILURE() << "an undefined unit was loaded";
        } catch (const MissingMember& e) {
            // The message names test_nowhere alone, as the walk to x does not begin without its
            // top unit.
            EXPECT_STREQ(e.what(), "No module named 'test_nowhere'");
        }
    }
    // A unit of another kind than the proxy expects.
    LazyImport<NumericArrays> wrong(QStringLiteral("test_shared"));
    // The unit exists but is a Part, so the failure comes from the type and not from a missing
    // name.
    EXPECT_THROW(wrong.get(), std::runtime_error);
}

TEST(LazyImport, FirstUseFromManyThreadsLoadsOnce)
{
    std::atomic<int> loads{0};
    LazyImport<Part> proxy(QStringLiteral("shared.inner"), [&]() -> std::unique_ptr<LazyUnit> {
        ++loads;
        // Keeps the first load running long enough for other threads to arrive while it is under
        // way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto unit = std::make_unique<Part>(1);
        unit->add(QStringLiteral("inner"), 7);
        return unit;
    });
    std::vector<std::thread> threads;
    std::atomic<int> seen{0};
    // Sized up front so that each thread writes its own element without a lock; the elements are
    // read after the joins.
    std::vector<const Part*> units(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            units[i] = &proxy.get();
            seen += proxy->value;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(loads.load(), 1);
    // Eight threads add the inner value 7 each: 8 * 7 = 56.
    EXPECT_EQ(seen.load(), 56);
    for (const Part* u : units)
        EXPECT_EQ(u, units[0]);
}

TEST(NumericArrays, CosineAndRowsThroughTheProcessUnit)
{
    LazyImport<NumericArrays> np(QString::fromLatin1(NumericArrays::kName));
    const std::vector<float> a{1, 0, 0}, b{1, 1, 0}, c{3, 0, 0};
    // The dot product is 1 and the lengths are 1 and the square root of 2. c is a scaled by 3, so
    // its similarity to a is exactly 1.
    EXPECT_NEAR(np->cosine_similarity(a, b), 1 / std::sqrt(2.0), 1e-12);
    EXPECT_DOUBLE_EQ(np->cosine_similarity(a, c), 1.0);
    EXPECT_THROW(np->cosine_similarity(a, std::vector<float>{1, 0}), std::invalid_argument);
    std::vector<float> rows{3, 4, 0, 0, 0, 2};
    // Works in place on three rows of two: (3, 4) has length 5 and becomes (0.6, 0.8), (0, 2)
    // becomes (0, 1), and the zero row stays zero instead of being divided by zero.
    np->normalise_rows(rows.data(), 3, 2);
    EXPECT_EQ(rows, (std::vector<float>{0.6f, 0.8f, 0, 0, 0, 1}));
    LazyImport<NumericArrays> again(QString::fromLatin1(NumericArrays::kName));
    EXPECT_EQ(&again.get(), &np.get()) << "one facility for the process";
}

} // namespace
