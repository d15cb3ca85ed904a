// SLEEF's vector functions for AVX-512F (eight doubles).
#include <immintrin.h>
#include <sleef.h>

#include "VectorKernels.h"

#define QUORLIN_VECTOR __m512d
#define QUORLIN_LANES 8
#define QUORLIN_LOAD _mm512_loadu_pd
#define QUORLIN_STORE _mm512_storeu_pd
#define QUORLIN_SLEEF(f, u) Sleef_##f##d8_##u##avx512f
#define QUORLIN_KERNELS vectorKernelsAvx512

#include "VectorKernels.inc"
