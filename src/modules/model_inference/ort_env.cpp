#include "modules/model_inference/ort_env.h"

#include "modules/libs/log/logger.h"

#include <string>

namespace oriventa::model_inference {

namespace {

// ONNX Runtime's own lines (graph optimisations it skips, initialisers it
// removes) would go to the standard error stream; the ones that pass its
// threshold join the program's log instead.
void ORT_API_CALL ort_message_to_log(void*, OrtLoggingLevel severity, const char* category, const char*,
                                     const char*, const char* message)
{
    const std::string line = std::string("onnxruntime ") + (category ? category : "") + ": " + (message ? message : "");
    if (severity >= ORT_LOGGING_LEVEL_ERROR)
        logger().error(line);
    else if (severity == ORT_LOGGING_LEVEL_WARNING)
        logger().warning(line);
    else
        logger().info(line);
}

}  // namespace

OrtLoggingLevel ort_log_level()
{
    // Warnings of the runtime are about its own choices, not about our
    // models or pictures: only errors are written.
    return ORT_LOGGING_LEVEL_ERROR;
}

Ort::Env& ort_env()
{
    // Function-local static: thread-safe creation, never destroyed before the
    // sessions that outlive main() in static storage.
    static Ort::Env* env = new Ort::Env(ort_log_level(), "oriventa", &ort_message_to_log, nullptr);
    return *env;
}

}  // namespace oriventa::model_inference
