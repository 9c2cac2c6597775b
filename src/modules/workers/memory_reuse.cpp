#include "modules/workers/memory_reuse.h"

#include <malloc.h>

bool keep_freed_memory_for_reuse()
{
    // Blocks up to 32 MB (a decoded picture of up to about 3300 × 3300, the
    // allocator's largest allowed threshold) come from the heap, and the heap
    // keeps up to 1 GB of freed memory instead of giving it back.
    const bool mapped = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
    return mapped && trimmed;
}
