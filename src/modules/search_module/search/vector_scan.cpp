#include "modules/search_module/search/vector_scan.h"

#include <faiss/utils/Heap.h>

#include <algorithm>
#include <system_error>
#include <thread>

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

float dot_portable(const float* a, const float* q, int dim)
{
    // Four sums, so the additions do not wait on one another.
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int j = 0;
    for (; j + 4 <= dim; j += 4) {
        s0 += a[j] * q[j];
        s1 += a[j + 1] * q[j + 1];
        s2 += a[j + 2] * q[j + 2];
        s3 += a[j + 3] * q[j + 3];
    }
    for (; j < dim; ++j)
        s0 += a[j] * q[j];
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

// Four vectors at a time, two sums each (eight independent multiply-add
// chains keep both FMA units busy); the lines of the vectors eight ahead are
// asked for while these are summed, so the memory is always busy too.
// Requires dim % 16 == 0.
__attribute__((target("avx2,fma"))) void scan_avx2(const float* query, int dim, const VectorRun& run, size_t from,
                                                   size_t to, TopK& top)
{
    const size_t d = size_t(dim);
    constexpr size_t kAhead = 8;
    size_t i = from;
    for (; i + 4 <= to; i += 4) {
        const float* a = run.vectors + i * d;
        const float* ahead = a + kAhead * d;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, t0 = s0, t1 = s0, t2 = s0, t3 = s0;
        for (size_t j = 0; j < d; j += 16) {
            // A prefetch past the end of the vectors is a hint only: it never faults.
            _mm_prefetch(reinterpret_cast<const char*>(ahead + j), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + d + j), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 2 * d + j), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 3 * d + j), _MM_HINT_T0);
            const __m256 qa = _mm256_loadu_ps(query + j), qb = _mm256_loadu_ps(query + j + 8);
            s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), qa, s0);
            t0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 8), qb, t0);
            s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + d + j), qa, s1);
            t1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + d + j + 8), qb, t1);
            s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 2 * d + j), qa, s2);
            t2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 2 * d + j + 8), qb, t2);
            s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 3 * d + j), qa, s3);
            t3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 3 * d + j + 8), qb, t3);
        }
        top.offer(horizontal_sum(_mm256_add_ps(s0, t0)), run.ids[i]);
        top.offer(horizontal_sum(_mm256_add_ps(s1, t1)), run.ids[i + 1]);
        top.offer(horizontal_sum(_mm256_add_ps(s2, t2)), run.ids[i + 2]);
        top.offer(horizontal_sum(_mm256_add_ps(s3, t3)), run.ids[i + 3]);
    }
    for (; i < to; ++i) {
        const float* a = run.vectors + i * d;
        __m256 s = _mm256_setzero_ps(), t = s;
        for (size_t j = 0; j < d; j += 16) {
            s = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(query + j), s);
            t = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(query + j + 8), t);
        }
        top.offer(horizontal_sum(_mm256_add_ps(s, t)), run.ids[i]);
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
    if (kernel == ScanKernel::Best && dim % 16 == 0 && has_avx2_fma())
        return scan_avx2;
#else
    (void)kernel;
    (void)dim;
#endif
    return scan_portable;
}

// Vectors [from, to) of the runs taken end to end.
void scan_range(ScanFn scan, const float* query, int dim, const std::vector<VectorRun>& runs, size_t from, size_t to,
                TopK& top)
{
    size_t start = 0;
    for (const VectorRun& run : runs) {
        const size_t end = start + run.n;
        const size_t a = std::max(from, start), b = std::min(to, end);
        if (a < b)
            scan(query, dim, run, a - start, b - start, top);
        start = end;
        if (start >= to)
            break;
    }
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

ScanResult scan_top_k(const float* query, int dim, const std::vector<VectorRun>& runs, int k, int threads,
                      ScanKernel kernel)
{
    ScanResult result;
    size_t total = 0;
    for (const VectorRun& run : runs)
        total += run.n;
    if (k <= 0 || total == 0 || dim <= 0)
        return result;
    const ScanFn scan = choose(kernel, dim);

    if (threads <= 0) {
        // A thread per 32 MB of vectors, up to the cores: one core alone
        // cannot ask the memory for lines fast enough, a few can.
        const size_t bytes = total * size_t(dim) * sizeof(float);
        const size_t cores = std::max(1u, std::thread::hardware_concurrency());
        threads = int(std::clamp<size_t>(bytes / (size_t(32) << 20), 1, cores));
    }
    const size_t parts = std::min<size_t>(size_t(threads), total);
    std::vector<TopK> tops(parts, TopK(k));
    const auto part = [&](size_t p) { scan_range(scan, query, dim, runs, total * p / parts, total * (p + 1) / parts, tops[p]); };
    std::vector<std::thread> pool;
    std::vector<size_t> left_over;
    for (size_t p = 1; p < parts; ++p) {
        try {
            pool.emplace_back(part, p);
        } catch (const std::system_error&) {
            left_over.push_back(p);
        }
    }
    part(0);
    for (const size_t p : left_over)
        part(p);
    for (std::thread& t : pool)
        t.join();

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
