#pragma once
// The engine's three model stages. Each holds one session of the shared
// session layer and works on 8-bit BGR pictures (the order the models were
// trained on).

#include "modules/model_inference/model_session.h"
#include "modules/search_module/ocr/db_postprocess.h"
#include "modules/search_module/ocr/rapid_ocr.h"

#include <opencv2/core.hpp>

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace oriventa::ocr {

using InputObserver = std::function<void(const OcrModelInput&)>;

// Loads `path` through the session layer (DirectML when `use_dml`, the CPU
// otherwise or when DirectML is missing). Throws std::runtime_error naming
// `what` and the file when no session can be made.
model_inference::ModelSession load_ocr_session(const QString& path, bool use_dml, const char* what);

// Accumulates the seconds of the model runs.
struct RunClock {
    double seconds = 0;
};

// Memory for a picture, kept from call to call: a header of the asked shape
// over a buffer that only grows. At 12 MP the engine's working pictures are
// tens of megabytes each, and fresh memory of that size costs more in page
// faults than the arithmetic done in it.
class Scratch {
public:
    // Contents undefined; valid until the next call.
    cv::Mat get(int rows, int cols, int type);

private:
    std::unique_ptr<unsigned char[]> store_;
    size_t size_ = 0;
};

class TextDetector {
public:
    TextDetector(const QString& path, bool use_dml);
    // Boxes in the pixels of `bgr`, unsorted.
    std::vector<DetectedBox> operator()(const cv::Mat& bgr, const InputObserver& observer, RunClock& clock);

private:
    model_inference::ModelSession session_;
    Scratch resized_;
    Scratch planes_;
    std::vector<float> input_;  // kept between pictures, see Scratch
};

class TextClassifier {
public:
    TextClassifier(const QString& path, bool use_dml);
    // Turns every line read as "180" with a score above 0.9 by 180°.
    void operator()(std::vector<cv::Mat>& lines, const InputObserver& observer, RunClock& clock);

private:
    model_inference::ModelSession session_;
};

struct RecognizedLine {
    std::string text;
    double score = 0;
};

class TextRecognizer {
public:
    // Throws std::runtime_error when the key list does not fit the model.
    TextRecognizer(const QString& path, const QString& keys_path, bool use_dml);
    std::vector<RecognizedLine> operator()(const std::vector<cv::Mat>& lines, const InputObserver& observer,
                                           RunClock& clock);

private:
    model_inference::ModelSession session_;
    std::vector<std::string> classes_;
};

// Resizes `bgr` to `height` rows and at most `max_width` columns (ratio
// kept, at least 1) into a 3 × height × `padded_width` plane set at `dst`,
// values scaled to [-1, 1]; the rest of each row stays as it was (zero).
void pack_line(const cv::Mat& bgr, int height, int max_width, int padded_width, float* dst);

}  // namespace oriventa::ocr
