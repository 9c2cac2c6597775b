// Picture-embedding path (preparation + inference through FeatureExtract)
// against raw ONNX Runtime inference of the same graph on the same pictures,
// interleaved in one run so both see the same machine load.
//
//   model_inference_bench --model vit_b16_bench.onnx [--batch 8] [--rounds 5]

#include "../bench_args.h"
#include "modules/libs/log/logger.h"
#include "modules/model_inference/feature_predict.h"
#include "modules/model_inference/model_bytes.h"
#include "modules/model_inference/ort_env.h"

#include <QCoreApplication>
#include <QStringList>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace oriventa::model_inference;
using Clock = std::chrono::steady_clock;

namespace {

cv::Mat test_picture(int seed)
{
    cv::Mat img(480, 640, CV_8UC3);
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(img, img, {0, 0}, 3 + seed % 4);
    cv::rectangle(img, {40 * seed, 30}, {40 * seed + 200, 300}, cv::Scalar(200, 40 + 20 * seed, 90), -1);
    return img;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv, "usage: model_inference_bench --model FILE [--batch N] [--rounds N]\n"
                                       "Embeds pictures with FILE through the project's model class and through raw ONNX Runtime.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    QString model_path;
    int batch = 8;
    int rounds = 5;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--model"))
            model_path = args[i + 1];
        else if (args[i] == QStringLiteral("--batch"))
            batch = args[i + 1].toInt();
        else if (args[i] == QStringLiteral("--rounds"))
            rounds = args[i + 1].toInt();
    }
    if (model_path.isEmpty() || batch <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: model_inference_bench --model FILE [--batch N] [--rounds N]\n");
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

    const ThreadCounts threads = model.session().thread_counts();
    Ort::SessionOptions raw_options = make_session_options(threads);
    Ort::Session raw(ort_env(), model.session().model_bytes().data(), model.session().model_bytes().size(),
                     raw_options);
    const std::vector<float> prepared = model.read_images(pictures);
    const std::vector<std::int64_t> shape{batch, 3, 224, 224};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const Ort::Value input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(prepared.data()),
                                                             prepared.size(), shape.data(), shape.size());
    const char* in_name = "image";
    const char* out_name = "features";
    const std::string in_str = model.input_names().front();
    const std::string out_str = model.output_names().front();
    in_name = in_str.c_str();
    out_name = out_str.c_str();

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
    double path_seconds = 0;
    double raw_seconds = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        run_raw();
        raw_seconds += seconds_since(start);
        start = Clock::now();
        run_path();
        path_seconds += seconds_since(start);
    }
    const double pictures_total = static_cast<double>(batch) * rounds;
    std::printf("model: %s\n", model_path.toUtf8().constData());
    std::printf("batch %d, %d rounds, %d intra-op / %d inter-op threads\n", batch, rounds, threads.intra_op,
                threads.inter_op);
    std::printf("embedding path (640x480 RGB -> vectors): %.2f pictures/s\n", pictures_total / path_seconds);
    std::printf("raw ONNX Runtime inference:              %.2f pictures/s\n", pictures_total / raw_seconds);
    std::printf("ratio path/raw time: %.3f (overhead %.1f %%)\n", path_seconds / raw_seconds,
                100.0 * (path_seconds / raw_seconds - 1.0));
    return 0;
}
