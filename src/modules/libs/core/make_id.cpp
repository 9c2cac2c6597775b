/*
 * Builds 64-bit ids from the clock, two numbers drawn at construction and a counter for ids within
 * one millisecond. get_id compares each reading with the last one, so an instance must not be
 * shared between threads without a lock.
 */
#include "modules/libs/core/make_id.h"

#include <QRandomGenerator>

#include <chrono>
#include <cstdio>
#include <string>

std::int64_t wall_clock_millis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

IdWorker::IdWorker() : IdWorker(Clock(&wall_clock_millis)) {}

IdWorker::IdWorker(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&wall_clock_millis)),
      worker_id_(QRandomGenerator::global()->bounded(1, 31)),
      datacenter_id_(QRandomGenerator::global()->bounded(1, 31))
{
}

std::int64_t IdWorker::_gen_timestamp() const
{
    return clock_();
}

std::int64_t IdWorker::_til_next_millis(std::int64_t last_timestamp) const
{
    std::int64_t timestamp = _gen_timestamp();
    // Spins without sleeping; a test clock that stands still never lets it return.
    while (timestamp <= last_timestamp)
        timestamp = _gen_timestamp();
    return timestamp;
}

std::int64_t IdWorker::get_id()
{
    std::int64_t timestamp = _gen_timestamp();
    if (timestamp < last_timestamp_) {
        const std::string line = "clock is moving backwards. Rejecting requests until "
                                 + std::to_string(last_timestamp_);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        throw InvalidSystemClock(line);
    }
    if (timestamp == last_timestamp_) {
        sequence_ = (sequence_ + 1) & SEQUENCE_MASK;
        // After sequence 4095 the mask wraps to 0, so the id must take a later millisecond to stay
        // distinct.
        if (sequence_ == 0)
            timestamp = _til_next_millis(last_timestamp_);
    } else {
        sequence_ = 0;
    }
    last_timestamp_ = timestamp;
    // For TWEPOCH + 1, datacenter 2, worker 3, sequence 0: 4194304 + 262144 + 12288 = 4468736.
    return ((timestamp - TWEPOCH) << TIMESTAMP_LEFT_SHIFT) | (datacenter_id_ << DATACENTER_ID_SHIFT)
           | (worker_id_ << WOKER_ID_SHIFT) | sequence_;
}

std::int64_t IdWorker::get_user_id()
{
    const std::string text = std::to_string(get_id());
    return text.size() > 6 ? std::stoll(text.substr(6)) : 0;
}
