#pragma once
// The text recognition engine as the analysis object holds it (private to the
// pipeline's sources).

#include "modules/search_module/pipeline/image_feature_detector.h"

#ifdef ORIVENTA_HAVE_OCR
#include "modules/search_module/ocr/rapid_ocr.h"
#endif

struct ImageFeatureDetector::OcrEngine {
#ifdef ORIVENTA_HAVE_OCR
    explicit OcrEngine(const RapidOCRConfig& config) : engine(config) {}
    RapidOCR engine;
#endif
};
