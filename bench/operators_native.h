// The ternary and negation lines of the operator benchmark as plain C++ loops
// over arrays. Each source that includes this compiles them with its own
// options, in its own namespace (OPERATORS_NATIVE_NAMESPACE).
#include <cstddef>

namespace OPERATORS_NATIVE_NAMESPACE {

__attribute__((noinline)) void larger(const double* x, const double* y, double* out,
                                      std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = x[i] > y[i] ? x[i] : y[i];
    }
}

__attribute__((noinline)) void clampNegative(const double* x, const double*, double* out,
                                             std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = x[i] < 0 ? 0 : x[i];
    }
}

__attribute__((noinline)) void negate(const double* x, const double*, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = -x[i];
    }
}

}  // namespace OPERATORS_NATIVE_NAMESPACE
