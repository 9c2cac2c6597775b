// Dominant colours by modified median cut (MMCQ): a 5-bit-per-channel
// histogram of the sampled pixels is cut into boxes, first by pixel count up
// to three quarters of the asked colours, then by pixel count × volume.
//
// Two choices differ from the textbook code on purpose: a box is shrunk to the
// cells it holds before it is cut, so a cut never makes an empty box (the
// textbook code then reports invented colours for a one-colour picture), and
// a box's colour is the mean of its real pixels rather than of its cell
// centres (pure red stays 255, 0, 0).

#include "modules/db_manager/function_timer.h"
#include "modules/search_module/color/search_color.h"

#include <QImage>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

constexpr int kSigBits = 5;
constexpr int kShift = 8 - kSigBits;
constexpr int kSide = 1 << kSigBits;
constexpr int kSampleStep = 100;
constexpr int kMaxIterations = 1000;
constexpr double kFractionByPopulation = 0.75;

struct Cell {
    std::int64_t count = 0;
    std::int64_t sum[3] = {0, 0, 0};
};

class Histogram {
public:
    Histogram() : cells_(kSide * kSide * kSide) {}
    void add(int r, int g, int b)
    {
        Cell& c = cells_[index(r >> kShift, g >> kShift, b >> kShift)];
        ++c.count;
        c.sum[0] += r;
        c.sum[1] += g;
        c.sum[2] += b;
        ++total_;
    }
    const Cell& at(int r, int g, int b) const { return cells_[index(r, g, b)]; }
    std::int64_t total() const { return total_; }

private:
    static int index(int r, int g, int b) { return (r << (2 * kSigBits)) | (g << kSigBits) | b; }
    std::vector<Cell> cells_;
    std::int64_t total_ = 0;
};

struct Box {
    int lo[3] = {0, 0, 0};
    int hi[3] = {kSide - 1, kSide - 1, kSide - 1};
    std::int64_t count = 0;
    std::int64_t sum[3] = {0, 0, 0};

    std::int64_t volume() const
    {
        return std::int64_t(hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
    }
    bool splittable() const { return count > 1 && (lo[0] != hi[0] || lo[1] != hi[1] || lo[2] != hi[2]); }
};

template <class F>
void for_each_cell(const Box& box, F&& f)
{
    for (int r = box.lo[0]; r <= box.hi[0]; ++r)
        for (int g = box.lo[1]; g <= box.hi[1]; ++g)
            for (int b = box.lo[2]; b <= box.hi[2]; ++b)
                f(r, g, b);
}

// Narrows `box` to the cells that hold pixels and fills its totals.
void shrink(Box& box, const Histogram& histo)
{
    int lo[3] = {kSide, kSide, kSide};
    int hi[3] = {-1, -1, -1};
    box.count = 0;
    box.sum[0] = box.sum[1] = box.sum[2] = 0;
    for_each_cell(box, [&](int r, int g, int b) {
        const Cell& c = histo.at(r, g, b);
        if (c.count == 0)
            return;
        const int p[3] = {r, g, b};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
            box.sum[k] += c.sum[k];
        }
        box.count += c.count;
    });
    if (box.count == 0)
        return;
    for (int k = 0; k < 3; ++k) {
        box.lo[k] = lo[k];
        box.hi[k] = hi[k];
    }
}

// The median cut along the box's longest side. The box is tight, so both
// halves keep pixels.
std::pair<Box, Box> cut(const Box& box, const Histogram& histo)
{
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (box.hi[k] - box.lo[k] > box.hi[axis] - box.lo[axis])
            axis = k;
    const int first = box.lo[axis];
    const int last = box.hi[axis];
    std::vector<std::int64_t> partial(static_cast<size_t>(last - first + 1), 0);
    for_each_cell(box, [&](int r, int g, int b) {
        const int p[3] = {r, g, b};
        partial[static_cast<size_t>(p[axis] - first)] += histo.at(r, g, b).count;
    });
    for (size_t i = 1; i < partial.size(); ++i)
        partial[i] += partial[i - 1];
    const std::int64_t total = partial.back();

    int split = last - 1;
    for (int i = first; i <= last; ++i) {
        if (2 * partial[static_cast<size_t>(i - first)] > total) {
            const int left = i - first;
            const int right = last - i;
            // Cut into the larger remaining side, halfway to its end.
            split = left <= right ? std::min(last - 1, i + right / 2) : std::max(first, int(i - 1 - left / 2.0));
            break;
        }
    }
    split = std::clamp(split, first, last - 1);
    Box a = box;
    Box b = box;
    a.hi[axis] = split;
    b.lo[axis] = split + 1;
    shrink(a, histo);
    shrink(b, histo);
    return {a, b};
}

// Splits the box of largest `key` among those that can still be split, until
// `target` boxes exist, nothing can be split or the iterations run out.
template <class Key>
void split_boxes(std::vector<Box>& boxes, size_t target, const Histogram& histo, Key key)
{
    for (int iteration = 0; iteration < kMaxIterations && boxes.size() < target; ++iteration) {
        auto best = boxes.end();
        for (auto it = boxes.begin(); it != boxes.end(); ++it)
            if (it->splittable() && (best == boxes.end() || key(*it) > key(*best)))
                best = it;
        if (best == boxes.end())
            return;
        auto [a, b] = cut(*best, histo);
        *best = a;
        boxes.push_back(b);
    }
}

Rgb mean_colour(const Box& box)
{
    Rgb out{};
    for (int k = 0; k < 3; ++k)
        out[k] = static_cast<int>((box.sum[k] + box.count / 2) / box.count);
    return out;
}

std::vector<Rgb> quantize(const Histogram& histo, int num_colors)
{
    Box whole;
    shrink(whole, histo);
    std::vector<Box> boxes{whole};
    const auto by_count = [](const Box& b) { return b.count; };
    const auto by_count_volume = [](const Box& b) { return b.count * b.volume(); };
    split_boxes(boxes, static_cast<size_t>(std::ceil(kFractionByPopulation * num_colors)), histo, by_count);
    split_boxes(boxes, static_cast<size_t>(num_colors), histo, by_count_volume);
    std::stable_sort(boxes.begin(), boxes.end(),
                     [&](const Box& x, const Box& y) { return by_count_volume(x) > by_count_volume(y); });
    std::vector<Rgb> palette;
    palette.reserve(boxes.size());
    for (const Box& b : boxes)
        palette.push_back(mean_colour(b));
    return palette;
}

Histogram sample_pixels(const cv::Mat& image)
{
    if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3 && image.channels() != 4))
        throw std::runtime_error("get_palette: the picture is not an 8-bit grey, RGB or RGBA picture");
    Histogram histo;
    const std::int64_t width = image.cols;
    const std::int64_t pixels = width * image.rows;
    const int channels = image.channels();
    for (std::int64_t i = 0; i < pixels; i += kSampleStep) {
        const std::uint8_t* p = image.ptr<std::uint8_t>(static_cast<int>(i / width)) + (i % width) * channels;
        const int r = p[0];
        const int g = channels >= 3 ? p[1] : r;
        const int b = channels >= 3 ? p[2] : r;
        const int a = channels == 4 ? p[3] : 255;
        if (a < 125 || (r > 250 && g > 250 && b > 250))
            continue;
        histo.add(r, g, b);
    }
    return histo;
}

cv::Mat wrap_rgba(const QImage& rgba)
{
    return cv::Mat(rgba.height(), rgba.width(), CV_8UC4, const_cast<uchar*>(rgba.constBits()),
                   static_cast<size_t>(rgba.bytesPerLine()));
}

}  // namespace

std::vector<Rgb> get_palette(const cv::Mat& image, int num_colors)
{
    FunctionTimer timer("get_palette");
    if (num_colors < 1 || num_colors > 256)
        throw std::invalid_argument("get_palette: the number of colours must be between 1 and 256, not "
                                    + std::to_string(num_colors));
    const Histogram histo = sample_pixels(image);
    if (histo.total() == 0)
        throw std::runtime_error("get_palette: no pixel of the picture is opaque and not near-white");
    return quantize(histo, num_colors);
}

std::vector<Rgb> get_palette(const QImage& image, int num_colors)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    return get_palette(wrap_rgba(rgba), num_colors);
}

std::pair<std::vector<Rgb>, ColorMatrix> get_picture_color_matrix(const cv::Mat& image)
{
    FunctionTimer timer("get_picture_color_matrix");
    std::vector<Rgb> palette = get_palette(image, 10);
    ColorMatrix matrix = palette.empty() ? ColorMatrix{} : get_color_lab_matrix(palette);
    return {std::move(palette), std::move(matrix)};
}

std::pair<std::vector<Rgb>, ColorMatrix> get_picture_color_matrix(const QImage& image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    return get_picture_color_matrix(wrap_rgba(rgba));
}
