// sin(x)*cos(y)+x/(y+1) as a plain loop of SLEEF's Avx512 functions, with the
// arithmetic in the same vectors: the speed a hand-written vector loop
// reaches. Compiled with that set's flags; run only where the processor has it.
#include <immintrin.h>
#include <sleef.h>

#include <cstddef>

void plainSleefLoopAvx512(const double* x, const double* y, double* out, std::size_t n) {
    const __m512d one = _mm512_set1_pd(1.0);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const __m512d a = _mm512_loadu_pd(x + i);
        const __m512d b = _mm512_loadu_pd(y + i);
        const __m512d product = _mm512_mul_pd(Sleef_sind8_u10avx512f(a), Sleef_cosd8_u10avx512f(b));
        _mm512_storeu_pd(out + i, _mm512_add_pd(product, _mm512_div_pd(a, _mm512_add_pd(b, one))));
    }
}
