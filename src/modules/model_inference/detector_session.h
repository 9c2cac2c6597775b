#pragma once
// The detectors' use of the shared loading routine (ModelSession): always one
// intra-op and one inter-op thread, console lines instead of log records,
// loading errors raised to the constructor, and a session that several
// threads may run while one of them replaces it by a CPU session.

#include "modules/model_inference/model_session.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace oriventa::model_inference {

struct DetectorSessionSpec {
    bool need_gpu = false;
    QString onnx_path;            // only named in errors; the bytes are given
    std::string model_bytes;      // the model as handed to ONNX Runtime
    QString success_line;         // printed after the requested session exists; empty: nothing
    QString fallback_line;        // printed after the creation fall-back
    std::shared_ptr<SessionFactory> factory;  // empty: default_session_factory()
};

class DetectorSession {
public:
    // Creates the session with the creation fall-back. Throws ModelLoadError
    // with the runtime's text when not even the CPU session can be made.
    explicit DetectorSession(DetectorSessionSpec spec);

    const std::vector<std::string>& input_names() const { return session_->input_names(); }
    const std::vector<std::string>& output_names() const { return session_->output_names(); }
    const std::vector<ModelDim>& input_shape() const { return session_->input_shape(); }

    // One run on the current session. Runs of a CPU session go side by side;
    // a DirectML session takes one run at a time. Throws on failure.
    std::vector<Ort::Value> run(const InputTensor& input);

    // Replaces the session by a single-threaded CPU session built from the
    // kept model bytes; waits for runs under way. Throws on failure.
    void rebuild_cpu_session();

private:
    std::unique_ptr<ModelSession> session_;
    bool serialise_runs_ = false;
    mutable std::shared_mutex swap_mutex_;  // shared: runs; exclusive: the swap
    std::mutex run_mutex_;                  // one run at a time where the provider needs it
};

// The data of a model output read as 32-bit floats. Throws
// std::runtime_error naming `what` when the value is not a float32 tensor,
// so that an output of another element type (a half-precision export, say)
// is never read past the end of its buffer.
const float* float_tensor_data(const Ort::Value& value, const std::string& what);

// Plain console line on standard output (the detectors' progress lines).
void print_line(const QString& line);
void print_line(const std::string& line);

}  // namespace oriventa::model_inference
