#include "Scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorlin::plot {

namespace {

// The value at fraction q of the values in ascending order, interpolated
// between neighbours. Reorders the values; linear time, as a picture of
// millions of values should not wait for a sort.
double percentile(std::vector<double>& values, double q) {
    const double position = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(position);
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(below);
    std::nth_element(values.begin(), at, values.end());
    const double low = *at;
    const double high = below + 1 < values.size() ? *std::min_element(at + 1, values.end()) : low;
    return low + (high - low) * (position - static_cast<double>(below));
}

// Widens a range of one value into a usable one.
Interval widen(double v) {
    const double pad = std::max(1.0, std::fabs(v) * 0.1);
    // Near the largest double one side is enough.
    const double lo = std::isfinite(v - pad) ? v - pad : v;
    const double hi = std::isfinite(v + pad) ? v + pad : v;
    return {lo, hi};
}

void markClipping(Scale& scale, const double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i])) {
            ++scale.finite;
            scale.clippedLow = scale.clippedLow || values[i] < scale.span.lo;
            scale.clippedHigh = scale.clippedHigh || values[i] > scale.span.hi;
        }
    }
}

}  // namespace

Scale chooseScale(const double* values, std::size_t count) {
    std::vector<double> finite;
    finite.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i])) {
            finite.push_back(values[i]);
        }
    }
    Scale scale;
    if (finite.empty()) {
        return scale;
    }
    const auto [smallest, largest] = std::minmax_element(finite.begin(), finite.end());
    Interval span{*smallest, *largest};
    const double p1 = percentile(finite, 0.01);
    const double p99 = percentile(finite, 0.99);
    // Halved differences cannot overflow.
    if (p1 < p99 && span.hi / 2 - span.lo / 2 > p99 - p1) {
        span = {p1, p99};
    }
    if (!(span.lo < span.hi)) {
        span = widen(span.lo);
    }
    scale.span = span;
    markClipping(scale, values, count);
    return scale;
}

Scale fixedScale(Interval range, const double* values, std::size_t count) {
    Scale scale;
    scale.span = range;
    markClipping(scale, values, count);
    return scale;
}

Interval symmetric(Interval span) {
    const double m = std::max(std::fabs(span.lo), std::fabs(span.hi));
    return {-m, m};
}

}  // namespace quorlin::plot
