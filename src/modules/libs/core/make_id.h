#pragma once
// Time-ordered 64-bit ids for the records that reach storage: 41 bits of
// milliseconds since TWEPOCH, 5 bits datacenter, 5 bits worker, 12 bits of
// sequence within the millisecond. One instance per owning thread; no lock.

#include <cstdint>
#include <functional>
#include <stdexcept>

inline constexpr std::int64_t WORKER_ID_BITS = 5;
inline constexpr std::int64_t DATACENTER_ID_BITS = 5;
inline constexpr std::int64_t SEQUENCE_BITS = 12;
inline constexpr std::int64_t MAX_WORKER_ID = -1 ^ (-1LL << WORKER_ID_BITS);
inline constexpr std::int64_t MAX_DATACENTER_ID = -1 ^ (-1LL << DATACENTER_ID_BITS);
inline constexpr std::int64_t WOKER_ID_SHIFT = SEQUENCE_BITS;
inline constexpr std::int64_t DATACENTER_ID_SHIFT = SEQUENCE_BITS + WORKER_ID_BITS;
inline constexpr std::int64_t TIMESTAMP_LEFT_SHIFT = SEQUENCE_BITS + WORKER_ID_BITS + DATACENTER_ID_BITS;
inline constexpr std::int64_t SEQUENCE_MASK = -1 ^ (-1LL << SEQUENCE_BITS);
inline constexpr std::int64_t TWEPOCH = 1288834974657LL;

// Thrown by get_id when the wall clock reads earlier than the last id's time.
class InvalidSystemClock : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IdWorker {
public:
    // Milliseconds since 1970-01-01 UTC; replaceable so tests can steer time.
    using Clock = std::function<std::int64_t()>;

    // Draws worker_id and datacenter_id uniformly from 1..30.
    IdWorker();
    explicit IdWorker(Clock clock);

    // The next id. Throws InvalidSystemClock (after one line on stderr) when
    // the clock went back; the state is then left untouched.
    std::int64_t get_id();
    std::int64_t get_order_id() { return get_id(); }
    // A new id in decimal without its first six digits.
    std::int64_t get_user_id();

    std::int64_t _gen_timestamp() const;
    std::int64_t _til_next_millis(std::int64_t last_timestamp) const;

    std::int64_t worker_id() const { return worker_id_; }
    std::int64_t datacenter_id() const { return datacenter_id_; }

private:
    Clock clock_;
    std::int64_t worker_id_;
    std::int64_t datacenter_id_;
    std::int64_t sequence_ = 0;
    std::int64_t last_timestamp_ = -1;
};

// The wall clock (not monotonic) in whole milliseconds since the Unix epoch.
std::int64_t wall_clock_millis();
