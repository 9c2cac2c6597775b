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
//
// How many threads keep the memory busy depends on the machine: one thread
// reads a fraction of what the memory delivers, and past a number that
// differs from one machine to the next more threads only wait on the same
// memory (their CPU time is their number times the scan's time). So the
// search measures it once on the vectors it holds (measure_scan_speeds) and
// scans with the fewest threads that read at the full speed.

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
    // The threads the scan ran on, and their CPU time in it.
    int threads = 0;
    double cpu_seconds = 0;
};

// The k highest inner products of `query` (dim values) with the vectors of
// `runs`, on at most `threads` threads (and pieces of 8 MB: no more threads
// than pieces). `threads` 0 takes scan_threads_for(the bytes,
// default_scan_threads()). A thread that cannot be started leaves its share
// to the others. Each piece of a run is read under read_mapped
// (mapped_read.h), so a run whose file was cut short is reported, not a
// fault.
ScanResult scan_top_k(const float* query, int dim, const std::vector<VectorRun>& runs, int k, int threads = 0,
                      ScanKernel kernel = ScanKernel::Best);

// The most threads a scan takes before the memory was measured: four, or
// the machine's cores if fewer.
int default_scan_threads();

// The threads for a scan of `bytes` of vectors: one per 16 MB (two pieces),
// at most `most`.
int scan_threads_for(std::size_t bytes, int most);

// The memory's speed as the scan reads it, by number of threads.
struct ScanSpeeds {
    std::vector<double> gb_per_s; // [t - 1]: with t threads
    // The fewest threads within kFullSpeedShare of the fastest count;
    // 0 when nothing was measured.
    int threads = 0;
    double sample_bytes = 0; // what each pass read
};
inline constexpr double kFullSpeedShare = 0.95;

// The bytes a measurement reads in each pass: four times the processor's
// last-level cache and at least 128 MB, so that the memory, not the cache,
// is what it measures. A scope with fewer bytes of vectors is not measured.
std::size_t scan_speed_sample_bytes();

// Scans the first `sample_bytes` of `runs` (vectors already in memory: a
// page fault would be measured too) with every number of threads from one to
// the machine's cores, each the best of three passes. About ten passes'
// time at the full speed in all: a fifth of a second at 128 MB on a machine
// whose memory gives 20 GB/s. Empty when the runs hold less.
ScanSpeeds measure_scan_speeds(int dim, const std::vector<VectorRun>& runs, std::size_t sample_bytes);

// The rule of ScanSpeeds::threads for measured speeds ([t - 1]: t threads):
// as many threads as add speed, none that add none.
int fewest_threads_at_full_speed(const std::vector<double>& gb_per_s);

// Two measures of one sample taken at different moments: for each count of
// threads the faster, and the rule's count for those. On a shared machine a
// measure taken while others read the memory too finds it slower on some
// counts than on others; the faster of several is the memory's own speed.
ScanSpeeds faster_of(const ScanSpeeds& a, const ScanSpeeds& b);

// The name of the kernel that ScanKernel::Best runs on this machine.
const char* best_scan_kernel();
