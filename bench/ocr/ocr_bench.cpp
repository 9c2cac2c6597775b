// Lines per second and character accuracy of the text-recognition engine, and
// its time against raw ONNX Runtime runs of the same three models on the very
// tensors the engine built.
//
//   ocr_bench [--photos] [--rounds N]   rendered clean prints, or photograph-like
//                                       pictures up to 12 MP (--photos)
//   ocr_bench --cases FOLDER [--details]  FOLDER/expected.tsv: file<TAB>text;
//                                       --details adds every line's box and score
//                                       and a checksum of the models' inputs
//   ocr_bench --write-cases FOLDER      writes the rendered pictures as such a folder

#include "../bench_args.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/model_inference/model_session.h"
#include "modules/model_inference/ort_env.h"
#include "modules/search_module/ocr/rapid_ocr.h"
#include "text_pictures.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTextStream>

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Spaces are dropped because joined() and the case files put one between lines, so where a
// picture's text breaks into lines costs nothing. Working on UCS-4 makes a character outside the
// basic plane count as one edit, not as two surrogates.
std::u32string without_spaces(const QString& text)
{
    std::u32string out;
    for (char32_t c : text.toUcs4())
        if (!QChar::isSpace(c))
            out.push_back(c);
    return out;
}

// Fewest insertions, deletions and replacements that turn `a` into `b`, keeping one row of the
// table instead of all of it. For a = "abc", b = "ac" the row goes from 0 1 2 to 1 0 1, then 2 1
// 1, then 3 2 1; the last cell, 1, is the deleted "b".
size_t edit_distance(const std::u32string& a, const std::u32string& b)
{
    std::vector<size_t> row(b.size() + 1);
    // The row for an empty `a`: reaching j characters takes j insertions. With `a` empty the loop
    // below is skipped and b.size() is returned.
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The cell up and to the left, from the row before. It needs its own variable because
        // row[j - 1] already holds the new row's value when cell j is computed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before the overwrite; it becomes the diagonal of the next column.
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Pools errors and lengths over all pictures added, so a long text weighs more than a short one,
// unlike a mean of per-picture accuracies.
struct Score {
    size_t errors = 0;
    size_t length = 0;
    void add(const QString& expected, const QString& got)
    {
        const auto e = without_spaces(expected);
        // Errors are capped at the expected length, which keeps accuracy() between 0 and 1: three
        // characters expected and ten unrelated ones read count as 3 errors, not 10. An empty
        // expected text counts as length 1, so reading nothing there is fully right and reading
        // anything is fully wrong.
        errors += std::min(edit_distance(e, without_spaces(got)), std::max<size_t>(e.size(), 1));
        length += std::max<size_t>(e.size(), 1);
    }
    // With nothing added the accuracy is 1, which also avoids dividing by zero.
    double accuracy() const { return length ? 1.0 - double(errors) / length : 1.0; }
};

// An empty result gives an empty string, which Score then counts as every expected character
// missed.
QString joined(const OcrResult& r)
{
    QStringList parts;
    if (r)
        for (const auto& line : *r)
            parts << QString::fromStdString(line.text);
    return parts.join(QLatin1Char(' '));
}

// One model input, held as its own copy so that it can be replayed after the engine has moved on
// to other pictures.
struct Recorded {
    OcrStage stage;
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

// One plain ONNX Runtime session per engine stage. run() picks the session by the stage stored
// with the tensor, so a recorded sequence can be replayed in the engine's order.
class RawModels {
public:
    explicit RawModels(const QString& dir)
    {
        // A model that cannot be loaded makes the Ort::Session constructor throw; main() catches
        // that and ends with 1.
        const auto open = [&](const char* name) {
            auto options = oriventa::model_inference::make_session_options(
                oriventa::model_inference::machine_thread_counts());
            const std::string path = QDir(dir).filePath(QString::fromLatin1(name)).toStdString();
            return std::make_unique<Ort::Session>(oriventa::model_inference::ort_env(), path.c_str(), options);
        };
        sessions_[OcrStage::Detection] = open("ch_PP-OCRv4_det_infer.onnx");
        sessions_[OcrStage::Classification] = open("ch_ppocr_mobile_v2.0_cls_infer.onnx");
        sessions_[OcrStage::Recognition] = open("ch_PP-OCRv4_rec_infer.onnx");
    }
    // Seconds of one Run on `input`.
    double run(const Recorded& input)
    {
        Ort::Session& s = *sessions_.at(input.stage);
        Ort::AllocatorWithDefaultOptions alloc;
        // These smart pointers own the name strings. They must stay alive until Run returns, since
        // the arrays below only point into them.
        const auto in_name = s.GetInputNameAllocated(0, alloc);
        const auto out_name = s.GetOutputNameAllocated(0, alloc);
        const char* in_names[] = {in_name.get()};
        const char* out_names[] = {out_name.get()};
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        // The tensor is a view of input.data, not a copy, so `input` must outlive the call. The
        // const_cast is there because CreateTensor takes a non-const pointer even for data that is
        // only read.
        const Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data.data()),
                                                                  input.data.size(), input.shape.data(),
                                                                  input.shape.size());
        // The clock starts after the name lookups and the tensor set-up, and is read before `out`
        // is destroyed, so only Run itself is counted.
        const auto start = Clock::now();
        auto out = s.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
        return since(start);
    }

private:
    std::map<OcrStage, std::unique_ptr<Ort::Session>> sessions_;
};

// Scores the engine on a folder of pictures. A picture that cannot be opened or makes the engine
// throw is reported on stderr and scored as if nothing was read; the run goes on and still returns
// 0. Only an unreadable expected.tsv gives 2.
int run_cases(const QString& folder, bool details)
{
    QFile tsv(QDir(folder).filePath(QStringLiteral("expected.tsv")));
    if (!tsv.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(tsv.fileName()));
        return 2;
    }
    RapidOCR engine;
    // With --details, a checksum of every tensor handed to the models shows
    // whether a change of the engine altered its inputs at all.
    std::uint64_t input_hash = 1469598103934665603ull;
    // The observer holds input_hash by reference and the hash is never reset between pictures.
    // Each printed value therefore covers all tensors so far, and when two runs are compared, the
    // first differing "inputs" line marks the first picture whose inputs changed.
    if (details)
        engine.set_input_observer([&](const OcrModelInput& in) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(in.data->data());
            // Raw bytes are hashed rather than float values, so a change in the last bit of one
            // value shows.
            for (size_t i = 0; i < in.data->size() * sizeof(float); ++i)
                input_hash = (input_hash ^ bytes[i]) * 1099511628211ull;
            // The shape is mixed in too, so the same values in another layout give another
            // checksum.
            for (std::int64_t d : in.shape)
                input_hash = (input_hash ^ std::uint64_t(d)) * 1099511628211ull;
        });
    Score overall;
    QTextStream in(&tsv);
    in.setEncoding(QStringConverter::Utf8);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.trimmed().isEmpty())
            continue;
        // Only the first tab separates; later ones stay in the text. A line without a tab names a
        // picture in which no text is expected.
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        const QString name = tab < 0 ? line : line.left(tab);
        const QString expected = tab < 0 ? QString() : line.mid(tab + 1);
        ImageReadContext context(QDir(folder).filePath(name), true);
        const ImageOpenResult opened = context.open();
        QString got;
        // Declared outside the try so that the --details output below can use it; after an
        // exception it is still empty and no boxes are printed.
        OcrResult last;
        if (opened.ok()) {
            try {
                last = engine(opened.image);
                got = joined(last);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: %s\n", qPrintable(name), e.what());
            }
        } else {
            std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(opened.error));
        }
        Score one;
        one.add(expected, got);
        overall.add(expected, got);
        std::printf("%s\t%s\t%.3f\n", name.toUtf8().constData(), got.toUtf8().constData(), one.accuracy());
        if (details)
            std::printf("  inputs %016llx\n", static_cast<unsigned long long>(input_hash));
        if (details && last)
            for (const auto& l : *last)
                std::printf("  %.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f  %.4f  %s\n", l.box[0][0], l.box[0][1],
                            l.box[1][0], l.box[1][1], l.box[2][0], l.box[2][1], l.box[3][0], l.box[3][1], l.score,
                            l.text.c_str());
    }
    std::printf("accuracy: %.3f\n", overall.accuracy());
    return 0;
}

// Writes the rendered clean prints (PNG) and photograph-like pictures up to
// 12 MP (JPEG) with their expected texts, for --cases.
int write_cases(const QString& folder)
{
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(folder));
        return 2;
    }
    QFile tsv(QDir(folder).filePath(QStringLiteral("expected.tsv")));
    if (!tsv.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(tsv.fileName()));
        return 2;
    }
    int written = 0;
    // The table row is written only after its picture was saved, so expected.tsv never lists a
    // picture whose save failed. The format also gives the extension: "PNG" makes NAME.png.
    const auto write = [&](const ocr_test::TextCase& c, const char* format) {
        const QString name = c.name + QLatin1Char('.') + QString::fromLatin1(format).toLower();
        if (!c.picture.save(QDir(folder).filePath(name), format, 92))
            return false;
        tsv.write((name + QLatin1Char('\t') + c.lines.join(QLatin1Char(' ')) + QLatin1Char('\n')).toUtf8());
        ++written;
        return true;
    };
    // The first picture that cannot be saved ends the run with 2; files and rows already written
    // stay.
    for (const auto& c : ocr_test::clean_print_cases())
        if (!write(c, "PNG"))
            return 2;
    for (const auto& c : ocr_test::photo_cases())
        if (!write(c, "JPG"))
            return 2;
    std::printf("%d pictures and expected.tsv written to %s\n", written, qPrintable(folder));
    return 0;
}

// Works in two phases: an untimed round that records the tensors and scores the text, then the
// timed rounds. `cases`, `pictures` and `recorded` share one index.
int run_rendered(int rounds, bool photos)
{
    const auto cases = photos ? ocr_test::photo_cases() : ocr_test::clean_print_cases();
    std::vector<cv::Mat> pictures;
    for (const auto& c : cases)
        pictures.push_back(ocr_test::to_rgb_mat(c.picture));

    RapidOCR engine;
    RawModels raw(default_ocr_model_dir());
    // Warm-up round: records the tensors the engine hands to each model for
    // each picture, and scores the text.
    std::vector<std::vector<Recorded>> recorded(pictures.size());
    // The observer reads this by reference to know which picture a tensor belongs to, which is why
    // the warm-up loop uses it as its counter.
    size_t current = 0;
    engine.set_input_observer(
        [&](const OcrModelInput& in) { recorded[current].push_back({in.stage, in.shape, *in.data}); });
    Score score;
    size_t lines = 0;
    for (current = 0; current < cases.size(); ++current) {
        const OcrResult r = engine(pictures[current]);
        // Counted in this round only, so it is the number of lines per round, as the lines/s
        // figure needs.
        lines += r ? r->size() : 0;
        score.add(cases[current].lines.join(QLatin1Char(' ')), joined(r));
        std::printf("%-18s %s\n", qPrintable(cases[current].name), joined(r).toUtf8().constData());
        // The time is dropped: this gives the raw sessions their first run on each shape before
        // measuring.
        for (const auto& input : recorded[current])
            raw.run(input);
    }
    // Must come before the timed rounds. Copying tensors would count as engine time, and `current`
    // now equals the number of pictures, so recording on would index past the end of `recorded`.
    engine.set_input_observer({});

    // The engine and the raw runs take turns picture by picture, so that a
    // change in the machine's load touches both alike.
    double engine_seconds = 0, engine_model_seconds = 0, raw_seconds = 0;
    std::map<OcrStage, double> stage_seconds;
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < pictures.size(); ++i) {
            const auto start = Clock::now();
            engine(pictures[i]);
            engine_seconds += since(start);
            // The timings describe the latest call, so they are added up before the engine sees
            // the next picture.
            engine_model_seconds += engine.last_timings().model_runs;
            stage_seconds[OcrStage::Detection] += engine.last_timings().det;
            stage_seconds[OcrStage::Classification] += engine.last_timings().cls;
            stage_seconds[OcrStage::Recognition] += engine.last_timings().rec;
            for (const auto& input : recorded[i])
                raw_seconds += raw.run(input);
        }
    }

    // All sums run over every round. With 12 lines and 3 s of engine time in 3 rounds, this is 1 s
    // and the output says 12 lines/s.
    const double per_round = engine_seconds / rounds;
    std::printf("pictures: %zu, lines: %zu, rounds: %d\n", pictures.size(), lines, rounds);
    std::printf("engine: %.3f s per round (detection %.3f, direction %.3f, recognition %.3f), %.1f lines/s\n",
                per_round, stage_seconds[OcrStage::Detection] / rounds,
                stage_seconds[OcrStage::Classification] / rounds, stage_seconds[OcrStage::Recognition] / rounds,
                lines / per_round);
    std::printf("raw ONNX Runtime, same models and tensors: %.3f s per round\n", raw_seconds / rounds);
    std::printf("engine / raw: %.3f (goal <= 1.15); model runs inside the engine: %.3f s per round\n",
                engine_seconds / raw_seconds, engine_model_seconds / rounds);
    // For example, 2.0 s in the engine with 1.8 s of model runs gives 10 %.
    std::printf("outside the model runs: %.1f %% of the engine's time\n",
                100.0 * (engine_seconds - engine_model_seconds) / engine_seconds);
    if (photos)
        std::printf("character accuracy (photograph-like pictures up to 12 MP): %.3f\n", score.accuracy());
    else
        std::printf("character accuracy (clean prints): %.3f (goal >= 0.98)\n", score.accuracy());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv, "usage: ocr_bench [--photos] [--rounds N] | --cases FOLDER [--details] | --write-cases FOLDER\n"
                                       "Recognises rendered prints or photograph-like pictures (or FOLDER with its expected.tsv)\n"
                                       "with the engine and with raw ONNX Runtime runs of the same models.\n"))
        return 0;
    // Has to be set before QGuiApplication is made, which picks its platform then. A value already
    // in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    try {
        const auto usage = [] {
            std::fprintf(stderr, "usage: ocr_bench [--photos] [--rounds N] | --cases FOLDER [--details]"
                                 " | --write-cases FOLDER\n");
            return 2;
        };
        // The modes are tried in order: --cases wins over --write-cases, and the rendered run is
        // used when neither is given.
        const qsizetype cases = args.indexOf(QStringLiteral("--cases"));
        if (cases >= 0) {
            if (cases + 1 >= args.size())
                return usage();
            if (!bench::folder_or_empty("ocr_bench", "--cases", args.at(cases + 1)))
                return 2;
            return run_cases(args.at(cases + 1), args.contains(QStringLiteral("--details")));
        }
        const qsizetype write = args.indexOf(QStringLiteral("--write-cases"));
        if (write >= 0) {
            if (write + 1 >= args.size())
                return usage();
            return write_cases(args.at(write + 1));
        }
        const bool photos = args.contains(QStringLiteral("--photos"));
        const qsizetype rounds = args.indexOf(QStringLiteral("--rounds"));
        // Text that is not a number converts to 0 and is raised to 1 round. Without a value after
        // --rounds the default holds: 1 for photographs, 3 for clean prints.
        const int n = rounds >= 0 && rounds + 1 < args.size() ? std::max(1, args.at(rounds + 1).toInt())
                                                              : (photos ? 1 : 3);
        return run_rendered(n, photos);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ocr_bench: %s\n", e.what());
        return 1;
    }
}
