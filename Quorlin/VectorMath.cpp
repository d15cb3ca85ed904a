#include "VectorMath.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#if QUORLIN_HAVE_SLEEF
#include "VectorKernels.h"
#endif

namespace quorlin::detail {

#if QUORLIN_HAVE_SLEEF

namespace {

using One = double (*)(double);
using Two = double (*)(double, double);

// The C library's functions, by vector function, for recognising the
// standard table's entries and for the lanes that the kernels leave.
const One exactOne[kFirstTwoArgument] = {
    std::sin,  std::cos,  std::tan, std::asin, std::acos,  std::atan, std::sinh,
    std::cosh, std::tanh, std::exp, std::log,  std::log10, std::log2,
};
const Two exactTwo[VectorFunctions - kFirstTwoArgument] = {std::pow, std::atan2, std::hypot};

// Where |x| is in this window, sinh(x) and cosh(x) are e^|x|/2 (with their
// signs) to far better than a double's precision (e^-2|x| is below 2^-2000),
// past log(DBL_MAX) = 709.78 SLEEF's results overflow, and the C library's
// sinh and cosh are up to 1.9 ulp off (they multiply two halves of e^|x| to
// stay in range), so those lanes are computed here: e^|x| in extended
// precision, halved exactly and rounded once to a double, is within 0.501 ulp
// and overflows to infinity exactly where the true value rounds to it (at
// 710.48). Beyond the window every result is infinite, and the C library's
// is as good and far quicker than the extended exp.
constexpr double kNearOverflowFrom = 709;
constexpr double kNearOverflowTo = 711;

bool nearOverflow(double magnitude) {
    return magnitude > kNearOverflowFrom && magnitude <= kNearOverflowTo;
}

static_assert(std::numeric_limits<long double>::digits >= 64,
              "sinh and cosh near overflow need an extended long double");

double halfExp(double magnitude) {
    return static_cast<double>(std::exp(static_cast<long double>(magnitude)) * 0.5L);
}

double laneSinh(double x) {
    const double magnitude = std::fabs(x);
    return nearOverflow(magnitude) ? std::copysign(halfExp(magnitude), x) : std::sinh(x);
}

double laneCosh(double x) {
    const double magnitude = std::fabs(x);
    return nearOverflow(magnitude) ? halfExp(magnitude) : std::cosh(x);
}

// What computes a lane that the kernel leaves (an argument or a result that
// is not plain): the C library, but for sinh and cosh near overflow.
const One laneOne[kFirstTwoArgument] = {
    std::sin, std::cos,  std::tan, std::asin, std::acos,  std::atan, laneSinh,
    laneCosh, std::tanh, std::exp, std::log,  std::log10, std::log2,
};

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
    return magnitude >= kSmallestAccurate && magnitude <= DBL_MAX;
}

// The ranges in which SLEEF's sin, cos and tan use one algorithm for a whole
// vector: below 15, below 1e14, and beyond.
constexpr int kGroups = 3;
constexpr double kTrigLimits[2] = {15, 1e14};

int groupOf(int function, double x) {
    if (function > VectorTan) {
        return 0;
    }
    const double magnitude = std::fabs(x);
    return magnitude < kTrigLimits[0] ? 0 : magnitude < kTrigLimits[1] ? 1 : 2;
}

// Points per pass, and the room for one more vector.
constexpr std::size_t kChunk = 256;
constexpr std::size_t kPadding = 8;
constexpr std::size_t kMostVectors = kChunk / 2;

// Fills a group up to whole vectors with copies of its last value, which is
// in the same range.
std::size_t fill(double* values, std::size_t count, std::size_t lanes) {
    const std::size_t whole = (count + lanes - 1) / lanes * lanes;
    std::fill(values + count, values + whole, values[count - 1]);
    return whole;
}

// Results of a kernel over arguments that are plain and of one group, in
// `out`, whatever the results.
void gather(std::size_t lanes, const unsigned char* slow, const double* spare, double* out,
            std::size_t n) {
    for (std::size_t v = 0; v < n / lanes; ++v) {
        if (slow[v] != 0) {
            std::copy(spare + v * lanes, spare + (v + 1) * lanes, out + v * lanes);
        }
    }
}

// The careful path, for points of any kind: the plain arguments sorted into
// groups of one range each, each group through the kernel (filled up to
// whole vectors), the rest and every result that is not plain through the C
// library.
void groupedColumn1(int function, const double* a, double av, double* d, std::size_t n) {
    const VectorKernels& set = kernels();
    const VectorKernel1 kernel = set.one[function];
    const One exact = laneOne[function];
    double in[kGroups][kChunk + kPadding];
    double out[kChunk + kPadding];
    double spare[kChunk + kPadding];
    unsigned char slow[kMostVectors + 1];
    std::uint16_t where[kGroups][kChunk];
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t m = std::min(kChunk, n - start);
        std::size_t counts[kGroups] = {0, 0, 0};
        // Each point's argument is read before its result is written, and
        // only its own result: d may be a.
        for (std::size_t i = 0; i < m; ++i) {
            const double x = a != nullptr ? a[start + i] : av;
            if (!normal(x)) {
                d[start + i] = exact(x);
                continue;
            }
            const int group = groupOf(function, x);
            const std::size_t k = counts[group]++;
            in[group][k] = x;
            where[group][k] = static_cast<std::uint16_t>(i);
        }
        for (int group = 0; group < kGroups; ++group) {
            const std::size_t count = counts[group];
            if (count == 0) {
                continue;
            }
            const std::size_t whole = fill(in[group], count, set.lanes);
            kernel(in[group], out, whole, HUGE_VAL, HUGE_VAL, slow, spare);
            gather(set.lanes, slow, spare, out, whole);
            for (std::size_t k = 0; k < count; ++k) {
                const double r = out[k];
                d[start + where[group][k]] = accurate(r) ? r : exact(in[group][k]);
            }
        }
    }
}

void groupedColumn2(int function, const double* a, double av, const double* b, double bv, double* d,
                    std::size_t n) {
    const VectorKernels& set = kernels();
    const VectorKernel2 kernel = set.two[function - kFirstTwoArgument];
    const Two exact = exactTwo[function - kFirstTwoArgument];
    double in[kChunk + kPadding];
    double other[kChunk + kPadding];
    double out[kChunk + kPadding];
    double spare[kChunk + kPadding];
    unsigned char slow[kMostVectors + 1];
    std::uint16_t where[kChunk];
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
            in[count] = x;
            other[count] = y;
            where[count] = static_cast<std::uint16_t>(i);
            ++count;
        }
        if (count == 0) {
            continue;
        }
        fill(other, count, set.lanes);
        const std::size_t whole = fill(in, count, set.lanes);
        kernel(in, other, out, whole, slow, spare);
        gather(set.lanes, slow, spare, out, whole);
        for (std::size_t k = 0; k < count; ++k) {
            const double r = out[k];
            d[start + where[k]] = accurate(r) ? r : exact(in[k], other[k]);
        }
    }
}

// Mends the vectors that a kernel flagged: results that were not plain go
// through the C library lane by lane, arguments that were not (or lanes of
// several ranges) through the careful path.
template <class Exact, class Careful>
void mend(std::size_t lanes, const unsigned char* slow, const double* spare, const double* a,
          const double* b, double* d, std::size_t vectors, Exact exact, Careful careful) {
    for (std::size_t v = 0; v < vectors; ++v) {
        const std::size_t i = v * lanes;
        if (slow[v] == 2) {
            for (std::size_t k = i; k < i + lanes; ++k) {
                const double r = spare[k];
                d[k] = accurate(r) ? r : exact(a[k], b != nullptr ? b[k] : 0.0);
            }
        } else if (slow[v] == 1) {
            careful(i, lanes);
        }
    }
}

// The single point: the kernel on a vector of copies of x, whose lanes are
// all of one range, so the same bits as x's lane in any batch; the C library
// where the argument or the result is not plain, as in a batch.
template <int Function>
double scalar1(double x) {
    const VectorKernels& set = kernels();
    double in[kPadding];
    double out[kPadding];
    double spare[kPadding];
    unsigned char slow = 0;
    std::fill(in, in + set.lanes, x);
    set.one[Function](in, out, set.lanes, HUGE_VAL, HUGE_VAL, &slow, spare);
    return slow == 0 ? out[0] : laneOne[Function](x);
}

template <int Function>
double scalar2(double x, double y) {
    const VectorKernels& set = kernels();
    double a[kPadding];
    double b[kPadding];
    double out[kPadding];
    double spare[kPadding];
    unsigned char slow = 0;
    std::fill(a, a + set.lanes, x);
    std::fill(b, b + set.lanes, y);
    set.two[Function - kFirstTwoArgument](a, b, out, set.lanes, &slow, spare);
    return slow == 0 ? out[0] : exactTwo[Function - kFirstTwoArgument](x, y);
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
    const std::size_t lanes = set.lanes;
    const std::size_t whole = a != nullptr ? n / lanes * lanes : 0;
    const bool trig = function <= VectorTan;
    const double limit0 = trig ? kTrigLimits[0] : HUGE_VAL;
    const double limit1 = trig ? kTrigLimits[1] : HUGE_VAL;
    const One exact = laneOne[function];
    unsigned char slow[kMostVectors];
    double spare[kChunk];
    for (std::size_t start = 0; start < whole; start += kChunk) {
        const std::size_t m = std::min(kChunk, whole - start);
        const double* const from = a + start;
        double* const to = d + start;
        set.one[function](from, to, m, limit0, limit1, slow, spare);
        mend(
            lanes, slow, spare, from, nullptr, to, m / lanes,
            [exact](double x, double) { return exact(x); },
            [&](std::size_t i, std::size_t count) {
                groupedColumn1(function, from + i, 0, to + i, count);
            });
    }
    if (whole < n) {
        groupedColumn1(function, a != nullptr ? a + whole : nullptr, av, d + whole, n - whole);
    }
}

void vectorColumn2(int function, const double* a, double av, const double* b, double bv, double* d,
                   std::size_t n) noexcept {
    const VectorKernels& set = kernels();
    const std::size_t lanes = set.lanes;
    const std::size_t whole = n / lanes * lanes;
    const Two exact = exactTwo[function - kFirstTwoArgument];
    unsigned char slow[kMostVectors];
    double spare[kChunk];
    // A constant operand as a column of its own: both may be constants.
    double constantX[kChunk];
    double constantY[kChunk];
    if (a == nullptr) {
        std::fill(constantX, constantX + kChunk, av);
    }
    if (b == nullptr) {
        std::fill(constantY, constantY + kChunk, bv);
    }
    for (std::size_t start = 0; start < whole; start += kChunk) {
        const std::size_t m = std::min(kChunk, whole - start);
        const double* const x = a != nullptr ? a + start : constantX;
        const double* const y = b != nullptr ? b + start : constantY;
        double* const to = d + start;
        set.two[function - kFirstTwoArgument](x, y, to, m, slow, spare);
        mend(lanes, slow, spare, x, y, to, m / lanes, exact, [&](std::size_t i, std::size_t count) {
            groupedColumn2(function, x + i, 0, y + i, 0, to + i, count);
        });
    }
    if (whole < n) {
        groupedColumn2(function, a != nullptr ? a + whole : nullptr, av,
                       b != nullptr ? b + whole : nullptr, bv, d + whole, n - whole);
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
