#pragma once
// Text forms of numbers in the coordinate strings: the shortest decimal that
// reads back as the same value in its own precision, positional with at least
// one digit after the point for zero and for magnitudes in [1e-4, 1e16), else
// "<digits>e<sign><two or more digits>" (3e-05, 1.5e+16).

#include <cstdint>
#include <string>

namespace oriventa::model_inference::number_text {

std::string repr(double v);  // 64-bit value
std::string repr(float v);   // 32-bit value, shortest in single precision
std::string repr(std::int64_t v);
inline std::string repr(int v) { return repr(static_cast<std::int64_t>(v)); }

}  // namespace oriventa::model_inference::number_text
