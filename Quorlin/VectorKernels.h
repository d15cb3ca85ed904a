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

/// d[i] = f(a[i]) (and b[i]) for i < n, n a multiple of `lanes`; d may be a
/// or b.
using VectorKernel1 = void (*)(const double* a, double* d, std::size_t n);
using VectorKernel2 = void (*)(const double* a, const double* b, double* d, std::size_t n);

struct VectorKernels {
    std::size_t lanes;
    VectorKernel1 one[kFirstTwoArgument];
    VectorKernel2 two[VectorFunctions - kFirstTwoArgument];
};

extern const VectorKernels vectorKernelsSse2;
extern const VectorKernels vectorKernelsAvx2;
extern const VectorKernels vectorKernelsAvx512;

}  // namespace quorlin::detail

#endif  // QUORLIN_VECTOR_KERNELS_H
