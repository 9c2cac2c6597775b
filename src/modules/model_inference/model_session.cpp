/*
 * Loads an ONNX model into an ONNX Runtime session, falls back to the CPU when the requested
 * provider fails, and runs the session on one input tensor. Construction does the whole load and
 * reports a model failure through report_ instead of throwing, so a constructed object may hold no
 * session; require_session() turns that state into an exception. The model bytes stay in
 * onnx_file_, which lets rebuild_cpu_session() replace the session later without reading the file.
 * Sessions are created and run through factory_.
 */
#include "modules/model_inference/model_session.h"

#include "modules/libs/log/logger.h"
#include "modules/model_inference/execution_providers.h"
#include "modules/model_inference/model_bytes.h"
#include "modules/model_inference/ort_env.h"

#include <QFileInfo>

#include <cstdio>
#include <thread>

namespace oriventa::model_inference {
namespace {

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// One description of CPU memory, built on first use and shared by all input tensors.
Ort::MemoryInfo& cpu_memory()
{
    static Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return info;
}

}  // namespace

// The order is intra-op, then inter-op: 16 logical processors give {8, 2}, 8 give {4, 2} and 6
// give {1, 1}. hardware_concurrency() may answer 0 when it cannot tell, which also gives {1, 1}.
ThreadCounts session_thread_counts(unsigned logical_processors)
{
    if (logical_processors >= 8)
        return {static_cast<int>(logical_processors / 2), 2};
    return {1, 1};
}

ThreadCounts machine_thread_counts()
{
    return session_thread_counts(std::thread::hardware_concurrency());
}

Ort::SessionOptions make_session_options(ThreadCounts counts)
{
    Ort::SessionOptions options;
    // With the machine's own counts the session uses the thread pools of the Ort environment,
    // which must have been created with global pools. The counts and spin settings below configure
    // a session's own pools, hence the early return. {1, 1} never comes this way, even where it is
    // the machine's count.
    if (counts.intra_op > 1 && counts == machine_thread_counts()) {
        options.DisablePerSessionThreads();
        return options;
    }
    options.SetIntraOpNumThreads(counts.intra_op);
    options.SetInterOpNumThreads(counts.inter_op);
    if (!session_threads_spin()) {
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    }
    return options;
}

ReportFn logger_report()
{
    return [](ReportLevel level, const QString& line) {
        if (level == ReportLevel::Error)
            logger().error(line);
        else
            logger().info(line);
    };
}

ReportFn stdout_report()
{
    return [](ReportLevel, const QString& line) {
        std::fputs(line.toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        // Flushed per line, so a reader on a pipe sees each report at once.
        std::fflush(stdout);
    };
}

InputTensor::InputTensor(std::vector<float> data, std::vector<std::int64_t> shape)
    : f32_(std::move(data)), shape_(std::move(shape)), is_int_(false)
{
}

InputTensor::InputTensor(std::vector<std::int64_t> data, std::vector<std::int64_t> shape)
    : i64_(std::move(data)), shape_(std::move(shape)), is_int_(true)
{
}

// The returned value borrows this object's buffer instead of copying it, so the InputTensor must
// outlive it and stay unchanged meanwhile. The const_cast is there because CreateTensor takes a
// non-const pointer.
Ort::Value InputTensor::value() const
{
    if (is_int_)
        return Ort::Value::CreateTensor<std::int64_t>(cpu_memory(), const_cast<std::int64_t*>(i64_.data()),
                                                      i64_.size(), shape_.data(), shape_.size());
    return Ort::Value::CreateTensor<float>(cpu_memory(), const_cast<float*>(f32_.data()), f32_.size(),
                                           shape_.data(), shape_.size());
}

// The other members are initialised from spec_, not from the moved-from parameter, so spec_ has to
// be declared before them.
ModelSession::ModelSession(SessionLoadSpec spec)
    : spec_(std::move(spec)),
      report_(spec_.report ? spec_.report : logger_report()),
      factory_(spec_.factory ? spec_.factory : default_session_factory()),
      threads_(spec_.threads.value_or(machine_thread_counts()))
{
    load();
}

void ModelSession::load()
{
    // Building the options is deliberately outside the guards: a failure
    // there is a broken runtime, not a broken model.
    Ort::SessionOptions options = make_session_options(threads_);
    try {
        if (!QFileInfo::exists(spec_.onnx_path)) {
            report_(ReportLevel::Error, QStringLiteral("Model file not found"));
        } else {
            // A read error goes to the outer catch: without bytes there is nothing to retry on the
            // CPU.
            onnx_file_ = spec_.read_bytes ? spec_.read_bytes(spec_.onnx_path) : read_model_file(spec_.onnx_path);
            const std::vector<std::string> providers{spec_.need_gpu ? kDmlProvider : kCpuProvider};
            try {
                session_ = factory_->create(onnx_file_, options, providers);
                on_requested_provider_ = true;
                report_(ReportLevel::Info, spec_.success_line);
            } catch (const std::exception& e) {
                report_(ReportLevel::Info,
                        QStringLiteral("GPU not available or incompatible, falling back to CPU. Error: ") + error_text(e));
                // Fresh options with the same thread counts: the failed
                // attempt may have attached a provider to the first ones.
                Ort::SessionOptions cpu_options = make_session_options(threads_);
                // A second failure here also lands in the outer catch and leaves no session.
                session_ = factory_->create(onnx_file_, cpu_options, {kCpuProvider});
                report_(ReportLevel::Info, spec_.fallback_line);
            }
        }
    } catch (const std::exception& e) {
        session_.reset();
        report_(ReportLevel::Error, QStringLiteral("Failed to load model: ") + error_text(e));
    } catch (...) {
        session_.reset();
        report_(ReportLevel::Error, QStringLiteral("Failed to load model: unknown error"));
    }
    // Called after a failed load too, where it leaves the names and shape empty.
    read_details();
}

void ModelSession::read_details()
{
    input_names_.clear();
    output_names_.clear();
    input_shape_.clear();
    if (!session_)
        return;
    Ort::AllocatorWithDefaultOptions allocator;
    // The allocated name is freed at the end of the statement, after emplace_back has copied it.
    for (size_t i = 0; i < session_->GetInputCount(); ++i)
        input_names_.emplace_back(session_->GetInputNameAllocated(i, allocator).get());
    for (size_t i = 0; i < session_->GetOutputCount(); ++i)
        output_names_.emplace_back(session_->GetOutputNameAllocated(i, allocator).get());
    if (!input_names_.empty()) {
        const auto info = session_->GetInputTypeInfo(0);
        // Only the first input is described; if it is not a tensor, input_shape_ stays empty.
        if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
            const auto tensor = info.GetTensorTypeAndShapeInfo();
            const auto dims = tensor.GetShape();
            // The symbol pointers belong to the type info, so they are copied into strings while
            // it is alive. A dynamic dimension has the value -1: [-1, 3] with a first dimension
            // named "batch" becomes {-1, "batch"}, {3, ""}.
            std::vector<const char*> symbols(dims.size(), nullptr);
            tensor.GetSymbolicDimensions(symbols.data(), symbols.size());
            for (size_t d = 0; d < dims.size(); ++d)
                input_shape_.push_back({dims[d], symbols[d] ? std::string(symbols[d]) : std::string()});
        }
    }
}

std::string missing_model_message(const QString& path)
{
    return "缺少模型文件 " + path.toStdString() + "：请在模型下载窗口下载，或把它放入程序文件夹的 model 文件夹";
}

// A missing file is tested first, to give the user the message that says how to get the model. The
// file is looked up at the time of the call, and only when there is no session.
void ModelSession::require_session() const
{
    if (!session_ && !QFileInfo::exists(spec_.onnx_path))
        throw ModelLoadError(missing_model_message(spec_.onnx_path));
    if (!session_)
        throw ModelLoadError("No model session could be created for " + spec_.onnx_path.toStdString());
    if (input_names_.empty() || output_names_.empty())
        throw ModelLoadError("The model " + spec_.onnx_path.toStdString() + " has no inputs or no outputs");
}

// Feeds the first input only and asks for every output, in the model's order. The name pointers
// borrow from the member strings and the value borrows from `input`; all of them last until the
// factory's run returns.
std::vector<Ort::Value> ModelSession::run(const InputTensor& input)
{
    if (!session_)
        throw std::runtime_error("No model session");
    if (input_names_.empty())
        throw std::runtime_error("The model has no inputs");
    std::vector<const char*> outputs;
    outputs.reserve(output_names_.size());
    for (const auto& name : output_names_)
        outputs.push_back(name.c_str());
    const Ort::Value value = input.value();
    return factory_->run(*session_, input_names_.front().c_str(), value, outputs);
}

void ModelSession::rebuild_cpu_session()
{
    Ort::SessionOptions options = make_session_options({1, 1});
    // Created before anything is replaced: if this throws, the old session, its thread counts and
    // its provider flag stay as they were. Names and shape need no new reading, since the bytes
    // are the same.
    auto fresh = factory_->create(onnx_file_, options, {kCpuProvider});
    session_ = std::move(fresh);
    threads_ = {1, 1};
    on_requested_provider_ = false;
}

}  // namespace oriventa::model_inference
