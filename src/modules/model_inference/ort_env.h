#pragma once

#include <onnxruntime_cxx_api.h>

namespace oriventa::model_inference {

// The one ONNX Runtime environment of the process. Created on first use and
// kept until the process ends; every session of every model shares it.
// Its messages go to the program's log, from this level up.
//
// It also holds the process's one intra-op thread pool, of
// machine_thread_counts() threads (model_session.h): every session made with
// those counts runs on it rather than on a pool of its own. The analysis
// runs several models in turn (pictures, faces, text recognition); with a
// pool each, the idle threads of the model that just ran kept spinning on
// the cores the next one needed.
Ort::Env& ort_env();
OrtLoggingLevel ort_log_level();

// Whether the shared pool's idle threads spin waiting for the next piece of
// work (the default: the lowest latency when the cores are free). A process
// that feeds its sessions from other processes (the scan) turns it off:
// between its batches the spinning only takes the cores its own loaders
// need. Fixed when the environment is created, so it must be called before
// the process's first session; later calls only log that they came too late.
void set_session_threads_spin(bool spin);
bool session_threads_spin();

}  // namespace oriventa::model_inference
