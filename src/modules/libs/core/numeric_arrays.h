#pragma once
// The vector arithmetic that the analysis pipeline and the search engine
// share, as one facility of the process: both reach it through a
// LazyImport of "numeric_arrays", so it is made at the first call either of
// them makes into it, not when they are set up:
//
//     static LazyImport<NumericArrays> np(QString::fromLatin1(NumericArrays::kName));
//     const double s = np->cosine_similarity(a, b);

#include "modules/libs/core/lazy_import.h"

#include <cstddef>
#include <span>

class NumericArrays : public LazyUnit {
public:
    // The unit's name in the process's table.
    static constexpr char kName[] = "numeric_arrays";

    // a·b / (|a| |b|), summed in double precision; std::invalid_argument for
    // vectors of different lengths. Not finite when a vector is all zeros.
    double cosine_similarity(std::span<const float> a, std::span<const float> b) const;
    // Each of the `n` rows of `d` values at `x` scaled to length 1 (a row of
    // zeros stays as it is).
    void normalise_rows(float* x, std::size_t n, std::size_t d) const;
};
