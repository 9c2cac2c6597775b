/*
 * Compares the text that repr gives for doubles, floats and integers with fixed strings.
 */
#include "modules/model_inference/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

using oriventa::model_inference::number_text::repr;

TEST(NumberText, ShortestRoundTripInPositionalOrExponentForm)
{
    // The rows fix where the form changes: 0.0001 is positional and 3e-05 is not,
    // 9999999999999998.0 is positional and 1e16 is not. Whole numbers keep a ".0".
    struct Case {
        double value;
        const char* text;
    } doubles[] = {
        {0.75, "0.75"},          {3.0, "3.0"},          {12.0, "12.0"},       {0.0, "0.0"},
        {0.1, "0.1"},            {0.0001, "0.0001"},    {3e-05, "3e-05"},     {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},     {9999999999999998.0, "9999999999999998.0"},  {-3.7, "-3.7"},
        {static_cast<double>(0.9f), "0.8999999761581421"},                    {1e-100, "1e-100"},
        {static_cast<double>(0.2f), "0.20000000298023224"},                   {123456.0, "123456.0"},
    };
    for (const Case& c : doubles)
        EXPECT_EQ(repr(c.value), c.text) << c.text;

    // Floats are shortened at their own precision: 0.9f gives 0.9 here, but 0.8999999761581421
    // once widened to double above.
    struct FCase {
        float value;
        const char* text;
    } floats[] = {
        {0.9f, "0.9"}, {0.9987f, "0.9987"}, {301.0f, "301.0"}, {103.25806f, "103.25806"}, {3e-05f, "3e-05"},
        {100.5f, "100.5"}, {-3.5f, "-3.5"},
    };
    for (const FCase& c : floats)
        EXPECT_EQ(repr(c.value), c.text) << c.text;

    EXPECT_EQ(repr(std::int64_t{-12}), "-12");
    EXPECT_EQ(repr(1), "1");
}
