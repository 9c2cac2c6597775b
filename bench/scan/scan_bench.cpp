// Import of a folder through the real scan, save and loader processes, then
// a rescan of the unchanged folder. Prints pictures per second, the analysis
// pipeline's own time for the job's batches and the share of the job's wall
// time (from the first analysed batch on) that the pipeline was busy.
//
//   scan_bench FOLDER|--generate N [--size WxH] [--data DIR] [--models DIR]
//
// Settings, database, index files and thumbnails stay under DIR when given
// (a temporary folder otherwise). Models: the stand-ins of the build unless
// --models names a folder holding img_model.onnx (and optionally the others).
#include "../bench_args.h"
#include "../cpu_time.h"
#include "app/worker_role_list.h"
#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/folder_scan_time_consuming/image_scan.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/libs/core/graphics_probe.h"
#include "modules/libs/media/dataloader.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/settings/setting_change_value.h"
#include "modules/workers/memory_reuse.h"
#include "modules/workers/worker_main.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

// Puts one model file where the program looks for it under DIR. A model missing from the source
// folder is skipped without a message, which is how FaceRec.onnx stays optional; a copy that an
// earlier run left at the target then remains.
void copy_model(const QString& from_dir, const QString& name, const QString& to)
{
    const QString src = QDir(from_dir).filePath(name);
    if (QFile::exists(src)) {
        QDir().mkpath(QFileInfo(to).path());
        // QFile::copy refuses to overwrite, so without this removal a second run on the same DIR
        // would keep the old model.
        QFile::remove(to);
        QFile::copy(src, to);
    }
}

// Gives an empty array both for an empty file and for one that cannot be opened; callers see no
// difference, and a missing console file simply counts as length 0.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Fills the folder with n JPEG pictures spread over ten sub-folders, each a flat random colour
// with rows of noise in it.
void generate(const QString& dir, int n, QSize size)
{
    // The fixed seed makes the same n and size give the same pixels on every run, so runs on
    // different data folders stay comparable.
    std::mt19937 rng(7);
    QDir().mkpath(dir);
    for (int i = 0; i < n; ++i) {
        QImage img(size, QImage::Format_RGB888);
        const QColor base(int(rng() % 256), int(rng() % 256), int(rng() % 256));
        img.fill(base);
        // Noise in every eighth row puts some detail into each 8x8 block of the JPEG, which a flat
        // colour alone would not have.
        for (int y = 0; y < img.height(); y += 8) {
            uchar* row = img.scanLine(y);
            // RGB888 takes three bytes a pixel. The bound comes from the width and not from the
            // line length, since Qt may pad a scan line.
            for (int x = 0; x < img.width() * 3; ++x)
                row[x] = uchar(rng());
        }
        // Picture 23 goes to g3/p23.jpg, so the walk has nested folders to visit.
        const QString sub = QStringLiteral("%1/g%2").arg(dir).arg(i % 10);
        QDir().mkpath(sub);
        img.save(QStringLiteral("%1/p%2.jpg").arg(sub).arg(i), "JPG", 90);
    }
}

// What one job of the scanner yielded. Times are in seconds from just before the job was started;
// first_batch_at stays -1 when no analysed batch was reported, and last holds the newest progress
// message.
struct JobRun {
    bool normal = false;
    double wall = 0;
    double first_batch_at = -1;
    QVariantMap last;
};

// Runs one job to its end and times it. The slots are connected before start() so that no early
// signal is missed, and a local event loop then waits for job_ended. The slots hold references to
// locals of this call, so all three connections must be cut before it returns: the scanner
// outlives them and is used again for the rescan.
JobRun run_job(FolderScanner& scanner, const std::function<void()>& start)
{
    JobRun r;
    QElapsedTimer t;
    QEventLoop loop;
    auto c1 = QObject::connect(&scanner, &FolderScanner::add_folder_process, [&](const QVariantMap& m) {
        r.last = m;
        // The first batch counts as analysed once a progress message carries processed_items and
        // its remaining time is no longer the placeholder text. The comparison is with the exact
        // string, so a change of that text in the scanner must be made here too. The test for a
        // negative value keeps the first such moment only.
        if (r.first_batch_at < 0 && m.contains(QStringLiteral("processed_items"))
            && m.value(QStringLiteral("estimated_time_remaining")).toString() != QStringLiteral("时间预估中..."))
            r.first_batch_at = double(t.nsecsElapsed()) / 1e9;
    });
    auto c2 = QObject::connect(&scanner, &FolderScanner::job_ended, [&](bool normal) {
        r.normal = normal;
        loop.quit();
    });
    auto c3 = QObject::connect(&scanner, &FolderScanner::folder_scan_error_msg,
                               [](const QString& e) { std::fprintf(stderr, "error: %s\n", e.toUtf8().constData()); });
    // The clock starts ahead of start(), so the time spent starting the job is part of the wall
    // time.
    t.start();
    start();
    // A refused job (a folder already in the library) never starts.
    if (scanner.currently_scanning)
        loop.exec();
    else
        r.normal = false;
    r.wall = double(t.nsecsElapsed()) / 1e9;
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    QObject::disconnect(c3);
    return r;
}

// Sum of the pipeline's own timing lines in the captured console output,
// without the first batch's (it ends where "after the first batch" begins).
double pipeline_seconds(const QString& console_file, qsizetype from)
{
    // The offset counts bytes, so the cut is made on the raw bytes before they are decoded;
    // console text with multi-byte characters would shift it otherwise.
    const QString text = QString::fromUtf8(read_all(console_file).mid(from));
    static const QRegularExpression re(QStringLiteral("The function 'get_feature_data' took ([0-9.]+) seconds"));
    double sum = 0;
    bool first = true;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const double s = it.next().captured(1).toDouble();
        // With timing lines of 4.0, 1.5 and 1.5 seconds the sum is 3.0: the first is passed over
        // and clears the flag.
        if (!first)
            sum += s;
        first = false;
    }
    return sum;
}

// Adds up one captured number over all matches in the text, and reports through count, if given,
// how many matches there were. Two lines with 3.5 and 4.0 give 7.5 and a count of 2; no match
// gives 0 and 0.
double captured_sum(const QString& text, const QRegularExpression& re, int group, int* count = nullptr)
{
    double sum = 0;
    int n = 0;
    for (auto it = re.globalMatch(text); it.hasNext(); ++n)
        sum += it.next().captured(group).toDouble();
    if (count)
        *count = n;
    return sum;
}

// Where the import's time went, from the console lines of its processes.
struct Stages {
    // Seconds as the scan process itself measured them. The two waits are times in which it stood
    // still for another process, not the work done there.
    double walk = 0, setup = 0, decode_wait = 0, analysis = 0, save_wait = 0;
    double loader_start = 0, first_batch = 0;
    // Loaders run side by side, so this sum can exceed the wall time of the import.
    double decoding = 0; // summed over the loader processes
    int loaders = 0;
    // Measured inside the save process, while save_wait above is what the scan process lost in
    // handing batches over; the two need not agree.
    double saving = 0;   // the save process's batch writes
    int save_batches = 0;
    QString save_steps;  // the parts of the save process's time
    bool found = false;
};

// Picks the stage lines out of the console text from byte `from` on. The patterns must follow the
// wording the processes print: a line that no longer matches leaves its figures at zero, and
// without the scan line `found` stays false and main leaves the whole stage section out.
Stages read_stages(const QString& console_file, qsizetype from)
{
    const QString text = QString::fromUtf8(read_all(console_file).mid(from));
    Stages st;
    static const QRegularExpression scan(QStringLiteral(
        "scan stages: walk ([0-9.]+) s, set-up ([0-9.]+) s, decode wait ([0-9.]+) s, analysis ([0-9.]+) s, "
        "save hand-over ([0-9.]+) s; loaders started in ([0-9.]+) s, first batch after ([0-9.]+) s"));
    if (const auto m = scan.match(text); m.hasMatch()) {
        st.found = true;
        st.walk = m.captured(1).toDouble();
        st.setup = m.captured(2).toDouble();
        st.decode_wait = m.captured(3).toDouble();
        st.analysis = m.captured(4).toDouble();
        st.save_wait = m.captured(5).toDouble();
        st.loader_start = m.captured(6).toDouble();
        st.first_batch = m.captured(7).toDouble();
    }
    // One line is expected from each loader process, so the number of matches serves as the number
    // of loaders.
    static const QRegularExpression loader(QStringLiteral("image loader: [0-9]+ pictures decoded in ([0-9.]+) seconds"));
    st.decoding = captured_sum(text, loader, 1, &st.loaders);
    // The bracketed list of steps is optional in the pattern; without it the third capture is
    // empty and main prints no line for it.
    static const QRegularExpression save(
        QStringLiteral("save stage: ([0-9]+) batches written in ([0-9.]+) seconds(?: \\(([^)]*)\\))?"));
    if (const auto m = save.match(text); m.hasMatch()) {
        st.save_batches = m.captured(1).toInt();
        st.saving = m.captured(2).toDouble();
        st.save_steps = m.captured(3);
    }
    return st;
}

// The analysis pipeline alone on the same pictures, decoded beforehand
// (whole within the read cap, or no larger than `read_side` allows, as the
// import's loaders decode them): pictures per second of its own time; `cpu`
// gets the CPU seconds its runs took (all its threads).
double pipeline_alone(const QStringList& paths, const Json& record, int batch_size, int read_side, int* analysed,
                      double* cpu)
{
    *cpu = 0;
    // The analyser is built outside the timed part, so its construction does not lower the rate.
    auto analyser = make_pipeline_analyser(false);
    const CustomDataset dataset(paths, read_side);
    double seconds = 0;
    *analysed = 0;
    // The last batch may be shorter: 100 pictures in batches of 32 make three batches of 32 and
    // one of 4.
    for (qsizetype s = 0; s < dataset.size(); s += batch_size) {
        BatchData batch;
        for (qsizetype i = s; i < std::min<qsizetype>(s + batch_size, dataset.size()); ++i) {
            CustomDataset::Item item = dataset.item(i);
            // A picture that could not be decoded is handed on as an error of the batch instead of
            // being dropped, so pictures and paths in the batch stay paired by position.
            if (item.picture.isNull()) {
                batch.set_error(item.path, item.error);
            } else {
                batch.batch.append(item.picture);
                batch.img_paths.append(item.path);
            }
        }
        // Clock and CPU reading start only after the batch has been decoded, so neither includes
        // the reading of files.
        QElapsedTimer t;
        const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
        t.start();
        analyser->get_feature_data(batch, record);
        seconds += double(t.nsecsElapsed()) / 1e9;
        *cpu += bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
        *analysed += int(batch.img_paths.size() + batch.errors.size());
    }
    // The count takes in the batch's errors as well, in keeping with the import's rate, which is
    // built on stored plus failed pictures. Without any pictures the rate is 0, not a division by
    // zero.
    return seconds > 0 ? *analysed / seconds : 0;
}

// The one-minute load average, the first number in /proc/loadavg; 0 if the file cannot be opened
// or parsed.
double load_average()
{
    double one = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1)
            one = 0;
        std::fclose(f);
    }
    return one;
}

} // namespace

int main(int argc, char** argv)
{
    // The roles have to be registered before the call that looks for one. A process started in a
    // worker role leaves main there with the role's result, ahead of the option parsing, which
    // would take unknown arguments for a folder; a negative result means that the bench itself
    // goes on.
    register_program_worker_roles();
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    if (bench::asks_for_help(argc, argv, "usage: scan_bench FOLDER|--generate N [--size WxH] [--data DIR] [--models DIR]\n"
                                       "Imports FOLDER (or N generated pictures) through the real processes, then rescans it.\n"))
        return 0;

    QString folder, data, models = QStringLiteral(ORIVENTA_BENCH_MODELS_DIR);
    int generate_n = 0;
    QSize size(1600, 1200);
    // Whatever is not an option with its value is taken as the folder, and the last one given
    // wins.
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QStringLiteral("--generate") && i + 1 < argc)
            generate_n = std::atoi(argv[++i]);
        else if (a == QStringLiteral("--data") && i + 1 < argc)
            data = QString::fromLocal8Bit(argv[++i]);
        else if (a == QStringLiteral("--size") && i + 1 < argc) {
            // A size that does not split into exactly two parts at the x leaves the default of
            // 1600x1200 in force.
            const QStringList wh = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char('x'));
            if (wh.size() == 2)
                size = QSize(wh[0].toInt(), wh[1].toInt());
        } else if (a == QStringLiteral("--models") && i + 1 < argc)
            models = QString::fromLocal8Bit(argv[++i]);
        else
            folder = a;
    }
    // Exactly one of the two sources must be given. With neither, both sides are true; with a
    // folder and --generate together, both are false; either way the sides are equal and the usage
    // text is shown.
    if (folder.isEmpty() == (generate_n <= 0)) {
        std::fprintf(stderr, "usage: scan_bench FOLDER|--generate N [--size WxH] [--data DIR] [--models DIR]\n");
        return 1;
    }
    if (!bench::folder_or_empty("scan_bench", "the folder", folder) || !bench::folder_or_empty("scan_bench", "--data", data)
        || !bench::folder_or_empty("scan_bench", "--models", models))
        return 2;
    // Lives until main returns and takes its folder away with it, so the database and the console
    // file outlast the run only under --data.
    QTemporaryDir temp;
    if (data.isEmpty())
        data = temp.path();
    // Made absolute before the working directory changes below, since a relative path would
    // afterwards point somewhere else.
    data = QDir(data).absolutePath();
    QDir().mkpath(data);
    // Everything of the program lands under DIR: settings, data folders, log.
    qputenv("HOME", QFile::encodeName(data + QStringLiteral("/home")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(data + QStringLiteral("/home/.local/share")));
    QDir::setCurrent(data);
    copy_model(models, QStringLiteral("img_model.onnx"), data + QStringLiteral("/model/img_model.onnx"));
    copy_model(models, QStringLiteral("FaceRec.onnx"), data + QStringLiteral("/model/FaceRec.onnx"));
    // A value already set in the environment wins over the fixture's. Seventeen significant digits
    // carry a double through text without loss, and the worker processes inherit the variable.
    if (qEnvironmentVariableIsEmpty("ORIVENTA_weight_offset"))
        qputenv("ORIVENTA_weight_offset", QByteArray::number(double(ORIVENTA_FIXTURE_WEIGHT_OFFSET), 'g', 17));
    if (generate_n > 0) {
        folder = data + QStringLiteral("/pictures");
        // Pictures left under the same DIR are used again as they are, whatever count and size are
        // now asked for; another number of pictures needs another DIR or the folder removed.
        if (!QDir(folder).exists()) {
            std::fprintf(stderr, "generating %d pictures of %dx%d ...\n", generate_n, size.width(), size.height());
            generate(folder, generate_n, size);
        }
    }
    folder = resolve_folder_path(folder);

    // The workers' console lines (with the pipeline's timing) go to a file.
    const QString console_file = data + QStringLiteral("/console.txt");
    // Standard output is redirected before any worker starts, so that the workers inherit the
    // file. The old descriptor is kept for the summary at the end.
    const int saved_stdout = ::dup(1);
    // With O_APPEND each write goes to the end of the file, so processes that share it do not
    // overwrite one another. Lines of earlier runs stay in it, which is why the readers are given
    // a starting offset.
    const int fd = ::open(QFile::encodeName(console_file).constData(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::close(fd);

    QCoreApplication app(argc, argv);
    FolderScanner scanner;
    KnowledgeBaseManager sql;
    // The id comes from the clock and lies between 1000 and 100999: second 1700000123 gives 1123.
    // The queries below select by it, which keeps rows stored under other ids out of the figures.
    const qint64 folder_id = 1000 + QDateTime::currentSecsSinceEpoch() % 100000;
    Json record = Json::object();
    record["folder_id"] = folder_id;
    record["folder_path"] = folder.toStdString();
    record["folder_time"] = get_update_time(folder).toStdString();
    record["scan_or_in"] = "in";
    // Only the image search is switched on. The same record goes to the pipeline alone later, so
    // both sides of the ratio are asked for the same analysis.
    record["is_imageSearch"] = 1;
    record["is_mainBody"] = false;
    record["mainBody_select"] = Json::object();
    record["is_face"] = false;
    record["is_ocr"] = false;
    record["is_color"] = false;

    const double load_before = load_average();
    // Taken just before the import, so that lines already in the file are not counted for it.
    const qsizetype console_start = read_all(console_file).size();
    // The import's processes (scan, loaders, save) are all reaped when it ends.
    const double children_before = bench::cpu_seconds(RUSAGE_CHILDREN);
    const JobRun import = run_job(scanner, [&] { scanner.add_folder_to_library(record); });
    const double import_cpu = bench::cpu_seconds(RUSAGE_CHILDREN) - children_before;
    // Both readings of the console file come before the rescan, whose lines would otherwise be
    // added to the import's.
    const double busy = pipeline_seconds(console_file, console_start);
    const Stages stages = read_stages(console_file, console_start);
    const JobRun rescan = run_job(scanner, [&] { scanner.scan_one_folder(folder); });

    // The reference, in the same run: the pipeline alone on the pictures the
    // import stored, in batches of the import's size.
    QStringList stored_paths;
    // No condition on the status: pictures that failed in the import are in the list too, and the
    // reference works through the same set. The stored paths are joined to the folder to be
    // readable again.
    if (const auto rows = sql.execute_query_(
            QStringLiteral("SELECT DISTINCT file_path FROM FileBase WHERE folder_id = ? ORDER BY file_path"),
            {folder_id}, false, true))
        for (const DbRow& r : *rows)
            stored_paths << QDir(folder).filePath(r.value(0).toString());
    // The loop over the batches steps by this number, so a zero would never let it end.
    const int batch_size = std::max(1, get_batch_size().second);
    // The same allocator setting as the scan process's.
    keep_freed_memory_for_reuse();
    int alone_pictures = 0;
    double alone_cpu = 0;
    // A read side of 0 asks for whole pictures; the second run below uses the loaders' own limit,
    // and is skipped with the same rate taken over when there is none.
    const double alone_rate = pipeline_alone(stored_paths, record, batch_size, 0, &alone_pictures, &alone_cpu);
    // The same on the pictures as the import's loaders decode them.
    const int read_side = loader_read_side(record);
    int reduced_pictures = 0;
    double reduced_cpu = 0;
    const double reduced_rate = read_side > 0 ? pipeline_alone(stored_paths, record, batch_size, read_side,
                                                               &reduced_pictures, &reduced_cpu)
                                              : alone_rate;
    const double load_after = load_average();

    // Text still buffered belongs in the console file, so it is flushed before descriptor 1 is
    // turned back to the terminal.
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    // Summary from the database.
    qint64 stored = 0, failed = 0;
    std::map<QString, int> reasons;
    if (const auto rows = sql.execute_query_(
            QStringLiteral("SELECT status, file_info FROM FileBase WHERE folder_id = ?"), {folder_id}, false, true))
        for (const DbRow& r : *rows) {
            // Status 1 marks a failed picture, whose file_info then holds the reason; the map
            // groups equal reasons for the list below.
            if (r.value(0).toInt() == 1) {
                ++failed;
                ++reasons[r.value(1).toString()];
            } else {
                ++stored;
            }
        }
    const qint64 found = import.last.value(QStringLiteral("image_total")).toLongLong();
    // Files found but without a row in the database: 100 found, 95 stored and 3 failed leave 2
    // skipped.
    const qint64 skipped = found - stored - failed;
    std::printf("scan_bench: %s\n", folder.toUtf8().constData());
    std::printf("  import: %s, files found %lld, stored %lld, failed %lld, skipped %lld\n",
                import.normal ? "normal end" : "ended with an error", found, stored, failed, skipped);
    for (const auto& [why, n] : reasons)
        std::printf("    failed %d: %s\n", n, why.toUtf8().constData());
    // A job of 60 s whose first batch was done after 12 s leaves 48 s. If no first batch was seen,
    // the whole wall time stands in.
    const double after_first = import.first_batch_at >= 0 ? import.wall - import.first_batch_at : import.wall;
    std::printf("  wall %.2f s, first batch after %.2f s, %.1f pictures/s\n", import.wall, import.first_batch_at,
                import.wall > 0 ? double(stored + failed) / import.wall : 0.0);
    // The busy time leaves the first batch out just as the divisor does: 45 s busy out of 48 s
    // prints 94 %.
    std::printf("  pipeline busy %.2f s of %.2f s after the first batch: %.0f %% (goal >= 90 %%)\n", busy,
                after_first, after_first > 0 ? 100.0 * busy / after_first : 0.0);
    // After the first batch: the pictures analysed from then on over that time.
    const double rate_after = after_first > 0 && import.first_batch_at >= 0
                                  ? std::max(0.0, double(stored + failed - batch_size)) / after_first
                                  : 0.0;
    // Failed pictures count as work done, since the import had to handle them as well.
    const double rate = import.wall > 0 ? double(stored + failed) / import.wall : 0.0;
    if (stages.found) {
        auto share = [&](double v) { return import.wall > 0 ? 100.0 * v / import.wall : 0.0; };
        std::printf("  stages of the scan process (share of the import's %.2f s):\n", import.wall);
        std::printf("    walk %.2f s (%.0f %%), set-up (pipeline, save process) %.2f s (%.0f %%)\n", stages.walk, share(stages.walk),
                    stages.setup, share(stages.setup));
        std::printf("    decode: waited %.2f s (%.0f %%; the loaders' start %.2f s, their first batch after %.2f s); "
                    "%d loader processes decoded for %.2f s together\n",
                    stages.decode_wait, share(stages.decode_wait), stages.loader_start, stages.first_batch,
                    stages.loaders, stages.decoding);
        std::printf("    analysis %.2f s (%.0f %%)\n", stages.analysis, share(stages.analysis));
        std::printf("    save: handing over waited %.2f s (%.0f %%); the save process wrote %d batches in %.2f s\n",
                    stages.save_wait, share(stages.save_wait), stages.save_batches, stages.saving);
        if (!stages.save_steps.isEmpty())
            std::printf("      (%s)\n", qPrintable(stages.save_steps));
    }
    std::printf("  pipeline alone on the same %d pictures decoded whole (batches of %d): %.1f pictures/s\n",
                alone_pictures, batch_size, alone_rate);
    std::printf("  scan against the pipeline alone: %.2f over the whole import, %.2f after the first batch (goal >= 0.9)\n",
                alone_rate > 0 ? rate / alone_rate : 0.0, alone_rate > 0 ? rate_after / alone_rate : 0.0);
    if (read_side > 0) {
        // The import decodes no larger than its passes need: the pipeline
        // on those pictures is the stricter reference.
        std::printf("  pipeline alone on them decoded as the import's loaders decode them (shorter side >= %d): "
                    "%.1f pictures/s\n",
                    read_side, reduced_rate);
        std::printf("  scan against that: %.2f over the whole import, %.2f after the first batch\n",
                    reduced_rate > 0 ? rate / reduced_rate : 0.0, reduced_rate > 0 ? rate_after / reduced_rate : 0.0);
    }
    // On cores that are all busy (a shared machine), rates follow CPU time:
    // the scan cannot beat the pipeline alone by more than their CPU allows.
    const double per_import = stored + failed > 0 ? 1000.0 * import_cpu / double(stored + failed) : 0.0;
    // CPU seconds become milliseconds per picture: 90 s over 1000 pictures are 90 ms. Against 120
    // ms for the import the printed quotient is 0.75, the alone figure divided by the import's.
    const double per_alone = alone_pictures > 0 ? 1000.0 * alone_cpu / alone_pictures : 0.0;
    std::printf("  CPU per picture: the import's processes %.1f ms, the pipeline alone %.1f ms (%.2f of it; "
                "the bound of the ratio above when every core is busy; goal: the import <= 2 x the pipeline)\n",
                per_import, per_alone, per_import > 0 ? per_alone / per_import : 0.0);
    if (read_side > 0) {
        const double per_reduced = reduced_pictures > 0 ? 1000.0 * reduced_cpu / reduced_pictures : 0.0;
        std::printf("  CPU per picture of the pipeline alone on the pictures as the loaders decode them: %.1f ms "
                    "(the import %.2f x that)\n",
                    per_reduced, per_reduced > 0 ? per_import / per_reduced : 0.0);
    }
    std::printf("  load average %.1f before, %.1f after (%u cores)\n", load_before, load_after,
                std::thread::hardware_concurrency());
    std::printf("  rescan of the unchanged folder: %.2f s (%s; goal < 5 s for 10,000 pictures)\n", rescan.wall,
                rescan.normal ? "normal end" : "ended with an error");
    std::printf("  data under %s\n", data.toUtf8().constData());
    // The exit code depends only on both jobs ending normally; failed pictures and missed goals
    // are printed but do not change it.
    return import.normal && rescan.normal ? 0 : 1;
}
