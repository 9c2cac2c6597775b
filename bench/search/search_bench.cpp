// The search process end to end over a library of --pictures pictures in
// --folders folders (3 vectors per picture), with rows, recognised text and
// palettes to match, against the raw work measured in the same run: the text
// embedding (--model, a real-size stand-in) plus IndexFlatIP::search over all
// vectors.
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

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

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
    if (bench::asks_for_help(argc, argv, "usage: search_bench --model FILE [--pictures N] [--folders N] [--queries N] [--dir FOLDER] [--rows-only]\n"
                                       "Searches N pictures in folder index files through the search process.\n"))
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

        // Raw work, in this process: one IndexFlatIP of every vector, the text model.
        faiss::IndexFlatIP flat(512);
        if (!rows_only) {
            // The folder files' bytes read into memory, as one reader and as
            // one reader per file; the faster is what loading is held to.
            QStringList files;
            for (int f = 0; f < folders; ++f) {
                const QString path = folder_index_path(temp.path() + QStringLiteral("/index"), f + 1);
                files << path;
                if (QFileInfo::exists(journal_path(path)))
                    files << journal_path(path);
            }
            double file_bytes = 0;
            const auto read_file = [](const QString& path) {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly))
                    throw std::runtime_error("cannot read " + path.toStdString());
                // Not zero-filled first: the bare read's pages are touched by the read itself.
                const qint64 size = file.size();
                std::unique_ptr<char[]> bytes(new char[size_t(size)]);
                if (file.read(bytes.get(), size) != size)
                    throw std::runtime_error("short read of " + path.toStdString());
                return double(size);
            };
            // Once untimed, so both reads and the load below find the files
            // in the page cache alike.
            for (const QString& path : files)
                file_bytes += read_file(path);
            auto t = Clock::now();
            for (const QString& path : files)
                read_file(path);
            const double one_reader_ms = ms_since(t);
            t = Clock::now();
            {
                std::vector<std::thread> readers;
                for (const QString& path : files)
                    readers.emplace_back([&read_file, path] { read_file(path); });
                for (std::thread& r : readers)
                    r.join();
            }
            const double per_file_ms = ms_since(t);
            const double raw_read_ms = std::min(one_reader_ms, per_file_ms);

            FaissRetrieval retrieval;
            t = Clock::now();
            retrieval.load_index_id_to_memory();
            const double load_ms = ms_since(t);
            std::printf("cold load of the %d folder files (our path, in-process): %.0f ms, %lld vectors; reading their "
                        "%.0f MB of bytes: %.0f ms with one reader, %.0f ms with one per file; load = %.2f x the faster "
                        "read (goal <= 2)\n",
                        folders, load_ms, static_cast<long long>(retrieval.ntotal()), file_bytes / 1e6, one_reader_ms,
                        per_file_ms, load_ms / raw_read_ms);
            // A rescan saves a batch into one folder: only that file is read again.
            SaveIndex writer(db);
            ImageFeatures batch;
            for (int p = 0; p < 24; ++p) {
                std::vector<float> vec(512);
                for (float& x : vec)
                    x = dist(gen);
                batch[1000000 + p].emplace_back(QStringLiteral("0"), std::move(vec));
            }
            writer.save_data(QString::fromStdString(scope[2].get<std::string>()), batch, true);
            const int before = retrieval.files_read();
            const auto r = Clock::now();
            retrieval.load_index_id_to_memory();
            std::printf("after a batch saved into one folder: %d file(s) read again, %.0f ms\n",
                        retrieval.files_read() - before, ms_since(r));
        }
        for (int f = 0; f < folders && !rows_only; ++f) {
            auto index = read_folder_index(folder_index_path(temp.path() + QStringLiteral("/index"), f + 1));
            auto* map = dynamic_cast<faiss::IndexIDMap2*>(index.get());
            flat.merge_from(*map->index);
        }
        std::unique_ptr<mi::TextFeatureExtract> text_model;
        if (!rows_only)
            text_model = std::make_unique<mi::TextFeatureExtract>(false, QStringLiteral("model/txt_model.onnx"));
        auto raw_query = [&](std::vector<double>& embed_ms, std::vector<double>& flat_ms) {
            const auto t = Clock::now();
            std::vector<float> query = text_model->predict(QStringLiteral("a dog on the grass")).vectors.at(0);
            embed_ms.push_back(ms_since(t));
            normalise_rows(query.data(), 1, 512);
            std::vector<float> d(120);
            std::vector<faiss::Index::idx_t> l(120);
            const auto s = Clock::now();
            flat.search(1, query.data(), 120, d.data(), l.data());
            flat_ms.push_back(ms_since(s));
        };

        // The search process, end to end; the raw work is timed between its
        // requests, so both see the same machine load.
        Process search;
        const qint64 pid = search.process->pid();
        std::vector<double> name_ms, ocr_ms, desc_ms, color_ms, embed_ms, flat_ms;
        int hits = 0, name_hits = 0, ocr_hits = 0, desc_hits = 0;
        for (int i = 0; i < queries; ++i)
            name_ms.push_back(search.request(search_kind::kFilename, i % 2 ? QStringLiteral("汽车") : QStringLiteral("IMG_%1").arg(i * 37 + 1), &name_hits));
        const double base_rss = rss_mb(pid);
        for (int i = 0; i < queries; ++i)
            ocr_ms.push_back(search.request(search_kind::kOcr, i % 2 ? QStringLiteral("welcome") : QStringLiteral("home"), &ocr_hits));
        double model_load = 0, model_rss = 0, cold_desc = 0, index_rss = 0, raw_ms = 0;
        if (!rows_only) {
            // The text model alone first (empty scope), then the folder files.
            settings.set_value("selected_search_folder_list", Json::array());
            model_load = search.request(search_kind::kDescription, QStringLiteral("a dog"), &hits);
            model_rss = rss_mb(pid);
            settings.set_value("selected_search_folder_list", scope);
            cold_desc = search.request(search_kind::kDescription, QStringLiteral("a dog on the grass"), &hits);
            index_rss = rss_mb(pid);
            for (int i = 0; i < queries; ++i) {
                raw_query(embed_ms, flat_ms);
                desc_ms.push_back(search.request(search_kind::kDescription, QStringLiteral("a dog on the grass"), &desc_hits));
            }
            raw_ms = median(embed_ms) + median(flat_ms);
            std::printf("raw: text embedding %.1f ms + IndexFlatIP::search (k 120, %lld vectors) %.1f ms = %.1f ms\n",
                        median(embed_ms), static_cast<long long>(file_id - 1) * 3, median(flat_ms), raw_ms);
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
            std::printf("first description request: text model loaded in %.0f ms; then the %d folder files in %.0f ms\n",
                        model_load, folders, cold_desc);
            std::printf("warm description request, end to end: median %.1f ms = %.2f x (embedding + flat search) (goal <= 1.15; %d hits)\n",
                        median(desc_ms), median(desc_ms) / raw_ms, desc_hits);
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
            std::printf("index memory (resident after the folder files were loaded - before): %.0f MB = %.2f x the raw vector bytes (goal <= 1.3)\n",
                        index_rss - model_rss, (index_rss - model_rss) / (raw_bytes / 1048576.0));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "search_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
