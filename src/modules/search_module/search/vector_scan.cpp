#include "modules/search_module/search/vector_scan.h"

#include "modules/search_module/search/mapped_read.h"

#include <faiss/utils/Heap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>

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

namespace {

// The last-level cache as this processor's first CPU sees it (the system's
// own description; the C library's figure can be a whole package's, shared
// by cores this process does not run on). 0 when unknown.
size_t last_level_cache_bytes()
{
    size_t bytes = 0;
    int level = 0;
    for (int index = 0; index < 16; ++index) {
        const std::string folder = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        std::ifstream level_file(folder + "level"), size_file(folder + "size");
        int this_level = 0;
        std::string size;
        if (!(level_file >> this_level) || !(size_file >> size) || size.empty())
            break;
        size_t value = size_t(std::strtoull(size.c_str(), nullptr, 10));
        const char unit = size.back();
        value *= unit == 'K' ? 1024 : unit == 'M' ? 1024 * 1024 : unit == 'G' ? size_t(1) << 30 : 1;
        if (this_level >= level) {
            level = this_level;
            bytes = value;
        }
    }
    if (bytes == 0) {
        const long cache = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
        bytes = cache > 0 ? size_t(cache) : 0;
    }
    return bytes;
}

} // namespace

ScanSpeeds faster_of(const ScanSpeeds& a, const ScanSpeeds& b)
{
    if (a.gb_per_s.empty() || a.sample_bytes != b.sample_bytes)
        return b.gb_per_s.empty() ? a : b;
    if (b.gb_per_s.empty())
        return a;
    ScanSpeeds both = a.gb_per_s.size() >= b.gb_per_s.size() ? a : b;
    const ScanSpeeds& other = a.gb_per_s.size() >= b.gb_per_s.size() ? b : a;
    for (size_t t = 0; t < other.gb_per_s.size(); ++t)
        both.gb_per_s[t] = std::max(both.gb_per_s[t], other.gb_per_s[t]);
    both.threads = fewest_threads_at_full_speed(both.gb_per_s);
    return both;
}

std::size_t scan_speed_sample_bytes()
{
    static const size_t bytes = std::min(std::max(size_t(128) << 20, 4 * last_level_cache_bytes()), size_t(1) << 30);
    return bytes;
}

ScanSpeeds measure_scan_speeds(int dim, const std::vector<VectorRun>& runs, std::size_t sample_bytes)
{
    ScanSpeeds speeds;
    if (dim <= 0)
        return speeds;
    const size_t vector_bytes = size_t(dim) * sizeof(float);
    size_t total = 0;
    for (const VectorRun& run : runs)
        total += run.n;
    const size_t sample = sample_bytes / vector_bytes;
    if (sample == 0 || total < sample)
        return speeds;
    // One run that holds the whole sample splits into equal shares, one
    // per thread; across runs each share is cut at their ends, so each
    // thread takes eight smaller pieces in turn instead, and the threads end
    // within an eighth of a share of each other.
    const auto largest = std::max_element(runs.begin(), runs.end(), [](const VectorRun& a, const VectorRun& b) { return a.n < b.n; });
    const bool one_run = largest->n >= sample;
    const std::vector<VectorRun> sampled = one_run ? std::vector<VectorRun>{*largest} : runs;
    const size_t pieces_per_thread = one_run ? 1 : 8;
    // Any query does: a scan's time does not depend on what it finds.
    std::vector<float> query(size_t(dim), 1.0f / std::sqrt(float(dim)));
    const ScanFn scan = choose(ScanKernel::Best, dim);
    // Each count of threads in turn, three rounds, the best pass of each
    // kept: a moment when the machine is busier falls on every count alike.
    const int counts = machine_cores();
    std::vector<double> best_s(size_t(counts), 0);
    for (int round = 0; round < 3; ++round) {
        for (int threads = 1; threads <= counts; ++threads) {
            const size_t shares = size_t(threads) * pieces_per_thread;
            const size_t per_piece = (sample + shares - 1) / shares;
            const auto start = std::chrono::steady_clock::now();
            const ScanResult r = scan_pieces(query.data(), dim, sampled, 120, threads, scan, per_piece, sample);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!r.unreadable.empty())
                return {}; // a file cut short: the next load tells
            double& best = best_s[size_t(threads - 1)];
            if (best == 0 || s < best)
                best = s;
        }
    }
    for (const double s : best_s)
        speeds.gb_per_s.push_back(double(sample * vector_bytes) / 1e9 / std::max(s, 1e-9));
    speeds.threads = fewest_threads_at_full_speed(speeds.gb_per_s);
    speeds.sample_bytes = double(sample * vector_bytes);
    return speeds;
}
