/*
 * Computes cosine similarity and scales rows to length 1, and enters the unit offering both into
 * the process's table. The entry is made during static initialisation and holds just a loader.
 */
#include "modules/libs/core/numeric_arrays.h"

#include <cmath>
#include <string>

namespace {
// Defined before main() runs; made only when first loaded.
const bool defined = [] {
    // Works in whatever order files are initialised, because the table is created on its first
    // use.
    lazy_units::define(QString::fromLatin1(NumericArrays::kName), [] { return std::make_unique<NumericArrays>(); });
    return true;
}();
}  // namespace

double NumericArrays::cosine_similarity(std::span<const float> a, std::span<const float> b) const
{
    if (a.size() != b.size())
        throw std::invalid_argument("vectors of different lengths: " + std::to_string(a.size()) + " and "
                                    + std::to_string(b.size()));
    double dot = 0.0, n1 = 0.0, n2 = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        n1 += x * x;
        n2 += y * y;
    }
    return dot / (std::sqrt(n1) * std::sqrt(n2));
}

void NumericArrays::normalise_rows(float* x, std::size_t n, std::size_t d) const
{
    for (std::size_t i = 0; i < n; ++i) {
        // Rows lie one after another without gaps, so x must hold n * d floats.
        float* row = x + i * d;
        double sum = 0;
        for (std::size_t j = 0; j < d; ++j)
            sum += double(row[j]) * row[j];
        if (sum <= 0)
            continue;
        // A row (3, 4) has sum 25 and scale 0.2, giving (0.6, 0.8).
        const float scale = float(1.0 / std::sqrt(sum));
        for (std::size_t j = 0; j < d; ++j)
            row[j] *= scale;
    }
}
