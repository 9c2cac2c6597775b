/*
 * Runs an embedding model once and, if that attempt throws, once more on a rebuilt CPU session.
 * Preparing the input, running the session and reading the rows share one try block, so a failure
 * in any of them leads to the retry. The output checks throw on an unexpected tensor and so feed
 * that same path. The caller's session is itself rebuilt, so its later runs use the CPU too.
 */
#include "modules/model_inference/embedding_run.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace oriventa::model_inference {
namespace {

std::vector<std::vector<float>> first_output_rows(std::vector<Ort::Value>& outputs)
{
    if (outputs.empty())
        throw std::runtime_error("The model returned no output");
    return output_rows(outputs.front());
}

std::string shape_text(const std::vector<std::int64_t>& shape)
{
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + ")";
}

}  // namespace

std::vector<std::vector<float>> output_rows(const Ort::Value& output)
{
    if (!output.IsTensor())
        throw std::runtime_error("The model's first output is not a tensor");
    const auto info = output.GetTensorTypeAndShapeInfo();
    const auto shape = info.GetShape();
    // Checked before the data is read: the copy below relies on 32-bit floats and exactly two
    // dimensions. For shape (2, 3), row 1 takes values 3 to 5.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape.size() != 2)
        throw std::runtime_error("The model's first output is not a float32 matrix: shape " + shape_text(shape));
    const float* data = output.GetTensorData<float>();
    std::vector<std::vector<float>> rows(static_cast<size_t>(shape[0]));
    for (std::int64_t r = 0; r < shape[0]; ++r)
        rows[r].assign(data + r * shape[1], data + (r + 1) * shape[1]);
    return rows;
}

EmbeddingResult predict_with_fallback(ModelSession& session, const std::function<InputTensor()>& prepare,
                                      RetryInput retry)
{
    // Declared outside the try block so that an input prepared before a failed run is still there
    // for ReuseFirst.
    std::optional<InputTensor> input;
    QString first_error;
    try {
        input = prepare();
        auto outputs = session.run(*input);
        return {first_output_rows(outputs), false, {}};
    } catch (const std::exception& e) {
        first_error = QString::fromUtf8(e.what());
    } catch (...) {
        first_error = QStringLiteral("unknown error");
    }
    session.report(ReportLevel::Error, QStringLiteral("Error during prediction with provider: ") + first_error);

    QString retry_error;
    try {
        session.rebuild_cpu_session();
        session.report(ReportLevel::Info, QStringLiteral("Fallback to CPU provider successful"));
        // With ReuseFirst, input is still empty if prepare itself threw; the first error is then
        // carried into the retry's text.
        if (retry == RetryInput::PrepareAgain)
            input = prepare();
        else if (!input)
            throw std::runtime_error("No prepared input to retry with: " + first_error.toStdString());
        auto outputs = session.run(*input);
        return {first_output_rows(outputs), false, {}};
    } catch (const std::exception& e) {
        retry_error = QString::fromUtf8(e.what());
    } catch (...) {
        retry_error = QStringLiteral("unknown error");
    }
    session.report(ReportLevel::Error, QStringLiteral("Error during prediction with CPU provider: ") + retry_error);
    return {{}, true, retry_error};
}

}  // namespace oriventa::model_inference
