#include "modules/model_inference/ort_env.h"

namespace oriventa::model_inference {

Ort::Env& ort_env()
{
    // Function-local static: thread-safe creation, never destroyed before the
    // sessions that outlive main() in static storage.
    static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "oriventa");
    return *env;
}

}  // namespace oriventa::model_inference
