// sin(x)*cos(y)+x/(y+1) as a plain loop of SLEEF's Avx2 functions, with the
// arithmetic in the same vectors: the speed a hand-written vector loop
// reaches. Compiled with that set's flags; run only where the processor has it.
#include <immintrin.h>
#include <sleef.h>

#include <cstddef>

void plainSleefLoopAvx2(const double* x, const double* y, double* out, std::size_t n) {
    const __m256d one = _mm256_set1_pd(1.0);
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        const __m256d a = _mm256_loadu_pd(x + i);
        const __m256d b = _mm256_loadu_pd(y + i);
        const __m256d product = _mm256_mul_pd(Sleef_sind4_u10avx2(a), Sleef_cosd4_u10avx2(b));
        _mm256_storeu_pd(out + i, _mm256_add_pd(product, _mm256_div_pd(a, _mm256_add_pd(b, one))));
    }
}
