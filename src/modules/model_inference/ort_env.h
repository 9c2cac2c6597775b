#pragma once

#include <onnxruntime_cxx_api.h>

namespace oriventa::model_inference {

// The one ONNX Runtime environment of the process. Created on first use and
// kept until the process ends; every session of every model shares it.
Ort::Env& ort_env();

}  // namespace oriventa::model_inference
