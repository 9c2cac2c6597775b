// One loader batch of generated 12 MP pictures through get_feature_data with
// every pass on (subjects, faces, picture vectors, text, palette). Prints
// pictures per second and the share of the batch time spent outside the
// model runs (Ort::Session::Run of the embedding and detector sessions, and
// the text engine's own model-run time). Decoding is not part of it: the
// pictures are made in memory, as the loader hands them over.
//
//   pipeline_bench --picture-model FILE --face-model FILE --fixtures DIR
//                  [--pictures 24] [--width 4000] [--height 3000] [--no-ocr] [--no-spin]
//
// --no-spin: the model threads wait instead of spinning between pieces of
// work, as in the scan process.

#include "../bench_args.h"
#include "../cpu_time.h"
#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/batch_data.h"
#include "modules/model_inference/model_session.h"
#include "modules/model_inference/ort_env.h"
#include "modules/model_inference/session_factory.h"
#include "modules/search_module/pipeline/image_feature_detector.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

using namespace oriventa::model_inference;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Real sessions; adds up the time spent inside Ort::Session::Run.
class TimedRuns : public SessionFactory {
public:
    // The lock is taken only after the run, so it never makes sessions wait for each other. Runs
    // that overlap in time each add their full length, so `seconds` is a sum over runs, not
    // elapsed time. A run that throws adds nothing.
    std::vector<Ort::Value> run(Ort::Session& session, const char* input_name, const Ort::Value& input,
                                const std::vector<const char*>& output_names) override
    {
        const auto start = Clock::now();
        auto out = SessionFactory::run(session, input_name, input, output_names);
        const double s = seconds_since(start);
        const std::lock_guard lock(mutex);
        seconds += s;
        ++runs;
        return out;
    }
    // Called before each measured stretch; otherwise the warm-up or an earlier pass would be
    // counted in it.
    void reset()
    {
        const std::lock_guard lock(mutex);
        seconds = 0;
        runs = 0;
    }
    std::mutex mutex;
    double seconds = 0;
    int runs = 0;
};

// A photograph-like scene: a gradient, coloured shapes, two lines of text.
QImage scene(int w, int h, int seed)
{
    // The image starts uninitialised; the gradient fill covers every pixel. All positions and
    // sizes are fractions of w and h, so the scene looks alike at any size, and the seed alone
    // decides colours and numbers.
    QImage img(w, h, QImage::Format_RGB888);
    QPainter p(&img);
    QLinearGradient g(0, 0, w, h);
    // Hues wrap at 360 degrees: seed 10 gives 370 % 360 = 10 here and 490 % 360 = 130 for the
    // other end.
    g.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 60, 230));
    g.setColorAt(1, QColor::fromHsv((seed * 37 + 120) % 360, 90, 120));
    p.fillRect(img.rect(), g);
    // Six ellipses across the lower half, alternating between two heights. At 4000 x 3000 the
    // first starts at x = 250 and the last at x = 2750, with tops at y = 1500 and y = 2000.
    for (int k = 0; k < 6; ++k) {
        p.setBrush(QColor::fromHsv((seed * 53 + k * 61) % 360, 180, 200));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRect(w / 8 * (k + 1) - w / 16, h / 2 + (k % 2) * h / 6, w / 7, h / 5));
    }
    p.setPen(Qt::black);
    p.setBrush(Qt::white);
    // A white box gives the text a plain background. At a height of 3000 it starts at y = 250 and
    // is 750 high; the two text lines take 375 each, in 214-pixel letters.
    p.drawRect(QRect(w / 10, h / 12, w * 8 / 10, h / 4));
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(h / 14);
    p.setFont(font);
    p.drawText(QRect(w / 10, h / 12, w * 8 / 10, h / 8), Qt::AlignCenter,
               QStringLiteral("Oriventa 图片搜索 %1").arg(seed));
    // The day stays between 1 and 28 for any seed from 0 up, and the sum differs per picture: seed
    // 3 gives day 4 and 393.
    p.drawText(QRect(w / 10, h / 12 + h / 8, w * 8 / 10, h / 8), Qt::AlignCenter,
               QStringLiteral("Invoice 2026-12-%1 合计 %2 元").arg(seed % 28 + 1).arg(seed * 131));
    return img;
}

// An existing target is removed first because both link and copy refuse to replace a file. The
// link stores an absolute path, so it still resolves from another folder; copying is the fallback
// where links cannot be made.
bool link_or_copy(const QString& from, const QString& to)
{
    QDir().mkpath(QFileInfo(to).path());
    QFile::remove(to);
    return QFile::link(QFileInfo(from).absoluteFilePath(), to) || QFile::copy(from, to);
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv, "usage: pipeline_bench --picture-model FILE --face-model FILE --fixtures DIR "
                                       "[--pictures N] [--width W] [--height H] [--no-ocr] [--no-spin]\n"))
        return 0;
    // Set before the application object, which chooses its platform on creation; no display is
    // needed to draw the text.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QString picture_model, face_model, fixtures;
    int pictures = 24, width = 4000, height = 3000;
    bool ocr = true;
    bool spin = true;
    const QStringList args = app.arguments();
    // An option that takes a value consumes the next argument. Given last, without its value, it
    // falls through to the "unknown argument" branch.
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == QStringLiteral("--picture-model") && has_value)
            picture_model = args[++i];
        else if (a == QStringLiteral("--face-model") && has_value)
            face_model = args[++i];
        else if (a == QStringLiteral("--fixtures") && has_value)
            fixtures = args[++i];
        else if (a == QStringLiteral("--pictures") && has_value)
            pictures = args[++i].toInt();
        else if (a == QStringLiteral("--width") && has_value)
            width = args[++i].toInt();
        else if (a == QStringLiteral("--height") && has_value)
            height = args[++i].toInt();
        else if (a == QStringLiteral("--no-ocr"))
            ocr = false;
        else if (a == QStringLiteral("--no-spin"))
            spin = false;
        else {
            std::fprintf(stderr, "unknown argument %s\n", qPrintable(a));
            return 2;
        }
    }
    // Numbers that do not parse become 0 and are caught here as well.
    if (picture_model.isEmpty() || face_model.isEmpty() || fixtures.isEmpty() || pictures < 1 || width < 64
        || height < 64) {
        std::fprintf(stderr,
                     "usage: pipeline_bench --picture-model FILE --face-model FILE --fixtures DIR "
                     "[--pictures N] [--width W] [--height H] [--no-ocr] [--no-spin]\n");
        return 2;
    }

    if (!bench::folder_or_empty("pipeline_bench", "--fixtures", fixtures))
        return 2;
    // A working folder laid out as the program's: model files under their
    // installed names, the picture files the records read their sizes from.
    QTemporaryDir work;
    const QDir fix(fixtures);
    QFile key_file(fix.filePath(QStringLiteral("detector_fixture.key")));
    if (!work.isValid() || !key_file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot prepare a working folder or read the fixture key in %s\n", qPrintable(fixtures));
        return 1;
    }
    const QByteArray key = key_file.readAll();
    // The environment is filled before main() first asks for the settings and before the detector
    // exists. Both key variables get the same fixture key.
    qputenv("ORIVENTA_MODEL_DET", key);
    qputenv("ORIVENTA_FACE_DET_KEY", key);
    qputenv("ORIVENTA_weight_offset", "0");  // the stand-ins hold plain weights
    const Settings& settings = Settings::instance();
    const QDir root(work.path());
    bool ok = link_or_copy(picture_model, root.filePath(settings.Feature_Model()))
              && link_or_copy(face_model, root.filePath(settings.FACE_REC_MODEL2()))
              && link_or_copy(fix.filePath(QStringLiteral("yolox_planted.fernet")), root.filePath(settings.DT_MODEL()))
              && link_or_copy(fix.filePath(QStringLiteral("face_planted.fernet")),
                              root.filePath(settings.FACE_DET_MODEL()));
    // From here on relative paths mean the working folder, including "pics" below. Relative paths
    // from the command line had to be used before this point.
    if (!ok || !QDir::setCurrent(work.path())) {
        std::fprintf(stderr, "cannot install the models in the working folder\n");
        return 1;
    }

    std::printf("generating %d pictures of %d x %d...\n", pictures, width, height);
    std::fflush(stdout);
    // img_paths and batch run in parallel: entry i of one belongs to entry i of the other. The
    // batch keeps the uncompressed pixels, at 4000 x 3000 about 36 MB a picture, or some 864 MB
    // for the default 24.
    BatchData batch;
    QDir().mkpath(QStringLiteral("pics"));
    for (int i = 0; i < pictures; ++i) {
        const QImage img = scene(width, height, i);
        const QString path = root.filePath(QStringLiteral("pics/%1.jpg").arg(i));
        img.save(path, "JPEG", 60);
        batch.img_paths.append(path);
        batch.batch.append(img);
    }

    Json job = Json::object();
    job["folder_path"] = root.filePath(QStringLiteral("pics")).toStdString();
    job["folder_id"] = 1;
    job["thumbnail_folder"] = "thumbs";
    job["scan_or_in"] = "in";
    job["is_imageSearch"] = 1;
    job["is_mainBody"] = 1;
    job["is_face"] = 1;
    job["is_color"] = 1;
    job["is_ocr"] = ocr ? 1 : 0;
    job["mainBody_select"] = Json{{"服装", 1}, {"箱包", 1}};

    // Before the first session: the setting holds for the process's threads.
    set_session_threads_spin(spin);
    // Shared with the detector, so main() can read and reset the counters between its calls.
    auto timed = std::make_shared<TimedRuns>();
    ImageFeatureDetector detector(false, timed);

    // One picture first: every model is created outside the measured batch.
    BatchData first;
    // The image list shares its pixel data with the full batch, so this costs no second copy of
    // the picture.
    first.img_paths = batch.img_paths.mid(0, 1);
    first.batch = batch.batch.mid(0, 1);
    const auto warm = detector.get_feature_data(first, job);
    if (!warm) {
        std::fprintf(stderr, "the warm-up batch failed (see the log)\n");
        return 1;
    }
    // Both the flag and the job change: the job decides what the measured batch does, the flag
    // what the report says about it.
    if (ocr && warm->images_info.front().ocr_error_messages) {
        std::printf("text recognition unavailable (%s): measuring without it\n",
                    qPrintable(*warm->images_info.front().ocr_error_messages));
        ocr = false;
        job["is_ocr"] = 0;
    }

    // Model time is kept in two places, the session factory and the detector's own text-engine
    // counter, so both are cleared of the warm-up.
    timed->reset();
    detector.ocr_model_run_seconds = 0;
    const double cpu_before = bench::cpu_seconds();
    const auto start = Clock::now();
    const auto result = detector.get_feature_data(batch, job);
    const double total = seconds_since(start);
    const double cpu = bench::cpu_seconds() - cpu_before;
    if (!result) {
        std::fprintf(stderr, "the batch failed (see the log)\n");
        return 1;
    }
    // Counts only for the report: the vectors of all entries, and the text lines of records whose
    // result is an array; other records add no lines.
    int vectors = 0, lines = 0;
    for (const auto& [id, v] : result->image_features)
        vectors += int(v.size());
    for (const auto& r : result->images_info)
        lines += r.ocr_results.is_array() ? int(r.ocr_results.size()) : 0;

    // The subtraction takes the runs as following one another; overlapping runs would be counted
    // twice and make the rest look smaller. With 12 s in total and 11 s of runs, 1 s or 8.3 % is
    // outside.
    const double runs = timed->seconds + detector.ocr_model_run_seconds;
    const double outside = total - runs;
    const ThreadCounts threads = machine_thread_counts();
    std::printf("\npipeline_bench: %d pictures of %d x %d, passes: subjects, faces, picture vectors, palette%s\n",
                pictures, width, height, ocr ? ", text" : " (text recognition off)");
    std::printf("  model threads: %d intra-op / %d inter-op, %s between runs\n", threads.intra_op, threads.inter_op,
                spin ? "spinning" : "waiting");
    std::printf("  batch time            %8.2f s  (%.2f pictures/s; CPU %.2f s)\n", total, pictures / total, cpu);
    // The counters are printed before the passes below, because each pass resets them.
    std::printf("  embedding/detector runs %6.2f s  (%d runs)\n", timed->seconds, timed->runs);
    std::printf("  text engine model runs  %6.2f s  (%d lines read)\n", detector.ocr_model_run_seconds, lines);
    std::printf("  outside model runs    %8.2f s  = %.1f %% of the batch (goal <= 10 %%)\n", outside,
                100.0 * outside / total);
    std::printf("  records %zu, vectors %d\n", result->images_info.size(), vectors);

    // Where the time outside the model runs goes: the passes one by one.
    std::printf("  by pass (time, of it outside model runs):\n");
    // Repeats the reset and subtraction of the main measurement for one step. The passes process
    // the batch again, so their times are a second measurement and need not add up to the batch
    // time above.
    auto phase = [&](const char* name, const std::function<void()>& step) {
        timed->reset();
        detector.ocr_model_run_seconds = 0;
        const auto t0 = Clock::now();
        step();
        const double t = seconds_since(t0);
        const double in_runs = timed->seconds + detector.ocr_model_run_seconds;
        std::printf("    %-22s %7.2f s, %7.2f s\n", name, t, t - in_runs);
    };
    // The first two passes fill these and the third reads them, so the order of the calls is
    // fixed.
    FeatureTriple subjects, faces;
    phase("subjects + vectors", [&] { subjects = detector.process_images_with_body_detection(batch, job, false); });
    phase("faces + vectors", [&] { faces = detector.process_images_with_body_detection(batch, job, true); });
    // The assembled records are dropped; only the time matters here.
    phase("records, palette, text", [&] { detector.assemble_feature_data(subjects, faces, batch, job); });
    return 0;
}
