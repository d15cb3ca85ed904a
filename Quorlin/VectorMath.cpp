#include "VectorMath.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#if QUORLIN_HAVE_SLEEF
#include "VectorKernels.h"
#endif

namespace quorlin::detail {

#if QUORLIN_HAVE_SLEEF

namespace {

using One = double (*)(double);
using Two = double (*)(double, double);

// The C library's functions, by vector function, for the lanes that it
// computes and for recognising the standard table's entries.
const One exactOne[kFirstTwoArgument] = {
    std::sin,  std::cos,  std::tan, std::asin, std::acos,  std::atan, std::sinh,
    std::cosh, std::tanh, std::exp, std::log,  std::log10, std::log2,
};
const Two exactTwo[VectorFunctions - kFirstTwoArgument] = {std::pow, std::atan2, std::hypot};

const VectorKernels& kernels() noexcept {
    static const VectorKernels& chosen = vectorMathIsa() == Isa::Avx512 ? vectorKernelsAvx512
                                         : vectorMathIsa() == Isa::Avx2 ? vectorKernelsAvx2
                                                                        : vectorKernelsSse2;
    return chosen;
}

// Neither zero, subnormal, infinite nor NaN.
bool normal(double value) {
    const double magnitude = std::fabs(value);
    return magnitude >= DBL_MIN && magnitude <= DBL_MAX;
}

// A result that SLEEF computes to its bound: finite and not within a few
// binades of the subnormals, where its atan2 without FMA loses bits.
bool accurate(double value) {
    const double magnitude = std::fabs(value);
    return magnitude >= 0x1p-1000 && magnitude <= DBL_MAX;
}

// The ranges in which SLEEF's sin, cos and tan use one algorithm for a whole
// vector: below 15, below 1e14, and beyond.
constexpr int kGroups = 3;
int groupOf(int function, double x) {
    if (function > VectorTan) {
        return 0;
    }
    const double magnitude = std::fabs(x);
    return magnitude < 15 ? 0 : magnitude < 1e14 ? 1 : 2;
}

// Points per pass: the arguments of a pass are sorted into groups on the
// stack.
constexpr std::size_t kChunk = 256;
constexpr std::size_t kPadding = 8;  // a group filled up to whole vectors

struct Groups {
    double in[kGroups][kChunk + kPadding];
    double other[kChunk + kPadding];  // second arguments (one group)
    double out[kChunk + kPadding];
    std::uint16_t where[kGroups][kChunk];
    std::size_t count[kGroups];
};

// Fills a group up to whole vectors with copies of its last value, which is
// in the same range.
std::size_t fill(double* values, std::size_t count, std::size_t lanes) {
    const std::size_t whole = (count + lanes - 1) / lanes * lanes;
    std::fill(values + count, values + whole, values[count - 1]);
    return whole;
}

template <int Function>
double scalar1(double x) {
    double result = 0;
    vectorColumn1(Function, &x, 0, &result, 1);
    return result;
}

template <int Function>
double scalar2(double x, double y) {
    double result = 0;
    vectorColumn2(Function, &x, 0, &y, 0, &result, 1);
    return result;
}

const One scalarOne[kFirstTwoArgument] = {
    scalar1<VectorSin>,  scalar1<VectorCos>,  scalar1<VectorTan>,  scalar1<VectorAsin>,
    scalar1<VectorAcos>, scalar1<VectorAtan>, scalar1<VectorSinh>, scalar1<VectorCosh>,
    scalar1<VectorTanh>, scalar1<VectorExp>,  scalar1<VectorLog>,  scalar1<VectorLog10>,
    scalar1<VectorLog2>,
};
const Two scalarTwo[VectorFunctions - kFirstTwoArgument] = {
    scalar2<VectorPow>, scalar2<VectorAtan2>, scalar2<VectorHypot>};

}  // namespace

bool vectorMathBuilt() noexcept { return true; }

Isa vectorMathIsa() noexcept { return isaInUse(); }

int vectorFunctionOf(double (*function)(double)) noexcept {
    for (int k = 0; k < kFirstTwoArgument; ++k) {
        if (exactOne[k] == function || scalarOne[k] == function) {
            return k;
        }
    }
    return -1;
}

int vectorFunctionOf(double (*function)(double, double)) noexcept {
    for (int k = kFirstTwoArgument; k < VectorFunctions; ++k) {
        if (exactTwo[k - kFirstTwoArgument] == function ||
            scalarTwo[k - kFirstTwoArgument] == function) {
            return k;
        }
    }
    return -1;
}

double (*vectorScalar1(int function) noexcept)(double) { return scalarOne[function]; }

double (*vectorScalar2(int function) noexcept)(double, double) {
    return scalarTwo[function - kFirstTwoArgument];
}

void vectorColumn1(int function, const double* a, double av, double* d, std::size_t n) noexcept {
    const VectorKernels& set = kernels();
    const VectorKernel1 kernel = set.one[function];
    const One exact = exactOne[function];
    Groups groups;
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t m = std::min(kChunk, n - start);
        std::fill(groups.count, groups.count + kGroups, std::size_t{0});
        // Each point's argument is read before its result is written, and
        // only its own result: d may be a.
        for (std::size_t i = 0; i < m; ++i) {
            const double x = a != nullptr ? a[start + i] : av;
            if (!normal(x)) {
                d[start + i] = exact(x);
                continue;
            }
            const int group = groupOf(function, x);
            const std::size_t k = groups.count[group]++;
            groups.in[group][k] = x;
            groups.where[group][k] = static_cast<std::uint16_t>(i);
        }
        for (int group = 0; group < kGroups; ++group) {
            const std::size_t count = groups.count[group];
            if (count == 0) {
                continue;
            }
            double* const in = groups.in[group];
            kernel(in, groups.out, fill(in, count, set.lanes));
            for (std::size_t k = 0; k < count; ++k) {
                const double r = groups.out[k];
                d[start + groups.where[group][k]] = accurate(r) ? r : exact(in[k]);
            }
        }
    }
}

void vectorColumn2(int function, const double* a, double av, const double* b, double bv, double* d,
                   std::size_t n) noexcept {
    const VectorKernels& set = kernels();
    const VectorKernel2 kernel = set.two[function - kFirstTwoArgument];
    const Two exact = exactTwo[function - kFirstTwoArgument];
    Groups groups;
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t m = std::min(kChunk, n - start);
        std::size_t count = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const double x = a != nullptr ? a[start + i] : av;
            const double y = b != nullptr ? b[start + i] : bv;
            if (!normal(x) || !normal(y)) {
                d[start + i] = exact(x, y);
                continue;
            }
            groups.in[0][count] = x;
            groups.other[count] = y;
            groups.where[0][count] = static_cast<std::uint16_t>(i);
            ++count;
        }
        if (count == 0) {
            continue;
        }
        fill(groups.other, count, set.lanes);
        kernel(groups.in[0], groups.other, groups.out, fill(groups.in[0], count, set.lanes));
        for (std::size_t k = 0; k < count; ++k) {
            const double r = groups.out[k];
            d[start + groups.where[0][k]] =
                accurate(r) ? r : exact(groups.in[0][k], groups.other[k]);
        }
    }
}

void useVectorFunctions(Analysis& analysis) noexcept {
    for (Step& step : analysis.steps) {
        if (step.op == Step::Call1) {
            step.vector = vectorFunctionOf(step.function1);
            if (step.vector >= 0) {
                step.function1 = vectorScalar1(step.vector);
            }
        } else if (step.op == Step::Call2) {
            step.vector = vectorFunctionOf(step.function2);
            if (step.vector >= 0) {
                step.function2 = vectorScalar2(step.vector);
            }
        }
    }
}

#else

bool vectorMathBuilt() noexcept { return false; }

Isa vectorMathIsa() noexcept { return isaInUse(); }

int vectorFunctionOf(double (*)(double)) noexcept { return -1; }

int vectorFunctionOf(double (*)(double, double)) noexcept { return -1; }

double (*vectorScalar1(int) noexcept)(double) { return nullptr; }

double (*vectorScalar2(int) noexcept)(double, double) { return nullptr; }

void vectorColumn1(int, const double*, double, double*, std::size_t) noexcept {}

void vectorColumn2(int, const double*, double, const double*, double, double*,
                   std::size_t) noexcept {}

void useVectorFunctions(Analysis&) noexcept {}

#endif

}  // namespace quorlin::detail
