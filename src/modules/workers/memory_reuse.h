#pragma once
// The processes of a scan job handle pictures of several megabytes each, one
// after another. By default the allocator hands such blocks back to the
// system when they are freed and maps fresh ones for the next picture, so
// every picture pays a page fault (and a cleared page) per 4 KB: on a
// virtual machine that costs more than decoding the picture. Called once at
// the start of such a process, it keeps freed blocks up to `largest_block`
// in the process for the next picture instead. The process's size then stays
// at its high-water mark until it ends, which suits a worker that lives for
// one job.
//
// Returns false when the allocator refused the setting (nothing changes).
bool keep_freed_memory_for_reuse();
