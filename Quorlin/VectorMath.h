// The vector forms of the standard functions that Precision::Fast runs:
// SLEEF's 1-ulp functions over columns of points, with every lane's result
// independent of the other lanes, so that a point gives the same bits alone
// (the single-point function runs the same routine on one lane) and in any
// batch, on any number of threads.
//
// A lane whose argument or result is zero, subnormal, infinite or NaN is
// computed by the C library instead: that keeps the special values of C99
// Annex F and mends SLEEF's early overflow of exp, sinh and cosh and its
// signed zeros; sinh and cosh beyond |x| = 709, where the C library's are
// up to 1.9 ulp off, are e^|x|/2 in extended precision, rounded once. sin,
// cos and tan choose their algorithm by the largest argument of a vector, so
// lanes are grouped by range before each call.
#ifndef QUORLIN_VECTOR_MATH_H
#define QUORLIN_VECTOR_MATH_H

#include <cstddef>

#include "Analysis.h"
#include "Isa.h"

namespace quorlin::detail {

/// True when the build has the vector functions.
bool vectorMathBuilt() noexcept;

/// The instruction set whose vector functions run (the same for every
/// expression of the process).
Isa vectorMathIsa() noexcept;

/// The vector function for a standard function (std::sin, ...) or for its
/// single-point form, or -1.
int vectorFunctionOf(double (*function)(double)) noexcept;
int vectorFunctionOf(double (*function)(double, double)) noexcept;

/// The single-point form of a vector function: the same bits as a lane of
/// the column forms.
double (*vectorScalar1(int function) noexcept)(double);
double (*vectorScalar2(int function) noexcept)(double, double);

/// d[i] = f(a[i]) (and b[i]) for i < n, where a null column stands for the
/// constant after it in every lane. d may be a or b.
void vectorColumn1(int function, const double* a, double av, double* d, std::size_t n) noexcept;
void vectorColumn2(int function, const double* a, double av, const double* b, double bv, double* d,
                   std::size_t n) noexcept;

/// Binds the calls of `analysis` whose function has a vector form to that
/// form (Step::vector, and the single-point function in place of the
/// function); calls bound before stay bound. Does nothing in a build
/// without the vector functions.
void useVectorFunctions(Analysis& analysis) noexcept;

}  // namespace quorlin::detail

#endif  // QUORLIN_VECTOR_MATH_H
