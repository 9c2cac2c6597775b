// CIELAB conversion, colour texts and CIEDE2000.

#include "modules/search_module/color/search_color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// Sharma, Wu and Dalal (2005), "The CIEDE2000 color-difference formula:
// implementation notes, supplementary test data, and mathematical
// observations", Table 1.
struct SharmaPair {
    ColorVector lab1;
    ColorVector lab2;
    double delta_e;
};

const SharmaPair kSharma[] = {
    {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
    {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
    {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
    {{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -1.1848, -84.8006}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -0.9009, -85.5211}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
    {{50.0000, -1.0000, 2.0000}, {50.0000, 0.0000, 0.0000}, 2.3669},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0010}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0012}, 7.2195},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0010, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
    {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
    {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
    {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
    {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.1736, 0.5854}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2972, 0.0000}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 1.8634, 0.5757}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2592, 0.3350}, 1.0000},
    {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
    {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
    {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
    {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
    {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
    {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
    {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
    {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
    {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
    {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
};

// Equal when rounded to four decimals.
constexpr double kFourDecimals = 0.00005;

TEST(Ciede2000, MatchesSharmaTestDataInBothDirections)
{
    int pair = 1;
    for (const auto& p : kSharma) {
        SCOPED_TRACE("pair " + std::to_string(pair++));
        EXPECT_NEAR(ciede2000(p.lab1, p.lab2), p.delta_e, kFourDecimals);
        EXPECT_NEAR(ciede2000(p.lab2, p.lab1), p.delta_e, kFourDecimals);
    }
}

TEST(Ciede2000, DistanceRowsInOrderAndPrintsThem)
{
    ColorMatrix matrix;
    for (const auto& p : kSharma)
        matrix.push_back(p.lab2);
    testing::internal::CaptureStdout();
    const auto distances = get_color_distance(kSharma[16].lab1, matrix);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(distances.size(), matrix.size());
    for (size_t i = 16; i < 24; ++i)
        EXPECT_NEAR(distances[i], kSharma[i].delta_e, kFourDecimals) << i;
    EXPECT_EQ(out.rfind("两种颜色的差异为: [", 0), 0u) << out;
    EXPECT_NE(out.find("27.149"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    EXPECT_TRUE(get_color_distance({50, 0, 0}, {}).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "两种颜色的差异为: []\n");
}

TEST(Ciede2000, LongDistanceListsAreSummarisedOnTheConsole)
{
    const ColorMatrix matrix(5000, ColorVector{50, 0, 0});
    testing::internal::CaptureStdout();
    const auto distances = get_color_distance({50, 0, 0}, matrix);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(distances.size(), 5000u);
    EXPECT_EQ(out, "两种颜色的差异为: [0, 0, 0, ..., 0, 0, 0]\n");
}

// The bounded form must give every row the full formula's exact value, or
// +infinity only where the full value is at the limit or beyond: over the
// whole sRGB range (every 15th step of each channel), near-limit rows, grey
// and saturated targets, several limits, in stripes on several threads.
TEST(Ciede2000, BoundedDistancesLeaveOutOnlyRowsAtTheLimitOrBeyond)
{
    ColorMatrix matrix;
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15)
                matrix.push_back(rgb_to_lab({r, g, b}));
    const size_t grid = matrix.size();
    while (matrix.size() < 150000)  // several stripes of rows
        matrix.push_back(matrix[matrix.size() % grid]);
    matrix.push_back({std::numeric_limits<double>::quiet_NaN(), 0, 0});
    matrix.push_back({50, std::numeric_limits<double>::infinity(), 0});
    for (const std::string colour : {"#ff0000", "#808080", "#3060a0", "#000000", "#ffffff", "#00ff80"}) {
        const ColorVector target = *get_color_vector(colour);
        for (const double limit : {0.0, 5.0, 20.0, 60.0}) {
            SCOPED_TRACE(colour + " " + std::to_string(limit));
            testing::internal::CaptureStdout();
            const auto full = get_color_distance(target, matrix);
            const std::string full_line = testing::internal::GetCapturedStdout();
            testing::internal::CaptureStdout();
            const auto bounded = get_color_distance_below(target, matrix, limit);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), full_line);
            ASSERT_EQ(bounded.size(), full.size());
            size_t left_out = 0, differing = 0;
            for (size_t i = 0; i < full.size(); ++i) {
                if (std::isinf(bounded[i]) && !std::isinf(full[i])) {
                    ++left_out;
                    if (!(full[i] >= limit))
                        ++differing;
                } else if (!(bounded[i] == full[i] || (std::isnan(bounded[i]) && std::isnan(full[i])))) {
                    ++differing;
                }
            }
            EXPECT_EQ(differing, 0u);
            if (limit == 20.0) {
                EXPECT_GT(left_out, full.size() / 4);  // the bound does leave rows out
            }
        }
    }
}

// The colour search passes over every row that the angle-free bound puts at
// its limit or beyond: the bound must never exceed the formula. Sharma's pairs,
// then random pairs over the whole L*a*b* box and the places where the
// formula turns: hue differences near 180° (its mean hue jumps there), the
// blue region (largest rotation term), grey and near-grey colours, equal
// colours, and chromas around 25 (where G and R_C change fastest).
TEST(Ciede2000, AngleFreeLowerBoundNeverExceedsTheFormula)
{
    const auto bound = [](const ColorVector& p, const ColorVector& q) {
        return ciede2000_lower_bound(p[0], p[1], p[2], std::hypot(p[1], p[2]), q[0], q[1], q[2], std::hypot(q[1], q[2]));
    };
    const auto check = [&](const ColorVector& p, const ColorVector& q) {
        const double d = ciede2000(p, q);
        const double lb = bound(p, q);
        EXPECT_LE(lb, d + 1e-9 * (1.0 + d)) << p[0] << ' ' << p[1] << ' ' << p[2] << " / " << q[0] << ' ' << q[1] << ' ' << q[2];
        return d > 0 ? lb / d : 1.0;
    };
    for (const auto& p : kSharma) {
        check(p.lab1, p.lab2);
        check(p.lab2, p.lab1);
    }
    std::mt19937_64 gen(29);
    std::uniform_real_distribution<double> lightness(0, 100), axis(-128, 128), unit(0, 1);
    double ratio_sum = 0;
    const int pairs = 200000;
    for (int i = 0; i < pairs; ++i) {
        const ColorVector p{lightness(gen), axis(gen), axis(gen)};
        ColorVector q{lightness(gen), axis(gen), axis(gen)};
        ratio_sum += check(p, q);
        // Opposite hue, give or take a little, other chroma.
        const double turn = std::numbers::pi + (unit(gen) - 0.5) * 0.02;
        const double scale = unit(gen) * 2;
        q = {p[0] + (unit(gen) - 0.5) * 10, scale * (p[1] * std::cos(turn) - p[2] * std::sin(turn)),
             scale * (p[1] * std::sin(turn) + p[2] * std::cos(turn))};
        check(p, q);
        // Blue hues (about 250° to 300°) with chromas around 25 and above.
        const double h1 = (250 + 50 * unit(gen)) * std::numbers::pi / 180, h2 = (250 + 50 * unit(gen)) * std::numbers::pi / 180;
        const double c1 = 10 + 60 * unit(gen), c2 = 10 + 60 * unit(gen);
        check({lightness(gen), c1 * std::cos(h1), c1 * std::sin(h1)}, {lightness(gen), c2 * std::cos(h2), c2 * std::sin(h2)});
        // Grey and near grey, and a colour against itself.
        check({lightness(gen), 0, 0}, {lightness(gen), (unit(gen) - 0.5) * 1e-6, (unit(gen) - 0.5) * 1e-6});
        check(p, {p[0], 0, 0});
        check(p, p);
    }
    // Tight enough to be worth its cost: on average most of the formula.
    EXPECT_GT(ratio_sum / pairs, 0.5);
    // Values that are not finite give a bound that is not finite (the search
    // then takes the formula for the row).
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const ColorVector& odd : {ColorVector{nan, 0, 0}, ColorVector{50, inf, 0}, ColorVector{50, 0, -inf}, ColorVector{inf, 1, 1}})
        EXPECT_FALSE(std::isfinite(bound({50, 10, 10}, odd)));
}

TEST(ColorLab, ReferenceColours)
{
    struct Case {
        const char* hex;
        ColorVector lab;
        double tolerance;  // 0.005: equal to two decimals
    };
    const Case cases[] = {
        {"#ff0000", {53.24, 80.09, 67.20}, 0.005},
        {"#0000ff", {32.30, 79.19, -107.87}, 0.005},
        {"#ffffff", {100.00, 0.00, 0.00}, 0.01},
        {"#000000", {0.00, 0.00, 0.00}, 0.005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto lab = get_color_vector(c.hex);
        ASSERT_TRUE(lab.has_value());
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR((*lab)[k], c.lab[k], c.tolerance);
    }
}

TEST(ColorLab, ReferenceDistances)
{
    const auto red = *get_color_vector("#ff0000");
    const auto blue = *get_color_vector("#0000ff");
    const auto grey = *get_color_vector("#808080");
    const auto near_grey = *get_color_vector("#82807e");
    testing::internal::CaptureStdout();
    const auto d = get_color_distance(red, {blue, red, near_grey});
    const auto g = get_color_distance(grey, {near_grey, grey});
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(d[0], 52.88, 0.005);
    EXPECT_DOUBLE_EQ(d[1], 0.0);
    EXPECT_NEAR(g[0], 1.41, 0.005);
    EXPECT_DOUBLE_EQ(g[1], 0.0);
}

TEST(ColorLab, MatrixHasOneRowPerPaletteColourInOrder)
{
    const std::vector<Rgb> palette{{255, 0, 0}, {0, 0, 255}, {0, 0, 0}};
    const ColorMatrix m = get_color_lab_matrix(palette);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_NEAR(m[0][0], 53.24, 0.005);
    EXPECT_NEAR(m[1][0], 32.30, 0.005);
    EXPECT_DOUBLE_EQ(m[2][0], 0.0);
    EXPECT_TRUE(get_color_lab_matrix({}).empty());
}

TEST(HexToRgb, ReadsColourTexts)
{
    struct Case {
        const char* text;
        Rgb rgb;
    };
    const Case cases[] = {
        {"#FF0000", {255, 0, 0}}, {"#ff0000", {255, 0, 0}}, {"ff0000", {255, 0, 0}},
        {"#ff000080", {255, 0, 0}}, {"#12345", {18, 52, 5}}, {"#aBcDeF", {171, 205, 239}},
        {"000000", {0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_to_rgb(c.text), c.rgb) << c.text;
}

TEST(HexToRgb, UnreadableTextsFailAndGiveNoVector)
{
    // "-1" and " f" would be numbers to a lenient integer parser; a colour
    // channel is hexadecimal digits only.
    const char* bad[] = {"#fff", "#1234", "#gg0000", "", "#", "##ff0000", "-10000", " f0000", "0x1234", "ff00zz",
                         "＃ff0000"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(hex_to_rgb(text), std::invalid_argument);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(get_color_vector(text).has_value());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("get_color_vector ", 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    }
}

}  // namespace
