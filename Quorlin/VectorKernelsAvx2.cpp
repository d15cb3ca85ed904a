// SLEEF's vector functions for AVX2 with FMA (four doubles).
#include <immintrin.h>
#include <sleef.h>

#include "VectorKernels.h"

#define QUORLIN_VECTOR __m256d
#define QUORLIN_LANES 4
#define QUORLIN_LOAD _mm256_loadu_pd
#define QUORLIN_STORE _mm256_storeu_pd
#define QUORLIN_SLEEF(f, u) Sleef_##f##d4_##u##avx2
#define QUORLIN_KERNELS vectorKernelsAvx2

#include "VectorKernels.inc"
