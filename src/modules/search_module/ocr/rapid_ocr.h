#pragma once
// Our text-recognition engine on ONNX Runtime: DB text detection (PP-OCRv4),
// direction classification of each line (mobile classifier, lines read as
// "180" are turned), and CTC recognition (PP-OCRv4) with the PP-OCR key list.
//
//   RapidOCR engine;                       // the default models beside the program
//   OcrResult r = engine(rgb);             // nullopt when no text is found
//
// One engine holds its three sessions for its whole life; create it once and
// reuse it. Not for use by two threads at once.

#include <opencv2/core/mat.hpp>

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QImage;

struct RapidOCRConfig {
    // True asks for DirectML in that stage; a build without it runs the stage
    // on the CPU (logged).
    bool det_use_dml = false;
    bool rec_use_dml = false;
    bool cls_use_dml = false;
    // nullopt: the engine's default model (see default_ocr_model_dir()).
    std::optional<std::string> det_model_path;
    std::optional<std::string> rec_model_path;
    std::optional<std::string> cls_model_path;
    std::optional<std::string> keys_path;
};

struct OcrLine {
    // Corners in picture pixels: top-left, top-right, bottom-right,
    // bottom-left of the line as read; inside the picture.
    std::array<std::array<double, 2>, 4> box{};
    std::string text;   // UTF-8
    double score = 0;   // mean probability of the chosen characters, 0..1
};

// Lines in reading order (top to bottom, then left to right); nullopt when
// no text was found.
using OcrResult = std::optional<std::vector<OcrLine>>;

// Seconds spent in each stage by the last call (pre- and post-processing
// included) and in the model runs alone.
struct OcrTimings {
    double det = 0, cls = 0, rec = 0;
    double model_runs = 0;
    double total() const { return det + cls + rec; }
};

enum class OcrStage { Detection, Classification, Recognition };

// One tensor as the engine hands it to a model (NCHW float).
struct OcrModelInput {
    OcrStage stage;
    std::vector<std::int64_t> shape;
    const std::vector<float>* data;
};

// The folder of the default models: "models/ocr" beside the program when it
// holds the detection model, else the copy the build made.
QString default_ocr_model_dir();

class RapidOCR {
public:
    // Loads the three models and the key list. Throws std::runtime_error
    // naming the file when one of them cannot be loaded.
    explicit RapidOCR(const RapidOCRConfig& config = {});
    ~RapidOCR();
    RapidOCR(const RapidOCR&) = delete;
    RapidOCR& operator=(const RapidOCR&) = delete;

    // `rgb`: 8-bit RGB (RGBA and grey are accepted too). Without detection
    // the whole picture is read as one line; without recognition the lines
    // carry no text and their detection score. Throws std::runtime_error
    // when a model run fails.
    OcrResult operator()(const cv::Mat& rgb, bool use_det = true, bool use_cls = true, bool use_rec = true);
    OcrResult operator()(const QImage& rgb, bool use_det = true, bool use_cls = true, bool use_rec = true);

    const OcrTimings& last_timings() const;
    // Called with every tensor handed to a model (for benchmarks); empty to stop.
    void set_input_observer(std::function<void(const OcrModelInput&)> observer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
