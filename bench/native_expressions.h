// The suite's expressions as native C++: the same operations in the same
// order as the lines, with the two ways the benchmarks call them. Each
// benchmark source that includes this compiles them with its own options.
#ifndef QUORLIN_BENCH_NATIVE_EXPRESSIONS_H
#define QUORLIN_BENCH_NATIVE_EXPRESSIONS_H

#include <cmath>
#include <cstddef>

namespace native {

inline double oneOperator(double x, double y) { return x + y; }
inline double affine(double x, double) { return 2 * x + 1; }
inline double shortArithmetic(double x, double y) { return (x + 1) * (y - 2); }
inline double mediumArithmetic(double x, double y) { return x * y + (x - y) / (x + (y + 1)); }
inline double longArithmetic(double x, double y) {
    return ((x + 1) * (y - 2) + (x - 3) * (y + 4)) * (x * y - (x + y) / 5) +
           ((x * 6 - y) / (y * 7 + x) - (x - 8) * (y / 9));
}
inline double divisions(double x, double y) {
    return x / (y + 1) + (y / (x + 2) + x / (x + (y + 3)));
}
inline double sineCosine(double x, double y) { return std::sin(x) * std::cos(y); }
inline double trigArithmetic(double x, double y) {
    return std::sin(x * 0.5 + y) * std::cos(x - y * 0.25) + x * y;
}
inline double nestedCalls(double x, double y) { return std::cos(std::sin(std::cos(x) * y) + x); }
inline double constantOnly(double, double) { return (1.5 + 2.25) * 4; }

// Called through a pointer that the compiler cannot see through, once per
// point: the native counterpart of the single-point evaluation.
template <double (*F)(double, double)>
__attribute__((noinline)) double pointwise(double x, double y) {
    return F(x, y);
}

// A plain loop with the expression inlined, which the compiler vectorises
// where it can: the native counterpart of the batch evaluation.
template <double (*F)(double, double)>
__attribute__((noinline)) void overArrays(const double* x, const double* y, double* out,
                                          std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = F(x[i], y[i]);
    }
}

}  // namespace native

#endif  // QUORLIN_BENCH_NATIVE_EXPRESSIONS_H
