#pragma once
// Reading memory mapped from a file that another program may cut short.
//
// The search process maps the folder files (folder_vectors.h) and keeps the
// mappings between requests. A page of a mapping that lies past the end of
// its file once the file has been truncated cannot be read: the system sends
// SIGBUS to the thread that touches it, which ends the process. The save
// process never truncates a folder file (it renames a new one over it), but
// another program may, and the search must not die of it: each read of a
// mapped range goes through read_mapped, and a fault inside that range ends
// the read, not the process.
//
// No design without the signal fits: whatever maps the file can be cut
// short (the system drops even the pages already copied on write), and
// reading the files into memory of their own takes ten times as long as
// mapping them (docs/benchmarks.md, "Loading the folder files").
//
// The handler acts only on a fault that the system raised at an address
// inside the range that the faulting thread reads under read_mapped at that
// moment. Every other SIGBUS (another thread's, another address's, one sent
// by kill) goes on as if the handler were not there: to the handler that was
// installed before, or to the default, which ends the process. Each thread
// keeps its own guarded range, so any number of threads may read at once.

#include <cstddef>
#include <type_traits>

namespace mapped_read_detail {
bool run_guarded(const void* begin, std::size_t bytes, void (*read)(void*), void* context);
}

// Runs read(), which reads (or writes) only within [begin, begin + bytes)
// where that range is a mapping of a file; true when it ran to its end,
// false when the file turned out shorter than the mapping (read() was left
// at the fault). On a fault read() is left without unwinding: it must hold
// nothing that needs destroying or releasing (no allocation, no lock, no
// object with a destructor) and the caller must treat what it was changing
// as lost.
template <class Read>
bool read_mapped(const void* begin, std::size_t bytes, Read&& read)
{
    using Fn = std::remove_reference_t<Read>;
    return mapped_read_detail::run_guarded(
        begin, bytes, [](void* f) { (*static_cast<Fn*>(f))(); }, const_cast<void*>(static_cast<const void*>(&read)));
}
