/*
 * Passes decoded pictures between two processes through one shared memory file, a header page
 * followed by equal slots. The creating side sends the descriptor to the loader, which adopts it,
 * takes a free slot and writes pixels there. The creator then leases the slot named in a record
 * and wraps its pixels as QImages without copying. When the last holder of the lease goes, the
 * slot is marked free and a sleeping loader is woken. Slot states live in shared memory, while the
 * lease flags belong to the creator alone.
 */
#include "modules/libs/media/picture_arena.h"

#include "modules/workers/worker_message.h"
#include "platform/file_primitives.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr quint32 kMagic = 0x4f524141; // "ORAA"
constexpr qsizetype kHeaderBytes = 4096;
// Picture rows start on cache lines.
constexpr qsizetype kAlign = 64;

QString errno_text(const char* what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromStdString(files::errno_text(errno)));
}

// A wait on a word of memory shared between processes (no FUTEX_PRIVATE_FLAG).
void futex_wait(std::atomic<quint32>* word, quint32 expected, int wait_ms)
{
    // The kernel sleeps only if the word still equals `expected`, and it may also wake early, so
    // callers must look again. 1500 ms becomes 1 s and 500,000,000 ns.
    timespec t{wait_ms / 1000, long(wait_ms % 1000) * 1000000L};
    ::syscall(SYS_futex, reinterpret_cast<quint32*>(word), FUTEX_WAIT, expected, &t, nullptr, 0);
}

void futex_wake_all(std::atomic<quint32>* word)
{
    ::syscall(SYS_futex, reinterpret_cast<quint32*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

// The first page of the arena. Both processes map it; only atomics change
// after creation.
struct PictureArena::Header {
    // Kept apart from the atomics as plain data, so adopt can read and check it with pread before
    // mapping anything.
    struct Fixed {
        quint32 magic;
        quint32 slot_count;
        quint64 slot_bytes;
    } fixed;
    // Counts the slots given back: the loader sleeps on it while every slot
    // is held.
    std::atomic<quint32> given_back;
    // 0: free; 1: taken by the loader (written, sent, or held by a lease).
    std::atomic<quint32> state[kMaxSlots];
};
// An atomic built on a lock would keep that lock in each process's own memory and not protect the
// shared words.
static_assert(std::atomic<quint32>::is_always_lock_free);

// Owns one taken slot on the receiving side. It also keeps the arena mapped, so pictures may
// outlive every other reference to the arena.
class PictureArena::Lease {
public:
    Lease(std::shared_ptr<PictureArena> arena, int slot) : arena_(std::move(arena)), slot_(slot) {}
    ~Lease() { arena_->release(slot_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    int slot() const { return slot_; }

private:
    std::shared_ptr<PictureArena> arena_;
    int slot_;
};

std::shared_ptr<PictureArena> PictureArena::create(int slot_count, qsizetype slot_bytes, QString* error)
{
    static_assert(sizeof(Header) <= kHeaderBytes);
    if (slot_count < 1 || slot_count > kMaxSlots || slot_bytes < kAlign) {
        if (error)
            *error = QStringLiteral("picture arena: no room asked for");
        return nullptr;
    }
    std::shared_ptr<PictureArena> arena(new PictureArena);
    arena->slots_ = slot_count;
    // Rounds up to a multiple of 64, so 100 becomes (100 + 63) / 64 * 64 = 128. As the header is
    // 4096 bytes, every slot then starts on a 64-byte boundary.
    arena->slot_bytes_ = (slot_bytes + kAlign - 1) / kAlign * kAlign;
    arena->fd_ = ::memfd_create("oriventa-pictures", MFD_CLOEXEC);
    if (arena->fd_ < 0) {
        if (error)
            *error = errno_text("memfd_create");
        return nullptr;
    }
    // A sparse file: pages are taken when first written.
    if (::ftruncate(arena->fd_, kHeaderBytes + qsizetype(slot_count) * arena->slot_bytes_) != 0) {
        if (error)
            *error = errno_text("ftruncate");
        return nullptr;
    }
    if (!arena->map(error))
        return nullptr;
    Header* h = arena->header_;
    h->fixed = {kMagic, quint32(slot_count), quint64(arena->slot_bytes_)};
    h->given_back.store(0);
    for (auto& s : h->state)
        s.store(0);
    // Only the creating side sizes this list; lease refuses to work on an adopted arena, where it
    // stays empty.
    arena->leased_.assign(size_t(slot_count), 0);
    return arena;
}

// Takes ownership of `fd` even on failure, since the discarded arena closes it.
std::shared_ptr<PictureArena> PictureArena::adopt(int fd, QString* error)
{
    std::shared_ptr<PictureArena> arena(new PictureArena);
    arena->fd_ = fd;
    auto fail = [&](const QString& why) -> std::shared_ptr<PictureArena> {
        if (error)
            *error = QStringLiteral("picture arena: ") + why;
        return nullptr;
    };
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_size < kHeaderBytes)
        return fail(QStringLiteral("not an arena"));
    Header::Fixed head{};
    const bool read = ::pread(fd, &head, sizeof head, 0) == ssize_t(sizeof head);
    // The header comes from another process, so it must describe the file's size exactly; a larger
    // claim would let slot addresses run past the mapping.
    if (!read || head.magic != kMagic || head.slot_count < 1 || head.slot_count > quint32(kMaxSlots)
        || head.slot_bytes < quint64(kAlign) || head.slot_bytes % kAlign != 0
        || head.slot_bytes > quint64(st.st_size)
        || quint64(st.st_size) != quint64(kHeaderBytes) + quint64(head.slot_count) * head.slot_bytes)
        return fail(QStringLiteral("not an arena"));
    arena->slots_ = int(head.slot_count);
    arena->slot_bytes_ = qsizetype(head.slot_bytes);
    if (!arena->map(error))
        return nullptr;
    return arena;
}

bool PictureArena::map(QString* error)
{
    mapped_bytes_ = kHeaderBytes + qsizetype(slots_) * slot_bytes_;
    void* p = ::mmap(nullptr, size_t(mapped_bytes_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        if (error)
            *error = errno_text("mmap");
        mapped_bytes_ = 0;
        return false;
    }
    base_ = static_cast<uchar*>(p);
    header_ = reinterpret_cast<Header*>(base_);
    return true;
}

PictureArena::~PictureArena()
{
    if (base_)
        ::munmap(base_, size_t(mapped_bytes_));
    if (fd_ >= 0)
        ::close(fd_);
}

// Tries every slot at least once, even with a wait of 0 or less, and returns -1 when time runs
// out. The deadline is fixed at the start, so repeated wakes do not extend it.
int PictureArena::take_slot(int wait_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, wait_ms));
    for (;;) {
        // Read before looking, so a slot given back in between ends the wait.
        const quint32 seen = header_->given_back.load(std::memory_order_acquire);
        for (int s = 0; s < slots_; ++s) {
            quint32 free = 0;
            if (header_->state[s].compare_exchange_strong(free, 1, std::memory_order_acq_rel))
                return s;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return -1;
        futex_wait(&header_->given_back, seen, int(left));
    }
}

uchar* PictureArena::slot_data(int slot) const
{
    return slot >= 0 && slot < slots_ ? base_ + kHeaderBytes + qsizetype(slot) * slot_bytes_ : nullptr;
}

void PictureArena::give_back(int slot)
{
    if (slot < 0 || slot >= slots_)
        return;
    // The state must be cleared before the counter moves: a loader that sees the new count then
    // also sees the free slot, instead of sleeping past it.
    header_->state[slot].store(0, std::memory_order_release);
    header_->given_back.fetch_add(1, std::memory_order_acq_rel);
    futex_wake_all(&header_->given_back);
}

void PictureArena::release(int slot)
{
    {
        // The flag is cleared before the slot is given back. In the other order the loader could
        // refill and send the slot at once, and lease would refuse it as still in use.
        std::lock_guard lock(leased_mutex_);
        leased_[size_t(slot)] = 0;
    }
    give_back(slot);
}

std::shared_ptr<PictureArena::Lease> PictureArena::lease(int slot, QString* error)
{
    std::lock_guard lock(leased_mutex_);
    if (slot < 0 || slot >= slots_ || leased_.size() != size_t(slots_)) {
        if (error)
            *error = QStringLiteral("the record names a picture slot outside the arena");
        return nullptr;
    }
    // A second lease on the same slot would free it while the first one's pictures were still
    // reading it.
    if (leased_[size_t(slot)]) {
        if (error)
            *error = QStringLiteral("the record names a picture slot that is still in use");
        return nullptr;
    }
    leased_[size_t(slot)] = 1;
    return std::make_shared<Lease>(shared_from_this(), slot);
}

QImage PictureArena::picture(const std::shared_ptr<Lease>& lease, qsizetype offset, int width, int height,
                             QString* error) const
{
    const qsizetype row = qsizetype(width) * 3;
    // Width, height and offset come from a record, so they are bounded before any address is
    // formed. Rows are packed without padding: 100×50 needs 300 * 50 = 15,000 bytes after the
    // offset.
    if (!lease || width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide || offset < 0
        || offset % kAlign != 0 || offset > slot_bytes_ || row * height > slot_bytes_ - offset) {
        if (error)
            *error = QStringLiteral("the record names a picture that does not lie inside its slot");
        return {};
    }
    const uchar* pixels = slot_data(lease->slot()) + offset;
    // Read-only pixels: a writer gets a copy of its own.
    auto* hold = new std::shared_ptr<Lease>(lease);
    // The image holds its own heap copy of the lease pointer, and Qt deletes it with the last
    // image sharing these pixels. Several pictures can thus share a slot, which stays taken until
    // all are gone.
    return QImage(pixels, width, height, row, QImage::Format_RGB888,
                  [](void* p) { delete static_cast<std::shared_ptr<Lease>*>(p); }, hold);
}
