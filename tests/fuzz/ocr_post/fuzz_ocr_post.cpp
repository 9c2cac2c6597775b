// The text-recognition engine's post-processing on arbitrary model outputs:
// DB box extraction from a probability map (NaN and infinities included) with
// the straightened crops of its boxes, and greedy CTC decoding of arbitrary
// per-step probabilities.
#include "fuzz_support.h"
#include "modules/search_module/ocr/ctc_decode.h"
#include "modules/search_module/ocr/db_postprocess.h"
#include "modules/search_module/ocr/ocr_geometry.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ocr = oriventa::ocr;

namespace {

// Bytes to probabilities, with the three non-finite values among them.
float probability(std::uint8_t b)
{
    // Bytes 0 to 252 spread evenly over 0..1: 126 gives 0.5 and 252 gives exactly 1.0, so the top
    // of the range is reached before the special values begin at 253.
    switch (b) {
    case 255:
        return std::numeric_limits<float>::quiet_NaN();
    case 254:
        return std::numeric_limits<float>::infinity();
    case 253:
        return -std::numeric_limits<float>::infinity();
    default:
        return b / 252.0f;
    }
}

void boxes(FuzzedDataProvider& in)
{
    // The map has at least one row and one column, while the destination size below may be zero or
    // negative.
    const int w = in.ConsumeIntegralInRange(1, 96);
    const int h = in.ConsumeIntegralInRange(1, 96);
    const int dest_w = in.ConsumeIntegralInRange(-2, 300);
    const int dest_h = in.ConsumeIntegralInRange(-2, 300);
    ocr::DbOptions options;
    options.thresh = in.ConsumeProbability<float>();
    options.box_thresh = in.ConsumeProbability<float>();
    options.unclip_ratio = in.ConsumeFloatingPointInRange(-1.0, 8.0);
    options.use_dilation = in.ConsumeBool();
    options.max_candidates = in.ConsumeIntegralInRange(-1, 50);
    cv::Mat map(h, w, CV_32FC1, cv::Scalar(0));
    // Once the input runs out, ConsumeIntegral returns 0, so a short input leaves the rest of the
    // map at probability 0.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            map.at<float>(y, x) = probability(in.ConsumeIntegral<std::uint8_t>());

    const auto found = ocr::boxes_from_probability(map, dest_w, dest_h, options);
    // Without a positive width and height there is no picture to build, and crop_quad would get an
    // empty Mat. A box found for such a size already fails the corner check: with dest_w 0, no x
    // is both >= 0 and <= -1.
    const cv::Mat picture = dest_w > 0 && dest_h > 0 ? cv::Mat(dest_h, dest_w, CV_8UC3, cv::Scalar(200, 10, 10))
                                                      : cv::Mat();
    for (const auto& b : found) {
        // The range is tested first and then negated, so a NaN coordinate, for which every
        // comparison is false, fails as well.
        for (const auto& p : b.box)
            if (!(p.x >= 0 && p.y >= 0 && p.x <= dest_w - 1 && p.y <= dest_h - 1))
                fuzz_support::invariant_broken("box corner outside the picture",
                                               std::to_string(p.x) + "," + std::to_string(p.y));
        // An empty crop is an accepted answer. One with content must keep the picture's 8-bit,
        // three-channel type.
        const cv::Mat crop = ocr::crop_quad(picture, b.box);
        if (!crop.empty() && (crop.type() != CV_8UC3 || crop.cols <= 0 || crop.rows <= 0))
            fuzz_support::invariant_broken("odd crop");
    }
}

void ctc(FuzzedDataProvider& in)
{
    const int steps = in.ConsumeIntegralInRange(0, 80);
    const int classes = in.ConsumeIntegralInRange(1, 24);
    // The table's length is drawn apart from the class count, so a class may have no entry in it,
    // and the table may also hold entries beyond the last class.
    std::vector<std::string> characters(in.ConsumeIntegralInRange<size_t>(0, 30));
    // Entry lengths cycle through 0, 1 and 2 bytes: entry 3 is empty, entry 4 is "e" and entry 5
    // is "ff".
    for (size_t i = 0; i < characters.size(); ++i)
        characters[i] = std::string(i % 3, char('a' + i % 26));
    std::vector<float> probs(size_t(steps) * classes);
    for (float& p : probs)
        p = probability(in.ConsumeIntegral<std::uint8_t>());
    const ocr::CtcText text = ocr::ctc_greedy_decode(probs.data(), steps, classes, characters);
    // Written as a negated range so that a NaN score fails too.
    if (!(text.score >= 0.0 && text.score <= 1.0))
        fuzz_support::invariant_broken("score outside 0..1", std::to_string(text.score));
    // A step can add one entry at most, and the longest entry has 2 bytes, so 80 steps allow 160
    // bytes and 0 steps allow no text.
    if (text.text.size() > size_t(steps) * 2)
        fuzz_support::invariant_broken("text longer than the steps allow");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_support::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        boxes(in);
    else
        ctc(in);
    return 0;
}
