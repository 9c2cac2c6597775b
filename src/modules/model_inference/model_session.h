#pragma once

// The loading routine shared by every model class: session options, model
// bytes, provider choice with the CPU fall-backs, and the run-time rebuild.
//
//   ModelSession s(spec);        // never throws; logs as the spec's report asks
//   s.require_session();         // throws ModelLoadError when nothing loaded
//   auto out = s.run(input);     // one attempt, throws on failure
//   s.rebuild_cpu_session();     // single-threaded CPU session for good
//
// Model classes hold one ModelSession by value and add their own input
// preparation and output handling on top.

#include "modules/model_inference/session_factory.h"

#include <onnxruntime_cxx_api.h>

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace oriventa::model_inference {

// A model object could not be created: no session exists.
class ModelLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Said in words the search's error bar can show when a model file is not
// where it belongs: which file, and how it gets there.
std::string missing_model_message(const QString& path);

struct ThreadCounts {
    int intra_op = 1;
    int inter_op = 1;
    bool operator==(const ThreadCounts&) const = default;
};

// Half the logical processors (rounded down) with 2 inter-op threads on
// machines with 8 or more; otherwise 1 and 1.
ThreadCounts session_thread_counts(unsigned logical_processors);
// The counts for this machine.
ThreadCounts machine_thread_counts();
// Options for a session with `counts` threads. With the machine's counts
// (more than one intra-op thread) the session runs on the process's shared
// pool (ort_env.h); other counts get threads of the session's own, and one
// intra-op thread means the calling thread alone.
Ort::SessionOptions make_session_options(ThreadCounts counts);

enum class ReportLevel { Info, Error };
// Where loading and fall-back lines go.
using ReportFn = std::function<void(ReportLevel, const QString&)>;
// The shared application log (info/error records).
ReportFn logger_report();
// Plain lines on standard output.
ReportFn stdout_report();

// Produces the model bytes from the file path (plain, weight-shifted,
// decrypted...). Throws on failure.
using ModelBytesReader = std::function<std::string(const QString& path)>;

struct SessionLoadSpec {
    bool need_gpu = false;
    QString onnx_path;
    ModelBytesReader read_bytes;       // empty: the file as stored
    QString success_line;              // after the requested provider's session exists
    QString fallback_line;             // after the creation fall-back's CPU session exists
    ReportFn report;                   // empty: logger_report()
    std::shared_ptr<SessionFactory> factory;  // empty: default_session_factory()
    std::optional<ThreadCounts> threads;      // empty: machine_thread_counts()
};

// One dimension of a model input: a number, or -1 with a symbolic name.
struct ModelDim {
    std::int64_t value = -1;
    std::string symbol;
};

// A tensor owned together with its data, fed to a run.
class InputTensor {
public:
    InputTensor() = default;
    InputTensor(std::vector<float> data, std::vector<std::int64_t> shape);
    InputTensor(std::vector<std::int64_t> data, std::vector<std::int64_t> shape);

    // A view over the owned data; valid while this object lives unchanged.
    Ort::Value value() const;
    const std::vector<std::int64_t>& shape() const { return shape_; }
    const std::vector<float>& floats() const { return f32_; }
    const std::vector<std::int64_t>& ints() const { return i64_; }
    // Hands the float buffer back (for reuse by the next input) and leaves
    // this tensor empty.
    std::vector<float> release_floats() { return std::exchange(f32_, {}); }

private:
    std::vector<float> f32_;
    std::vector<std::int64_t> i64_;
    std::vector<std::int64_t> shape_;
    bool is_int_ = false;
};

class ModelSession {
public:
    // Runs the loading routine at once: options, bytes, session with the
    // creation fall-back, input and output details. Never throws; whether a
    // session exists is told by has_session().
    explicit ModelSession(SessionLoadSpec spec);

    bool has_session() const { return session_ != nullptr; }
    // Throws ModelLoadError when no session exists.
    void require_session() const;

    const std::vector<std::string>& input_names() const { return input_names_; }
    const std::vector<std::string>& output_names() const { return output_names_; }
    // Shape of the first input as the session reports it; empty when none.
    const std::vector<ModelDim>& input_shape() const { return input_shape_; }
    // The model exactly as handed to ONNX Runtime, kept for rebuilding.
    const std::string& model_bytes() const { return onnx_file_; }
    ThreadCounts thread_counts() const { return threads_; }
    bool on_requested_provider() const { return on_requested_provider_; }

    // One run: `input` under the first input name, every output requested.
    // Throws on failure (also when no session exists).
    std::vector<Ort::Value> run(const InputTensor& input);

    // Replaces the session by a CPU-only session with one intra-op and one
    // inter-op thread, built from model_bytes(). Throws on failure.
    void rebuild_cpu_session();

    void report(ReportLevel level, const QString& line) const { report_(level, line); }

private:
    void load();
    void read_details();

    SessionLoadSpec spec_;
    ReportFn report_;
    std::shared_ptr<SessionFactory> factory_;
    ThreadCounts threads_;
    std::string onnx_file_;
    std::unique_ptr<Ort::Session> session_;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
    std::vector<ModelDim> input_shape_;
    bool on_requested_provider_ = false;
};

}  // namespace oriventa::model_inference
