#pragma once

#include "modules/model_inference/model_session.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace oriventa::model_inference {

// Result of an embedding model's predict: one raw (not normalised) vector
// per input, in input order; or, when both the first attempt and the CPU
// retry failed, the retry's error text and no vectors.
struct EmbeddingResult {
    std::vector<std::vector<float>> vectors;
    bool failed = false;
    QString error;

    bool ok() const { return !failed; }
};

// Options the embedding model constructors take beyond the model's own
// arguments.
struct ModelOptions {
    // Weight shift of protected model files; unset: Settings' weight_offset().
    std::optional<double> weight_offset;
    // Session creation and runs; unset: the default (real) factory.
    std::shared_ptr<SessionFactory> factory;
};

enum class RetryInput {
    ReuseFirst,    // the retry feeds the input the first attempt prepared
    PrepareAgain,  // the retry prepares the input anew
};

// One prediction with the run-time fall-back: prepare, run, take the first
// output's rows. On any error: log it, move `session` to a fresh
// single-threaded CPU session for good, log that, try once more; if that
// fails too, log it and return its text. Never throws.
EmbeddingResult predict_with_fallback(ModelSession& session, const std::function<InputTensor()>& prepare,
                                      RetryInput retry);

// Rows of a (n, width) float tensor. Throws when the output has another
// rank or element type.
std::vector<std::vector<float>> output_rows(const Ort::Value& output);

}  // namespace oriventa::model_inference
