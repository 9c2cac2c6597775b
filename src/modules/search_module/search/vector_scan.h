#pragma once
// The exhaustive inner-product scan behind every vector search: the best k
// of all held vectors for one query.
//
// Debian's Faiss is a generic build whose one-query scan is a scalar
// multiply-add loop, four times slower than the memory it reads; its BLAS
// path costs more than it saves for a single query (a tiny matrix product
// per 1,024 vectors, and OpenBLAS's threads spinning between them). This scan
// uses AVX2/FMA when the processor has them (chosen at run time; a portable
// loop otherwise) and reads the vectors in order, one stream per thread, on
// as few threads as keep the memory busy, so a search costs about one pass
// over the vectors at the speed the memory gives and little CPU beyond it.

#include <cstddef>
#include <cstdint>
#include <vector>

// `n` vectors of `dim` values each, one after the other, and their labels.
// The vectors need not be 4-byte aligned (a mapped folder file's are not).
struct VectorRun {
    const float* vectors = nullptr;
    const std::int64_t* ids = nullptr;
    std::size_t n = 0;
};

enum class ScanKernel { Best, Portable };

struct ScanResult {
    // Best first; fewer than k when fewer vectors were scanned. Equal scores
    // come in decreasing label order.
    std::vector<float> scores;
    std::vector<std::int64_t> ids;
    // The positions in `runs` of the runs that could not be read to their
    // end: runs mapped from a file that was cut short meanwhile. When there
    // are any, scores and ids are empty: scan again without them.
    std::vector<std::size_t> unreadable;
};

// The k highest inner products of `query` (dim values) with the vectors of
// `runs`. `threads` 0 lets the scan choose by the amount of data (one per
// 128 MB, at most 6 and the machine's cores); a thread that cannot be
// started leaves its share to the others. Each piece of a run is read under
// read_mapped (mapped_read.h), so a run whose file was cut short is reported,
// not a fault.
ScanResult scan_top_k(const float* query, int dim, const std::vector<VectorRun>& runs, int k, int threads = 0,
                      ScanKernel kernel = ScanKernel::Best);

// The name of the kernel that ScanKernel::Best runs on this machine.
const char* best_scan_kernel();
