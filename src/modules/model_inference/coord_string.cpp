/*
 * Turns semicolon-separated records into numbers, and a pair of corners into a rectangle inside a
 * picture. Parsing lets non-finite numbers such as "nan" through; the rectangle step is where they
 * are refused. Neither function calls the other or keeps state.
 */
#include "modules/model_inference/coord_string.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace oriventa::model_inference {

std::vector<CoordRecord> parse_coord_string(const std::string& coord)
{
    std::vector<CoordRecord> out;
    std::stringstream records(coord);
    std::string piece;
    while (std::getline(records, piece, ';')) {
        if (piece.empty())
            continue;
        std::vector<double> v;
        std::stringstream fields(piece);
        std::string f;
        while (std::getline(fields, f, ',')) {
            std::size_t used = 0;
            double d = 0;
            try {
                d = std::stod(f, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // The whole field must be consumed: "12px" stops after 2 of 4 characters and is
            // refused, as is an empty field between two commas.
            if (used == 0 || used != f.size())
                throw std::invalid_argument("coordinate record: not a number: '" + f + "'");
            v.push_back(d);
        }
        if (v.size() != 6)
            throw std::invalid_argument("coordinate record needs six numbers: '" + piece + "'");
        out.push_back({v[0], v[1], v[2], v[3], v[4], v[5]});
    }
    return out;
}

std::optional<cv::Rect> subject_crop_rect(double x1, double y1, double x2, double y2, int img_w, int img_h)
{
    if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2) || img_w <= 0
        || img_h <= 0)
        return std::nullopt;
    // Clamping while the value is still a double keeps the cast to int in range. With img_w 100,
    // x1 = -3.7 and x2 = 120.9 give left 0 and right 100.
    const auto left = static_cast<int>(std::clamp(std::trunc(x1), 0.0, static_cast<double>(img_w)));
    const auto top = static_cast<int>(std::clamp(std::trunc(y1), 0.0, static_cast<double>(img_h)));
    const auto right = static_cast<int>(std::clamp(std::trunc(x2), 0.0, static_cast<double>(img_w)));
    const auto bottom = static_cast<int>(std::clamp(std::trunc(y2), 0.0, static_cast<double>(img_h)));
    if (right <= left || bottom <= top)
        return std::nullopt;
    return cv::Rect(left, top, right - left, bottom - top);
}

}  // namespace oriventa::model_inference
