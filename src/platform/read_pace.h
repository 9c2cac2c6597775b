#pragma once
// The size of each block of a long read that looks at a cancel between its
// blocks: about what the disk gave in `block_time` at the last read, between
// a smallest and a largest block. A slow or failing disk then holds a cancel
// for about that time, and a fast one is still read in large blocks. The
// first block is the smallest, as the disk's speed is not known yet.
//
//     files::ReadPace pace;
//     for (;;) {
//         const auto from = std::chrono::steady_clock::now();
//         const ssize_t n = ::pread(fd, buffer, pace.size(), offset);
//         pace.took(n, std::chrono::steady_clock::now() - from);
//         ...
//     }

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <sys/types.h>

namespace files {

class ReadPace {
public:
    static constexpr std::size_t kSmallest = std::size_t(64) << 10;
    static constexpr std::size_t kLargest = std::size_t(1) << 20;

    explicit ReadPace(std::chrono::milliseconds block_time = std::chrono::milliseconds(100))
        : block_us_(std::chrono::duration_cast<std::chrono::microseconds>(block_time).count())
    {
    }

    std::size_t size() const { return size_; }

    // What the read of `n` bytes took; a failed or empty read changes nothing.
    void took(ssize_t n, std::chrono::steady_clock::duration time)
    {
        if (n <= 0)
            return;
        const long long us =
            std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(time).count());
        const long long fits = (long long)n * block_us_ / us;
        const long long blocks = std::clamp<long long>(fits / (long long)kSmallest, 1, kLargest / kSmallest);
        size_ = std::size_t(blocks) * kSmallest;
    }

private:
    long long block_us_;
    std::size_t size_ = kSmallest;
};

} // namespace files
