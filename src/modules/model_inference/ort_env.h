#pragma once

#include <onnxruntime_cxx_api.h>

namespace oriventa::model_inference {

// The one ONNX Runtime environment of the process. Created on first use and
// kept until the process ends; every session of every model shares it.
// Its messages go to the program's log, from this level up.
Ort::Env& ort_env();
OrtLoggingLevel ort_log_level();

}  // namespace oriventa::model_inference
