// SLEEF's vector functions for AVX-512F (eight doubles).
#include <immintrin.h>
#include <sleef.h>

#include "VectorKernels.h"

// Binds the macros that VectorKernels.inc is built from to 512-bit intrinsics, with
// vectorKernelsAvx512 as the resulting name.
#define QUORLIN_VECTOR __m512d
#define QUORLIN_LANES 8
#define QUORLIN_LOAD _mm512_loadu_pd
#define QUORLIN_STORE _mm512_storeu_pd
#define QUORLIN_SLEEF(f, u) Sleef_##f##d8_##u##avx512f
#define QUORLIN_ABS(v) _mm512_abs_pd(v)
// Bit k stands for lane k; a NaN lane gives 0 here and in QUORLIN_AT_LEAST alike.
#define QUORLIN_BELOW(v, l) static_cast<int>(_mm512_cmp_pd_mask(v, _mm512_set1_pd(l), _CMP_LT_OQ))
#define QUORLIN_AT_LEAST(v, l) \
    static_cast<int>(_mm512_cmp_pd_mask(v, _mm512_set1_pd(l), _CMP_GE_OQ))
#define QUORLIN_KERNELS vectorKernelsAvx512

#include "VectorKernels.inc"
