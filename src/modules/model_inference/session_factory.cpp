/*
 * Builds ONNX Runtime sessions from model bytes held in memory and runs them with one named input.
 * Both steps are virtual, so a derived factory can replace either one while keeping the other.
 */
#include "modules/model_inference/session_factory.h"

#include "modules/model_inference/execution_providers.h"
#include "modules/model_inference/ort_env.h"

namespace oriventa::model_inference {

std::unique_ptr<Ort::Session> SessionFactory::create(const std::string& model_bytes, Ort::SessionOptions& options,
                                                     const std::vector<std::string>& providers)
{
    // The session takes its configuration from the options during construction, so the providers
    // have to be appended first.
    append_execution_providers(options, providers);
    return std::make_unique<Ort::Session>(ort_env(), model_bytes.data(), model_bytes.size(), options);
}

std::vector<Ort::Value> SessionFactory::run(Ort::Session& session, const char* input_name, const Ort::Value& input,
                                            const std::vector<const char*>& output_names)
{
    return session.Run(Ort::RunOptions{nullptr}, &input_name, &input, 1, output_names.data(), output_names.size());
}

std::shared_ptr<SessionFactory> default_session_factory()
{
    // Created on the first call and shared afterwards; initialisation of a local static is
    // thread-safe.
    static const auto factory = std::make_shared<SessionFactory>();
    return factory;
}

}  // namespace oriventa::model_inference
