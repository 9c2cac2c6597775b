#pragma once

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <string>
#include <vector>

namespace oriventa::model_inference {

// Creates and runs ONNX Runtime sessions for the model classes. The default
// creates real sessions from model bytes in memory; tests derive from it to
// make a creation or a run fail on purpose while the sessions stay real.
class SessionFactory {
public:
    virtual ~SessionFactory() = default;

    // Builds a session from the serialised model `model_bytes` with `options`
    // and the execution providers `providers` (in order). Throws on failure.
    virtual std::unique_ptr<Ort::Session> create(const std::string& model_bytes, Ort::SessionOptions& options,
                                                 const std::vector<std::string>& providers);

    // Runs `session` feeding `input` under `input_name` and asking for
    // `output_names`. Throws on failure.
    virtual std::vector<Ort::Value> run(Ort::Session& session, const char* input_name, const Ort::Value& input,
                                        const std::vector<const char*>& output_names);
};

// The process-wide default factory.
std::shared_ptr<SessionFactory> default_session_factory();

}  // namespace oriventa::model_inference
