/*
 * Resizes 8-bit pictures with a Lanczos filter in two passes, first along the rows and then down
 * the columns. For each axis, taps works out once which source pixels feed an output position and
 * with what weights. The first pass writes doubles into an intermediate buffer and the second
 * reads from it, so values are rounded to bytes only once, at the very end.
 */
#include "modules/model_inference/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace oriventa::model_inference {
namespace {

double sinc(double x)
{
    // The limit at zero, where the formula below would divide 0 by 0.
    if (x == 0.0)
        return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x)
{
    return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
}

struct Taps {
    int first = 0;
    std::vector<double> weights;
};

// For each output position: the first source index and the normalised weights.
std::vector<Taps> taps(int in_size, int out_size)
{
    // Reducing 8 pixels to 4 gives a scale of 2 and a support of 6. Enlarging 4 to 8 gives a scale
    // of 0.5, but the filter never gets narrower than 1, so the support stays 3.
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = 3.0 * filter_scale;
    std::vector<Taps> out(static_cast<std::size_t>(out_size));
    for (int i = 0; i < out_size; ++i) {
        // Pixel centres sit at index + 0.5. At a scale of 2, output 0 is centred on 1.0, the
        // border between source pixels 0 and 1.
        const double center = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
        const int hi = std::min(in_size, static_cast<int>(std::ceil(center + support)));
        Taps& t = out[static_cast<std::size_t>(i)];
        t.first = lo;
        double sum = 0.0;
        for (int j = lo; j < hi; ++j) {
            const double w = lanczos3((j + 0.5 - center) / filter_scale);
            t.weights.push_back(w);
            sum += w;
        }
        // The window is cut off at the picture's edges and the sampled weights do not add up to
        // exactly 1 anyway; dividing by their sum keeps an even area at its own value.
        if (sum != 0.0)
            for (double& w : t.weights)
                w /= sum;
    }
    return out;
}

// Some Lanczos weights are negative, so a sum next to a sharp edge can fall below 0 or exceed 255;
// without the clamp the cast would wrap around.
unsigned char to_byte(double v)
{
    return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

cv::Mat resize_lanczos3(const cv::Mat& picture, cv::Size size)
{
    if (picture.empty() || picture.depth() != CV_8U)
        throw std::invalid_argument("resize: expects an 8-bit picture");
    if (size.width <= 0 || size.height <= 0)
        throw std::invalid_argument("resize: the target size must be positive");
    const int ch = picture.channels();
    // A deep copy, so that the result does not share pixels with the input, just as after a real
    // resize.
    if (picture.size() == size)
        return picture.clone();

    const auto hx = taps(picture.cols, size.width);
    const auto vy = taps(picture.rows, size.height);
    // Horizontal pass into doubles, then the vertical pass rounds to bytes.
    std::vector<double> mid(static_cast<std::size_t>(picture.rows) * size.width * ch);
    for (int y = 0; y < picture.rows; ++y) {
        const unsigned char* src = picture.ptr<unsigned char>(y);
        double* dst = mid.data() + static_cast<std::size_t>(y) * size.width * ch;
        for (int x = 0; x < size.width; ++x) {
            const Taps& t = hx[static_cast<std::size_t>(x)];
            for (int c = 0; c < ch; ++c) {
                double acc = 0.0;
                for (std::size_t k = 0; k < t.weights.size(); ++k)
                    acc += t.weights[k] * src[(t.first + static_cast<int>(k)) * ch + c];
                dst[x * ch + c] = acc;
            }
        }
    }
    cv::Mat out(size, picture.type());
    for (int y = 0; y < size.height; ++y) {
        const Taps& t = vy[static_cast<std::size_t>(y)];
        unsigned char* dst = out.ptr<unsigned char>(y);
        // Runs over interleaved channel values, not pixels: the vertical weights are the same for
        // every channel in the row.
        for (int i = 0; i < size.width * ch; ++i) {
            double acc = 0.0;
            for (std::size_t k = 0; k < t.weights.size(); ++k)
                acc += t.weights[k] * mid[static_cast<std::size_t>(t.first + static_cast<int>(k)) * size.width * ch + i];
            dst[i] = to_byte(acc);
        }
    }
    return out;
}

}  // namespace oriventa::model_inference
