// Axis ticks at round numbers and their labels.
#ifndef QUORLIN_PLOT_TICKS_H
#define QUORLIN_PLOT_TICKS_H

#include <string>
#include <vector>

namespace quorlin::plot {

/// Tick positions on one axis and the spacing between them.
struct Ticks {
    double step = 0;
    std::vector<double> values;  ///< Ascending, distinct, all within [lo, hi].
    /// Whether the values are the multiples of a round step; otherwise they
    /// are doubles of a range too narrow for one, and step is the smallest
    /// gap between them.
    bool round = true;
};

/// Ticks at the multiples of a step of 1, 2 or 5 times a power of ten that lie
/// in [lo, hi]: the smallest such step that gives at most `maxCount` ticks
/// (at least 2 is asked for), so most axes get between maxCount / 2.5 and
/// maxCount ticks. lo < hi, both finite; otherwise no ticks.
///
/// A range of at most maxCount doubles has all of them as its ticks. When the
/// round step gives fewer than two ticks on a range of fewer than 2^32
/// doubles, or repeats or loses ticks to rounding, or when no finite round
/// step fits, the ticks are maxCount doubles spread evenly over those of the
/// range, its two ends among them. So there are at least two ticks, except
/// where a wide range asks for fewer than five and the round step that fits
/// leaves one.
Ticks chooseTicks(double lo, double hi, int maxCount);

/// The label of a tick value with just as many decimals as the step needs
/// ("0.5", "-2", "1.25", "1.00000000000002"), or in exponent form ("1e+06",
/// "2.5e-07") for numbers of a million and more, and for steps below 1e-4
/// among numbers below 0.01. Zero is "0", never "-0". The minus sign is
/// U+2212.
std::string tickLabel(double value, double step);

/// The shortest form of a number that reads back as the same double ("0.5",
/// "3", "1e-07", "0.1"), with U+2212 as the minus sign and "0" for -0.
std::string numberLabel(double value);

/// The labels of all ticks of an axis, in one form: exponents for all when the
/// largest needs them. Labels that would be alike get more digits, just as
/// many as it takes to tell neighbours apart; the labels of ticks that are not
/// round have the fewest digits that do.
std::vector<std::string> tickLabels(const Ticks& ticks);

}  // namespace quorlin::plot

#endif  // QUORLIN_PLOT_TICKS_H
