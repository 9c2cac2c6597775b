// Reads of a mapping whose file is cut short: the guarded read fails, the
// process lives, and no other SIGBUS is swallowed.

#include "modules/search_module/search/mapped_read.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const std::size_t kPage = std::size_t(::sysconf(_SC_PAGESIZE));

// A file of `pages` pages mapped privately, as the search maps a folder file.
class MappedFile {
public:
    MappedFile(const QString& path, std::size_t pages) : path_(path), bytes_(pages * kPage)
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(qsizetype(bytes_), '\x5a')) != qint64(bytes_))
            return;
        f.close();
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0)
            return;
        void* map = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
        if (map != MAP_FAILED)
            data_ = static_cast<char*>(map);
    }
    ~MappedFile()
    {
        if (data_)
            ::munmap(data_, bytes_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return data_ != nullptr; }
    // Cuts the file in place to its first `pages` pages.
    bool cut_to(std::size_t pages) { return ::ftruncate(fd_, off_t(pages * kPage)) == 0; }
    char* page(std::size_t i) const { return data_ + i * kPage; }
    std::size_t bytes() const { return bytes_; }

private:
    QString path_;
    std::size_t bytes_;
    int fd_ = -1;
    char* data_ = nullptr;
};

// How a SIGBUS that nothing catches ends this program: by the signal, or,
// under a sanitizer (whose handler was there before the guard's), with its
// report.
#if defined(__SANITIZE_ADDRESS__)
bool ended_by_sigbus(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}
const char* const kSigbusReport = "AddressSanitizer: BUS";
#elif defined(__SANITIZE_THREAD__)
bool ended_by_sigbus(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}
const char* const kSigbusReport = "ThreadSanitizer: BUS";
#else
bool ended_by_sigbus(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
}
const char* const kSigbusReport = "";
#endif

// The sum of the bytes of [from, from + n): reads every one of them.
long sum_of(const char* from, std::size_t n)
{
    long s = 0;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<const volatile char*>(from)[i];
    return s;
}

} // namespace

class MappedReadTest : public WorkDirTest {};

TEST_F(MappedReadTest, AReadPastTheCutFailsAndTheProcessGoesOn)
{
    MappedFile file(work.file(QStringLiteral("vectors")), 8);
    ASSERT_TRUE(file.ok());
    long sum = 0;
    EXPECT_TRUE(read_mapped(file.page(0), file.bytes(), [&] { sum = sum_of(file.page(0), file.bytes()); }));
    EXPECT_EQ(sum, long(file.bytes()) * 0x5a);

    ASSERT_TRUE(file.cut_to(3));
    // What is left is read; a read that reaches past the cut stops there.
    EXPECT_TRUE(read_mapped(file.page(0), 3 * kPage, [&] { sum = sum_of(file.page(0), 3 * kPage); }));
    EXPECT_EQ(sum, long(3 * kPage) * 0x5a);
    bool ran_to_the_end = false;
    EXPECT_FALSE(read_mapped(file.page(0), file.bytes(), [&] {
        sum = sum_of(file.page(0), file.bytes());
        ran_to_the_end = true;
    }));
    EXPECT_FALSE(ran_to_the_end);
    // A write through the mapping (a journal's removal) meets the cut the same way.
    EXPECT_FALSE(read_mapped(file.page(0), file.bytes(), [&] { std::memset(file.page(2), 0, 2 * kPage); }));
    // Again and again: the guard is there for the next read too.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(read_mapped(file.page(5), kPage, [&] { sum = sum_of(file.page(5), kPage); }));
}

// Threads read under their own guards at once, some of them past a cut: each
// learns of its own fault only.
TEST_F(MappedReadTest, ThreadsReadAtOnceEachUnderItsOwnGuard)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    MappedFile file(work.file(QStringLiteral("vectors")), 16);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file.cut_to(8));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const bool past_the_cut = t % 2 == 1;
            const char* from = file.page(past_the_cut ? 8 + t : t);
            for (int round = 0; round < kRounds; ++round) {
                long sum = 0;
                const bool read = read_mapped(from, kPage, [&] { sum = sum_of(from, kPage); });
                if (read == past_the_cut || (read && sum != long(kPage) * 0x5a))
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
}

// Every SIGBUS but a guarded read's own fault still ends the process, as it
// would without the guard, or reaches the handler that was there before.
// Each case runs in a new process of this program.
TEST_F(MappedReadTest, NoOtherSigbusIsSwallowed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString path = work.file(QStringLiteral("vectors"));

    // A fault outside any guarded read, once the guard's handler is in place.
    EXPECT_EXIT(
        {
            MappedFile file(path, 4);
            read_mapped(file.page(0), kPage, [&] { sum_of(file.page(0), kPage); });
            file.cut_to(1);
            sum_of(file.page(2), kPage);
        },
        ended_by_sigbus, kSigbusReport);
    // A fault inside a guarded read, at an address outside its range.
    EXPECT_EXIT(
        {
            MappedFile file(path, 4);
            file.cut_to(1);
            read_mapped(file.page(0), kPage, [&] { sum_of(file.page(3), kPage); });
        },
        ended_by_sigbus, kSigbusReport);
    // A fault in the range of a guarded read that ended by an exception:
    // that read's frame is gone, so the fault is not its to catch. The next
    // guarded read still catches its own. (A jump into a dead frame may
    // come back to the fault for ever: the alarm ends that.)
    EXPECT_EXIT(
        {
            ::alarm(30);
            MappedFile file(path, 4);
            try {
                read_mapped(file.page(0), file.bytes(), [] { throw std::runtime_error("read failed"); });
            } catch (const std::runtime_error&) {
            }
            file.cut_to(1);
            if (read_mapped(file.page(0), file.bytes(), [&] { sum_of(file.page(0), file.bytes()); }))
                ::_exit(1);
            sum_of(file.page(2), kPage);
        },
        ended_by_sigbus, kSigbusReport);
    // A SIGBUS sent (not a fault) during a guarded read.
    EXPECT_EXIT(
        {
            MappedFile file(path, 4);
            read_mapped(file.page(0), kPage, [&] { ::raise(SIGBUS); });
        },
        ended_by_sigbus, kSigbusReport);
    // Another thread's fault while this one reads under a guard.
    EXPECT_EXIT(
        {
            MappedFile file(path, 4);
            file.cut_to(1);
            std::atomic<bool> reading{false};
            std::atomic<bool> done{false};
            std::thread reader([&] {
                read_mapped(file.page(0), kPage, [&] {
                    reading = true;
                    while (!done)
                        sum_of(file.page(0), kPage);
                });
            });
            while (!reading)
                std::this_thread::yield();
            sum_of(file.page(2), kPage);
            done = true;
            reader.join();
        },
        ended_by_sigbus, kSigbusReport);
    // A handler installed before the guard's gets the faults that are not the guard's.
    EXPECT_EXIT(
        {
            struct sigaction action {};
            action.sa_handler = [](int) { ::_exit(42); };
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGBUS, &action, nullptr);
            MappedFile file(path, 4);
            file.cut_to(1);
            if (read_mapped(file.page(0), 4 * kPage, [&] { sum_of(file.page(0), 4 * kPage); }))
                ::_exit(1); // the guard's own fault went elsewhere
            sum_of(file.page(2), kPage);
        },
        testing::ExitedWithCode(42), "");
}
