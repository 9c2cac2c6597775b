#include "modules/model_inference/detector_session.h"

#include "modules/libs/log/console_line.h"

#include <cstdio>
#include <stdexcept>

namespace oriventa::model_inference {

const float* float_tensor_data(const Ort::Value& value, const std::string& what)
{
    if (!value.IsTensor())
        throw std::runtime_error(what + " is not a tensor");
    if (value.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error(what + " is not a float32 tensor");
    return value.GetTensorData<float>();
}

void print_line(const QString& line)
{
    // One write per line, so fall-back lines of concurrent detections never interleave.
    oriventa::console_line(line);
}

void print_line(const std::string& line)
{
    oriventa::console_line(QString::fromStdString(line));
}

DetectorSession::DetectorSession(DetectorSessionSpec spec)
{
    auto bytes = std::make_shared<std::string>(std::move(spec.model_bytes));
    auto load_error = std::make_shared<QString>();
    const QString failed = QStringLiteral("Failed to load model: ");

    SessionLoadSpec load;
    load.need_gpu = spec.need_gpu;
    load.onnx_path = spec.onnx_path;
    load.read_bytes = [bytes](const QString&) { return std::move(*bytes); };
    load.success_line = spec.success_line;
    load.fallback_line = spec.fallback_line;
    load.factory = spec.factory;
    // Every detector session has one intra-op and one inter-op thread,
    // whatever the machine; the shared pool is for the embedders.
    load.threads = ThreadCounts{1, 1};
    // Console lines as the detectors print them; a loading failure is raised
    // to the constructor instead of being printed.
    load.report = [load_error, failed](ReportLevel, const QString& line) {
        // The detectors print the creation fall-back with a blank between the
        // fixed text (which ends in one) and the error: two in all.
        static const QString fallback = QStringLiteral("GPU not available or incompatible, falling back to CPU. Error: ");
        if (line.startsWith(failed))
            *load_error = line.mid(failed.size());
        else if (line == QStringLiteral("Model file not found"))
            *load_error = line;
        else if (line.startsWith(fallback))
            print_line(fallback + QLatin1Char(' ') + line.mid(fallback.size()));
        else if (!line.isEmpty())
            print_line(line);
    };
    session_ = std::make_unique<ModelSession>(std::move(load));
    if (!session_->has_session())
        throw ModelLoadError(load_error->isEmpty() ? std::string("No model session could be created")
                                                   : load_error->toStdString());
    session_->require_session();
    serialise_runs_ = spec.need_gpu && session_->on_requested_provider();
}

std::vector<Ort::Value> DetectorSession::run(const InputTensor& input)
{
    std::shared_lock swap_lock(swap_mutex_);
    if (serialise_runs_) {
        std::lock_guard one_at_a_time(run_mutex_);
        return session_->run(input);
    }
    return session_->run(input);
}

void DetectorSession::rebuild_cpu_session()
{
    std::unique_lock swap_lock(swap_mutex_);
    session_->rebuild_cpu_session();
    serialise_runs_ = false;
}

}  // namespace oriventa::model_inference
