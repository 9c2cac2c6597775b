// The search process end to end over a library of --pictures pictures in
// --folders folders (3 vectors per picture), with rows, recognised text and
// palettes to match, against the raw work measured in the same run: the text
// embedding (--model, a real-size stand-in) plus Faiss's flat scan of all
// vectors.
//
// In this process first: the folder files read bare into fresh memory and
// loaded as the search process loads them; the vector scan per request
// (wall and CPU time) against Faiss's scan of the same memory, as the search
// ran it before (a thread per folder file) and on one thread, and against
// the time to stream the vectors once at the memory's measured bandwidth; a
// saved batch caught up from the journal. Then, in search processes: the
// text model and the files loaded one after the other in one, side by side
// in the other (its first request), warm requests, and requests after
// batches saved into one folder.
//
//   search_bench --model TEXT_MODEL [--pictures 100000] [--folders 10]
//                [--queries 20] [--dir FOLDER] [--rows-only]
//
// --rows-only writes no folder files and times only the requests that read
// rows (file name, recognised text, colour): those fit in memory at a
// million pictures where the vectors do not.

#include "../bench_args.h"
#include "modules/db_manager/database_client.h"
#include "modules/model_inference/feature_predict.h"
#include "modules/search_module/search/faiss_retrieval.h"
#include "modules/search_module/search/index_builder.h"
#include "modules/search_module/search/search_progress.h"
#include "modules/search_module/search/search_protocol.h"
#include "modules/settings/setting_change_value.h"
#include "modules/settings/setting_manager.h"
#include "modules/workers/worker_process.h"

#include "modules/search_module/search/vector_scan.h"

#include <faiss/utils/Heap.h>
#include <faiss/utils/distances.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mi = oriventa::model_inference;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double rss_mb(qint64 pid, const char* field = "VmRSS:")
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// Faiss's own step of a scan: a better similarity replaces the worst of the k kept.
void offer_hit(float* d, faiss::Index::idx_t* l, float similarity, faiss::Index::idx_t id)
{
    using C = faiss::CMin<float, faiss::Index::idx_t>;
    if (C::cmp(d[0], similarity))
        faiss::heap_replace_top<C>(120, d, l, similarity, id);
}

// Wall and CPU time (all threads, those ended included) and page faults of
// this process.
struct Usage {
    double wall_ms = 0, cpu_ms = 0;
    long faults = 0;
    static Usage now()
    {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        Usage u;
        u.wall_ms = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
        u.cpu_ms = (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
        u.faults = r.ru_minflt + r.ru_majflt;
        return u;
    }
    Usage operator-(const Usage& o) const { return Usage{wall_ms - o.wall_ms, cpu_ms - o.cpu_ms, faults - o.faults}; }
};

// CPU time of another process so far (all its threads, ended ones included).
double process_cpu_ms(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // Fields 14 and 15 of the line (utime, stime) are 11 and 12 after the name.
    if (fields.size() < 13)
        return 0;
    return (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The files' bytes read with read(2), each into an anonymous mapping of its
// own that nothing touched before (the pages are faulted in by the read, as
// a load's are); with `use`, one byte of each page is then read, as any use
// of the memory does (on this virtual machine the first access to a page
// that the kernel filled costs about as much as the copy: a bare read hides
// it). The mappings are released after the timing.
struct FreshReads {
    double ms = 0, bytes = 0;
    long faults = 0;
};

FreshReads read_fresh(const QStringList& files, bool thread_per_file, bool use)
{
    struct Buffer {
        void* map = MAP_FAILED;
        size_t size = 0;
        std::string error;
        char touched = 0;
    };
    std::vector<Buffer> buffers(size_t(files.size()));
    const auto read_one = [&](size_t i) {
        Buffer& b = buffers[i];
        const int fd = ::open(QFile::encodeName(files[qsizetype(i)]).constData(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            b.error = "cannot read " + files[qsizetype(i)].toStdString();
            if (fd >= 0)
                ::close(fd);
            return;
        }
        b.size = size_t(st.st_size);
        b.map = b.size ? ::mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
        size_t done = 0;
        while (b.map != MAP_FAILED && done < b.size) {
            const ssize_t n = ::read(fd, static_cast<char*>(b.map) + done, b.size - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (done != b.size)
            b.error = "short read of " + files[qsizetype(i)].toStdString();
        ::close(fd);
        if (use && b.map != MAP_FAILED) {
            const auto* bytes = static_cast<const volatile char*>(b.map);
            char x = 0;
            for (size_t at = 0; at < b.size; at += 4096)
                x ^= bytes[at];
            b.touched = x;
        }
    };
    const Usage start = Usage::now();
    if (thread_per_file) {
        std::vector<std::thread> readers;
        for (size_t i = 0; i < buffers.size(); ++i)
            readers.emplace_back(read_one, i);
        for (std::thread& r : readers)
            r.join();
    } else {
        for (size_t i = 0; i < buffers.size(); ++i)
            read_one(i);
    }
    const Usage used = Usage::now() - start;
    FreshReads reads{used.wall_ms, 0, used.faults};
    std::string error;
    for (Buffer& b : buffers) {
        reads.bytes += double(b.size);
        if (b.map != MAP_FAILED)
            ::munmap(b.map, b.size);
        if (error.empty())
            error = b.error;
    }
    if (!error.empty())
        throw std::runtime_error(error);
    return reads;
}

// Reads every byte of [p, p + n) as fast as one thread can; returns
// something of them so the reads are not optimised away.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t stream_avx2(const char* p, size_t n)
{
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        _mm_prefetch(p + i + 4096, _MM_HINT_T0);
        _mm_prefetch(p + i + 4096 + 64, _MM_HINT_T0);
        a = _mm256_or_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        b = _mm256_or_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        c = _mm256_or_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        d = _mm256_or_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    a = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    std::uint64_t out[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
    for (; i < n; ++i)
        out[0] |= std::uint8_t(p[i]);
    return out[0] | out[1] | out[2] | out[3];
}
#endif

std::uint64_t stream(const char* p, size_t n)
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return stream_avx2(p, n);
#endif
    std::uint64_t x = 0;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        x |= w;
    }
    return x;
}

// The fastest the memory gives the vectors: every byte read once, split
// over each number of threads from 1 to the cores, best of three passes each.
struct Bandwidth {
    double gb_per_s = 0;
    int threads = 0, max_threads = 0;
};

Bandwidth memory_bandwidth(const std::vector<VectorRun>& runs)
{
    std::vector<std::pair<const char*, size_t>> spans;
    size_t total = 0;
    for (const VectorRun& run : runs) {
        spans.emplace_back(reinterpret_cast<const char*>(run.vectors), run.n * 512 * sizeof(float));
        total += spans.back().second;
    }
    Bandwidth best;
    best.max_threads = int(std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<std::uint64_t> sink{0};
    const auto part = [&](size_t from, size_t to) {
        std::uint64_t x = 0;
        size_t start = 0;
        for (const auto& [p, n] : spans) {
            const size_t a = std::max(from, start), b = std::min(to, start + n);
            if (a < b)
                x |= stream(p + (a - start), b - a);
            start += n;
        }
        sink |= x;
    };
    for (int threads = 1;; ++threads) {
        for (int pass = 0; pass < 3; ++pass) {
            const auto t = Clock::now();
            std::vector<std::thread> pool;
            for (int i = 1; i < threads; ++i)
                pool.emplace_back(part, total * size_t(i) / size_t(threads), total * size_t(i + 1) / size_t(threads));
            part(0, total / size_t(threads));
            for (std::thread& th : pool)
                th.join();
            const double gb_per_s = double(total) / (ms_since(t) * 1e6);
            if (gb_per_s > best.gb_per_s) {
                best.gb_per_s = gb_per_s;
                best.threads = threads;
            }
        }
        if (threads == best.max_threads)
            break;
    }
    return best;
}

class Process {
public:
    Process()
    {
        QString error;
        SearchProcessLink link = start_search_process(stop_, &error);
        process = link.process;
        if (!process)
            throw std::runtime_error("search process: " + error.toStdString());
        in_.sender = link.requests;
        out_.receiver = link.replies;
    }
    ~Process()
    {
        stop_.set();
        process->close();
    }
    // Milliseconds from the request on the queue to its final reply off it.
    double request(const QString& kind, const QString& payload, int* hits = nullptr)
    {
        const auto t = Clock::now();
        in_.sender->put(QCborArray{kind, payload});
        for (;;) {
            const QueueGet got = out_.receiver->get(600000);
            if (got.status != QueueStatus::Item)
                throw std::runtime_error("search process gone");
            const QCborArray reply = got.message.body.toArray();
            const QString k = reply.at(0).toString();
            if (k == search_kind::kError && reply.at(1).toString().contains(QStringLiteral("不")))
                std::printf("  error reply: %s\n", qPrintable(reply.at(1).toString()));
            if (is_final_reply(reply)) {
                const double ms = ms_since(t);
                if (hits)
                    *hits = int(hits_from_variant(reply.toVariantList().value(1)).value_or(SearchHits()).size());
                last_reply = got.message.body;
                return ms;
            }
        }
    }
    std::shared_ptr<WorkerProcess> process;
    QCborValue last_reply;

private:
    StopEvent stop_;
    ProcessQueue in_, out_;
};

} // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(
            argc, argv,
            "usage: search_bench --model FILE [--pictures N] [--folders N] [--queries N] [--dir FOLDER] [--rows-only]\n"
            "Searches N pictures (default 100,000; 3 vectors each) held in --folders folder index files (default 10)\n"
            "through the search process, --queries requests of each kind (default 20). FILE is the text model;\n"
            "`cmake --build build --target run_search_bench` makes a real-size stand-in and runs this with it.\n"
            "Each line is one measure, with its goal where it has one:\n"
            "  cold load            the folder files loaded in-process against reading their bytes into fresh\n"
            "                       memory and using each page once (the fair read; goal <= 2 x); bare reads too;\n"
            "                       and against Faiss's reader, file after file (the load before)\n"
            "  vector scan          wall and CPU per request (k 120) against Faiss's scan of the same memory as the\n"
            "                       search ran it before (a thread per folder file; CPU goal <= 0.33 x) and on one\n"
            "                       thread; the memory bandwidth and one pass over the vectors at it (wall goal\n"
            "                       <= 1.3 x, at a million pictures); hit positions that differ from Faiss's; the\n"
            "                       threads the search chose from its measure of the memory at its load\n"
            "  by threads           the same scan on each number of threads: wall and CPU time\n"
            "  after a batch        in-process: files read again and journal records applied after a batch of\n"
            "                       24 pictures is saved into one folder\n"
            "  first description    the first request of a search process (text model and folder files loaded\n"
            "                       side by side) against the same two loaded one after the other in another\n"
            "                       process, and against the text model then the files through Faiss's reader,\n"
            "                       as the first request loaded them before (goal <= 0.6 x)\n"
            "  warm description     end to end against the text embedding + one pass over the vectors at the\n"
            "                       measured bandwidth (goal <= 1.0 x) and + Faiss's scan on one thread (goal\n"
            "                       <= 1.15 x); the search process's CPU per request\n"
            "  after a batch ...    a request after each batch saved into one folder against a warm request\n"
            "                       plus reading the new journal records (goal <= 1.2 x)\n"
            "  file-name, recognised-text and colour requests; search process and index memory (goal <= 1.3 x)\n"
            "--dir puts the run's temporary folder there (the folder files of N pictures take N x 6 KB).\n"
            "--pictures 1000000 needs about 8.5 GB of free memory at its peak. --rows-only writes no folder\n"
            "files and times only the requests that read rows.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    int pictures = 100000, folders = 10, queries = 20;
    QString model, dir_arg;
    QStringList args = app.arguments();
    const bool rows_only = args.removeAll(QStringLiteral("--rows-only")) > 0;
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--pictures"))
            pictures = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--folders"))
            folders = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--queries"))
            queries = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--model"))
            model = QFileInfo(args[i + 1]).absoluteFilePath();
        else if (args[i] == QLatin1String("--dir"))
            dir_arg = args[i + 1];
    }
    if (model.isEmpty() || !QFileInfo::exists(model)) {
        std::fprintf(stderr, "search_bench: --model names no text model file\n");
        return 2;
    }
    if (!bench::folder_or_empty("search_bench", "--dir", dir_arg))
        return 2;
    set_worker_program(QCoreApplication::applicationDirPath() + QStringLiteral("/Oriventa"));
    QTemporaryDir temp((dir_arg.isEmpty() ? QDir::tempPath() : dir_arg) + QStringLiteral("/search_bench-XXXXXX"));
    QDir::setCurrent(temp.path());
    QDir().mkpath(QStringLiteral("index"));
    QDir().mkpath(QStringLiteral("model"));
    QFile::link(model, QStringLiteral("model/txt_model.onnx"));
    {
        // Vocabulary: the tokenizer's special tokens and a few words.
        QFile vocab(QStringLiteral("myvocab.txt"));
        vocab.open(QIODevice::WriteOnly);
        vocab.write("[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\na\ncat\ndog\non\nthe\ngrass\nred\ncar\n");
    }
    qputenv("ORIVENTA_weight_offset", "0");
    auto& settings = SettingChangeValueFactory::create_setting_change_value();
    // Everything of the run stays in the temporary folder, database included.
    settings.set_value("data_index_folder", (temp.path() + QStringLiteral("/index")).toStdString());
    SettingsManager::instance().set_value("data_index_folder", (temp.path() + QStringLiteral("/index")).toStdString());
    try {
        KnowledgeBaseManager db;
        Json scope = Json::array();
        std::mt19937 gen(7);
        std::normal_distribution<float> dist;
        const int per_folder = pictures / folders;
        const auto build_start = Clock::now();
        qint64 file_id = 1;
        for (int f = 0; f < folders; ++f) {
            const QString folder = temp.path() + QStringLiteral("/library/folder%1").arg(f);
            QDir().mkpath(folder);
            db.insert_folder(f + 1, folder, Json::object());
            scope.push_back(folder.toStdString());
            ImageFeatures features;
            Json rows = Json::array();
            for (int p = 0; p < per_folder; ++p, ++file_id) {
                for (int v = 0; v < 3 && !rows_only; ++v) {
                    std::vector<float> vec(512);
                    for (float& x : vec)
                        x = dist(gen);
                    features[file_id].emplace_back(QString::number(v), std::move(vec));
                }
                const std::string name = (p % 991 == 0 ? "红色汽车_" : "IMG_") + std::to_string(file_id) + ".jpg";
                rows.push_back(Json{{"file_id", file_id}, {"folder_id", f + 1}, {"file_name", name},
                                    {"file_path_split", "sub/" + name}, {"file_info", nullptr}, {"status", 0},
                                    {"frame_second", nullptr}, {"del_key", 0}, {"width", 800}, {"height", 600},
                                    {"color_lab_matrix", Json::array({Json::array({50.0 + p % 40, 10.0 * (p % 7), -20.0}),
                                                                      Json::array({30.0, 40.0, 5.0 * (p % 11)})})},
                                    {"ocr_results", Json::array({Json::array({Json::array(), p % 997 == 0 ? "welcome home" : "shop receipt total", 0.9})})}});
                if (rows.size() == 1000) {
                    db.add_data_batch(rows);
                    rows = Json::array();
                }
            }
            if (!rows.empty())
                db.add_data_batch(rows);
            if (rows_only)
                continue;
            SaveIndex writer(db);
            writer.save_data(folder, features, true);
        }
        settings.set_value("selected_search_folder_list", scope);
        const double raw_bytes = double(file_id - 1) * 3 * 512 * 4;
        if (rows_only)
            std::printf("library: %d pictures' rows in %d folders (no folder files), built in %.0f s\n",
                        int(file_id - 1), folders, ms_since(build_start) / 1000);
        else
            std::printf("library: %d pictures, %d vectors in %d folder files (%.0f MB of vectors), built in %.0f s\n",
                        int(file_id - 1), int(file_id - 1) * 3, folders, raw_bytes / 1e6, ms_since(build_start) / 1000);

        // In this process: the folder files read bare, then held as the
        // search process holds them (the load), for the scan, Faiss's scan of
        // the same memory and the memory's bandwidth; and the text model.
        const QString index_dir = temp.path() + QStringLiteral("/index");
        std::unique_ptr<FaissRetrieval> held;
        double faiss_read_ms = 0;
        std::unique_ptr<SaveIndex> rescan;
        const int rescanned_id = int(std::min<size_t>(2, scope.size() - 1)) + 1;
        const QString rescanned = QString::fromStdString(scope[size_t(rescanned_id - 1)].get<std::string>());
        std::int64_t next_file_id = 2000000000;
        // A batch as the save process stores it: the vectors and their rows
        // (a vector without a row takes no place among the hits, so the
        // search would scan again for more).
        const auto save_batch = [&] {
            ImageFeatures batch;
            Json batch_rows = Json::array();
            for (int p = 0; p < 24; ++p) {
                std::vector<float> vec(512);
                for (float& x : vec)
                    x = dist(gen);
                const std::string name = "NEW_" + std::to_string(next_file_id) + ".jpg";
                batch_rows.push_back(Json{{"file_id", next_file_id}, {"folder_id", rescanned_id}, {"file_name", name},
                                          {"file_path_split", "sub/" + name}, {"file_info", nullptr}, {"status", 0},
                                          {"frame_second", nullptr}, {"del_key", 0}, {"width", 800}, {"height", 600},
                                          {"color_lab_matrix", nullptr}, {"ocr_results", nullptr}});
                batch[next_file_id++].emplace_back(QStringLiteral("0"), std::move(vec));
            }
            db.add_data_batch(batch_rows);
            rescan->save_data(rescanned, batch, true);
        };
        if (!rows_only) {
            QStringList files;
            for (int f = 0; f < folders; ++f) {
                const QString path = folder_index_path(index_dir, f + 1);
                files << path;
                if (QFileInfo::exists(journal_path(path)))
                    files << journal_path(path);
            }
            // Once untimed, so the reads and the load below find the files in
            // the page cache alike; then as one reader and as one per file,
            // each into memory of its own never touched before, as a load's;
            // bare, and with each page then used once.
            const FreshReads warm_up = read_fresh(files, false, false);
            const FreshReads bare_one = read_fresh(files, false, false);
            const FreshReads bare_per_file = read_fresh(files, true, false);
            const FreshReads one_reader = read_fresh(files, false, true);
            const FreshReads per_file = read_fresh(files, true, true);
            const FreshReads& fair = one_reader.ms <= per_file.ms ? one_reader : per_file;

            held = std::make_unique<FaissRetrieval>();
            const Usage before = Usage::now();
            held->load_index_id_to_memory();
            const Usage load = Usage::now() - before;
            std::printf("cold load of the %d folder files (our path, in-process): %.0f ms (CPU %.0f ms, %ld page faults), "
                        "%lld vectors; reading their %.0f MB of bytes into fresh memory and using each page once: %.0f ms "
                        "with one reader, %.0f ms with one per file (%ld page faults; the bare reads, pages never used: "
                        "%.0f ms and %.0f ms); load = %.2f x the faster read (goal <= 2), %.2f x the faster bare read\n",
                        folders, load.wall_ms, load.cpu_ms, load.faults, static_cast<long long>(held->ntotal()),
                        warm_up.bytes / 1e6, one_reader.ms, per_file.ms, fair.faults, bare_one.ms, bare_per_file.ms,
                        load.wall_ms / fair.ms, load.wall_ms / std::min(bare_one.ms, bare_per_file.ms));
            // The load before: Faiss's reader, one folder file after the
            // other, each released before the next (the memory it fills is
            // fresh all the same: a block that size is mapped anew).
            const Usage faiss_before = Usage::now();
            for (int f = 0; f < folders; ++f)
                (void)read_folder_index(folder_index_path(index_dir, f + 1));
            faiss_read_ms = (Usage::now() - faiss_before).wall_ms;
            std::printf("the %d folder files through Faiss's reader, one after the other (the load before): %.0f ms; "
                        "cold load = %.2f x that; the folder files %s\n",
                        folders, faiss_read_ms, load.wall_ms / faiss_read_ms,
                        held->maps_files() ? "are mapped" : "are read into memory (not mapped)");
            rescan = std::make_unique<SaveIndex>(db);
            rescan->load_index(rescanned);
        }
        std::unique_ptr<mi::TextFeatureExtract> text_model;
        std::vector<float> text_query;
        if (!rows_only) {
            text_model = std::make_unique<mi::TextFeatureExtract>(false, QStringLiteral("model/txt_model.onnx"));
            text_query = text_model->predict(QStringLiteral("a dog on the grass")).vectors.at(0);
            normalise_rows(text_query.data(), 1, 512);
        }
        // Faiss's single-threaded scan of every vector held (what
        // IndexFlatIP::search runs for one query) into one list of k.
        const auto faiss_scan = [&](const std::vector<VectorRun>& runs, std::vector<float>& d, std::vector<faiss::Index::idx_t>& l) {
            d.assign(120, 0);
            l.assign(120, -1);
            faiss::float_minheap_array_t res{1, 120, l.data(), d.data()};
            res.heapify();
            for (const VectorRun& run : runs) {
                std::vector<float> rd(120);
                std::vector<faiss::Index::idx_t> rl(120);
                faiss::float_minheap_array_t part{1, 120, rl.data(), rd.data()};
                faiss::knn_inner_product(text_query.data(), run.vectors, 512, 1, run.n, &part);
                for (size_t i = 0; i < 120; ++i)
                    if (rl[i] >= 0)
                        offer_hit(d.data(), l.data(), rd[i], run.ids[rl[i]]);
            }
            res.reorder();
        };
        std::vector<VectorRun> all_runs;
        std::vector<double> flat_ms; // Faiss's scan on one thread, per query
        std::int64_t held_vectors = 0;
        if (!rows_only)
            for (const auto& runs : held->runs_by_folder())
                all_runs.insert(all_runs.end(), runs.begin(), runs.end());

        double one_pass_ms = 0; // the vectors streamed once at the memory's measured bandwidth
        if (!rows_only) {
            // The scan per request: ours; Faiss's as the search ran it before
            // (one thread per folder file, each Faiss's scan of its file, then
            // the best k of them); Faiss's on one thread. Faiss's scans run
            // OpenMP teams whose threads spin for milliseconds after each, so
            // every measure starts after a pause, each alone on the machine.
            const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
            const std::vector<std::vector<VectorRun>> by_folder = held->runs_by_folder();
            // The search learns its threads from its first scans of a large
            // library (one count each): those run first, untimed, as a
            // search process's first requests do.
            int learning_scans = 0;
            while (held->scan_threads().chosen() == 0 && learning_scans < 64 &&
                   double(held->ntotal()) * 512 * 4 >= double(ScanThreads::kLearningBytes)) {
                (void)held->search(text_query, 120);
                ++learning_scans;
            }
            std::vector<double> ours_wall, ours_cpu, ours_process_cpu, shard_wall, shard_cpu, one_wall, one_cpu;
            int differing = 0, ours_threads = 0;
            for (int i = 0; i < queries; ++i) {
                settle();
                Usage u0 = Usage::now();
                const ScanResult ours = held->search(text_query, 120);
                const Usage ours_u = Usage::now() - u0;
                ours_wall.push_back(ours_u.wall_ms);
                ours_cpu.push_back(ours.cpu_seconds * 1e3);
                ours_process_cpu.push_back(ours_u.cpu_ms);
                ours_threads = ours.threads;

                settle();
                u0 = Usage::now();
                std::vector<std::vector<float>> fd(by_folder.size());
                std::vector<std::vector<faiss::Index::idx_t>> fl(by_folder.size());
                {
                    std::vector<std::thread> shards;
                    for (size_t f = 0; f < by_folder.size(); ++f)
                        shards.emplace_back([&, f] { faiss_scan(by_folder[f], fd[f], fl[f]); });
                    for (std::thread& t : shards)
                        t.join();
                }
                std::vector<float> md(120);
                std::vector<faiss::Index::idx_t> ml(120);
                faiss::float_minheap_array_t merged{1, 120, ml.data(), md.data()};
                merged.heapify();
                for (size_t f = 0; f < by_folder.size(); ++f)
                    for (size_t j = 0; j < 120; ++j)
                        if (fl[f][j] >= 0)
                            offer_hit(md.data(), ml.data(), fd[f][j], fl[f][j]);
                merged.reorder();
                const Usage shard_u = Usage::now() - u0;
                shard_wall.push_back(shard_u.wall_ms);
                shard_cpu.push_back(shard_u.cpu_ms);

                settle();
                u0 = Usage::now();
                std::vector<float> od;
                std::vector<faiss::Index::idx_t> ol;
                faiss_scan(all_runs, od, ol);
                const Usage one_u = Usage::now() - u0;
                one_wall.push_back(one_u.wall_ms);
                one_cpu.push_back(one_u.cpu_ms);
                flat_ms.push_back(one_u.wall_ms);
                if (i == 0)
                    for (size_t j = 0; j < ours.ids.size(); ++j)
                        differing += ours.ids[j] != ol[j] ? 1 : 0;
            }
            settle();
            double bytes = 0;
            for (const VectorRun& run : all_runs)
                bytes += double(run.n) * 512 * 4;
            const Bandwidth bw = memory_bandwidth(all_runs);
            one_pass_ms = bytes / (bw.gb_per_s * 1e6);
            const double ours_best = *std::min_element(ours_wall.begin(), ours_wall.end());
            const ScanThreads& learnt = held->scan_threads();
            QStringList measured;
            for (const double gb : learnt.gb_per_s())
                measured << (gb > 0 ? QString::number(gb, 'f', 1) : QStringLiteral("-"));
            std::printf("vector scan per request (k 120, %.0f MB of vectors; %s; %d threads, the fewest at the full speed "
                        "its scans found after %d of them, GB/s by threads from 1: %s): wall median "
                        "%.1f ms (best %.1f ms), CPU %.1f ms (the scan's threads; %.1f ms for this process); Faiss's scan "
                        "as the search ran it before (a thread per folder file): wall %.1f ms, CPU %.1f ms; Faiss's scan "
                        "on one thread: wall %.1f ms, CPU %.1f ms. CPU = %.2f x before (goal <= 0.33); memory bandwidth "
                        "%.1f GB/s (streaming the vectors on %d threads, best of 1 to %d), so one pass over the vectors "
                        "takes %.1f ms: wall = %.2f x that, best %.2f x (goal <= 1.3); hits as Faiss's: %d of %zu "
                        "positions differ\n",
                        bytes / 1e6, best_scan_kernel(), ours_threads, learning_scans,
                        qPrintable(measured.join(QStringLiteral(", "))),
                        median(ours_wall), ours_best, median(ours_cpu), median(ours_process_cpu), median(shard_wall),
                        median(shard_cpu), median(one_wall), median(one_cpu), median(ours_cpu) / median(shard_cpu),
                        bw.gb_per_s, bw.threads, bw.max_threads, one_pass_ms, median(ours_wall) / one_pass_ms,
                        ours_best / one_pass_ms, differing, size_t(120));
            // The same scan on each number of threads: the time falls while
            // threads add speed, and the CPU time grows with every thread
            // that only waits on the memory.
            std::printf("vector scan by threads (median of %d requests each; wall, CPU of the scan's threads, wall / one "
                        "pass):",
                        std::max(3, queries / 2));
            for (int threads = 1; threads <= bw.max_threads; ++threads) {
                std::vector<double> wall, cpu;
                for (int i = 0; i < std::max(3, queries / 2); ++i) {
                    const auto t = Clock::now();
                    const ScanResult r = scan_top_k(text_query.data(), 512, all_runs, 120, threads);
                    wall.push_back(ms_since(t));
                    cpu.push_back(r.cpu_seconds * 1e3);
                }
                std::printf(" %d: %.1f ms, %.1f ms, %.2f x;", threads, median(wall), median(cpu), median(wall) / one_pass_ms);
            }
            std::printf("\n");

            // A rescan saves a batch into one folder: in this process, the
            // next load applies its journal record alone.
            const int files_before = held->files_read();
            const std::int64_t records_before = held->journal_records_applied();
            save_batch();
            const Usage u0 = Usage::now();
            held->load_index_id_to_memory();
            const Usage catch_up = Usage::now() - u0;
            std::printf("after a batch saved into one folder (in-process): %d file(s) read again, %lld vectors from the "
                        "journal, %.1f ms\n",
                        held->files_read() - files_before,
                        static_cast<long long>(held->journal_records_applied() - records_before), catch_up.wall_ms);
            // The search processes below hold the vectors themselves: this
            // copy goes first, so a million pictures fit twice over at most.
            held_vectors = held->ntotal();
            all_runs.clear();
            held.reset();
        }

        double model_load = 0, model_rss = 0, files_alone = 0, index_rss = 0;
        if (!rows_only) {
            // The text model and the folder files one after the other, in a
            // search process of their own: the model alone (empty scope),
            // then the files; and the memory the files take.
            Process apart;
            settings.set_value("selected_search_folder_list", Json::array());
            model_load = apart.request(search_kind::kDescription, QStringLiteral("a dog"));
            model_rss = rss_mb(apart.process->pid());
            settings.set_value("selected_search_folder_list", scope);
            files_alone = apart.request(search_kind::kDescription, QStringLiteral("a dog on the grass"));
            index_rss = rss_mb(apart.process->pid());
        }

        // The search process, end to end; the text embedding is timed
        // between its requests, so both see the same machine load.
        Process search;
        const qint64 pid = search.process->pid();
        std::vector<double> name_ms, ocr_ms, desc_ms, desc_cpu, color_ms, embed_ms;
        int hits = 0, name_hits = 0, ocr_hits = 0, desc_hits = 0;
        for (int i = 0; i < queries; ++i)
            name_ms.push_back(search.request(search_kind::kFilename, i % 2 ? QStringLiteral("汽车") : QStringLiteral("IMG_%1").arg(i * 37 + 1), &name_hits));
        const double base_rss = rss_mb(pid);
        for (int i = 0; i < queries; ++i)
            ocr_ms.push_back(search.request(search_kind::kOcr, i % 2 ? QStringLiteral("welcome") : QStringLiteral("home"), &ocr_hits));
        double first_desc = 0, raw_ms = 0;
        std::vector<double> after_save_ms, new_record_ms;
        if (!rows_only) {
            // The first description request of the process: the text model
            // and the folder files load side by side.
            first_desc = search.request(search_kind::kDescription, QStringLiteral("a dog on the grass"), &hits);
            // Its first scans of a large library try one count of threads
            // each (ScanThreads): those requests go first, untimed.
            if (raw_bytes >= double(ScanThreads::kLearningBytes))
                for (size_t i = 0; i < ScanThreads().trial_order().size() + 3; ++i)
                    (void)search.request(search_kind::kDescription, QStringLiteral("a dog on the grass"));
            for (int i = 0; i < queries; ++i) {
                auto t = Clock::now();
                std::vector<float> query = text_model->predict(QStringLiteral("a dog on the grass")).vectors.at(0);
                embed_ms.push_back(ms_since(t));
                // The model's threads here spin a while after its run: they
                // would take cores from the search process's request.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const double cpu0 = process_cpu_ms(pid);
                desc_ms.push_back(search.request(search_kind::kDescription, QStringLiteral("a dog on the grass"), &desc_hits));
                desc_cpu.push_back(process_cpu_ms(pid) - cpu0);
            }
            raw_ms = median(embed_ms) + median(flat_ms);
            std::printf("raw: text embedding %.1f ms + IndexFlatIP::search's scan (Faiss, one thread; k 120, %lld vectors; "
                        "timed above) %.1f ms = %.1f ms\n",
                        median(embed_ms), static_cast<long long>(held_vectors), median(flat_ms), raw_ms);
            // Batches saved into one folder while the search process holds
            // it: the next request applies the new journal records alone.
            const QString journal = journal_path(folder_index_path(index_dir, rescanned_id));
            for (int i = 0; i < std::max(3, queries / 4); ++i) {
                const qint64 size_before = QFileInfo(journal).size();
                save_batch();
                // What reading the new records costs by itself.
                const auto t = Clock::now();
                QFile j(journal);
                if (j.open(QIODevice::ReadOnly) && j.seek(size_before))
                    (void)j.readAll();
                new_record_ms.push_back(ms_since(t));
                after_save_ms.push_back(search.request(search_kind::kDescription, QStringLiteral("a dog on the grass")));
            }
        }
        const double cold_color = search.request(search_kind::kColor, QStringLiteral("#ff0000"), &hits);
        // A colour no palette is near, one some are near, and one most
        // pictures' second colour is near (the longest list of hits).
        struct ColourCase {
            QString colour;
            std::vector<double> ms;
            int hits = 0;
            // What decoding the reply's bytes costs its receiver (part of the request's time).
            double decode_ms = 0, reply_mb = 0;
        };
        std::vector<ColourCase> colours = {
            {QStringLiteral("#ff0000"), {}, 0, 0, 0}, {QStringLiteral("#3060a0"), {}, 0, 0, 0}, {QStringLiteral("#832522"), {}, 0, 0, 0}};
        for (int i = 0; i < queries; ++i)
            for (ColourCase& c : colours) {
                c.ms.push_back(search.request(search_kind::kColor, c.colour, &c.hits));
                color_ms.push_back(c.ms.back());
                if (i == 0) {
                    const QByteArray bytes = search.last_reply.toCbor();
                    const auto d = Clock::now();
                    // As the window's side takes it: the queue's decoding,
                    // the bridge thread's conversion, then the hits.
                    const QVariantList reply = QCborValue::fromCbor(bytes).toArray().toVariantList();
                    const std::optional<SearchHits> hits = hits_from_variant(reply.value(1));
                    c.decode_ms = ms_since(d);
                    if (!hits || hits->size() != c.hits)
                        throw std::runtime_error("the colour reply's hits cannot be read");
                    c.reply_mb = bytes.size() / 1e6;
                }
            }
        const double rss = rss_mb(pid), hwm = rss_mb(pid, "VmHWM:");
        const double model_mb = double(QFileInfo(model).size()) / 1048576.0;

        // The same file-name queries straight on the database in this
        // process: what SQLite's full-text query and row lookups take of a request.
        std::vector<double> name_sql_ms;
        for (int i = 0; i < queries; ++i) {
            const auto t = Clock::now();
            db.search_file_name(i % 2 ? QStringLiteral("汽车") : QStringLiteral("IMG_%1").arg(i * 37 + 1));
            name_sql_ms.push_back(ms_since(t));
        }
        std::printf("file-name request, end to end: median %.1f ms (goal < 20 ms at a million pictures; %d hits last); "
                    "the database query alone: median %.1f ms\n",
                    median(name_ms), name_hits, median(name_sql_ms));
        std::printf("recognised-text request, end to end: median %.1f ms (goal < 20 ms; %d hits last)\n", median(ocr_ms), ocr_hits);
        if (!rows_only) {
            const double warm = median(desc_ms);
            std::printf("first description request: %.0f ms, the text model and the %d folder files loaded side by side; "
                        "apart, in a process of their own: the text model %.0f ms, then the files %.0f ms (%.0f ms in "
                        "all): %.2f x that; before (the text model, then the files through Faiss's reader, %.0f ms): "
                        "first request = %.2f x that (goal <= 0.6)\n",
                        first_desc, folders, model_load, files_alone, model_load + files_alone,
                        first_desc / (model_load + files_alone), model_load + faiss_read_ms,
                        first_desc / (model_load + faiss_read_ms));
            std::printf("warm description request, end to end: median %.1f ms = %.2f x (embedding + one pass over the "
                        "vectors at the memory's measured bandwidth: %.1f + %.1f ms) (goal <= 1.0); %.2f x (embedding + "
                        "flat search) (goal <= 1.15; %d hits); the search process's CPU per request %.0f ms\n",
                        warm, warm / (median(embed_ms) + one_pass_ms), median(embed_ms), one_pass_ms, warm / raw_ms,
                        desc_hits, median(desc_cpu));
            std::printf("description request after a batch of 24 pictures saved into one folder: median %.1f ms; a warm "
                        "request %.1f ms + reading the new records %.2f ms: %.2f x (goal <= 1.2)\n",
                        median(after_save_ms), warm, median(new_record_ms), median(after_save_ms) / (warm + median(new_record_ms)));
        }
        std::printf("colour request: first (palettes and their files' rows read) %.0f ms, then median %.1f ms over all "
                    "colours; by colour (goal <= 200 ms at a million pictures for a colour no picture or some pictures are "
                    "near; none where every picture is a hit):",
                    cold_color, median(color_ms));
        for (const ColourCase& c : colours)
            std::printf(" %s %.1f ms (%d hits; the receiver's decoding of the %.1f MB reply into hits %.1f ms)", qPrintable(c.colour),
                        median(c.ms), c.hits, c.reply_mb, c.decode_ms);
        std::printf("\n");
        if (rows_only) {
            std::printf("search process memory: %.0f MB resident (peak %.0f MB)\n", rss, hwm);
        } else {
            std::printf("search process memory: %.0f MB resident (peak %.0f MB); before any vector search %.0f MB; "
                        "vectors %.0f MB, text model file %.0f MB\n",
                        rss, hwm, base_rss, raw_bytes / 1048576.0, model_mb);
            std::printf("index memory (resident after the folder files were loaded - before, in the process that "
                        "loaded the text model first): %.0f MB = %.2f x the raw vector bytes (goal <= 1.3)\n",
                        index_rss - model_rss, (index_rss - model_rss) / (raw_bytes / 1048576.0));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "search_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
