// The range of values that the colours (or the vertical axis) span.
#ifndef QUORLIN_PLOT_SCALE_H
#define QUORLIN_PLOT_SCALE_H

#include <cstddef>
#include <optional>

namespace quorlin::plot {

/// A closed interval lo <= hi.
struct Interval {
    double lo;
    double hi;
};

/// What a scale found in the data.
struct Scale {
    Interval span{0, 1};      ///< The range mapped onto the colours; lo < hi.
    bool clippedLow = false;  ///< Some finite values lie below span.lo.
    bool clippedHigh = false;
    std::size_t finite = 0;  ///< How many values were finite.
};

/// The default scale of a set of values: the range of the finite ones, unless
/// the tails are far out next to the rest (a pole), and then the 1st to 99th
/// percentile of the finite values, the rest clipped to the end colours.
/// "Far out" means the full range is more than twice the percentile range.
/// Non-finite values are ignored. No finite values give [0, 1]; a single
/// finite value v gives a range around it, [v - 1, v + 1] or v * [0.9, 1.1]
/// away from zero, whichever is wider.
Scale chooseScale(const double* values, std::size_t count);

/// The scale of the given range (lo < hi), with the clipping of the values
/// against it.
Scale fixedScale(Interval range, const double* values, std::size_t count);

/// A range that is symmetric about zero and holds `span`, for the diverging
/// map.
Interval symmetric(Interval span);

}  // namespace quorlin::plot

#endif  // QUORLIN_PLOT_SCALE_H
