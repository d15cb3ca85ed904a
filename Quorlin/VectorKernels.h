// SLEEF's vector functions over arrays, one set per instruction set. Each set
// is compiled in its own file with that set's flags and must run only on a
// processor that has it; those files include nothing but this header and
// SLEEF's, so that no inline function compiled with wider instructions can
// take the place of the ordinary one elsewhere in the program.
#ifndef QUORLIN_VECTOR_KERNELS_H
#define QUORLIN_VECTOR_KERNELS_H

#include <cstddef>

namespace quorlin::detail {

/// The functions that have vector forms, one argument first.
enum VectorFunction {
    VectorSin,
    VectorCos,
    VectorTan,
    VectorAsin,
    VectorAcos,
    VectorAtan,
    VectorSinh,
    VectorCosh,
    VectorTanh,
    VectorExp,
    VectorLog,
    VectorLog10,
    VectorLog2,
    VectorPow,  // the first of two arguments
    VectorAtan2,
    VectorHypot,
    VectorFunctions
};
constexpr int kFirstTwoArgument = VectorPow;

/// d[i] = f(a[i]) (and b[i]) for i < n, n a multiple of `lanes`, one vector
/// of lanes at a time. slow[vector] tells how each went: 0 where it was plain
/// and written to d (every argument neither zero, subnormal, infinite nor
/// NaN, all lanes on the same side of each of the two limits, |a| < limit,
/// and every result finite and at least kSmallestAccurate in magnitude);
/// 2 where the arguments were plain but a result was not, the results then
/// written to spare instead; 1 where the arguments were not plain, nothing
/// written. d may be a or b.
using VectorKernel1 = void (*)(const double* a, double* d, std::size_t n, double limit0,
                               double limit1, unsigned char* slow, double* spare);
using VectorKernel2 = void (*)(const double* a, const double* b, double* d, std::size_t n,
                               unsigned char* slow, double* spare);

struct VectorKernels {
    std::size_t lanes;
    VectorKernel1 one[kFirstTwoArgument];
    VectorKernel2 two[VectorFunctions - kFirstTwoArgument];
};

/// The smallest result that the kernels pass as accurate.
constexpr double kSmallestAccurate = 0x1p-1000;

extern const VectorKernels vectorKernelsSse2;
extern const VectorKernels vectorKernelsAvx2;
extern const VectorKernels vectorKernelsAvx512;

}  // namespace quorlin::detail

#endif  // QUORLIN_VECTOR_KERNELS_H
