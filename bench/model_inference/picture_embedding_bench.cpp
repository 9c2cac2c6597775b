// Picture-embedding path (preparation + inference through FeatureExtract)
// against raw ONNX Runtime inference of the same graph on the same pictures,
// interleaved in one run so both see the same machine load. Each side is
// reported as the median of its rounds: one round slowed by the machine's
// other work moves a mean, not a median.
//
//   model_inference_bench --model vit_b16_bench.onnx [--batch 8] [--rounds 9] [--apart]
//
// --apart first runs each side alone (all its rounds in a row), then the two
// in turn: what one session costs the other when they take turns in one
// process.

#include "../bench_args.h"
#include "../cpu_time.h"
#include "modules/libs/log/logger.h"
#include "modules/model_inference/feature_predict.h"
#include "modules/model_inference/model_bytes.h"
#include "modules/model_inference/ort_env.h"

#include <QCoreApplication>
#include <QStringList>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace oriventa::model_inference;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kUsage = "usage: model_inference_bench --model FILE [--batch N] [--rounds N] [--apart]\n";

cv::Mat test_picture(int seed)
{
    cv::Mat img(480, 640, CV_8UC3);
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(img, img, {0, 0}, 3 + seed % 4);
    cv::rectangle(img, {40 * seed, 30}, {40 * seed + 200, 300}, cv::Scalar(200, 40 + 20 * seed, 90), -1);
    return img;
}

// Seconds per round of one side: median, fastest and slowest; and the CPU
// the whole process spent during its rounds (the model's threads and any
// other session's threads still spinning from the round before).
struct Rounds {
    std::vector<double> seconds;
    std::vector<double> cpu;

    void time(const std::function<void()>& step)
    {
        const double cpu_before = bench::cpu_seconds();
        const auto start = Clock::now();
        step();
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        cpu.push_back(bench::cpu_seconds() - cpu_before);
    }

    static double median_of(std::vector<double> s)
    {
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double median() const { return median_of(seconds); }
    double median_cpu() const { return median_of(cpu); }
    double fastest() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double slowest() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

void print_side(const char* name, const Rounds& r, int batch)
{
    std::printf("%s %.2f pictures/s (median round %.3f s, CPU %.3f s; rounds %.3f-%.3f s)\n", name,
                batch / r.median(), r.median(), r.median_cpu(), r.fastest(), r.slowest());
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv,
                             "usage: model_inference_bench --model FILE [--batch N] [--rounds N] [--apart]\n"
                             "Embeds pictures with FILE through the project's model class and through raw ONNX "
                             "Runtime, in turn; prints the median round of each.\n"
                             "--apart: each side alone first, then the two in turn.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    QString model_path;
    int batch = 8;
    int rounds = 9;
    bool apart = false;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == QStringLiteral("--model") && has_value)
            model_path = args[++i];
        else if (args[i] == QStringLiteral("--batch") && has_value)
            batch = args[++i].toInt();
        else if (args[i] == QStringLiteral("--rounds") && has_value)
            rounds = args[++i].toInt();
        else if (args[i] == QStringLiteral("--apart"))
            apart = true;
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (model_path.isEmpty() || batch <= 0 || rounds <= 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Logger log(QStringLiteral("logs/bench.log"), false, true);

    std::vector<cv::Mat> pictures;
    for (int i = 0; i < batch; ++i)
        pictures.push_back(test_picture(i));

    // The stand-in is stored plain: a shift of 0 still runs the shift code.
    ModelOptions options;
    options.weight_offset = 0.0;
    FeatureExtract model(false, model_path, false, 224, options);

    // The raw session is made as the loading routine makes its own: the
    // same options, the same threads.
    const ThreadCounts threads = model.session().thread_counts();
    Ort::SessionOptions raw_options = make_session_options(threads);
    Ort::Session raw(ort_env(), model.session().model_bytes().data(), model.session().model_bytes().size(),
                     raw_options);
    const std::vector<float> prepared = model.read_images(pictures);
    const std::vector<std::int64_t> shape{batch, 3, 224, 224};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const Ort::Value input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(prepared.data()),
                                                             prepared.size(), shape.data(), shape.size());
    const std::string in_str = model.input_names().front();
    const std::string out_str = model.output_names().front();
    const char* in_name = in_str.c_str();
    const char* out_name = out_str.c_str();

    auto run_path = [&] {
        const auto r = model.predict(pictures);
        if (!r.ok() || r.vectors.size() != static_cast<size_t>(batch)) {
            std::fprintf(stderr, "prediction failed: %s\n", r.error.toUtf8().constData());
            std::exit(1);
        }
    };
    auto run_raw = [&] {
        auto out = raw.Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, &out_name, 1);
        (void)out;
    };

    // One untimed round each: first-run allocations and kernel selection.
    run_path();
    run_raw();

    std::printf("model: %s\n", model_path.toUtf8().constData());
    std::printf("batch %d, %d rounds, %d intra-op / %d inter-op threads\n", batch, rounds, threads.intra_op,
                threads.inter_op);
    if (apart) {
        Rounds raw_alone, path_alone;
        for (int r = 0; r < rounds; ++r)
            raw_alone.time(run_raw);
        for (int r = 0; r < rounds; ++r)
            path_alone.time(run_path);
        std::printf("each alone:\n");
        print_side("  embedding path (640x480 RGB -> vectors):", path_alone, batch);
        print_side("  raw ONNX Runtime inference:             ", raw_alone, batch);
        std::printf("  ratio path/raw time: %.3f\n", path_alone.median() / raw_alone.median());
        std::printf("in turn:\n");
    }
    Rounds path_rounds, raw_rounds;
    for (int r = 0; r < rounds; ++r) {
        raw_rounds.time(run_raw);
        path_rounds.time(run_path);
    }
    print_side("embedding path (640x480 RGB -> vectors):", path_rounds, batch);
    print_side("raw ONNX Runtime inference:             ", raw_rounds, batch);
    const double ratio = path_rounds.median() / raw_rounds.median();
    std::printf("ratio path/raw time: %.3f (overhead %.1f %%)\n", ratio, 100.0 * (ratio - 1.0));
    return 0;
}
