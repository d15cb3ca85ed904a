// The parts of quorlin-plot that do not draw: colour maps, ticks, the colour
// scale, contour lines, the command line and the error message of a refused
// expression.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "App.h"
#include "Colormap.h"
#include "Contours.h"
#include "Options.h"
#include "Scale.h"
#include "Ticks.h"

namespace {

using namespace quorlin::plot;

// Besides standing for non-finite input, this is the direction argument of std::nextafter in the
// tick tests, where each call then moves to the next larger double.
constexpr double inf = std::numeric_limits<double>::infinity();
// NaN compares false with every number, itself included, so code under test that relies on one
// ordinary comparison can put it on the wrong side. That is why it appears in the colour, tick,
// scale and contour tests alike.
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

// CIE L* of an sRGB colour: the lightness that a reader perceives.
double lightness(const Rgb& c) {
    // Undoes the sRGB transfer curve for one channel in [0, 1]: a straight segment near black, a
    // power above it. A stored 0.5 becomes about 0.214, so averaging the stored values directly
    // would misjudge lightness.
    auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // The three weights add up to 1, so white has luminance 1 and ends at L* = 116 - 16 = 100,
    // while black ends at 0. The thresholds in the tests below are on that scale of 0 to 100.
    const double luminance = 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
    // The cube root is too steep near zero, so dark colours use a straight line. Both branches
    // give about 8 at the threshold 0.008856, hence lightness has no visible jump there that could
    // upset the step test.
    return luminance > 0.008856 ? 116 * std::cbrt(luminance) - 16 : 903.3 * luminance;
}

// --- Colour maps ---------------------------------------------------------

TEST(Colormap, ViridisLightnessRisesEvenly) {
    constexpr int n = 200;
    double previous = lightness(colormap(ColormapKind::Viridis, 0));
    // The steps are collected first and judged later, because their mean is known only once the
    // last lightness has been reached.
    std::vector<double> steps;
    for (int k = 1; k <= n; ++k) {
        const double l = lightness(colormap(ColormapKind::Viridis, k / double(n)));
        EXPECT_GT(l, previous) << "t = " << k / double(n);
        steps.push_back(l - previous);
        previous = l;
    }
    // Perceptually uniform: no step is far from the mean step.
    const double mean = (previous - lightness(colormap(ColormapKind::Viridis, 0))) / n;
    // This bounds the steps from above only. That none is zero or negative follows from the strict
    // comparison in the loop before.
    for (const double step : steps) {
        EXPECT_LT(step, mean * 2.5);
    }
    // A map that rises evenly but hardly at all would pass the checks so far, so the whole rise
    // must also cover more than 60 of the 100 units of L*.
    EXPECT_GT(previous - lightness(colormap(ColormapKind::Viridis, 0)), 60);
}

TEST(Colormap, DivergingIsWhiteInTheMiddleBlueBelowRedAbove) {
    const Rgb middle = colormap(ColormapKind::Diverging, 0.5);
    // The smallest of the three channels is tested, so all three must be close to 1, which means
    // near white and not merely bright in one channel.
    EXPECT_GT(std::min({middle.r, middle.g, middle.b}), 0.95);
    // Each t is compared with its mirror image 1 - t, for example 0.1 with 0.9. The value 0.45
    // checks that the hue already shows close to the white middle.
    for (const double t : {0.0, 0.1, 0.3, 0.45}) {
        const Rgb low = colormap(ColormapKind::Diverging, t);
        const Rgb high = colormap(ColormapKind::Diverging, 1 - t);
        EXPECT_GT(low.b, low.r) << t;
        EXPECT_GT(high.r, high.b) << t;
        // Lightness falls away from the middle alike on both sides.
        EXPECT_NEAR(lightness(low), lightness(high), 8) << t;
    }
    // With k up to 99, t + 0.005 ends at 0.5, so this walks the lower half up to the middle and
    // wants every step to be lighter. The upper half is tied to it through the mirrored pairs
    // above, within 8 units of L*.
    for (int k = 0; k < 100; ++k) {
        const double t = k / 200.0;
        EXPECT_LT(lightness(colormap(ColormapKind::Diverging, t)),
                  lightness(colormap(ColormapKind::Diverging, t + 0.005)));
    }
}

TEST(Colormap, OutsideTheUnitIntervalGivesTheEnds) {
    for (const ColormapKind kind : {ColormapKind::Viridis, ColormapKind::Diverging}) {
        const Rgb start = colormap(kind, 0);
        const Rgb end = colormap(kind, 1);
        // NaN is expected to give the same colour as values below the interval. A clamp written
        // with comparisons can let NaN through unchanged, so it needs its own case.
        for (const double t : {-1.0, -inf, qnan}) {
            // A distance of exactly 0 is required: the ends are returned as they are, not
            // approached by interpolation.
            EXPECT_EQ(distance(colormap(kind, t), start), 0) << t;
        }
        for (const double t : {1.5, inf}) {
            EXPECT_EQ(distance(colormap(kind, t), end), 0) << t;
        }
    }
}

TEST(Colormap, NonFiniteColourIsInNeitherMap) {
    for (const ColormapKind kind : {ColormapKind::Viridis, ColormapKind::Diverging}) {
        // 1001 samples per map, both ends included. The margin of 0.15 keeps the marking of
        // non-finite values distinguishable from every sampled colour, so a change to either map
        // or to that colour has to preserve the gap.
        for (int k = 0; k <= 1000; ++k) {
            EXPECT_GT(distance(colormap(kind, k / 1000.0), nonFiniteColour()), 0.15)
                << colormapName(kind) << " at " << k / 1000.0;
        }
    }
}

// --- Ticks ---------------------------------------------------------------

struct TickCase {
    // One expectation: the range lo to hi with at most maxCount ticks must produce this step and
    // these values.
    double lo;
    double hi;
    int maxCount;
    double step;
    std::vector<double> values;
};

TEST(Ticks, KnownRanges) {
    // How maxCount drives the step, on -5:5. Step 1 puts 11 ticks there, which fits a limit of 11
    // but not 10; step 2 then gives the five from -4 to 4. A limit of 4 refuses those five as
    // well, so step 5 is taken with three. Literals such as 0.6000000000000001 are what 3 * 0.2
    // yields in doubles.
    const std::vector<TickCase> cases = {
        {-5, 5, 11, 1, {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5}},
        {-5, 5, 10, 2, {-4, -2, 0, 2, 4}},
        {-5, 5, 4, 5, {-5, 0, 5}},
        {0, 1, 6, 0.2, {0, 0.2, 0.4, 0.6000000000000001, 0.8, 1}},
        {0.13, 0.47, 4, 0.1, {0.2, 0.30000000000000004, 0.4}},
        {-1.05, 1.05, 8, 0.5, {-1, -0.5, 0, 0.5, 1}},
        {1000, 1e4, 6, 2000, {2000, 4000, 6000, 8000, 10000}},
        {-3e-7, 3e-7, 4, 2e-7, {-2e-7, 0, 2e-7}},
        {3.2, 3.7, 3, 0.2, {3.2, 3.4000000000000004, 3.6}},
        {3.3, 3.7, 2, 0.2, {3.4000000000000004, 3.6}},
        {0, 1e300, 3, 5e299, {0, 5e299, 1e300}},
    };
    for (const TickCase& c : cases) {
        const Ticks ticks = chooseTicks(c.lo, c.hi, c.maxCount);
        EXPECT_DOUBLE_EQ(ticks.step, c.step) << c.lo << ":" << c.hi;
        // An assertion that ends the test is needed here, since the loop below indexes both
        // vectors by the expected size.
        ASSERT_EQ(ticks.values.size(), c.values.size()) << c.lo << ":" << c.hi;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_DOUBLE_EQ(ticks.values[i], c.values[i]) << c.lo << ":" << c.hi;
        }
    }
}

TEST(Ticks, RoundStepsWithinTheRangeOverManyRanges) {
    // The fixed seed repeats the same ranges on every run with the same library, so a failure can
    // be reproduced.
    std::mt19937_64 random(12);
    std::uniform_real_distribution<double> exponent(-12, 12);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int n = 0; n < 2000; ++n) {
        // Both ends share one scale between 1e-12 and 1e12. Drawing the exponent uniformly gives
        // tiny and huge ranges the same share, which drawing the ends directly would not.
        const double scale = std::pow(10.0, exponent(random));
        double lo = unit(random) * scale;
        double hi = unit(random) * scale;
        if (lo > hi) {
            std::swap(lo, hi);
        }
        // Equal draws leave an empty range, which has no ticks and no step to take a logarithm of.
        if (!(lo < hi)) {
            continue;
        }
        // Runs through the limits 2 to 13 as n grows.
        const int maxCount = 2 + n % 12;
        const Ticks ticks = chooseTicks(lo, hi, maxCount);
        ASSERT_LE(ticks.values.size(), static_cast<std::size_t>(maxCount));
        // At least two ticks unless the step had to exceed half the range.
        const double mantissa = ticks.step / std::pow(10.0, std::floor(std::log10(ticks.step)));
        // A mantissa near 10 is accepted because log10 of a power of ten may round to just below
        // the whole number; floor then lands one lower and a step of mantissa 1 shows up as 10.
        EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
                    std::fabs(mantissa - 5) < 1e-9 || std::fabs(mantissa - 10) < 1e-9)
            << ticks.step;
        // The step is the smallest round one that fits: the next smaller one
        // would give too many ticks.
        const double smaller = mantissa < 1.5 ? ticks.step / 2
                               : mantissa < 3 ? ticks.step / 2
                                              : ticks.step * 0.4;
        // The multiples of s in a range number floor(hi / s) - ceil(lo / s) + 1. For -5:5 with a
        // limit of 10 the step is 2, and the next smaller step 1 would give 5 + 5 + 1 = 11, one
        // too many.
        EXPECT_GT(std::floor(hi / smaller) - std::ceil(lo / smaller) + 1, maxCount)
            << lo << ":" << hi << " step " << ticks.step;
        for (std::size_t i = 0; i < ticks.values.size(); ++i) {
            EXPECT_GE(ticks.values[i], lo);
            EXPECT_LE(ticks.values[i], hi);
            // A tick divided by the step must be nearly a whole number, so ticks sit on multiples
            // of the step rather than being counted from lo.
            const double k = ticks.values[i] / ticks.step;
            EXPECT_NEAR(k, std::round(k), 1e-6);
            if (i > 0) {
                EXPECT_NEAR(ticks.values[i] - ticks.values[i - 1], ticks.step, ticks.step * 1e-6);
            }
        }
    }
}

// Ranges of a few doubles, far from zero or around it: the step may lie below
// the spacing of the doubles there, and ticks still end, stay few and lie in
// the range, in order.
TEST(Ticks, NarrowAndFarRangesEnd) {
    // Near 1e16 doubles are 2 apart, so the first range holds just its two ends. 5e-324 is the
    // smallest positive double, 1 - 0x1p-53 the largest below 1, and for the last range hi - lo
    // overflows to infinity. A loop that adds a step smaller than the spacing would never advance
    // in such places.
    const std::vector<std::pair<double, double>> ranges = {
        {1e16, 10000000000000002.0},
        {-5, -4.999999999999999},
        {9999999999999998.0, 10000000000000002.0},
        {1e300, std::nextafter(1e300, inf)},
        {-5e-324, 5e-324},
        {0, 5e-324},
        {1 - 0x1p-53, 1},
        {-1.7e308, 1.7e308},
    };
    for (const auto& [lo, hi] : ranges) {
        ASSERT_LT(lo, hi);
        for (const int maxCount : {2, 5, 8, 12}) {
            const Ticks ticks = chooseTicks(lo, hi, maxCount);
            EXPECT_LE(ticks.values.size(), static_cast<std::size_t>(maxCount)) << lo << ":" << hi;
            for (std::size_t i = 0; i < ticks.values.size(); ++i) {
                EXPECT_GE(ticks.values[i], lo) << lo << ":" << hi;
                EXPECT_LE(ticks.values[i], hi) << lo << ":" << hi;
                if (i > 0) {
                    // Equal neighbours pass here. Strict order and distinct labels are demanded by
                    // expectUsableTicks.
                    EXPECT_GE(ticks.values[i], ticks.values[i - 1]) << lo << ":" << hi;
                }
            }
        }
    }
}

// What every axis needs: between two and maxCount ticks, distinct, ascending
// and in the range, with labels that tell them apart.
void expectUsableTicks(double lo, double hi, int maxCount, bool atLeastTwo = true) {
    const Ticks ticks = chooseTicks(lo, hi, maxCount);
    // The ends are written with numberLabel because a stream prints six significant digits by
    // default, and the two ends of a narrow range would look the same in the message.
    const std::string where =
        numberLabel(lo) + ":" + numberLabel(hi) + " at most " + std::to_string(maxCount);
    // Callers pass false where a round step may leave a single tick, as in a wide range with a
    // small limit. Even then an empty result is a failure.
    if (atLeastTwo) {
        EXPECT_GE(ticks.values.size(), 2U) << where;
    } else {
        EXPECT_GE(ticks.values.size(), 1U) << where;
    }
    // A limit below 2 is treated as 2, since an axis with one tick shows no scale. With maxCount 0
    // the result may therefore hold two ticks.
    EXPECT_LE(ticks.values.size(), static_cast<std::size_t>(std::max(maxCount, 2))) << where;
    for (std::size_t i = 0; i < ticks.values.size(); ++i) {
        EXPECT_TRUE(std::isfinite(ticks.values[i])) << where;
        EXPECT_GE(ticks.values[i], lo) << where;
        EXPECT_LE(ticks.values[i], hi) << where;
        if (i > 0) {
            EXPECT_LT(ticks.values[i - 1], ticks.values[i]) << where;
        }
    }
    const std::vector<std::string> labels = tickLabels(ticks);
    // In a helper function a failed ASSERT returns from the helper alone; the caller's loop goes
    // on with the next range.
    ASSERT_EQ(labels.size(), ticks.values.size()) << where;
    // A set drops repeated strings, so equal sizes mean that no two ticks share a label.
    EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(), labels.size())
        << where << ": " << ::testing::PrintToString(labels);
}

constexpr double largest = std::numeric_limits<double>::max();

TEST(Ticks, NarrowAndExtremeRangesHaveDistinctTicksAndLabels) {
    // Grouped by what strains the arithmetic: neighbours and near neighbours at 1e16, 5, 1e300, 1
    // and 0.01; subnormal numbers around zero, with a negative zero as an end; and ranges near the
    // largest double, where a width or a next tick can overflow.
    const std::vector<std::pair<double, double>> ranges = {
        {1e16, 10000000000000002.0},
        {1e16, 1e16 + 20},
        {1e16, 1e16 + 200},
        {-5, -4.999999999999999},
        {-5, -4.99999999999999},
        {9999999999999998.0, 10000000000000002.0},
        {1e300, std::nextafter(1e300, inf)},
        {1e300, 1e300 * (1 + 0x1p-52)},
        {1e300, 1e300 * (1 + 0x1p-48)},
        {-5e-324, 5e-324},
        {0, 5e-324},
        {-0.0, 5e-324},
        {0, 1e-320},
        {-1e-315, 1e-320},
        {1 - 0x1p-53, 1},
        {1 - 0x1p-53, 1 + 0x1p-52},
        {0.01, std::nextafter(0.01, 1)},
        {-1.7e308, 1.7e308},
        {-largest, largest},
        {-largest, 0},
        {std::nextafter(largest, 0), largest},
        {-largest, -1.7e308},
    };
    for (const auto& [lo, hi] : ranges) {
        ASSERT_LT(lo, hi);
        // The limit 0 checks the lower bound of two ticks, and 30 exceeds the number of doubles in
        // several of these ranges.
        for (const int maxCount : {0, 2, 3, 4, 5, 8, 12, 30}) {
            expectUsableTicks(lo, hi, maxCount);
        }
    }
}

// A range of no more doubles than ticks asked for has them all as its ticks,
// each labelled with no more digits than it takes to tell them apart.
TEST(Ticks, RangesOfFewDoublesHaveThemAll) {
    // Labels use the typographic minus sign U+2212, not the ASCII hyphen, so expected strings for
    // negative numbers have to be built with it.
    const std::string minus = "\u2212";
    // The fields are lo, hi, maxCount, the ticks and their labels. From -5e-324 to 5e-324 there
    // are three distinct values, zero among them, so a limit of 3 returns them all. For the range
    // at -5, the round end is padded to the 15 decimals its neighbour needs.
    const std::vector<
        std::tuple<double, double, int, std::vector<double>, std::vector<std::string>>>
        cases = {
            {1e16,
             10000000000000002.0,
             5,
             {1e16, 10000000000000002.0},
             {"1e+16", "1.0000000000000002e+16"}},
            {-5,
             -4.999999999999999,
             5,
             {-5, -4.999999999999999},
             {minus + "5.000000000000000", minus + "4.999999999999999"}},
            {-5e-324, 5e-324, 3, {-5e-324, 0, 5e-324}, {minus + "5e-324", "0", "5e-324"}},
            {0, 5e-324, 2, {0, 5e-324}, {"0", "5e-324"}},
            {1e300,
             std::nextafter(1e300, inf),
             8,
             {1e300, std::nextafter(1e300, inf)},
             {"1.0000000000000001e+300", "1.0000000000000002e+300"}},
            {1 - 0x1p-53,
             1 + 0x1p-52,
             12,
             {1 - 0x1p-53, 1, 1 + 0x1p-52},
             {"0.9999999999999999", "1.0000000000000000", "1.0000000000000002"}},
        };
    for (const auto& [lo, hi, maxCount, values, labels] : cases) {
        const Ticks ticks = chooseTicks(lo, hi, maxCount);
        // Vectors are compared for exact equality, because a tolerance of a few units in the last
        // place would accept the neighbouring double, the very thing to be told apart here.
        EXPECT_EQ(ticks.values, values) << numberLabel(lo) << ":" << numberLabel(hi);
        EXPECT_EQ(tickLabels(ticks), labels) << numberLabel(lo) << ":" << numberLabel(hi);
    }
}

// Too wide for hi - lo: ticks at round numbers still, or the two ends when
// no round step fits.
TEST(Ticks, RangesWiderThanTheLargestDouble) {
    // Step 1e308 gives three ticks. The next smaller step 5e307 would run from -1.5e308 to 1.5e308
    // with seven, over the limit of 5.
    EXPECT_EQ(chooseTicks(-1.7e308, 1.7e308, 5).values, (std::vector<double>{-1e308, 0, 1e308}));
    // Step 1e308 gives three ticks where two are allowed, and the next round step 2e308 is not a
    // finite double. So the ends themselves become the ticks.
    EXPECT_EQ(chooseTicks(-largest, largest, 2).values, (std::vector<double>{-largest, largest}));
}

TEST(Ticks, RandomRangesOfEveryMagnitudeAndWidth) {
    std::mt19937_64 random(2027);
    std::uniform_real_distribution<double> exponent(-300, 300);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_int_distribution<int> ulps(1, 2000);
    const std::vector<int> counts = {2, 3, 4, 5, 8, 12, 20};
    for (int n = 0; n < 4000; ++n) {
        // Drawing the exponent separately from the sign and leading digits spreads the start over
        // about 600 decades on both sides of zero.
        const double a = unit(random) * std::pow(10.0, exponent(random));
        double lo = a;
        double hi = a;
        bool narrow = true;
        // The remainder picks the kind of width. Four kinds and seven limits have no common
        // factor, so each kind meets each limit within 28 rounds.
        switch (n % 4) {
            case 0:  // a few doubles wide
                // The loop includes k = 0, so hi moves at least once and at most 12 times, and the
                // range cannot be empty.
                for (int k = ulps(random) % 12; k >= 0; --k) {
                    hi = std::nextafter(hi, inf);
                }
                break;
            case 1:  // up to a few thousand doubles wide
                // Between 2 and 2001 doubles upward: too many to use them all as ticks, yet still
                // so narrow that the step comes close to their spacing.
                for (int k = ulps(random); k >= 0; --k) {
                    hi = std::nextafter(hi, inf);
                }
                break;
            case 2:  // of any width, maybe across zero
                // The second end gets its own exponent, so the two may differ by hundreds of
                // decades and one is then negligible beside the other.
                hi = unit(random) * std::pow(10.0, exponent(random));
                narrow = false;
                break;
            default:  // a relative width down to about 1e-15
                // The absolute value of a makes hi lie at or above it for a negative a too. At the
                // narrow end the added width can round away, which leaves hi equal to lo.
                hi = a + std::fabs(a) * std::pow(10.0, -15 * std::fabs(unit(random)));
                narrow = false;
                break;
        }
        if (lo > hi) {
            std::swap(lo, hi);
        }
        // Skips ranges whose width was lost to rounding and those with an infinite end; what
        // chooseTicks does with them is checked by the next test.
        if (!(lo < hi) || !std::isfinite(hi)) {
            continue;
        }
        const int maxCount = counts[static_cast<std::size_t>(n) % counts.size()];
        // The smallest round step that fits may leave a single tick on a
        // wide range when few are asked for.
        expectUsableTicks(lo, hi, maxCount, narrow || maxCount >= 5);
    }
}

TEST(Ticks, EmptyOrNonFiniteRangesHaveNone) {
    // Equal ends, reversed ends, NaN and an infinity on either side. All must give an empty list
    // and not a fallback to the ends, which the narrow ranges above may use.
    for (const auto& [lo, hi] :
         std::vector<std::pair<double, double>>{{1, 1}, {2, 1}, {qnan, 1}, {0, inf}, {-inf, 0}}) {
        EXPECT_TRUE(chooseTicks(lo, hi, 5).values.empty()) << lo << ":" << hi;
    }
}

TEST(Ticks, Labels) {
    const std::string minus = "\u2212";
    // The step decides the digits. 0.6000000000000001 with step 0.2 prints as 0.6, and 1e-17 with
    // step 0.1 counts as zero, so rounding noise stays out of labels. Negative zero loses its
    // sign. 250000 stays plain while 1e6 turns to exponent form, and so does -0.004 when the step
    // is as fine as 2e-5.
    const std::vector<std::tuple<double, double, std::string>> cases = {
        {0, 1, "0"},
        {-0.0, 1, "0"},
        {1e-17, 0.1, "0"},
        {2, 1, "2"},
        {-4, 2, minus + "4"},
        {0.5, 0.5, "0.5"},
        {0.6000000000000001, 0.2, "0.6"},
        {-1.25, 0.05, minus + "1.25"},
        {2000, 1000, "2000"},
        {250000, 50000, "250000"},
        {1e6, 2e5, "1e+06"},
        {2.5e6, 5e5, "2.5e+06"},
        {-3e-7, 1e-7, minus + "3e-07"},
        {1.5e-5, 5e-6, "1.5e-05"},
        {1e300, 5e299, "1e+300"},
        {1.00000000000002, 2e-14, "1.00000000000002"},
        {-0.004, 2e-5, minus + "4e-03"},
    };
    for (const auto& [value, step, expected] : cases) {
        EXPECT_EQ(tickLabel(value, step), expected) << value << " step " << step;
    }
}

TEST(Ticks, NumbersInShortestForm) {
    const std::string minus = "\u2212";
    // Without a step to round to, a number gets as few digits as still identify it: 0.1 stays 0.1,
    // but 1.0 / 3 needs sixteen digits.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0"},
        {-0.0, "0"},
        {0.5, "0.5"},
        {3, "3"},
        {-2.25, minus + "2.25"},
        {0.1, "0.1"},
        {1e-7, "1e-07"},
        {123456789, "123456789"},
        {1.0 / 3, "0.3333333333333333"},
        {1e300, "1e+300"},
        {-5e-324, minus + "5e-324"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(numberLabel(value), expected) << value;
    }
    // Any double reads back exactly.
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> exponent(-300, 300);
    std::uniform_real_distribution<double> mantissa(1, 10);
    for (int n = 0; n < 1000; ++n) {
        // The values are positive on purpose, because strtod does not understand the sign U+2212
        // that negative labels start with.
        const double value = mantissa(random) * std::pow(10.0, exponent(random));
        EXPECT_EQ(std::strtod(numberLabel(value).c_str(), nullptr), value);
    }
}

TEST(Ticks, AnAxisHasOneFormOfLabel) {
    // One form holds for the whole axis: 998000 becomes 9.98e+05 because the ticks reach 1e6, and
    // 1 becomes 1.0 beside 0.5. Zero is exempt and stays a bare 0.
    const std::vector<std::pair<Interval, std::vector<std::string>>> cases = {
        {{0, 4e-5}, {"0", "1e-05", "2e-05", "3e-05", "4e-05"}},
        {{998000, 1002000}, {"9.98e+05", "9.99e+05", "1e+06", "1.001e+06", "1.002e+06"}},
        {{-1, 1}, {"\u22121.0", "\u22120.5", "0", "0.5", "1.0"}},
        {{1, 1.00000000000006},
         {"1.00000000000000", "1.00000000000002", "1.00000000000004", "1.00000000000006"}},
    };
    for (const auto& [range, expected] : cases) {
        const Ticks ticks = chooseTicks(range.lo, range.hi, 5);
        EXPECT_EQ(tickLabels(ticks), expected) << range.lo << ":" << range.hi;
    }
}

// --- Colour scale --------------------------------------------------------

std::vector<double> evenly(double lo, double hi, int n) {
    // Needs n of at least 2, as n - 1 is the divisor. Multiplying before dividing makes the last
    // value hit hi exactly in the first scale test, -3 + 10 * 1000 / 1000 = 7, which that test
    // compares without tolerance.
    std::vector<double> v;
    for (int k = 0; k < n; ++k) {
        v.push_back(lo + (hi - lo) * k / (n - 1));
    }
    return v;
}

TEST(Scale, FiniteRangeWithoutOutliers) {
    // The three non-finite values appended next must affect neither the range nor the count, which
    // stays at 1001 out of 1004 values.
    std::vector<double> values = evenly(-3, 7, 1001);
    values.push_back(qnan);
    values.push_back(inf);
    values.push_back(-inf);
    const Scale scale = chooseScale(values.data(), values.size());
    EXPECT_EQ(scale.span.lo, -3);
    EXPECT_EQ(scale.span.hi, 7);
    EXPECT_FALSE(scale.clippedLow);
    EXPECT_FALSE(scale.clippedHigh);
    EXPECT_EQ(scale.finite, 1001U);
}

TEST(Scale, AFewHugeValuesAreClipped) {
    // Most values in [-1, 1] and a pole's worth of huge ones at both ends.
    std::vector<double> values = evenly(-1, 1, 1000);
    // Two of these lie far below and three far above, less than one percent of the data on either
    // side. The signs are mixed so that both ends must be cut independently.
    for (const double pole : {1e6, -1e6, 1e300, -4e5, 2e7}) {
        values.push_back(pole);
    }
    // Of 1005 values the 1st percentile is at position 0.01 * 1004 = 10.04. That is past the two
    // low outliers and lands near -0.984; the 99th lands near 0.986. Both fall in the bands of 0.9
    // to 1.1 checked below.
    const Scale scale = chooseScale(values.data(), values.size());
    EXPECT_GT(scale.span.lo, -1.1);
    EXPECT_LT(scale.span.hi, 1.1);
    EXPECT_LT(scale.span.lo, -0.9);
    EXPECT_GT(scale.span.hi, 0.9);
    EXPECT_TRUE(scale.clippedLow);
    EXPECT_TRUE(scale.clippedHigh);
}

// With a pole's worth of outliers the scale is the 1st to 99th percentile,
// interpolated between neighbours: the same as read off the sorted values.
TEST(Scale, PercentilesAgreeWithSortedValues) {
    std::mt19937_64 random(5);
    std::normal_distribution<double> normal(3, 2);
    for (int n = 0; n < 50; ++n) {
        // Sizes run from 200 to 2013, so the percentile positions fall at varying fractions
        // between two neighbours.
        std::vector<double> values(200 + static_cast<std::size_t>(n) * 37);
        for (double& v : values) {
            v = normal(random);
        }
        // One huge value on each side makes the scale switch to percentiles. The index n stays
        // below half the size, so the second assignment never overwrites the first.
        values[static_cast<std::size_t>(n)] = 1e12;
        values[values.size() / 2] = -1e12;
        values.push_back(qnan);
        const Scale scale = chooseScale(values.data(), values.size());
        // The NaN has done its part in chooseScale and must go before sorting, because NaN breaks
        // the ordering std::sort requires. It would also shift the positions.
        values.pop_back();
        std::sort(values.begin(), values.end());
        auto percentile = [&](double q) {
            // With 200 values q = 0.01 gives position 1.99, so the result lies 99 hundredths of
            // the way from the second value to the third. As q is below 1, the index k + 1 stays
            // inside the vector.
            const double position = q * static_cast<double>(values.size() - 1);
            const auto k = static_cast<std::size_t>(position);
            return values[k] + (values[k + 1] - values[k]) * (position - static_cast<double>(k));
        };
        // Equality is exact, so the interpolation in chooseScale has to round as the lambda above
        // does. Rearranging either formula can break this test by a last digit.
        EXPECT_EQ(scale.span.lo, percentile(0.01)) << values.size();
        EXPECT_EQ(scale.span.hi, percentile(0.99)) << values.size();
    }
}

TEST(Scale, SkewedButSmoothDataKeepsItsRange) {
    // exp over [-5, 5]: the top percent is far above the rest but not an
    // outlier; the range stays whole.
    std::vector<double> values;
    for (const double x : evenly(-5, 5, 1000)) {
        values.push_back(std::exp(x));
    }
    // The 99th percentile is near exp(4.9), about 134, and the maximum exp(5) about 148, roughly a
    // tenth more. Outliers are judged by how far they stand out, not by lying beyond the
    // percentile.
    const Scale scale = chooseScale(values.data(), values.size());
    EXPECT_DOUBLE_EQ(scale.span.lo, std::exp(-5));
    EXPECT_DOUBLE_EQ(scale.span.hi, std::exp(5));
}

TEST(Scale, DegenerateData) {
    struct Case {
        std::vector<double> values;
        Interval expected;
    };
    // With no finite value the range is 0:1. A constant v is widened by 1 or by a tenth of |v|,
    // whichever is larger: 3 gives 2:4 and -50 gives -55:-45. For 1.7e308 the upper end would be
    // 1.87e308, past the largest double, so it stays at the value.
    const std::vector<Case> cases = {
        {{}, {0, 1}},   {{qnan, inf, -inf}, {0, 1}}, {{3, 3, qnan}, {2, 4}},
        {{0}, {-1, 1}}, {{-50, -50}, {-55, -45}},    {{1.7e308}, {1.53e308, 1.7e308}},
    };
    for (const Case& c : cases) {
        const Scale scale = chooseScale(c.values.data(), c.values.size());
        EXPECT_DOUBLE_EQ(scale.span.lo, c.expected.lo);
        EXPECT_DOUBLE_EQ(scale.span.hi, c.expected.hi);
        // Holds for every case: a range of zero width would leave no way to map values to colours.
        EXPECT_LT(scale.span.lo, scale.span.hi);
    }
}

TEST(Scale, FixedRangeReportsClipping) {
    const std::vector<double> values = {-2, 0, 1, qnan, 5};
    struct Case {
        Interval range;
        bool low;
        bool high;
    };
    // The ends belong to the range: -2:5 clips nothing although both ends occur in the data.
    // Moving one end inward sets just the flag of that side.
    for (const Case& c : std::vector<Case>{{{-2, 5}, false, false},
                                           {{-1, 5}, true, false},
                                           {{-3, 4}, false, true},
                                           {{0, 1}, true, true}}) {
        const Scale scale = fixedScale(c.range, values.data(), values.size());
        EXPECT_EQ(scale.clippedLow, c.low) << c.range.lo << ":" << c.range.hi;
        EXPECT_EQ(scale.clippedHigh, c.high) << c.range.lo << ":" << c.range.hi;
        // The count is over the data, not over what lies in the range, so it stays 4 even for 0:1,
        // where -2 and 5 are clipped.
        EXPECT_EQ(scale.finite, 4U);
    }
}

TEST(Scale, SymmetricAboutZero) {
    // The larger of the two magnitudes becomes the half width. A range on one side of zero is
    // extended across it, as 2:5 becomes -5:5, so that zero falls in the middle.
    for (const auto& [in, out] : std::vector<std::pair<Interval, double>>{
             {{-1, 3}, 3}, {{-7, 2}, 7}, {{2, 5}, 5}, {{-5, -2}, 5}}) {
        const Interval s = symmetric(in);
        EXPECT_EQ(s.lo, -out);
        EXPECT_EQ(s.hi, out);
    }
}

// --- Contour lines -------------------------------------------------------

struct Grid {
    std::size_t columns;
    std::size_t rows;
    // Stored row by row and expected to hold columns * rows numbers, the layout passed on to
    // contourLines.
    std::vector<double> values;

    // The column comes first and the row second, with no check of bounds. In a grid of 31 columns,
    // column 3 of row 15 is element 15 * 31 + 3.
    double at(std::size_t i, std::size_t j) const { return values[j * columns + i]; }
};

template <typename F>
Grid sample(std::size_t columns, std::size_t rows, F f) {
    Grid grid{columns, rows, {}};
    // Rows must be the outer loop, because push_back appends in storage order and at() relies on
    // it. The function receives the column first, then the row.
    for (std::size_t j = 0; j < rows; ++j) {
        for (std::size_t i = 0; i < columns; ++i) {
            grid.values.push_back(f(static_cast<double>(i), static_cast<double>(j)));
        }
    }
    return grid;
}

std::vector<Polyline> lines(const Grid& grid, double level) {
    return contourLines(grid.values.data(), grid.columns, grid.rows, level);
}

bool closed(const Polyline& line) {
    // A closed line repeats its first point as its last, with exactly equal coordinates. Asking
    // for more than two points keeps a degenerate segment from counting as a loop.
    return line.size() > 2 && line.front().column == line.back().column &&
           line.front().row == line.back().row;
}

TEST(Contours, CircleIsOneClosedLineAtItsRadius) {
    const Grid grid = sample(
        41, 41, [](double i, double j) { return (i - 20) * (i - 20) + (j - 20) * (j - 20); });
    for (const double radius : {3.3, 10.0, 17.5}) {
        // The grid holds squared distances from its centre (20, 20), so the level for a radius is
        // its square.
        const auto found = lines(grid, radius * radius);
        ASSERT_EQ(found.size(), 1U) << radius;
        EXPECT_TRUE(closed(found[0]));
        // A circle of radius r meets about 2r grid lines in each direction, twice each, which
        // makes close to 8r points. Requiring more than 4r exposes a line that skips cells.
        EXPECT_GT(found[0].size(), static_cast<std::size_t>(radius * 4));
        for (const Point& p : found[0]) {
            // Linear interpolation of a quadratic: within a fraction of a cell.
            EXPECT_NEAR(std::hypot(p.column - 20, p.row - 20), radius, 0.05);
        }
    }
}

TEST(Contours, LevelsOutsideTheValuesGiveNoLines) {
    const Grid grid = sample(10, 8, [](double i, double j) { return i + j; });
    // The values run from 0 to 9 + 7 = 16, so 16.5 is just above the largest. NaN and infinity are
    // never crossed either.
    for (const double level : {-1.0, 16.5, 100.0, qnan, inf}) {
        EXPECT_TRUE(lines(grid, level).empty()) << level;
    }
    // A single column of 80 points has no cell for a line to pass through. The same 80 numbers
    // serve again, so the shape stays within the array.
    EXPECT_TRUE(contourLines(grid.values.data(), 1, 80, 3).empty());
}

TEST(Contours, StraightLineAcrossTheGridIsOpenAndEndsAtTheBorder) {
    const Grid grid = sample(12, 9, [](double i, double) { return i; });
    const auto found = lines(grid, 4.25);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_FALSE(closed(found[0]));
    // Each of the nine rows has one crossing, between columns 4 and 5. Vertical edges join equal
    // values and contribute none.
    EXPECT_EQ(found[0].size(), 9U);
    for (const Point& p : found[0]) {
        EXPECT_DOUBLE_EQ(p.column, 4.25);
    }
    // The smaller and larger row are compared because a line may be traced from either end.
    EXPECT_EQ(std::min(found[0].front().row, found[0].back().row), 0);
    EXPECT_EQ(std::max(found[0].front().row, found[0].back().row), 8);
}

TEST(Contours, SaddleFollowsTheCentre) {
    // One cell, a and c high, b and d low. The mean decides which pair the
    // lines cut off.
    struct Case {
        std::vector<double> values;  // a b / d c
        bool aAndCJoined;
    };
    // The level is 1. Corners of 3 and 0 have the mean 1.5, above it, so the high corners join
    // through the centre; corners of 1.2 and 0 have the mean 0.6, below it, and each high corner
    // is cut off by itself.
    for (const Case& c : std::vector<Case>{{{3, 0, 0, 3}, true}, {{1.2, 0, 0, 1.2}, false}}) {
        const auto found = contourLines(c.values.data(), 2, 2, 1);
        ASSERT_EQ(found.size(), 2U);
        for (const Polyline& line : found) {
            ASSERT_EQ(line.size(), 2U);
            // When a and c are joined each line cuts off b (top right) or d
            // (bottom left): it joins the top edge to the right edge or the
            // bottom edge to the left edge.
            const Point p = line[0];
            const Point q = line[1];
            // Both orders of the end points are tried, since the direction of a line is not fixed.
            const bool topRight = (p.row == 0 && q.column == 1) || (q.row == 0 && p.column == 1);
            const bool bottomLeft = (p.row == 1 && q.column == 0) || (q.row == 1 && p.column == 0);
            EXPECT_EQ(topRight || bottomLeft, c.aAndCJoined);
        }
    }
}

TEST(Contours, NonFiniteValuesCutTheLine) {
    // A circle through a column of NaN splits into two open arcs.
    Grid grid = sample(31, 31, [](double i, double j) {
        // The NaN column runs through the centre of the circle and spoils the cells on both sides
        // of it, so the circle is cut at the top and at the bottom.
        return i == 15 ? qnan : (i - 15) * (i - 15) + (j - 15) * (j - 15);
    });
    // Column 3 of row 15 is 12 away from the centre, while the contour at level 64 has radius 8.
    // The cells it disables carry no line.
    grid.values[15 * 31 + 3] = inf;  // off the circle: no effect
    const auto found = lines(grid, 64);
    ASSERT_EQ(found.size(), 2U);
    for (const Polyline& line : found) {
        EXPECT_FALSE(closed(line));
        for (const Point& p : line) {
            // Columns 14 and 16 are still allowed, because their vertical edges border intact
            // cells. Points strictly between them would come from a cell with a NaN corner.
            EXPECT_TRUE(p.column <= 14 || p.column >= 16) << p.column;
        }
    }
}

TEST(Contours, NoLineAlongAJumpAcrossTheScale) {
    // 1/(column - 5.5): a pole between columns 5 and 6, where the values leap
    // from -2 to 2. Level 0 is crossed only there, level 0.5 really, between
    // columns 7 and 8.
    const Grid grid = sample(12, 6, [](double i, double) { return 1 / (i - 5.5); });
    auto columnsOf = [&](double level, double low, double high) {
        // A set merges the equal columns of a vertical line, so one straight contour leaves a
        // single entry however many rows it crosses.
        std::set<double> columns;
        for (const Polyline& line :
             contourLines(grid.values.data(), grid.columns, grid.rows, level, low, high)) {
            for (const Point& p : line) {
                columns.insert(p.column);
            }
        }
        return columns;
    };
    EXPECT_EQ(columnsOf(0, -inf, inf), std::set<double>{5.5});
    // The values on either side, -2 and 2, lie beyond opposite ends of -1:1, so the edge leaps
    // over the whole scale and its crossing is dropped.
    EXPECT_TRUE(columnsOf(0, -1, 1).empty());
    const auto real = columnsOf(0.5, -1, 1);
    ASSERT_EQ(real.size(), 1U);
    // From 0.6667 at column 7 to 0.4 at column 8 the level 0.5 is reached after (0.5 - 0.6667) /
    // (0.4 - 0.6667) = 0.625 of the way. The leap at the pole crosses 0.5 too, and its absence
    // leaves this one column.
    EXPECT_NEAR(*real.begin(), 7.625, 1e-12);  // linear between 1/1.5 and 1/2.5
    // Not a jump when the values stay inside the scale on one side.
    EXPECT_EQ(columnsOf(0, -3, 3), std::set<double>{5.5});
}

// Every crossing of an edge, found edge by edge, is a point of exactly one
// line, and consecutive points of a line lie on the border of one cell.
TEST(Contours, AgreeWithTheCrossingsOfEachEdgeOnRandomGrids) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> value(-1, 1);
    for (int n = 0; n < 60; ++n) {
        // Widths of 2 to 14 and heights of 2 to 8, so the smallest grids are a single row or
        // column of cells.
        const std::size_t columns = 2 + n % 13;
        const std::size_t rows = 2 + n % 7;
        Grid grid = sample(columns, rows, [&](double, double) { return value(random); });
        // Every third grid loses one value, and with it the cells that touch it.
        if (n % 3 == 0) {
            grid.values[static_cast<std::size_t>(n) % grid.values.size()] = qnan;
        }
        const double level = value(random) * 0.5;
        auto usable = [&](std::size_t i, std::size_t j) {
            // An edge counts when some cell beside it has four finite corners.
            auto cellOk = [&](long ci, long cj) {
                if (ci < 0 || cj < 0 || ci + 1 >= long(columns) || cj + 1 >= long(rows)) {
                    return false;
                }
                for (long di = 0; di <= 1; ++di) {
                    for (long dj = 0; dj <= 1; ++dj) {
                        if (!std::isfinite(grid.at(std::size_t(ci + di), std::size_t(cj + dj)))) {
                            return false;
                        }
                    }
                }
                return true;
            };
            // First the horizontal edge from (i, j) to (i + 1, j), bordered by the cells of rows j
            // and j - 1; then the vertical edge from (i, j) to (i, j + 1), bordered by those of
            // columns i and i - 1.
            return std::make_pair(cellOk(long(i), long(j)) || cellOk(long(i), long(j) - 1),
                                  cellOk(long(i), long(j)) || cellOk(long(i) - 1, long(j)));
        };
        // A multiset keeps repeats, so a crossing that appears in two lines or twice in one shows
        // up as a difference.
        std::multiset<std::pair<double, double>> expected;
        for (std::size_t j = 0; j < rows; ++j) {
            for (std::size_t i = 0; i < columns; ++i) {
                const auto [horizontalOk, verticalOk] = usable(i, j);
                const double u = grid.at(i, j);
                // A value equal to the level counts as not above it. The two ends thus differ
                // whenever a crossing is recorded, and the division cannot be by zero. The
                // finiteness test comes first, so NaN never reaches the formula.
                if (i + 1 < columns && horizontalOk && (u > level) != (grid.at(i + 1, j) > level)) {
                    expected.insert({double(i) + (level - u) / (grid.at(i + 1, j) - u), double(j)});
                }
                if (j + 1 < rows && verticalOk && (u > level) != (grid.at(i, j + 1) > level)) {
                    expected.insert({double(i), double(j) + (level - u) / (grid.at(i, j + 1) - u)});
                }
            }
        }
        std::multiset<std::pair<double, double>> found;
        for (const Polyline& line : lines(grid, level)) {
            ASSERT_GE(line.size(), 2U);
            // Leaves out the repeated last point of a closed line, which would otherwise be
            // counted as a second crossing.
            const std::size_t distinct = closed(line) ? line.size() - 1 : line.size();
            for (std::size_t k = 0; k < distinct; ++k) {
                found.insert({line[k].column, line[k].row});
            }
            for (std::size_t k = 1; k < line.size(); ++k) {
                // The floor of the smaller coordinates names the cell that two consecutive points
                // must share. If they lie farther apart than one cell, the bounds below fail.
                const double cellColumn = std::floor(std::min(line[k - 1].column, line[k].column));
                const double cellRow = std::floor(std::min(line[k - 1].row, line[k].row));
                for (const Point& p : {line[k - 1], line[k]}) {
                    EXPECT_GE(p.column, cellColumn - 1e-12);
                    EXPECT_LE(p.column, cellColumn + 1 + 1e-12);
                    EXPECT_GE(p.row, cellRow - 1e-12);
                    EXPECT_LE(p.row, cellRow + 1 + 1e-12);
                }
            }
        }
        // Coordinates are compared exactly, so contourLines has to interpolate from the lower
        // index towards the higher, as above. The opposite direction can differ in the last digit.
        EXPECT_EQ(found, expected) << "grid " << n;
    }
}

// --- Command line --------------------------------------------------------

TEST(Options, Defaults) {
    const Options o = parseOptions({"sin(x)"});
    EXPECT_EQ(o.expression, "sin(x)");
    EXPECT_EQ(o.x.lo, -5);
    EXPECT_EQ(o.x.hi, 5);
    EXPECT_EQ(o.y.lo, -5);
    EXPECT_EQ(o.y.hi, 5);
    EXPECT_EQ(o.width, 800);
    EXPECT_EQ(o.height, 600);
    EXPECT_EQ(o.levels, 8);
    EXPECT_FALSE(o.range);
    EXPECT_FALSE(o.linePlot());
    EXPECT_EQ(o.colormap, ColormapKind::Viridis);
    EXPECT_EQ(o.output, "plot.png");
    EXPECT_EQ(o.format, Format::Png);
}

// The vector functions by default, the C library's with --exact; the
// flag takes no value and may stand anywhere.
TEST(Options, ExactIsAFlag) {
    EXPECT_FALSE(parseOptions({"sin(x)"}).exact);
    const Options o = parseOptions({"--exact", "sin(x)", "--levels", "3"});
    EXPECT_TRUE(o.exact);
    EXPECT_EQ(o.expression, "sin(x)");
    EXPECT_EQ(o.levels, 3);
    // Other options accept --name=value, but a flag must refuse an attached value instead of
    // ignoring it.
    EXPECT_THROW(parseOptions({"sin(x)", "--exact=1"}), UsageError);
}

TEST(Options, AcceptedCommandLines) {
    {
        // Mixes both spellings, puts the expression between options, and gives --x a value that
        // starts with a hyphen, which must be read as the value and not as an option. The capital
        // letters in .SVG must not matter.
        const Options o =
            parseOptions({"--x", "-1:2.5", "x*y", "--y=0:1e3", "--size", "400x300", "--range",
                          "-1:1", "--levels", "0", "--colormap", "diverging", "-o", "out/pic.SVG"});
        EXPECT_EQ(o.expression, "x*y");
        EXPECT_EQ(o.x.lo, -1);
        EXPECT_EQ(o.x.hi, 2.5);
        EXPECT_EQ(o.y.hi, 1000);
        EXPECT_EQ(o.width, 400);
        EXPECT_EQ(o.height, 300);
        ASSERT_TRUE(o.range);
        EXPECT_EQ(o.range->lo, -1);
        EXPECT_EQ(o.levels, 0);
        EXPECT_EQ(o.colormap, ColormapKind::Diverging);
        EXPECT_EQ(o.format, Format::Svg);
    }
    {
        const Options o = parseOptions({"x", "--y", "0.5", "--output=a.pdf"});
        // A single number in place of LO:HI fixes the variable, and one fixed variable turns the
        // surface into a line plot. The other variable keeps its range.
        ASSERT_TRUE(o.fixedY);
        EXPECT_EQ(*o.fixedY, 0.5);
        EXPECT_FALSE(o.fixedX);
        EXPECT_TRUE(o.linePlot());
        EXPECT_EQ(o.format, Format::Pdf);
    }
    {
        // A fixed x with a range of y; a later range replaces an earlier value.
        const Options o = parseOptions({"--x", "2", "--y", "-3:3", "--y", "7", "--y", "1:2", "y"});
        EXPECT_EQ(*o.fixedX, 2);
        EXPECT_FALSE(o.fixedY);
        EXPECT_EQ(o.y.lo, 1);
    }
    // After -- the next argument is taken as the expression.
    EXPECT_EQ(parseOptions({"--", "x"}).expression, "x");
    // Help is honoured without an expression and in spite of the unknown option after it, so a
    // user in trouble still gets the text.
    EXPECT_TRUE(parseOptions({"--help", "--bogus"}).help);
    EXPECT_TRUE(parseOptions({"-h"}).help);
}

TEST(Options, RefusedCommandLines) {
    // Each message is a fragment to be found in the error. -1e308:1e308 is in order, yet refused:
    // its width of 2e308 exceeds the largest double. In dir.png/plot the ending belongs to the
    // directory and must not be mistaken for the file's.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no expression"},
        {{"x", "y"}, "more than one expression"},
        {{"x", "--bogus"}, "unknown option '--bogus'"},
        {{"x", "-x"}, "unknown option '-x'"},
        {{"x", "--x"}, "--x: missing value"},
        {{"x", "--x", "1:"}, "not a finite number"},
        {{"x", "--x", "a:b"}, "not a finite number"},
        {{"x", "--x", "2:1"}, "LO < HI"},
        {{"x", "--x", "1:1"}, "LO < HI"},
        {{"x", "--x", "-1e308:1e308"}, "LO < HI"},
        {{"x", "--y", "inf"}, "not a finite number"},
        {{"x", "--y", "nan"}, "not a finite number"},
        {{"x", "--y", "1,5"}, "not a finite number"},
        {{"x", "--x", "1", "--y", "2"}, "cannot both be fixed"},
        {{"x", "--size", "800"}, "expected WxH"},
        {{"x", "--size", "800x"}, "not a whole number"},
        {{"x", "--size", "-800x600"}, "not a whole number"},
        {{"x", "--size", "199x600"}, "between 200 and 5000"},
        {{"x", "--size", "800x5001"}, "between 200 and 5000"},
        {{"x", "--size", "99999999x600"}, "not a whole number"},
        {{"x", "--levels", "-1"}, "not a whole number"},
        {{"x", "--levels", "101"}, "at most 100"},
        {{"x", "--range", "3"}, "expected LO:HI"},
        {{"x", "--colormap", "jet"}, "expected viridis or diverging"},
        {{"x", "-o", "plot.gif"}, "must end in .png, .svg or .pdf"},
        {{"x", "-o", "plot"}, "must end in .png, .svg or .pdf"},
        {{"x", "-o", "dir.png/plot"}, "must end in .png, .svg or .pdf"},
        {{"x", "-o", ""}, "empty file name"},
    };
    for (const auto& [arguments, message] : cases) {
        try {
            parseOptions(arguments);
            // Reached when parseOptions returns normally, which is itself the failure. Any
            // exception other than UsageError leaves the test and fails it too.
            ADD_FAILURE() << "accepted: " << ::testing::PrintToString(arguments);
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
                << e.what() << " for " << ::testing::PrintToString(arguments);
        }
    }
}

// --syntax names the language of the expression, as "--syntax NAME" or
// "--syntax=NAME", anywhere on the line; the last one counts.
TEST(Options, SyntaxNamesTheLanguage) {
    EXPECT_EQ(parseOptions({"x"}).language, Language::Classic);
    // An expression that begins with a minus sign, such as -x, follows -- so that it is not read
    // as an option. The last two cases give the syntax twice, in opposite orders, to show that the
    // later one decides.
    const std::vector<std::pair<std::vector<std::string>, Language>> accepted = {
        {{"--syntax", "standard", "--", "-x"}, Language::Standard},
        {{"x<0", "--syntax=standard"}, Language::Standard},
        {{"x", "--syntax", "classic"}, Language::Classic},
        {{"--syntax=classic", "x"}, Language::Classic},
        {{"--syntax", "standard", "x", "--syntax", "classic"}, Language::Classic},
        {{"--syntax=classic", "--syntax=standard", "--", "-x"}, Language::Standard},
    };
    for (const auto& [arguments, language] : accepted) {
        EXPECT_EQ(parseOptions(arguments).language, language)
            << ::testing::PrintToString(arguments);
    }
    // These are complete messages, compared in full. Names are case-sensitive, and an empty value
    // is reported as a wrong name, unlike a missing one.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"x", "--syntax"}, "--syntax: missing value"},
        {{"x", "--syntax", "Standard"}, "--syntax: expected classic or standard, got 'Standard'"},
        {{"x", "--syntax="}, "--syntax: expected classic or standard, got ''"},
        {{"x", "--syntax", "c"}, "--syntax: expected classic or standard, got 'c'"},
        {{"x", "--syntax=std"}, "--syntax: expected classic or standard, got 'std'"},
    };
    for (const auto& [arguments, message] : refused) {
        try {
            parseOptions(arguments);
            ADD_FAILURE() << "accepted: " << ::testing::PrintToString(arguments);
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_NE(usageLine().find("[--syntax classic|standard]"), std::string::npos);
    EXPECT_NE(helpText({}, {}).find("  --syntax NAME "), std::string::npos);
}

// --vars names the two plotted variables and --set holds the others, with the
// standard syntax only; the expression's variables are the plotted two, then
// the held ones in command-line order.
TEST(Options, VariablesPlottedAndHeld) {
    // What a command line must yield: the two plotted names, and the held names with their values
    // in the order given.
    struct Accepted {
        std::vector<std::string> arguments;
        std::vector<std::string> plotted;
        std::vector<std::pair<std::string, double>> held;
    };
    // The order of options is free: --vars may precede the --syntax it depends on. In --set=d=1e3
    // the first equals sign ends the option's name and the second splits d from 1000. The held d
    // stays before c, in command-line order and not alphabetical.
    const std::vector<Accepted> accepted = {
        {{"x*y"}, {"x", "y"}, {}},
        {{"--syntax=standard", "x*y"}, {"x", "y"}, {}},
        {{"--syntax", "standard", "--vars", "a,b", "a*b"}, {"a", "b"}, {}},
        {{"--vars=t_1,T", "t_1", "--syntax=standard"}, {"t_1", "T"}, {}},
        {{"--syntax=standard", "--set", "z=-2.5", "x*y*z"}, {"x", "y"}, {{"z", -2.5}}},
        {{"--syntax=standard", "a+c", "--set=d=1e3", "--vars", "a,b", "--set", "c=0"},
         {"a", "b"},
         {{"d", 1000}, {"c", 0}}},
        // Names are case-sensitive: X is not the plotted x.
        {{"--syntax=standard", "--set", "X=1", "x*X"}, {"x", "y"}, {{"X", 1}}},
    };
    for (const Accepted& c : accepted) {
        const Options o = parseOptions(c.arguments);
        EXPECT_EQ(o.variables, c.plotted) << ::testing::PrintToString(c.arguments);
        std::vector<std::pair<std::string, double>> held;
        // Built independently of the options: the plotted names first, then the held ones. The
        // order matters because a variable's place in this list is what identifies it to the
        // expression.
        std::vector<std::string> all = c.plotted;
        for (const Setting& s : o.settings) {
            held.emplace_back(s.name, s.value);
        }
        for (const auto& h : c.held) {
            all.push_back(h.first);
        }
        EXPECT_EQ(held, c.held) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(o.allVariables(), all) << ::testing::PrintToString(c.arguments);
    }
    // Conflicts are judged on the whole line: --set a=1 is refused although --vars a,b comes
    // later, and a final --syntax=classic undoes an earlier standard. Naming x,y is refused in
    // classic syntax even though they are the defaults. z=1=2 splits at its first equals sign,
    // which leaves 1=2 as the bad number.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"a*b", "--vars", "a,b"}, "--vars: named variables need --syntax standard"},
        {{"x*y", "--vars", "x,y"}, "--vars: named variables need --syntax standard"},
        {{"x*z", "--set", "z=1"}, "--set: named variables need --syntax standard"},
        {{"--syntax=standard", "x*z", "--syntax=classic", "--set", "z=1"},
         "--set: named variables need --syntax standard"},
        {{"--syntax=standard", "a", "--vars", "a,a"}, "--vars: the two names must differ: 'a,a'"},
        {{"--syntax=standard", "a", "--vars", "a"}, "--vars: expected two names A,B, got 'a'"},
        {{"--syntax=standard", "a", "--vars", "a,b,c"},
         "--vars: expected two names A,B, got 'a,b,c'"},
        {{"--syntax=standard", "a", "--vars", "a,"}, "--vars: expected two names A,B, got 'a,'"},
        {{"--syntax=standard", "a", "--vars", "1a,b"},
         "--vars: expected two names A,B, got '1a,b'"},
        {{"--syntax=standard", "x", "--vars"}, "--vars: missing value"},
        {{"--syntax=standard", "x", "--set", "y=1"}, "--set: 'y' is a plotted variable"},
        {{"--syntax=standard", "a", "--set", "a=1", "--vars", "a,b"},
         "--set: 'a' is a plotted variable"},
        {{"--syntax=standard", "x", "--set", "z=1", "--set", "z=2"}, "--set: 'z' is set twice"},
        {{"--syntax=standard", "x", "--set", "z"}, "--set: expected NAME=VALUE, got 'z'"},
        {{"--syntax=standard", "x", "--set", "=1"}, "--set: expected NAME=VALUE, got '=1'"},
        {{"--syntax=standard", "x", "--set", "z-1=2"}, "--set: expected NAME=VALUE, got 'z-1=2'"},
        {{"--syntax=standard", "x", "--set", "z="}, "--set z: not a finite number: ''"},
        {{"--syntax=standard", "x", "--set", "z=1=2"}, "--set z: not a finite number: '1=2'"},
        {{"--syntax=standard", "x", "--set", "z=inf"}, "--set z: not a finite number: 'inf'"},
        {{"--syntax=standard", "x", "--set", "z=nan"}, "--set z: not a finite number: 'nan'"},
        {{"--syntax=standard", "x", "--set", "z=1e999"}, "--set z: not a finite number: '1e999'"},
    };
    for (const auto& [arguments, message] : refused) {
        try {
            parseOptions(arguments);
            ADD_FAILURE() << "accepted: " << ::testing::PrintToString(arguments);
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_NE(usageLine().find("[--vars A,B] [--set NAME=VALUE]..."), std::string::npos);
    const std::string help = helpText({}, {});
    EXPECT_NE(help.find("  --vars A,B "), std::string::npos);
    EXPECT_NE(help.find("  --set NAME=VALUE "), std::string::npos);
}

TEST(Options, HelpListsTheFunctions) {
    const std::string help = helpText({"abs", "sin"}, {"hypot"});
    // Searching backwards from position 0 can match at the very start alone, so this tests that
    // the help begins with the usage line.
    EXPECT_EQ(help.rfind(usageLine(), 0), 0U);
    // The leading space in the function names keeps them from matching in the middle of a longer
    // word.
    for (const char* name : {" abs", " sin", " hypot", "--colormap", "--levels", "plot.png"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

// --- Message of a refused expression ---------------------------------------

TEST(CaretMessage, PointsAtThePosition) {
    // The position counts bytes, and the caret line repeats the indent of two spaces. In 2*)
    // position 2 puts four spaces before the caret. A tab is copied into the caret line to keep
    // the columns aligned, and position 99 is cut to the end of the text, after five spaces. The
    // accented letter takes two bytes but one column, so byte 2 is marked after three spaces.
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
        {"2*)", 2, "  2*)\n    ^\n"},
        {"sin(x", 5, "  sin(x\n       ^\n"},
        {"x", 0, "  x\n  ^\n"},
        {"\tx )", 3, "  \tx )\n  \t  ^\n"},
        {"x+1", 99, "  x+1\n     ^\n"},
        // A character of several bytes takes one column.
        {"\u00e9+x", 2, "  \u00e9+x\n   ^\n"},
    };
    for (const auto& [expression, position, tail] : cases) {
        const std::string message = caretMessage("Syntax error", expression, position);
        EXPECT_EQ(message, "quorlin-plot: Syntax error\n" + tail) << expression;
    }
}

}  // namespace
