/*
 * Checks the 64-bit ids of IdWorker: their bit layout, the sequence within a millisecond, a clock
 * that runs backwards, use from several threads and the shortened user id. Most tests hand the
 * worker a ManualClock, move its time and take the resulting ids apart with split(). The thread
 * test uses the worker's default clock and random worker and datacenter numbers instead, so it
 * checks ranges and order rather than exact values.
 */
#include "modules/libs/core/make_id.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Fields {
    std::int64_t time, datacenter, worker, sequence;
};

// Undoes the packing: 12 bits of sequence lowest, then 5 of worker, 5 of datacenter, and the time
// on top. The time needs no mask because nothing lies above it, and it counts milliseconds since
// TWEPOCH.
Fields split(std::int64_t id)
{
    return {id >> TIMESTAMP_LEFT_SHIFT, (id >> DATACENTER_ID_SHIFT) & MAX_DATACENTER_ID,
            (id >> WOKER_ID_SHIFT) & MAX_WORKER_ID, id & SEQUENCE_MASK};
}

// A clock the test moves by hand; every reading is counted.
struct ManualClock {
    // Shared pointers, because the worker holds a copy of the clock function. Changes the test
    // makes here still reach that copy.
    std::shared_ptr<std::vector<std::int64_t>> script = std::make_shared<std::vector<std::int64_t>>();
    std::shared_ptr<size_t> pos = std::make_shared<size_t>(0);
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(TWEPOCH + 1000);
    IdWorker::Clock clock() const
    {
        // Scripted readings come first, and each one also becomes the current time. Once the
        // script is used up, the clock stands at its last value until the test moves it.
        return [s = script, p = pos, n = now] {
            if (*p < s->size())
                *n = (*s)[(*p)++];
            return *n;
        };
    }
};

} // namespace

TEST(IdWorker, ConstantsMatchTheLayout)
{
    EXPECT_EQ(MAX_WORKER_ID, 31);
    EXPECT_EQ(MAX_DATACENTER_ID, 31);
    // Each shift is the sum of the widths below it: 12, then 12 + 5 = 17, then 17 + 5 = 22.
    EXPECT_EQ(WOKER_ID_SHIFT, 12);
    EXPECT_EQ(DATACENTER_ID_SHIFT, 17);
    EXPECT_EQ(TIMESTAMP_LEFT_SHIFT, 22);
    EXPECT_EQ(SEQUENCE_MASK, 4095);
    EXPECT_EQ(QDateTime(QDate(2010, 11, 4), QTime(1, 42, 54, 657), QTimeZone::utc()).toMSecsSinceEpoch(), TWEPOCH);
}

TEST(IdWorker, SequenceWithinOneMillisecondAndReset)
{
    ManualClock mc;
    IdWorker worker(mc.clock());
    *mc.now = TWEPOCH + 5000;
    const std::int64_t first = worker.get_id();
    const std::int64_t second = worker.get_id();
    EXPECT_EQ(split(first).sequence, 0);
    // The sequence fills the lowest bits, so neighbours in one millisecond differ by exactly 1.
    EXPECT_EQ(second - first, 1);
    EXPECT_EQ(split(first).time, 5000);
    EXPECT_EQ(split(first).worker, worker.worker_id());
    EXPECT_EQ(split(first).datacenter, worker.datacenter_id());

    *mc.now = TWEPOCH + 5001;  // later millisecond: sequence restarts
    EXPECT_EQ(split(worker.get_id()).sequence, 0);
}

TEST(IdWorker, SequenceOverflowWaitsForTheNextMillisecond)
{
    ManualClock mc;
    IdWorker worker(mc.clock());
    *mc.now = TWEPOCH + 7000;
    std::int64_t last = 0;
    // These calls use up the sequences 0 to 4095 of this millisecond.
    for (int i = 0; i < 4096; ++i)
        last = worker.get_id();
    EXPECT_EQ(split(last).sequence, 4095);
    // The 4097th call polls: same millisecond twice, then the next one.
    mc.script->assign({TWEPOCH + 7000, TWEPOCH + 7000, TWEPOCH + 7000, TWEPOCH + 7001});
    *mc.pos = 0;
    const std::int64_t next = worker.get_id();
    EXPECT_EQ(split(next).time, 7001);
    EXPECT_EQ(split(next).sequence, 0);
    // The sequence fell from 4095 to 0, yet the id grows because the time sits in higher bits.
    EXPECT_GT(next, last);
}

TEST(IdWorker, BackwardsClockFailsUntilItCatchesUp)
{
    ManualClock mc;
    IdWorker worker(mc.clock());
    *mc.now = TWEPOCH + 9000;
    const std::int64_t before = worker.get_id();
    *mc.now = TWEPOCH + 8000;
    testing::internal::CaptureStderr();
    EXPECT_THROW(worker.get_id(), InvalidSystemClock);
    // The second throw shows that a refused call does not take over the earlier time. If it did,
    // 8000 would now count as the present and an id would come out.
    EXPECT_THROW(worker.get_id(), InvalidSystemClock);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("clock is moving backwards. Rejecting requests until " + std::to_string(TWEPOCH + 9000)),
              std::string::npos);
    *mc.now = TWEPOCH + 9000;  // the same millisecond continues its sequence
    const std::int64_t after = worker.get_id();
    // A difference of 1 also shows that the two refused calls used up no sequence number.
    EXPECT_EQ(after, before + 1);
}

TEST(IdWorker, FieldsStayInRangeAndIdsIncreaseAcrossThreads)
{
    // Each thread owns its instance, as each analyser does. Ids of instances
    // with distinct random pairs never collide.
    constexpr int kThreads = 6;
    constexpr int kIds = 20000;
    // Sized before the threads start, so each thread writes to its own element and no lock is
    // needed.
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ids, &pairs] {
            IdWorker worker;
            pairs[size_t(t)] = {worker.worker_id(), worker.datacenter_id()};
            ids[size_t(t)].reserve(kIds);
            for (int i = 0; i < kIds; ++i)
                ids[size_t(t)].push_back(worker.get_id());
        });
    }
    for (auto& th : threads)
        th.join();

    // The pairs are random, so two threads may draw the same one and then produce equal ids.
    // Uniqueness across threads is therefore checked only when all six pairs differ.
    std::set<std::pair<std::int64_t, std::int64_t>> distinct_pairs(pairs.begin(), pairs.end());
    std::set<std::int64_t> all;
    for (int t = 0; t < kThreads; ++t) {
        const auto& list = ids[size_t(t)];
        for (size_t i = 1; i < list.size(); ++i)
            ASSERT_GT(list[i], list[i - 1]) << "thread " << t << " index " << i;
        for (std::int64_t id : list) {
            const Fields f = split(id);
            // The field could hold 0 to 31, but the drawn numbers stay within 1 to 30.
            ASSERT_GE(f.worker, 1);
            ASSERT_LE(f.worker, 30);
            ASSERT_GE(f.datacenter, 1);
            ASSERT_LE(f.datacenter, 30);
            ASSERT_GT(id, 0);
        }
        if (distinct_pairs.size() == size_t(kThreads)) {
            all.insert(list.begin(), list.end());
        }
    }
    if (distinct_pairs.size() == size_t(kThreads)) {
        // A set drops duplicates, so 6 * 20000 = 120000 entries mean that no id occurred twice.
        EXPECT_EQ(all.size(), size_t(kThreads) * kIds);
    }
}

TEST(IdWorker, UserIdDropsTheFirstSixDigits)
{
    ManualClock mc;
    IdWorker worker(mc.clock());
    *mc.now = TWEPOCH + 123456789;
    // Both copies read the same manual clock, which stands still, and asking the twin leaves the
    // worker's own sequence untouched.
    IdWorker twin = worker;  // same pair and state: predicts the next id
    const std::string full = std::to_string(twin.get_id());
    // The time part alone is 123456789 << 22 = 517815303929856, so cutting "517815" leaves nine
    // digits. Reading the rest as a number would also drop leading zeros.
    EXPECT_EQ(worker.get_user_id(), std::stoll(full.substr(6)));
}
