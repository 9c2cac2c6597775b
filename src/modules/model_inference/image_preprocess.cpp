/*
 * Turns pictures into the 8-bit RGB or grey form and the normalised float planes that a model
 * takes. The resize works in fixed point: make_taps works out the weights of one axis once, then
 * the horizontal and vertical passes sum weighted bytes in 64-bit accumulators and clip8 turns
 * each sum back into a byte. Both passes hand their rows to parallel_stripes, whose stripes share
 * the source and the weights read-only and write separate output rows. The functions keep no state
 * between calls, and unusable input ends in an exception.
 */
#include "modules/model_inference/image_preprocess.h"

#include "platform/thread_handover.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

namespace oriventa::model_inference {
namespace {

// cv::parallel_for_ runs the stripes on OpenCV's thread pool (TBB), whose
// hand-over and wait happen in uninstrumented code: a ThreadSanitizer build
// would see every stripe as racing with its caller. That build runs the
// stripes on threads of its own instead, so it still checks the stripes
// against each other.
template <class Body>
void parallel_stripes(const cv::Range& range, const Body& body, double nstripes = -1.)
{
#ifdef ORIVENTA_THREAD_SANITIZER
    (void)nstripes;
    // At most four stripes, and no more than there are rows; the lower bound of 1 keeps the
    // divisions below valid for an empty range.
    const int parts = std::max(1, std::min(4, range.size()));
    std::vector<std::thread> threads;
    threads.reserve(size_t(parts));
    for (int i = 0; i < parts; ++i) {
        // The product is taken in 64 bits so that it cannot overflow. Each stripe ends where the
        // next begins: 10 rows in 4 parts are cut at 0, 2, 5, 7 and 10.
        const int first = range.start + int(std::int64_t(range.size()) * i / parts);
        const int last = range.start + int(std::int64_t(range.size()) * (i + 1) / parts);
        // The body is captured by reference, which holds only because the threads are joined
        // before this function returns; the bounds change with each turn and are captured by
        // value.
        threads.emplace_back([&body, first, last] { body(cv::Range(first, last)); });
    }
    for (std::thread& thread : threads)
        thread.join();
#else
    // Less than two stripes' work (a picture already reduced near the
    // model's size) is done here: waking the pool's threads, which then spin
    // before they sleep, costs more CPU than the stripe.
    if (nstripes >= 0 && nstripes < 2) {
        body(range);
        return;
    }
    cv::parallel_for_(range, cv::ParallelLoopBodyLambdaWrapper([&](const cv::Range& part) { body(part); }), nstripes);
#endif
}

// A weight of 1.0 is stored as 1 << 22 = 4194304. Times the largest sample, 255, that is
// 1069547520, which still fits a signed 32-bit integer.
constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr double kLanczosSupport = 3.0;

double sinc(double x)
{
    // The limit at zero, where the division below would give NaN.
    if (x == 0.0)
        return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

// The kernel has negative lobes, for example about -0.135 at 1.5, so weighted sums can leave
// 0..255 and have to be clipped.
double lanczos(double x)
{
    if (-kLanczosSupport <= x && x < kLanczosSupport)
        return sinc(x) * sinc(x / kLanczosSupport);
    return 0.0;
}

// Fixed-point taps of one axis: for output i, `bounds[i]` = (first input,
// count) and `k[i * ksize ...]` the weights.
struct Taps {
    // Stride between the weight rows in `k`, and the upper limit of every count.
    int ksize = 0;
    std::vector<int> first;
    std::vector<int> count;
    // Entries past an output's count stay 0; the used ones add up to about 1 << kPrecisionBits.
    std::vector<int> k;
};

// Reducing 8 inputs to 4 gives scale 2, support 6 and ksize 13. Output 1 has its centre at 3.0, so
// its window of -2 to 9 is cut to inputs 0 to 7, a count of 8.
Taps make_taps(int in_size, int out_size)
{
    const double scale = static_cast<double>(in_size) / out_size;
    // When enlarging, the kernel keeps its own width of 3 inputs to each side; a narrower one
    // could miss the input samples.
    const double filterscale = std::max(scale, 1.0);
    const double support = kLanczosSupport * filterscale;
    Taps t;
    t.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.k.assign(static_cast<size_t>(out_size) * t.ksize, 0);
    std::vector<double> w(t.ksize);
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = (xx + 0.5) * scale;
        const double ss = 1.0 / filterscale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0)
            xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size)
            xmax = in_size;
        // From here on xmax is the number of inputs in the window, no longer its end.
        xmax -= xmin;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            // The 0.5 measures from the middle of the input pixel, in the same coordinates as
            // `center`; `ss` shrinks the distance to fit the widened kernel.
            w[x] = lanczos((x + xmin - center + 0.5) * ss);
            ww += w[x];
        }
        for (int x = 0; x < xmax; ++x) {
            // Dividing by the sum makes windows cut off at the border weigh as much as full ones,
            // so an even colour stays even up to the edge.
            const double v = ww != 0.0 ? w[x] / ww : w[x];
            // The cast cuts towards zero, so half is added with the sign of the weight to round to
            // the nearest integer.
            t.k[static_cast<size_t>(xx) * t.ksize + x] =
                static_cast<int>(v < 0 ? -0.5 + v * (1 << kPrecisionBits) : 0.5 + v * (1 << kPrecisionBits));
        }
        t.first[xx] = xmin;
        t.count[xx] = xmax;
    }
    return t;
}

// Callers start their sum at half a unit, so the shift rounds to nearest. The clip must come
// before the narrowing cast: an overshoot to 260 would otherwise wrap to 4.
inline std::uint8_t clip8(std::int64_t acc)
{
    const std::int64_t v = acc >> kPrecisionBits;
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The last argument of parallel_stripes asks for one stripe per 65536 source pixels: 4000 x 3000
// gives about 183, while anything under 131072 pixels runs on the calling thread in a normal
// build.
cv::Mat resample_horizontal(const cv::Mat& src, int width)
{
    const int channels = src.channels();
    const Taps t = make_taps(src.cols, width);
    cv::Mat dst(src.rows, width, CV_8UC(channels));
    // Rows are independent: large pictures (a 12 MP photograph) are shared
    // out between threads with the same result bit for bit.
    parallel_stripes(cv::Range(0, src.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const std::uint8_t* in = src.ptr<std::uint8_t>(y);
            std::uint8_t* out = dst.ptr<std::uint8_t>(y);
            for (int xx = 0; xx < width; ++xx) {
                const int* k = &t.k[static_cast<size_t>(xx) * t.ksize];
                const std::uint8_t* px = in + t.first[xx] * channels;
                const int count = t.count[xx];
                if (channels == 3) {
                    // The three channels in one pass over the taps.
                    std::int64_t a0 = 1 << (kPrecisionBits - 1), a1 = a0, a2 = a0;
                    for (int x = 0; x < count; ++x, px += 3) {
                        a0 += static_cast<std::int64_t>(px[0]) * k[x];
                        a1 += static_cast<std::int64_t>(px[1]) * k[x];
                        a2 += static_cast<std::int64_t>(px[2]) * k[x];
                    }
                    out[xx * 3] = clip8(a0);
                    out[xx * 3 + 1] = clip8(a1);
                    out[xx * 3 + 2] = clip8(a2);
                    continue;
                }
                // Same sum and rounding as the branch above, one channel at a time, for the other
                // channel counts.
                for (int c = 0; c < channels; ++c) {
                    std::int64_t acc = 1 << (kPrecisionBits - 1);
                    for (int x = 0; x < count; ++x)
                        acc += static_cast<std::int64_t>(px[x * channels + c]) * k[x];
                    out[xx * channels + c] = clip8(acc);
                }
            }
        }
    }, double(src.total()) / (1 << 16));
    return dst;
}

// Adds whole weighted input rows into one row of sums instead of walking down each column, so
// memory is read in order. Channels need no special case, since each byte of a row is summed on
// its own.
cv::Mat resample_vertical(const cv::Mat& src, int height)
{
    const int row_len = src.cols * src.channels();
    const Taps t = make_taps(src.rows, height);
    cv::Mat dst(height, src.cols, src.type());
    parallel_stripes(cv::Range(0, height), [&](const cv::Range& rows) {
        // Made inside the body so that each stripe has its own sums; sharing them would mix rows
        // of different threads.
        std::vector<std::int64_t> acc(row_len);
        for (int yy = rows.start; yy < rows.end; ++yy) {
            std::fill(acc.begin(), acc.end(), std::int64_t{1} << (kPrecisionBits - 1));
            const int* k = &t.k[static_cast<size_t>(yy) * t.ksize];
            for (int y = 0; y < t.count[yy]; ++y) {
                const std::uint8_t* in = src.ptr<std::uint8_t>(t.first[yy] + y);
                const std::int64_t ky = k[y];
                for (int i = 0; i < row_len; ++i)
                    acc[i] += in[i] * ky;
            }
            std::uint8_t* out = dst.ptr<std::uint8_t>(yy);
            for (int i = 0; i < row_len; ++i)
                out[i] = clip8(acc[i]);
        }
    }, double(src.total()) / (1 << 16));
    return dst;
}

}  // namespace

cv::Mat as_rgb(const cv::Mat& img)
{
    if (img.empty())
        throw std::runtime_error("The picture is empty");
    if (img.depth() != CV_8U)
        throw std::runtime_error("The picture is not 8 bits a channel");
    switch (img.channels()) {
    case 3:
        // No copy is made: the result shares its pixels with `img`, so writing to one changes the
        // other.
        return img;
    case 4: {
        cv::Mat rgb;
        cv::cvtColor(img, rgb, cv::COLOR_RGBA2RGB);
        return rgb;
    }
    case 1: {
        cv::Mat rgb;
        cv::cvtColor(img, rgb, cv::COLOR_GRAY2RGB);
        return rgb;
    }
    default:
        throw std::runtime_error("The picture has " + std::to_string(img.channels()) + " channels");
    }
}

cv::Mat as_rgb(const QImage& img)
{
    if (img.isNull())
        throw std::runtime_error("The picture is empty");
    const QImage rgb = img.format() == QImage::Format_RGB888 ? img : img.convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull())
        throw std::runtime_error("The picture cannot be converted to RGB");
    // The row step is passed on because QImage may pad its lines. The const_cast only satisfies
    // the constructor; the view is read, not written.
    cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                 static_cast<size_t>(rgb.bytesPerLine()));
    // The view points into `rgb`, which ends with this function, so the pixels must be copied out.
    return view.clone();
}

cv::Mat grey_bt601(const cv::Mat& rgb)
{
    CV_Assert(rgb.type() == CV_8UC3);
    cv::Mat grey(rgb.rows, rgb.cols, CV_8UC1);
    for (int y = 0; y < rgb.rows; ++y) {
        const std::uint8_t* in = rgb.ptr<std::uint8_t>(y);
        std::uint8_t* out = grey.ptr<std::uint8_t>(y);
        for (int x = 0; x < rgb.cols; ++x) {
            // 0.299 R + 0.587 G + 0.114 B, rounded half up, in exact integers.
            const int sum = 299 * in[3 * x] + 587 * in[3 * x + 1] + 114 * in[3 * x + 2];
            // The weights add up to 1000, so white gives exactly 255 and no clip is needed. Pure
            // red gives (76245 + 500) / 1000 = 76.
            out[x] = static_cast<std::uint8_t>((sum + 500) / 1000);
        }
    }
    return grey;
}

cv::Mat resize_lanczos(const cv::Mat& src, int width, int height)
{
    if (src.empty() || src.depth() != CV_8U)
        throw std::runtime_error("Only non-empty 8-bit pictures can be resized");
    if (width <= 0 || height <= 0)
        throw std::runtime_error("The target size must be positive");
    // A pass whose size already matches is skipped; if both match, the returned Mat shares the
    // pixels of `src`.
    cv::Mat out = src;
    if (out.cols != width)
        out = resample_horizontal(out, width);
    if (out.rows != height)
        out = resample_vertical(out, height);
    return out;
}

void write_normalised_planes(const cv::Mat& square, float* out)
{
    static constexpr double mean[3] = {0.406, 0.456, 0.485};  // blue, green, red
    static constexpr double stdev[3] = {0.225, 0.224, 0.229};
    const int channels = square.channels();
    if (square.depth() != CV_8U || (channels != 1 && channels != 3))
        throw std::runtime_error("Only 8-bit grey or RGB pictures can be normalised");
    double max_value = 0;
    // One maximum over all channels, so that the division keeps the proportions between the
    // colours.
    cv::minMaxLoc(square.reshape(1), nullptr, &max_value);
    // An all-black picture would divide by zero and feed NaN vectors into
    // the index; it is left undivided instead.
    const double divisor = max_value > 0 ? max_value : 1.0;

    // There are only 256 possible values per colour, so each is worked out once. With a maximum of
    // 200, a red value of 200 becomes (1 - 0.485) / 0.229, about 2.249.
    float table[3][256];
    for (int p = 0; p < 3; ++p)
        for (int v = 0; v < 256; ++v)
            table[p][v] = static_cast<float>((v / divisor - mean[p]) / stdev[p]);

    const size_t plane = static_cast<size_t>(square.rows) * square.cols;
    float* planes[3] = {out, out + plane, out + 2 * plane};
    // Runs on across rows because the output planes have no gaps, whereas the rows of the Mat may
    // be padded and are fetched by ptr().
    size_t i = 0;
    for (int y = 0; y < square.rows; ++y) {
        const std::uint8_t* row = square.ptr<std::uint8_t>(y);
        if (channels == 1) {
            for (int x = 0; x < square.cols; ++x, ++i) {
                planes[0][i] = table[0][row[x]];
                planes[1][i] = table[1][row[x]];
                planes[2][i] = table[2][row[x]];
            }
        } else {
            for (int x = 0; x < square.cols; ++x, ++i) {
                planes[0][i] = table[0][row[3 * x + 2]];  // blue
                planes[1][i] = table[1][row[3 * x + 1]];  // green
                planes[2][i] = table[2][row[3 * x]];      // red
            }
        }
    }
}

}  // namespace oriventa::model_inference
