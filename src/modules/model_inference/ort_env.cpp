#include "modules/model_inference/ort_env.h"

#include "modules/libs/log/logger.h"
#include "modules/model_inference/model_session.h"

#include <atomic>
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

std::atomic<bool> g_threads_spin{true};
std::atomic<bool> g_env_created{false};

Ort::Env* make_env()
{
    const ThreadCounts pool = machine_thread_counts();
    Ort::ThreadingOptions threading;
    threading.SetGlobalIntraOpNumThreads(pool.intra_op);
    threading.SetGlobalInterOpNumThreads(pool.inter_op);
    threading.SetGlobalSpinControl(g_threads_spin ? 1 : 0);
    auto* env = new Ort::Env(threading, &ort_message_to_log, nullptr, ort_log_level(), "oriventa");
    g_env_created = true;
    return env;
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
    static Ort::Env* env = make_env();
    return *env;
}

void set_session_threads_spin(bool spin)
{
    if (g_env_created && spin != g_threads_spin)
        logger().error(QStringLiteral("The model threads' spinning can only be set before the first model session"));
    else
        g_threads_spin = spin;
}

bool session_threads_spin()
{
    return g_threads_spin;
}

}  // namespace oriventa::model_inference
