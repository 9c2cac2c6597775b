#pragma once
// Shared memory through which a loader process hands its decoded pictures to
// the scan process. Sent through the loader's queue, every picture was
// copied into the socket and out again into memory the scan process had
// never touched, a page fault per 4 KB; here the loader writes it once into
// pages that stay mapped in both processes for the whole job, and the scan
// process reads it where it lies.
//
// The scan process makes the arena and hands it to its loader process. The
// arena is cut into slots: the loader takes a free slot for each record it
// sends, writes the record's pictures into it and names their places in the
// record; the scan process wraps them as QImages, and when the last copy of
// the last picture of that record is gone the slot is free again. The loader
// takes the lowest free slot, so a job keeps writing into the same few,
// already touched, slots.
//
// A slot is only a faster way: when none is free soon enough (the scan
// process holds them all) or a picture does not fit, the loader sends the
// pictures inline through the queue, so the arena never holds a job up.
//
// What a record names is checked before it is used: a slot outside the
// arena, a slot that is still held, or a picture that does not lie inside
// its slot makes the record malformed.

#include <QImage>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

class PictureArena : public std::enable_shared_from_this<PictureArena> {
public:
    static constexpr int kMaxSlots = 64;

    // Scan process: a new arena of `slot_count` slots of `slot_bytes` each. Only
    // the pages written are ever taken from memory. Null and `error` when no
    // shared memory can be made.
    static std::shared_ptr<PictureArena> create(int slot_count, qsizetype slot_bytes, QString* error);
    // Loader process: maps an arena received from the scan process and owns
    // `fd` from now on. Null and `error` when it is no arena.
    static std::shared_ptr<PictureArena> adopt(int fd, QString* error);

    ~PictureArena();
    PictureArena(const PictureArena&) = delete;
    PictureArena& operator=(const PictureArena&) = delete;

    int fd() const { return fd_; }
    int slot_count() const { return slots_; }
    qsizetype slot_bytes() const { return slot_bytes_; }

    // ---- loader process ----------------------------------------------------
    // The lowest free slot, waiting at most `wait_ms` for one to come free;
    // -1 when none did.
    int take_slot(int wait_ms);
    uchar* slot_data(int slot) const;
    // A slot taken and not sent after all.
    void give_back(int slot);

    // ---- scan process ------------------------------------------------------
    // One received record's hold on its slot: while it lives the loader does
    // not write into the slot.
    class Lease;
    // Takes the hold on `slot` that the loader handed over; null and `error`
    // when the slot lies outside the arena or is held already.
    std::shared_ptr<Lease> lease(int slot, QString* error);
    // The RGB888 picture (rows of width * 3 bytes, no padding) at `offset` of
    // the lease's slot, sharing its pixels; the lease lives as long as the
    // picture or any copy of it. Null and `error` when the picture does not
    // lie inside the slot.
    QImage picture(const std::shared_ptr<Lease>& lease, qsizetype offset, int width, int height,
                   QString* error) const;

private:
    struct Header;
    PictureArena() = default;
    bool map(QString* error);
    void release(int slot);

    int fd_ = -1;
    int slots_ = 0;
    qsizetype slot_bytes_ = 0;
    qsizetype mapped_bytes_ = 0;
    uchar* base_ = nullptr;
    Header* header_ = nullptr;
    // Scan process: which slots a lease holds (guarded by the header's word
    // of each slot, which only this process sets back to free).
    std::vector<char> leased_;
    std::mutex leased_mutex_;
};
