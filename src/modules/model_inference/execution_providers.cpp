/*
 * Maps provider names to what can be attached to ONNX Runtime session options. One macro settles
 * whether DirectML is compiled in, and both the attaching code and the support query test it, so
 * the two agree.
 */
#include "modules/model_inference/execution_providers.h"

#if defined(_WIN32) && defined(ORIVENTA_WITH_DIRECTML) && __has_include(<dml_provider_factory.h>)
#include <dml_provider_factory.h>
#define ORIVENTA_HAVE_DML 1
#endif

namespace oriventa::model_inference {
namespace {

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names) {
        if (!out.empty())
            out += ", ";
        out += n;
    }
    return out;
}

void append_dml(Ort::SessionOptions& options)
{
#ifdef ORIVENTA_HAVE_DML
    // Default device (adapter 0). Options DirectML cannot honour (memory
    // patterns, parallel execution) are left for ONNX Runtime to override.
    Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_DML(options, 0));
#else
    (void)options;
    // Compiled in place of the real call, so asking for DirectML fails here with the list of
    // available providers instead of quietly running on the CPU.
    throw ProviderUnavailable(std::string(kDmlProvider)
                              + " is not available in this build of ONNX Runtime (available providers: "
                              + joined(Ort::GetAvailableProviders()) + ")");
#endif
}

}  // namespace

bool provider_supported(const std::string& provider)
{
    if (provider == kCpuProvider)
        return true;
#ifdef ORIVENTA_HAVE_DML
    if (provider == kDmlProvider)
        return true;
#endif
    return false;
}

void append_execution_providers(Ort::SessionOptions& options, const std::vector<std::string>& providers)
{
    for (const auto& provider : providers) {
        if (provider == kCpuProvider)
            continue;  // always present, and last in ONNX Runtime's own order
        if (provider == kDmlProvider) {
            append_dml(options);
            continue;
        }
        // Providers earlier in the list may already be attached when this throws, so options can
        // be left partly set up.
        throw ProviderUnavailable("Unknown execution provider: " + provider);
    }
}

}  // namespace oriventa::model_inference
