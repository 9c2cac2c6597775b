/*
 * Turns numbers into text: std::to_chars finds the shortest digits that read back as the same
 * value, and the code then lays those digits out again, positional or with an exponent. NaN,
 * infinities and zero are answered first in format, so from_scientific only has to handle finite,
 * non-zero values.
 */
#include "modules/model_inference/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace oriventa::model_inference::number_text {
namespace {

// `sci` is std::to_chars' shortest scientific text ("-1.2345e-05").
std::string from_scientific(std::string_view sci)
{
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits.push_back(c);
    const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

    if (exp >= -4 && exp < 16) {
        const int point = exp + 1;  // digits before the decimal point
        // 0.00012 arrives as "1.2e-04": point is -3, so three zeros go between "0." and the digits
        // "12".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            // 1500 arrives as "1.5e+03": the digits "15" and a point of 4 call for two zeros,
            // which gives "1500.0".
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10)
        out += '0';
    out += std::to_string(a);
    return out;
}

// T stays float for a float argument, so 0.1f gives "0.1"; widened to double first it would give
// "0.10000000149011612".
template <typename T>
std::string format(T v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    if (v == 0)
        return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return from_scientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

std::string repr(double v) { return format(v); }
std::string repr(float v) { return format(v); }
std::string repr(std::int64_t v) { return std::to_string(v); }

}  // namespace oriventa::model_inference::number_text
