#pragma once
// A stop event shared by the application and every process of one job (or of
// one search engine).
//
// Design: one page of anonymous shared memory (memfd_create + mmap) holding
// an atomic 32-bit word. `set` is a release store, `is_set` an acquire load:
// neither takes a lock, makes a system call or blocks, so any thread of any
// process that holds a copy may test it between items as often as it likes.
// It is independent of the queues: a full or dead queue never hides a stop.
// Copies of a StopEvent share the page; passing one to a worker
// (WorkerLaunch::add) hands the worker a descriptor of the same page, which the
// kernel keeps alive for as long as any process maps it.
//
// The event is set-once by convention: the system never clears it, a job that
// runs again makes a new event.

#include <QString>

#include <memory>
#include <optional>

class StopEvent {
public:
    // A fresh, unset event. If shared memory cannot be made (no memfd, no
    // memory) the event still works inside this process, and `fd()` is -1 so
    // handing it to a worker fails with a clear error instead of silently not
    // stopping the worker.
    StopEvent();

    void set();
    bool is_set() const;

    // Descriptor of the shared page (-1 for a process-local event); used when
    // the event is handed to a worker.
    int fd() const;

    // Maps a page received from the parent; the descriptor is owned from now
    // on. Fails when it is not a page of the right size.
    static std::optional<StopEvent> adopt(int fd, QString* error);

private:
    struct Shared;
    explicit StopEvent(std::shared_ptr<Shared> d);
    std::shared_ptr<Shared> d_;
};
