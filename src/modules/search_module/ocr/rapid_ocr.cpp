#include "modules/search_module/ocr/rapid_ocr.h"

#include <QImage>

#include <stdexcept>

// The interface lands first so that its callers can build against it; until
// the engine's stages are in, creating an engine fails like a missing model.
struct RapidOCR::Impl {
    OcrTimings timings;
};

QString default_ocr_model_dir()
{
    return {};
}

RapidOCR::RapidOCR(const RapidOCRConfig&)
{
    throw std::runtime_error("The text recognition engine is not available in this build");
}

RapidOCR::~RapidOCR() = default;

OcrResult RapidOCR::operator()(const cv::Mat&, bool, bool, bool)
{
    return std::nullopt;
}

OcrResult RapidOCR::operator()(const QImage&, bool, bool, bool)
{
    return std::nullopt;
}

const OcrTimings& RapidOCR::last_timings() const
{
    return impl_->timings;
}

void RapidOCR::set_input_observer(std::function<void(const OcrModelInput&)>) {}
