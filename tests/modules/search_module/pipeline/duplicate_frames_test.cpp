// Near-identical vectors of the frames of one video batch, and the array
// arithmetic their comparison goes through.
#include "pipeline_test_support.h"

#include "modules/libs/core/numeric_arrays.h"

#include <cmath>
#include <cstdio>

using namespace pipeline_test;

namespace {

// A unit vector in the plane of the first two axes at `degrees`.
FeatureVector at_angle(double degrees)
{
    // Both components lie on the unit circle, so the cosine similarity of two such vectors is the
    // cosine of the difference of their angles. at_angle(8) and at_angle(16) compare as cos 8°,
    // about 0.990.
    FeatureVector v(512, 0.0f);
    v[0] = float(std::cos(degrees * M_PI / 180.0));
    v[1] = float(std::sin(degrees * M_PI / 180.0));
    return v;
}

}  // namespace

TEST(DuplicateFrames, LaterNearCopiesAreDroppedAndReported)
{
    // cos 11.5° ≈ 0.9799 (kept), cos 11.4° ≈ 0.9803 (dropped).
    struct Case {
        const char* name;
        // Frame number, then element number within the frame, then the vector.
        FeatureDict in;
        FeatureDict out;
        // Frames that lost their last vector. A frame that keeps at least one is not listed here,
        // even though the printed line names the pair that went.
        std::vector<int> del_keys;
        QString line;
    };
    const FeatureVector a = at_angle(0), b = at_angle(90), zero(512, 0.0f);
    // Two equal vectors inside one frame both stay, since only different frames are compared. In
    // the 0°, 8°, 16° case frame 1 goes because of frame 0. Frame 2 is also only 8° from frame 1,
    // but that one is already gone, and against frame 0 it has cos 16°, about 0.961, so it stays.
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}, QStringLiteral("to_delete:  []")},
        {"one frame", {{3, {{0, a}, {1, a}}}}, {{3, {{0, a}, {1, a}}}}, {}, QStringLiteral("to_delete:  []")},
        {"identical frames", {{0, {{0, a}}}, {4, {{0, a}}}}, {{0, {{0, a}}}}, {4},
         QStringLiteral("to_delete:  [(4, 0)]")},
        {"just above the threshold drops", {{0, {{0, a}}}, {1, {{0, at_angle(11.4)}}}}, {{0, {{0, a}}}}, {1},
         QStringLiteral("to_delete:  [(1, 0)]")},
        {"just below it keeps", {{0, {{0, a}}}, {1, {{0, at_angle(11.5)}}}},
         {{0, {{0, a}}}, {1, {{0, at_angle(11.5)}}}}, {}, QStringLiteral("to_delete:  []")},
        {"a dropped vector drops nothing further",
         {{0, {{0, a}}}, {1, {{0, at_angle(8)}}}, {2, {{0, at_angle(16)}}}},
         {{0, {{0, a}}}, {2, {{0, at_angle(16)}}}}, {1}, QStringLiteral("to_delete:  [(1, 0)]")},
        {"only the like vector of a frame goes", {{0, {{0, a}}}, {1, {{0, b}, {1, a}}}},
         {{0, {{0, a}}}, {1, {{0, b}}}}, {}, QStringLiteral("to_delete:  [(1, 1)]")},
        {"zero vectors neither drop nor are dropped", {{0, {{0, zero}}}, {1, {{0, zero}}}},
         {{0, {{0, zero}}}, {1, {{0, zero}}}}, {}, QStringLiteral("to_delete:  []")},
    };
    for (const Case& c : cases) {
        // A copy is handed over, so the expected data of the case stays as written whatever the
        // call does to its argument.
        FeatureDict in = c.in;
        testing::internal::CaptureStdout();
        const auto [out, del_keys] = ImageFeatureDetector::del_duplicate_feature(in);
        const QString printed = QString::fromStdString(testing::internal::GetCapturedStdout());
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(del_keys, c.del_keys) << c.name;
        // The output is split and searched for one whole line, so other text printed during the
        // call does not disturb the check.
        EXPECT_TRUE(printed.split(QLatin1Char('\n')).contains(c.line)) << c.name << printed.toStdString();
    }
}

TEST_F(PipelineTest, TheArrayArithmeticIsMadeAtThePipelinesFirstCallIntoIt)
{
    // In a process of its own, where no earlier test has made it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The unit is looked up by the name it is registered under, so the test follows the constant
    // if that name changes.
    const QString unit = QString::fromLatin1(NumericArrays::kName);
    const auto first_use = [&] {
        install();
        ImageFeatureDetector detector(false, std::make_shared<SteeredRuns>());
        // Sampled after the detector exists but before any vectors are compared. Moving it below
        // the comparison would make the first number 1.
        const bool after_setup = lazy_units::is_loaded(unit);
        // 5° apart gives a cosine of about 0.996, above the threshold, so one of the two frames
        // goes. The count of 1 shows that the arithmetic really ran.
        FeatureDict frames{{0, {{0, at_angle(0)}}}, {1, {{0, at_angle(5)}}}};
        const auto kept = ImageFeatureDetector::del_duplicate_feature(frames).first;
        // The death test matches its pattern against stderr, so the findings have to be written
        // there and not to stdout.
        std::fprintf(stderr, "made after set-up: %d; after the first comparison: %d; frames kept: %zu\n",
                     int(after_setup), int(lazy_units::is_loaded(unit)), kept.size());
        // Ends the child at once with the expected code, without running destructors or exit
        // handlers that could change the outcome.
        std::_Exit(0);
    };
    EXPECT_EXIT(first_use(), testing::ExitedWithCode(0),
                "made after set-up: 0; after the first comparison: 1; frames kept: 1");
}
