/*
 * Turns a text into an embedding. Construction loads the tokenizer vocabulary, then builds the
 * session from shifted model bytes; prediction tokenizes the text to a fixed context length and
 * passes the token matrix to the shared fallback routine.
 */
#include "modules/model_inference/feature_predict.h"

#include "modules/app_settings/app_settings.h"
#include "modules/model_inference/clip_tokenizer.h"
#include "modules/model_inference/model_bytes.h"

namespace oriventa::model_inference {
namespace {

constexpr std::int64_t kContextLength = 52;

SessionLoadSpec text_spec(bool need_GPU, const QString& onnx_path, const ModelOptions& options)
{
    // The tokenizer is part of loading the text model: a missing vocabulary
    // stops it before any session exists.
    try {
        clip_tokenizer::load_process_tokenizer();
    } catch (const std::exception& e) {
        // Rethrown as the load error type, so a vocabulary failure looks to the caller like any
        // other failed model load.
        throw ModelLoadError(e.what());
    }
    SessionLoadSpec spec;
    spec.need_gpu = need_GPU;
    spec.onnx_path = onnx_path;
    // An explicit option wins over the application setting, even when it is 0, because its
    // presence is tested. The value is captured by copy, so later changes of the setting do not
    // affect this spec.
    const double offset = options.weight_offset ? *options.weight_offset : Settings::instance().weight_offset();
    spec.read_bytes = [offset](const QString& path) { return read_shifted_model(path, offset); };
    spec.success_line = need_GPU ? QStringLiteral("Using GPU") : QStringLiteral("Using CPU");
    spec.fallback_line = QStringLiteral("Using CPU");
    spec.factory = options.factory;
    return spec;
}

}  // namespace

TextFeatureExtract::TextFeatureExtract(bool need_GPU, const QString& onnx_path, ModelOptions options)
    : need_gpu_(need_GPU), onnx_path_(onnx_path), session_(text_spec(need_GPU, onnx_path, options))
{
    session_.require_session();
}

EmbeddingResult TextFeatureExtract::predict(const QString& text)
{
    // The retry tokenizes again, so a tokenizer error comes back from it.
    return predict_with_fallback(
        session_,
        [&text] {
            clip_tokenizer::TokenMatrix ids = clip_tokenizer::tokenize(text, kContextLength);
            return InputTensor(std::move(ids.data), {ids.rows, ids.cols});
        },
        RetryInput::PrepareAgain);
}

}  // namespace oriventa::model_inference
