// SLEEF's vector functions for SSE2 (two doubles, no FMA).
#include <immintrin.h>
#include <sleef.h>

#include "VectorKernels.h"

// Binds the macros that VectorKernels.inc is built from to 128-bit SSE2 intrinsics, with
// vectorKernelsSse2 as the resulting name.
#define QUORLIN_VECTOR __m128d
#define QUORLIN_LANES 2
#define QUORLIN_LOAD _mm_loadu_pd
#define QUORLIN_STORE _mm_storeu_pd
#define QUORLIN_SLEEF(f, u) Sleef_##f##d2_##u##sse2
#define QUORLIN_ABS(v) _mm_andnot_pd(_mm_set1_pd(-0.0), v)
// Lanes (1.0, 20.0) against 15 give mask 1; a NaN lane gives 0.
#define QUORLIN_BELOW(v, l) _mm_movemask_pd(_mm_cmplt_pd(v, _mm_set1_pd(l)))
#define QUORLIN_AT_LEAST(v, l) _mm_movemask_pd(_mm_cmpge_pd(v, _mm_set1_pd(l)))
#define QUORLIN_KERNELS vectorKernelsSse2

#include "VectorKernels.inc"
