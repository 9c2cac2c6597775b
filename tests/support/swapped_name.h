#pragma once
// A name that a thread keeps swapping between a regular file and a named
// pipe, as another program of the same user could: a reader that looks at
// the name and then opens it again by name meets the pipe sooner or later,
// and an open of a pipe waits for a writer for ever. A reader that reads
// from what its check opened sees the file, or is told it met a pipe.
//
//     SwappedName name(dir + "/photo.jpg", jpeg_bytes);
//     const SwappedName::Outcome got = name.read_repeatedly(2000, [&] { return read_it(); });
//     EXPECT_TRUE(got.ended);
//
// The swap is one rename exchange, so the name never stands empty.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

class SwappedName {
public:
    SwappedName(std::string path, const std::string& bytes) : path_(std::move(path)), other_(path_ + ".swapped")
    {
        std::ofstream(path_, std::ios::binary) << bytes;
        made_ = ::mkfifo(other_.c_str(), 0600) == 0;
        swapper_ = std::thread([this] {
            while (!stop_.load()) {
                if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE) == 0)
                    swaps_.fetch_add(1);
                else
                    std::this_thread::yield();
            }
        });
    }
    ~SwappedName()
    {
        stop();
        ::unlink(path_.c_str());
        ::unlink(other_.c_str());
        for (const int fd : kept_)
            ::close(fd);
    }
    // (The read ends given to held writers stay open until the end.)
    SwappedName(const SwappedName&) = delete;
    SwappedName& operator=(const SwappedName&) = delete;

    bool made() const { return made_; }
    // Ends the swapping: what stands at the two names stays.
    void stop()
    {
        stop_ = true;
        if (swapper_.joinable())
            swapper_.join();
    }
    const std::string& path() const { return path_; }
    long swaps() const { return swaps_.load(); }

    // A reader held in the pipe's open goes on (to an empty read): the pipe
    // is opened for writing, without waiting, under both names. A writer
    // held there goes on too: it is given a reader, kept open until the end
    // so that what it writes never meets a closed pipe.
    void release_readers() const
    {
        for (const std::string& name : {path_, other_}) {
            const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            struct stat st {};
            if (::stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
                const int read_end = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (read_end >= 0) {
                    std::lock_guard lock(kept_mutex_);
                    kept_.push_back(read_end);
                }
            }
        }
    }

    struct Outcome {
        bool ended = false;  // no read was held past the bound
        int reads = 0;       // reads that returned
        int good = 0;        // reads that said true
    };

    // Calls `read` `times` times, on the calling thread (a widget's reader
    // may run there), while the name is swapped. A watch gives up waiting
    // when one call has not returned within `bound` (a slow machine only
    // makes every call slower; a call held in the pipe's open never
    // returns): it then frees a reader held in the pipe, again and again,
    // and the calls stop.
    Outcome read_repeatedly(int times, const std::function<bool()>& read,
                            std::chrono::milliseconds bound = std::chrono::seconds(30)) const
    {
        std::atomic<bool> give_up{false};
        std::atomic<int> returned{0};
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::atomic<bool> ended{true};
        std::thread watch([&] {
            int seen = -1;
            auto since = std::chrono::steady_clock::now();
            while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                if (const int now = returned.load(); now != seen) {
                    seen = now;
                    since = std::chrono::steady_clock::now();
                } else if (std::chrono::steady_clock::now() - since > bound) {
                    break;
                }
            }
            if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                return;
            ended = false;
            give_up = true;
            while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
                release_readers();
        });
        Outcome out;
        for (int i = 0; i < times && !give_up.load(); ++i) {
            const long swaps_before = swaps_.load();
            if (read())
                ++out.good;
            ++out.reads;
            returned = out.reads;
            // The next read meets a name swapped at least once since this
            // one began: a loaded machine can leave the swapper unscheduled
            // for longer than a run of quick refusals takes, and the row
            // would then meet the pipe alone.
            const auto waited_from = std::chrono::steady_clock::now();
            while (swaps_.load() == swaps_before && !stop_.load() &&
                   std::chrono::steady_clock::now() - waited_from < std::chrono::seconds(1))
                std::this_thread::yield();
        }
        done.set_value();
        watch.join();
        out.ended = ended.load();
        return out;
    }

private:
    std::string path_;
    std::string other_;
    bool made_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread swapper_;
    mutable std::mutex kept_mutex_;
    mutable std::vector<int> kept_;
};

// What every row that reads at a swapped name checks: no read waited in the
// pipe, all `times` reads returned, the file itself was read (`what` names
// it) and the pipe was met at least once (else the row proves nothing).
inline void expect_swaps_survived(const SwappedName::Outcome& got, int times, const char* what = "the file")
{
    EXPECT_TRUE(got.ended) << "a reader waits in the pipe after " << got.reads << " reads";
    EXPECT_EQ(got.reads, times);
    EXPECT_GT(got.good, 0) << what << " was never read";
    EXPECT_LT(got.good, got.reads) << "the pipe was never met: the row proves nothing";
}
