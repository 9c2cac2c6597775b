#pragma once
// Colour arithmetic shared by the picture analysis and the colour search:
// the dominant-colour palette of a picture (modified median cut), sRGB to
// CIE 1976 L*a*b* (D65, 2° observer), colour texts and the CIEDE2000
// difference. Stateless; every function may be called from any thread.

#include "modules/db_manager/color_matrix.h"  // ColorMatrix: k rows of L*, a*, b*

#include <opencv2/core/mat.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QImage;

using Rgb = std::array<int, 3>;
using ColorVector = std::array<double, 3>;

// At most `num_colors` dominant colours of an 8-bit picture (RGB, RGBA or
// grey), the colour of the largest box (pixel count × colour volume) first.
// One pixel in 100 is looked at; transparent (alpha < 125) and near-white
// (all channels > 250) pixels do not take part. Throws std::runtime_error
// when no pixel takes part or the picture is not 8-bit, and
// std::invalid_argument when `num_colors` is outside 1..256. Prints its
// timing line.
std::vector<Rgb> get_palette(const cv::Mat& image, int num_colors = 10);
std::vector<Rgb> get_palette(const QImage& image, int num_colors = 10);

// L*a*b* of one colour (channels 0..255).
ColorVector rgb_to_lab(const Rgb& rgb);
// One L*a*b* row per palette colour, in palette order.
ColorMatrix get_color_lab_matrix(const std::vector<Rgb>& palette);

// "#ff0000", "FF0000", "#ff000080" → (255, 0, 0); a last pair of one digit
// reads as one hexadecimal digit ("#12345" → (18, 52, 5)). Throws
// std::invalid_argument for a missing pair or a non-hexadecimal character.
Rgb hex_to_rgb(const std::string& hex_code);

// L*a*b* of a colour text; nullopt after the console line
// "get_color_vector <error>" when the text cannot be read.
std::optional<ColorVector> get_color_vector(const std::string& hex_color);

// CIEDE2000 (kL = kC = kH = 1) between two L*a*b* colours.
double ciede2000(const ColorVector& lab1, const ColorVector& lab2);
// CIEDE2000 from `color_lab_vector` to every row of `color_lab_matrix`, in
// row order; prints the console line "两种颜色的差异为: [...]".
std::vector<double> get_color_distance(const ColorVector& color_lab_vector, const ColorMatrix& color_lab_matrix);

// Palette rows as columns (L*, a*, b* and the chroma hypot(a*, b*) of each
// row): what the distance step of a colour search reads, row after row.
struct LabColumns {
    std::vector<double> l, a, b, chroma;
    size_t size() const { return l.size(); }
    bool empty() const { return l.empty(); }
    void push_back(const ColorVector& lab);
    void reserve(size_t n);
    void clear();  // and gives the memory back
};
LabColumns lab_columns(const ColorMatrix& matrix);

// A lower bound of ciede2000({l1, a1, b1}, {l2, a2, b2}) that needs no angle
// (c1, c2: the chromas hypot(a, b)); not finite when an input is not.
double ciede2000_lower_bound(double l1, double a1, double b1, double c1, double l2, double a2, double b2, double c2);

// As get_color_distance, for a search that keeps only rows nearer than
// `limit`: a row that ciede2000_lower_bound puts at `limit` or beyond gets
// +infinity instead of its difference; every other row gets exactly what
// get_color_distance gives it. The rows are shared among threads; the console
// line is that of get_color_distance.
std::vector<double> get_color_distance_below(const ColorVector& color_lab_vector, const LabColumns& rows, double limit);
std::vector<double> get_color_distance_below(const ColorVector& color_lab_vector, const ColorMatrix& color_lab_matrix,
                                             double limit);

// The 10-colour palette of a picture and its L*a*b* rows. Errors of the
// palette (see get_palette) reach the caller. Prints its timing line.
std::pair<std::vector<Rgb>, ColorMatrix> get_picture_color_matrix(const cv::Mat& image);
std::pair<std::vector<Rgb>, ColorMatrix> get_picture_color_matrix(const QImage& image);
