// sRGB → CIE 1976 L*a*b* (D65, 2° observer), colour texts and CIEDE2000.

#include "modules/libs/log/console_line.h"
#include "modules/search_module/color/search_color.h"
#include "platform/hex_digit.h"
#include "platform/thread_handover.h"

#include <QString>
#include <QStringList>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

double linear(int channel)
{
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double lab_f(double t)
{
    return t > 216.0 / 24389.0 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0;
}

constexpr double kDeg = std::numbers::pi / 180.0;

double hue_degrees(double b, double a)
{
    if (a == 0.0 && b == 0.0)
        return 0.0;
    const double h = std::atan2(b, a) / kDeg;
    return h < 0.0 ? h + 360.0 : h;
}

// numpy's way of printing a long array: the first and last three values.
// `value(i)` gives value i; only those shown are asked for.
template <class Value>
QString bracketed(size_t n, Value value)
{
    constexpr size_t kSummariseAbove = 1000;
    constexpr size_t kEdge = 3;
    QStringList parts;
    const auto add = [&parts](double v) { parts << QString::number(v, 'g', 8); };
    if (n > kSummariseAbove) {
        for (size_t i = 0; i < kEdge; ++i)
            add(value(i));
        parts << QStringLiteral("...");
        for (size_t i = n - kEdge; i < n; ++i)
            add(value(i));
    } else {
        for (size_t i = 0; i < n; ++i)
            add(value(i));
    }
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

ColorVector rgb_to_lab(const Rgb& rgb)
{
    const double r = linear(rgb[0]);
    const double g = linear(rgb[1]);
    const double b = linear(rgb[2]);
    // sRGB primaries, D65 white (the matrix whose white lands within 0.01 of
    // a* = b* = 0 against the reference white below).
    const double x = 0.412424 * r + 0.357579 * g + 0.180464 * b;
    const double y = 0.212656 * r + 0.715158 * g + 0.072186 * b;
    const double z = 0.019332 * r + 0.119193 * g + 0.950444 * b;
    const double fx = lab_f(x / 0.95047);
    const double fy = lab_f(y / 1.0);
    const double fz = lab_f(z / 1.08883);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

ColorMatrix get_color_lab_matrix(const std::vector<Rgb>& palette)
{
    ColorMatrix out;
    out.reserve(palette.size());
    for (const Rgb& c : palette)
        out.push_back(rgb_to_lab(c));
    return out;
}

Rgb hex_to_rgb(const std::string& hex_code)
{
    std::string_view text = hex_code;
    if (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    Rgb out{};
    for (size_t k = 0; k < 3; ++k) {
        const std::string_view pair = text.substr(std::min(text.size(), 2 * k), 2);
        if (pair.empty())
            throw std::invalid_argument("invalid literal for a colour: '" + hex_code + "' has no channel "
                                        + std::to_string(k + 1));
        int value = 0;
        for (char c : pair) {
            const int d = oriventa::hex_digit(c);
            if (d < 0)
                throw std::invalid_argument("invalid literal for a colour: '" + hex_code
                                            + "' is not hexadecimal");
            value = value * 16 + d;
        }
        out[k] = value;
    }
    return out;
}

std::optional<ColorVector> get_color_vector(const std::string& hex_color)
{
    try {
        return rgb_to_lab(hex_to_rgb(hex_color));
    } catch (const std::exception& e) {
        oriventa::console_line(QStringLiteral("get_color_vector ") + QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

double ciede2000(const ColorVector& lab1, const ColorVector& lab2)
{
    const auto [l1, a1, b1] = lab1;
    const auto [l2, a2, b2] = lab2;
    const double pow25_7 = 6103515625.0;  // 25^7
    const double c_mean = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2.0;
    const double c_mean7 = std::pow(c_mean, 7.0);
    const double g = 0.5 * (1.0 - std::sqrt(c_mean7 / (c_mean7 + pow25_7)));
    const double a1p = (1.0 + g) * a1;
    const double a2p = (1.0 + g) * a2;
    const double c1p = std::hypot(a1p, b1);
    const double c2p = std::hypot(a2p, b2);
    const double h1p = hue_degrees(b1, a1p);
    const double h2p = hue_degrees(b2, a2p);
    const bool achromatic = c1p * c2p == 0.0;

    const double dl = l2 - l1;
    const double dc = c2p - c1p;
    double dh = 0.0;
    if (!achromatic) {
        dh = h2p - h1p;
        if (dh > 180.0)
            dh -= 360.0;
        else if (dh < -180.0)
            dh += 360.0;
    }
    const double dhh = 2.0 * std::sqrt(c1p * c2p) * std::sin(dh * kDeg / 2.0);

    const double lp_mean = (l1 + l2) / 2.0;
    const double cp_mean = (c1p + c2p) / 2.0;
    double hp_mean = h1p + h2p;
    if (!achromatic) {
        if (std::abs(h1p - h2p) <= 180.0)
            hp_mean /= 2.0;
        else if (hp_mean < 360.0)
            hp_mean = (hp_mean + 360.0) / 2.0;
        else
            hp_mean = (hp_mean - 360.0) / 2.0;
    }
    const double t = 1.0 - 0.17 * std::cos((hp_mean - 30.0) * kDeg) + 0.24 * std::cos(2.0 * hp_mean * kDeg)
                     + 0.32 * std::cos((3.0 * hp_mean + 6.0) * kDeg) - 0.20 * std::cos((4.0 * hp_mean - 63.0) * kDeg);
    const double d_theta = 30.0 * std::exp(-std::pow((hp_mean - 275.0) / 25.0, 2.0));
    const double cp_mean7 = std::pow(cp_mean, 7.0);
    const double rc = 2.0 * std::sqrt(cp_mean7 / (cp_mean7 + pow25_7));
    const double l50 = (lp_mean - 50.0) * (lp_mean - 50.0);
    const double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
    const double sc = 1.0 + 0.045 * cp_mean;
    const double sh = 1.0 + 0.015 * cp_mean * t;
    const double rt = -std::sin(2.0 * d_theta * kDeg) * rc;
    const double tl = dl / sl;
    const double tc = dc / sc;
    const double th = dhh / sh;
    return std::sqrt(tl * tl + tc * tc + th * th + rt * tc * th);
}

namespace {

// Range of ciede2000's hue weighting T over every hue (0.3621 to 1.5725,
// sampled every 0.001 degree; T's slope bounds the step's error to 4e-5),
// widened outward.
constexpr double kTMin = 0.36;
constexpr double kTMax = 1.575;
// sin 60 degrees, rounded up: ciede2000's rotation angle 2 dθ lies in (0°, 60°].
constexpr double kSin60Up = 0.8660255;

// The lightness term of ciede2000 on its own, with its expressions: a lower
// bound of the whole (the other terms add tc² + th² + RT·tc·th, never negative
// since |RT| < 2).
double lightness_term(double l1, double l2)
{
    const double dl = l2 - l1;
    const double lp_mean = (l1 + l2) / 2.0;
    const double l50 = (lp_mean - 50.0) * (lp_mean - 50.0);
    const double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
    return std::abs(dl / sl);
}

double seventh(double x)
{
    const double x2 = x * x;
    return x2 * x2 * x2 * x;
}

} // namespace

double ciede2000_lower_bound(double l1, double a1, double b1, double c1, double l2, double a2, double b2, double c2)
{
    // The terms of ciede2000 without its hue angles. Lightness and chroma
    // terms are its own; the hue difference |ΔH'|² = 2 (C1' C2' − a1' a2' − b1 b2)
    // needs no angle; T and the rotation only have ranges, so the sum takes
    // its least value over them. The rotation term RT·tc·th is never positive
    // where tc and th share a sign (RT ≤ 0) and never negative elsewhere.
    const double pow25_7 = 6103515625.0;
    const double c_mean7 = seventh((c1 + c2) / 2.0);
    const double g = 0.5 * (1.0 - std::sqrt(c_mean7 / (c_mean7 + pow25_7)));
    const double a1p = (1.0 + g) * a1;
    const double a2p = (1.0 + g) * a2;
    const double c1p = std::sqrt(a1p * a1p + b1 * b1);
    const double c2p = std::sqrt(a2p * a2p + b2 * b2);

    const double lp_mean = (l1 + l2) / 2.0;
    const double l50 = (lp_mean - 50.0) * (lp_mean - 50.0);
    const double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
    const double tl = (l2 - l1) / sl;

    const double dc = c2p - c1p;
    const double cp_mean = (c1p + c2p) / 2.0;
    const double tc = dc / (1.0 + 0.045 * cp_mean);

    const double dot = a1p * a2p + b1 * b2;
    const double cross = a1p * b2 - b1 * a2p;  // sign of the hue difference
    const double prod = c1p * c2p;
    // Hues within 90°: (C1'C2')² − dot² = cross², without the cancellation.
    const double dhh2 = dot > 0.0 ? 2.0 * cross * cross / (prod + dot) : 2.0 * (prod - dot);
    const double dhh = std::sqrt(std::max(dhh2, 0.0));
    const double th_low = dhh / (1.0 + 0.015 * cp_mean * kTMax);
    const double th_high = dhh / (1.0 + 0.015 * cp_mean * kTMin);

    double rest = tc * tc + th_low * th_low;
    if (cross * dc >= 0.0) {
        const double cp_mean7 = seventh(cp_mean);
        const double rotation = kSin60Up * 2.0 * std::sqrt(cp_mean7 / (cp_mean7 + pow25_7));
        const double atc = std::abs(tc);
        // tc² + u² − R·|tc|·u is least at u = R·|tc|/2, within u's range.
        const double u = std::min(std::max(rotation * atc / 2.0, th_low), th_high);
        rest = tc * tc + u * u - rotation * atc * u;
    }
    return std::sqrt(tl * tl + std::max(rest, 0.0));
}

void LabColumns::push_back(const ColorVector& lab)
{
    l.push_back(lab[0]);
    a.push_back(lab[1]);
    b.push_back(lab[2]);
    chroma.push_back(std::hypot(lab[1], lab[2]));
}

void LabColumns::reserve(size_t n)
{
    for (std::vector<double>* column : {&l, &a, &b, &chroma})
        column->reserve(n);
}

void LabColumns::clear()
{
    for (std::vector<double>* column : {&l, &a, &b, &chroma}) {
        column->clear();
        column->shrink_to_fit();
    }
}

LabColumns lab_columns(const ColorMatrix& matrix)
{
    LabColumns columns;
    columns.reserve(matrix.size());
    for (const ColorVector& row : matrix)
        columns.push_back(row);
    return columns;
}

std::vector<double> get_color_distance_below(const ColorVector& color_lab_vector, const LabColumns& rows, double limit)
{
    const size_t n = rows.size();
    std::vector<double> out(n);
    // Well clear of the rounding of both formulas, so a row the full test
    // would keep is never passed over.
    const double skip_from = limit + 1e-6 * (1.0 + std::abs(limit));
    const bool target_finite = std::isfinite(color_lab_vector[0]) && std::isfinite(color_lab_vector[1])
                               && std::isfinite(color_lab_vector[2]);
    const bool bounded = target_finite && std::isfinite(skip_from);
    const double l1 = color_lab_vector[0], a1 = color_lab_vector[1], b1 = color_lab_vector[2];
    const double c1 = std::hypot(a1, b1);
    const double* l = rows.l.data();
    const double* a = rows.a.data();
    const double* b = rows.b.data();
    const double* c = rows.chroma.data();
    const auto stripe = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            // Rows with a value that is not finite take the full formula,
            // whatever it makes of them. Of the rest, the lightness term
            // alone (a few operations) already puts most rows past the
            // limit; the angle-free bound then most of what is left.
            if (bounded && std::isfinite(l[i]) && std::isfinite(a[i]) && std::isfinite(b[i])
                && (lightness_term(l1, l[i]) >= skip_from
                    || ciede2000_lower_bound(l1, a1, b1, c1, l[i], a[i], b[i], c[i]) >= skip_from))
                out[i] = std::numeric_limits<double>::infinity();
            else
                out[i] = ciede2000(color_lab_vector, {l[i], a[i], b[i]});
        }
    };
    // A library of a million pictures holds millions of palette rows: they
    // are shared out among OpenCV's threads in stripes of 64k rows.
    constexpr size_t kStripe = 1 << 16;
    const int stripes = int((n + kStripe - 1) / kStripe);
    if (stripes > 1) {
#ifdef ORIVENTA_THREAD_SANITIZER
        // OpenCV's pool hands stripes over in uninstrumented code, which that
        // build would read as races with the caller: threads of our own there.
        std::vector<std::thread> threads;
        for (int s = 0; s < stripes; ++s)
            threads.emplace_back([&stripe, n, s] { stripe(size_t(s) * kStripe, std::min(n, size_t(s + 1) * kStripe)); });
        for (std::thread& thread : threads)
            thread.join();
#else
        cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& r) {
            for (int s = r.start; s < r.end; ++s)
                stripe(size_t(s) * kStripe, std::min(n, size_t(s + 1) * kStripe));
        });
#endif
    } else
        stripe(0, n);
    // The trace line shows the rows it names in full, as get_color_distance does.
    oriventa::console_line(QStringLiteral("两种颜色的差异为: ") + bracketed(n, [&](size_t i) {
                               return ciede2000(color_lab_vector, {l[i], a[i], b[i]});
                           }));
    return out;
}

std::vector<double> get_color_distance_below(const ColorVector& color_lab_vector, const ColorMatrix& color_lab_matrix,
                                             double limit)
{
    return get_color_distance_below(color_lab_vector, lab_columns(color_lab_matrix), limit);
}

std::vector<double> get_color_distance(const ColorVector& color_lab_vector, const ColorMatrix& color_lab_matrix)
{
    std::vector<double> out;
    out.reserve(color_lab_matrix.size());
    for (const auto& row : color_lab_matrix)
        out.push_back(ciede2000(color_lab_vector, row));
    oriventa::console_line(QStringLiteral("两种颜色的差异为: ") + bracketed(out.size(), [&](size_t i) { return out[i]; }));
    return out;
}
