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
// search learns it from its own scans (ScanThreads) and scans with the
// fewest threads that read at the full speed.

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

// The most threads a scan takes before the memory's speed is known: four,
// or the machine's cores if fewer.
int default_scan_threads();

// The threads for a scan of `bytes` of vectors: one per 16 MB (two pieces),
// at most `most`.
int scan_threads_for(std::size_t bytes, int most);

// As many threads as add speed, none that add none: the fewest whose speed
// is within kFullSpeedShare of the fastest ([t - 1]: with t threads; 0 where
// not measured). 0 when nothing was measured.
inline constexpr double kFullSpeedShare = 0.97;
int fewest_threads_at_full_speed(const std::vector<double>& gb_per_s);

// How many threads the scans of a process read its memory fastest with,
// learnt from the scans themselves. Only a scan of a large library measures
// the memory: in a short one (or a short sample) starting and ending a dozen
// threads is a good part of the time, and on this machine a pass over
// 134 MB measured half the speed that a pass over 1.8 GB of the same memory
// gave with as many threads. So each large scan runs on the next count of a
// trial order (default_scan_threads(), then every second count up to the
// cores; then downward while the fewest tried reads as fast), and each count
// keeps the fastest speed seen; then the scans take the rule's count of the
// ones tried, and one in kRetryEvery tries a count again, so that a count
// first measured while others read the memory too is measured again.
class ScanThreads {
public:
    // Scans of at least this many bytes measure the memory.
    static constexpr std::size_t kLearningBytes = std::size_t(512) << 20;
    static constexpr int kRetryEvery = 32;

    explicit ScanThreads(int cores = 0); // 0: the machine's

    // The threads for the next scan of `bytes`: one per 16 MB at most
    // (scan_threads_for), the chosen count once there is one.
    int threads_for(std::size_t bytes);
    // What a scan of `bytes` took on `threads` threads (ScanResult::threads).
    void scanned(std::size_t bytes, int threads, double seconds);

    // The count the scans take: 0 while counts are still being tried.
    int chosen() const { return chosen_; }
    // The fastest speed seen with t threads at [t - 1]; 0 where not tried.
    const std::vector<double>& gb_per_s() const { return gb_per_s_; }
    const std::vector<int>& trial_order() const { return trials_; }

private:
    int next_trial() const;
    void choose();

    int cores_;
    std::vector<int> trials_; // in the order tried; grows downward
    std::size_t tried_ = 0;   // trials_[0, tried_) measured
    std::vector<double> gb_per_s_;
    int chosen_ = 0;
    int learning_scans_ = 0;
    std::size_t retry_ = 0; // the next of trials_ to try again
    int pending_ = 0;       // the count handed out for the current large scan
};

// The name of the kernel that ScanKernel::Best runs on this machine.
const char* best_scan_kernel();
