#include "modules/search_module/search/vector_scan.h"

#include "modules/search_module/search/mapped_read.h"

#include <faiss/utils/Heap.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORIVENTA_SCAN_X86 1
#endif

namespace {

// A min-heap of the k best so far, its top the worst of them. Ties go by
// label, so which of several equal scores are kept does not depend on how
// the vectors were split between threads.
using Heap = faiss::CMin<float, std::int64_t>;

struct TopK {
    explicit TopK(int k) : scores(size_t(k)), ids(size_t(k)) { faiss::heap_heapify<Heap>(size_t(k), scores.data(), ids.data()); }
    void offer(float score, std::int64_t id)
    {
        if (Heap::cmp2(scores[0], score, ids[0], id))
            faiss::heap_replace_top<Heap>(scores.size(), scores.data(), ids.data(), score, id);
    }
    std::vector<float> scores;
    std::vector<std::int64_t> ids;
};

// Vectors mapped straight from a folder file are not 4-byte aligned.
inline float value_at(const float* p)
{
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float dot_portable(const float* a, const float* q, int dim)
{
    // Four sums, so the additions do not wait on one another.
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int j = 0;
    for (; j + 4 <= dim; j += 4) {
        s0 += value_at(a + j) * q[j];
        s1 += value_at(a + j + 1) * q[j + 1];
        s2 += value_at(a + j + 2) * q[j + 2];
        s3 += value_at(a + j + 3) * q[j + 3];
    }
    for (; j < dim; ++j)
        s0 += value_at(a + j) * q[j];
    return (s0 + s1) + (s2 + s3);
}

void scan_portable(const float* query, int dim, const VectorRun& run, size_t from, size_t to, TopK& top)
{
    for (size_t i = from; i < to; ++i)
        top.offer(dot_portable(run.vectors + i * size_t(dim), query, dim), run.ids[i]);
}

#ifdef ORIVENTA_SCAN_X86

__attribute__((target("avx2,fma"))) inline float horizontal_sum(__m256 v)
{
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

// One vector after the other, four sums each (independent multiply-add
// chains). Reading the vectors in order as one stream lets the processor's
// own prefetcher run ahead at the full speed of the memory: interleaving
// several vectors, or prefetching by hand, measured slower. Requires
// dim % 8 == 0.
__attribute__((target("avx2,fma"))) void scan_avx2(const float* query, int dim, const VectorRun& run, size_t from,
                                                   size_t to, TopK& top)
{
    const size_t d = size_t(dim);
    for (size_t i = from; i < to; ++i) {
        const float* a = run.vectors + i * d;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        size_t j = 0;
        for (; j + 32 <= d; j += 32) {
            s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(query + j), s0);
            s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(query + j + 8), s1);
            s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 16), _mm256_loadu_ps(query + j + 16), s2);
            s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 24), _mm256_loadu_ps(query + j + 24), s3);
        }
        for (; j < d; j += 8)
            s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(query + j), s0);
        top.offer(horizontal_sum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3))), run.ids[i]);
    }
}

bool has_avx2_fma()
{
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return yes;
}

#endif

using ScanFn = void (*)(const float*, int, const VectorRun&, size_t, size_t, TopK&);

ScanFn choose(ScanKernel kernel, int dim)
{
#ifdef ORIVENTA_SCAN_X86
    if (kernel == ScanKernel::Best && dim % 8 == 0 && has_avx2_fma())
        return scan_avx2;
#else
    (void)kernel;
    (void)dim;
#endif
    return scan_portable;
}

// A piece of one run: threads take pieces in turn, so a thread the system
// holds back (the machine is shared) leaves its share to the others.
struct Piece {
    size_t run;
    size_t from, to;
};

constexpr size_t kPieceBytes = size_t(8) << 20;

double thread_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The scan of the first `limit` vectors of `runs` in pieces of `per_piece`
// vectors, on at most `threads` threads.
ScanResult scan_pieces(const float* query, int dim, const std::vector<VectorRun>& runs, int k, int threads,
                       ScanFn scan, size_t per_piece, size_t limit)
{
    ScanResult result;
    std::vector<Piece> pieces;
    size_t left = limit;
    for (size_t r = 0; r < runs.size() && left > 0; ++r) {
        const size_t n = std::min(runs[r].n, left);
        left -= n;
        for (size_t from = 0; from < n; from += per_piece)
            pieces.push_back(Piece{r, from, std::min(n, from + per_piece)});
    }
    if (pieces.empty())
        return result;
    const size_t workers = std::clamp<size_t>(size_t(std::max(threads, 1)), 1, pieces.size());
    std::vector<TopK> tops(workers, TopK(k));
    std::atomic<size_t> next{0};
    std::atomic<size_t> ran{0};
    std::atomic<long long> cpu_ns{0};
    // Runs found cut short; the rest of such a run is skipped.
    std::vector<std::atomic<bool>> cut(runs.size());
    const auto work = [&](size_t w) {
        const double cpu_start = thread_cpu_seconds();
        ++ran;
        for (size_t p = next++; p < pieces.size(); p = next++) {
            const Piece& piece = pieces[p];
            if (cut[piece.run])
                continue;
            const VectorRun& run = runs[piece.run];
            TopK& top = tops[w];
            const float* first = run.vectors + piece.from * size_t(dim);
            const size_t bytes = (piece.to - piece.from) * size_t(dim) * sizeof(float);
            if (!read_mapped(first, bytes, [&] { scan(query, dim, run, piece.from, piece.to, top); }))
                cut[piece.run] = true;
        }
        cpu_ns += static_cast<long long>((thread_cpu_seconds() - cpu_start) * 1e9);
    };
    std::vector<std::thread> pool;
    for (size_t w = 1; w < workers; ++w) {
        try {
            pool.emplace_back(work, w);
        } catch (const std::system_error&) {
            break; // the threads running, this one included, take the rest
        }
    }
    work(0);
    for (std::thread& t : pool)
        t.join();
    result.threads = int(ran.load());
    result.cpu_seconds = double(cpu_ns.load()) / 1e9;
    for (size_t r = 0; r < runs.size(); ++r)
        if (cut[r])
            result.unreadable.push_back(r);
    if (!result.unreadable.empty())
        return result;

    size_t total = limit - left;
    TopK merged(k);
    for (const TopK& top : tops)
        for (size_t i = 0; i < top.scores.size(); ++i)
            if (top.ids[i] != -1)
                merged.offer(top.scores[i], top.ids[i]);
    faiss::heap_reorder<Heap>(merged.scores.size(), merged.scores.data(), merged.ids.data());
    const size_t found = std::min(size_t(k), total);
    result.scores.assign(merged.scores.begin(), merged.scores.begin() + std::ptrdiff_t(found));
    result.ids.assign(merged.ids.begin(), merged.ids.begin() + std::ptrdiff_t(found));
    return result;
}

int machine_cores()
{
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

const char* best_scan_kernel()
{
#ifdef ORIVENTA_SCAN_X86
    if (has_avx2_fma())
        return "AVX2/FMA";
#endif
    return "portable";
}

int default_scan_threads()
{
    return std::min(4, machine_cores());
}

int scan_threads_for(std::size_t bytes, int most)
{
    // Two pieces each at least: a thread costs tens of microseconds to start,
    // about what it reads of one piece in that time.
    return int(std::clamp<size_t>(bytes / (2 * kPieceBytes), 1, size_t(std::max(most, 1))));
}

ScanResult scan_top_k(const float* query, int dim, const std::vector<VectorRun>& runs, int k, int threads,
                      ScanKernel kernel)
{
    size_t total = 0;
    for (const VectorRun& run : runs)
        total += run.n;
    if (k <= 0 || total == 0 || dim <= 0)
        return {};
    const size_t bytes = total * size_t(dim) * sizeof(float);
    if (threads <= 0)
        threads = scan_threads_for(bytes, default_scan_threads());
    const size_t per_piece = std::max<size_t>(1, kPieceBytes / (size_t(dim) * sizeof(float)));
    return scan_pieces(query, dim, runs, k, threads, choose(kernel, dim), per_piece, total);
}

int fewest_threads_at_full_speed(const std::vector<double>& gb_per_s)
{
    const auto best = std::max_element(gb_per_s.begin(), gb_per_s.end());
    if (best == gb_per_s.end() || !(*best > 0))
        return 0;
    for (size_t t = 0; t < gb_per_s.size(); ++t)
        if (gb_per_s[t] >= kFullSpeedShare * *best)
            return int(t + 1);
    return int(best - gb_per_s.begin()) + 1;
}

ScanThreads::ScanThreads(int cores) : cores_(cores > 0 ? cores : machine_cores())
{
    const int first = std::min(default_scan_threads(), cores_);
    for (int t = first; t < cores_; t += 2)
        trials_.push_back(t);
    trials_.push_back(cores_);
    gb_per_s_.assign(size_t(cores_), 0.0);
}

int ScanThreads::next_trial() const
{
    return tried_ < trials_.size() ? trials_[tried_] : 0;
}

int ScanThreads::threads_for(std::size_t bytes)
{
    if (bytes < kLearningBytes)
        return scan_threads_for(bytes, chosen_ > 0 ? chosen_ : default_scan_threads());
    if (const int trial = next_trial(); trial > 0) {
        pending_ = trial;
    } else if (++learning_scans_ % kRetryEvery == 0) {
        pending_ = trials_[retry_];
        retry_ = (retry_ + 1) % trials_.size();
    } else {
        pending_ = chosen_;
    }
    return scan_threads_for(bytes, pending_);
}

void ScanThreads::scanned(std::size_t bytes, int threads, double seconds)
{
    if (bytes < kLearningBytes || threads < 1 || threads > cores_ || !(seconds > 0))
        return;
    double& best = gb_per_s_[size_t(threads - 1)];
    best = std::max(best, double(bytes) / 1e9 / seconds);
    if (threads == next_trial())
        ++tried_;
    choose();
}

void ScanThreads::choose()
{
    if (next_trial() > 0)
        return; // counts still to try
    chosen_ = fewest_threads_at_full_speed(gb_per_s_);
    // The fewest tried reads as fast as any: one fewer may too.
    const int fewest_tried = *std::min_element(trials_.begin(), trials_.end());
    if (chosen_ == fewest_tried && fewest_tried > 1) {
        trials_.push_back(fewest_tried - 1);
        chosen_ = 0;
    }
}
