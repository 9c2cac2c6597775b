#pragma once

#include <onnxruntime_cxx_api.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace oriventa::model_inference {

inline constexpr const char* kCpuProvider = "CPUExecutionProvider";
inline constexpr const char* kDmlProvider = "DmlExecutionProvider";

// Raised when a provider named in a provider list cannot be attached to the
// session options of this build.
class ProviderUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Attaches the providers of `providers`, in order, to `options`. The CPU
// provider needs nothing (ONNX Runtime always has it). "DmlExecutionProvider"
// is attached only by a Windows build against a DirectML-enabled ONNX Runtime;
// elsewhere it throws ProviderUnavailable with a readable text.
void append_execution_providers(Ort::SessionOptions& options, const std::vector<std::string>& providers);

// True when this build can attach `provider`.
bool provider_supported(const std::string& provider);

}  // namespace oriventa::model_inference
