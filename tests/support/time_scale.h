#pragma once
// Sanitizer builds run several times slower than the normal one. Time limits
// a test hands to the code under test (a transfer timeout, a wait for a
// quiet peer) grow by this factor there, so a check means the same in every
// build; in the normal build it is 1. CTest's own limits use the same factor.

#ifndef ORIVENTA_TEST_TIME_SCALE
#define ORIVENTA_TEST_TIME_SCALE 1
#endif

inline constexpr int kTestTimeScale = ORIVENTA_TEST_TIME_SCALE;

inline constexpr int scaled_ms(int ms)
{
    return ms * kTestTimeScale;
}
