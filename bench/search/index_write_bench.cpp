// Cost of keeping a folder's index file current while a scan saves batches:
// batches of 24 pictures (3 vectors each) are saved as the save process saves
// them (SaveIndex::save_data with save) until the folder holds --pictures
// pictures. The total time of the saves is compared with one plain
// sequential write of the final file, with what rewriting the whole file
// after every batch would cost (timed on every --sample-th batch and
// integrated), and with the scan time of the folder at --rate pictures/s.
//
//   index_write_bench [--pictures 100000] [--sample 200] [--rate 10] [--dir FOLDER]

#include "../bench_args.h"
#include "modules/db_manager/database_client.h"
#include "modules/search_module/search/index_builder.h"
#include "modules/search_module/search/index_file.h"
#include "modules/settings/setting_change_value.h"
#include "modules/settings/setting_manager.h"

#include <faiss/index_io.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <random>

namespace {

// Measured on the steady clock, so a change of the system time during a long run cannot distort a
// result.
double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv, "usage: index_write_bench [--pictures N] [--sample N] [--rate PICTURES_PER_S] [--dir FOLDER]\n"
                                       "Saves N pictures into one folder index file batch by batch.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    // toInt() gives 0 for text that is not a number, so --sample is raised to at least 1 below: it
    // is the divisor in b % sample.
    int pictures = 100000, sample = 200;
    double rate = 10;
    QString dir_arg;
    const QStringList args = app.arguments();
    // Options are read as name and value pairs. An unknown name is skipped together with its
    // value, and a last name without a value is ignored.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--pictures"))
            pictures = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--sample"))
            sample = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--rate"))
            rate = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--dir"))
            dir_arg = args[i + 1];
    }
    if (!bench::folder_or_empty("index_write_bench", "--dir", dir_arg))
        return 2;
    // The X's are replaced to make a unique name, and the folder is removed with its contents when
    // temp goes out of scope, on the error return too.
    QTemporaryDir temp(dir_arg.isEmpty() ? QDir::tempPath() + QStringLiteral("/index_write_bench-XXXXXX")
                                         : dir_arg + QStringLiteral("/index_write_bench-XXXXXX"));
    QDir::setCurrent(temp.path());
    QDir().mkpath(QStringLiteral("index"));
    // The index folder is set before the database and the writer are constructed, so the run's
    // files go under the temporary folder.
    SettingChangeValueFactory::create_setting_change_value().set_value(
        "data_index_folder", (temp.path() + QStringLiteral("/index")).toStdString());
    SettingsManager::instance().set_value("data_index_folder", (temp.path() + QStringLiteral("/index")).toStdString());
    try {
        KnowledgeBaseManager db(temp.path() + QStringLiteral("/img.db"));
        // save_data is given this same path below. No picture is read from it: the vectors are
        // made up.
        db.insert_folder(1, temp.path() + QStringLiteral("/photos"), Json::object());
        SaveIndex writer(db);
        // The fixed seed gives every run the same sequence of vectors.
        std::mt19937 gen(1);
        std::normal_distribution<float> dist;
        const int batch = 24, per_picture = 3;
        // Rounded up to whole batches: 100000 pictures make 100023 / 24 = 4167 batches, which save
        // 100008 pictures.
        const int batches = (pictures + batch - 1) / batch;
        double sampled_write_s = 0, integrated_s = 0, save_s = 0;
        long written_batches = 0;
        double last_write_s = 0;
        int last_written = 0;
        // Ids run on across the batches, so each save adds new pictures and the index keeps
        // growing.
        std::int64_t id = 1;
        std::printf("appending %d batches of %d pictures (%d vectors each), timing every %d-th write\n", batches, batch,
                    per_picture, sample);
        for (int b = 0; b < batches; ++b) {
            ImageFeatures features;
            for (int p = 0; p < batch; ++p, ++id)
                for (int v = 0; v < per_picture; ++v) {
                    std::vector<float> vec(512);
                    for (float& x : vec)
                        x = dist(gen);
                    features[id].emplace_back(QString::number(v), std::move(vec));
                }
            // The vectors are made before the clock starts, and every save counts towards save_s,
            // not just the sampled ones.
            const auto save_start = std::chrono::steady_clock::now();
            writer.save_data(temp.path() + QStringLiteral("/photos"), features, true);
            save_s += seconds_since(save_start);
            // The last batch is timed as well, so the integration reaches the end and last_write_s
            // belongs to the full-size index. With 4167 batches and a sample of 200, batches 0,
            // 200, ... 4000 and 4166 are timed, 22 in all.
            const bool timed = b % sample == 0 || b == batches - 1;
            if (!timed)
                continue;
            // What a whole rewrite after this batch would cost.
            const auto t = std::chrono::steady_clock::now();
            // Written to a path of its own, so the timed rewrite leaves the file that save_data
            // maintains alone.
            write_index_atomically(*writer.index(), temp.path() + QStringLiteral("/rewrite.index"));
            const double s = seconds_since(t);
            sampled_write_s += s;
            ++written_batches;
            // Writes between two samples cost in between: trapezoid.
            integrated_s += (b - last_written) * (s + last_write_s) / 2.0;
            // The first sample has no interval before it, so the line above added 0 and batch 0
            // counts as one write. If batch 0 takes 0.1 s and batch 200 takes 0.3 s, the sum is
            // 0.1 + 200 x 0.2 = 40.1 s for 201 writes.
            if (b == 0)
                integrated_s = s;
            // Updated only after the integration, which needs the previous sample's time and batch
            // number.
            last_write_s = s;
            last_written = b;
        }
        const auto t = std::chrono::steady_clock::now();
        // The baseline is Faiss's own writer straight to the final name, without an fsync or a
        // rename.
        faiss::write_index(writer.index(), (temp.path() + QStringLiteral("/plain.index")).toLocal8Bit().constData());
        const double plain_s = seconds_since(t);
        // At the defaults this is 100000 / 10 = 10000 s, so the 5 % goal allows 500 s of saving.
        const double scan_s = pictures / rate;
        std::printf("final file: %lld vectors, %.0f MB\n", static_cast<long long>(writer.index()->ntotal),
                    double(QFileInfo(*writer.index_path()).size()) / 1e6);
        std::printf("plain sequential write of the final file: %.3f s; one atomic (fsynced) rewrite of it: %.3f s\n",
                    plain_s, last_write_s);
        std::printf("saving %d batches (journal appends, file replaced when the journal passes 1/4 of it): %.1f s = %.1f x the plain write\n",
                    batches, save_s, save_s / plain_s);
        std::printf("rewriting the whole file after every batch instead: %.0f s = %.0f x the plain write (from %ld timed rewrites)\n",
                    integrated_s, integrated_s / plain_s, written_batches);
        std::printf("scan time of the folder at %.1f pictures/s: %.0f s; keeping the file current costs %.2f %% of it "
                    "(goal < 5 %%; whole rewrites: %.1f %%)\n",
                    rate, scan_s, 100.0 * save_s / scan_s, 100.0 * integrated_s / scan_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "index_write_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
