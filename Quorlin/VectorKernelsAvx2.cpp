// SLEEF's vector functions for AVX2 with FMA (four doubles).
#include <immintrin.h>
#include <sleef.h>

#include "VectorKernels.h"

// Binds the macros that VectorKernels.inc is built from to 256-bit AVX2 intrinsics, with
// vectorKernelsAvx2 as the resulting name.
#define QUORLIN_VECTOR __m256d
#define QUORLIN_LANES 4
#define QUORLIN_LOAD _mm256_loadu_pd
#define QUORLIN_STORE _mm256_storeu_pd
#define QUORLIN_SLEEF(f, u) Sleef_##f##d4_##u##avx2
// Only the sign bit is set in -0.0, so and-not clears it: -3.0 becomes 3.0.
#define QUORLIN_ABS(v) _mm256_andnot_pd(_mm256_set1_pd(-0.0), v)
#define QUORLIN_BELOW(v, l) _mm256_movemask_pd(_mm256_cmp_pd(v, _mm256_set1_pd(l), _CMP_LT_OQ))
#define QUORLIN_AT_LEAST(v, l) _mm256_movemask_pd(_mm256_cmp_pd(v, _mm256_set1_pd(l), _CMP_GE_OQ))
#define QUORLIN_KERNELS vectorKernelsAvx2

#include "VectorKernels.inc"
