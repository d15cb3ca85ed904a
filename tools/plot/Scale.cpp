#include "Scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorlin::plot {

namespace {

// The value at fraction q of the sorted values, interpolated between
// neighbours.
double percentile(const std::vector<double>& sorted, double q) {
    const double position = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(position);
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double f = position - static_cast<double>(below);
    return sorted[below] + (sorted[above] - sorted[below]) * f;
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
    std::sort(finite.begin(), finite.end());
    Interval span{finite.front(), finite.back()};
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
