/*
 * Keeps a stop flag in a memory page that several processes can map, and falls back to a flag
 * inside the object when no page can be made. set and is_set go through one pointer to whichever
 * flag is in use, so they need not tell the two cases apart.
 */
#include "modules/workers/stop_event.h"

#include "platform/file_primitives.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t kPageBytes = 4096;
static_assert(std::atomic<unsigned>::is_always_lock_free, "the shared flag must be lock-free across processes");
} // namespace

// Until map_fd succeeds, `word` points into this object, so copies of an event share it through
// the pointer and never copy it. The destructor releases both mapping and descriptor.
struct StopEvent::Shared {
    int fd = -1;
    void* map = nullptr;
    std::atomic<unsigned> local{0};
    std::atomic<unsigned>* word = &local;

    ~Shared()
    {
        if (map)
            munmap(map, kPageBytes);
        if (fd >= 0)
            ::close(fd);
    }

    bool map_fd(QString* error)
    {
        // MAP_SHARED is what lets other processes see the store; on failure `word` still points at
        // the local flag.
        void* p = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            if (error)
                *error = QStringLiteral("stop event: cannot map shared page: ") + QString::fromStdString(files::errno_text(errno));
            return false;
        }
        map = p;
        word = static_cast<std::atomic<unsigned>*>(p);
        return true;
    }
};

StopEvent::StopEvent() : d_(std::make_shared<Shared>())
{
    const int fd = memfd_create("oriventa-stop-event", MFD_CLOEXEC);
    if (fd < 0)
        return;
    // A new memfd is empty, and touching a mapped page beyond its end would raise SIGBUS.
    if (ftruncate(fd, kPageBytes) != 0) {
        ::close(fd);
        return;
    }
    d_->fd = fd;
    if (!d_->map_fd(nullptr)) {
        ::close(fd);
        // Reset so that the destructor does not close the descriptor again and fd() reports a
        // local event.
        d_->fd = -1;
        return;
    }
    // A fresh memfd page reads as zero: the event starts unset.
}

StopEvent::StopEvent(std::shared_ptr<Shared> d) : d_(std::move(d)) {}

void StopEvent::set()
{
    d_->word->store(1, std::memory_order_release);
}

bool StopEvent::is_set() const
{
    return d_->word->load(std::memory_order_acquire) != 0;
}

int StopEvent::fd() const
{
    return d_->fd;
}

std::optional<StopEvent> StopEvent::adopt(int fd, QString* error)
{
    auto d = std::make_shared<Shared>();
    // Owned before the checks, so every failure below closes it through the destructor.
    d->fd = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(kPageBytes)) {
        if (error)
            *error = QStringLiteral("stop event: the received descriptor is not a stop-event page");
        return std::nullopt;
    }
    if (!d->map_fd(error))
        return std::nullopt;
    return StopEvent(std::move(d));
}
