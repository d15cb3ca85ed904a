// The native loops at -O3 with AVX-512 (and AVX2): the widest vectors a
// compiler gives them here; run only where the processor has them.
#define OPERATORS_NATIVE_NAMESPACE native_avx512
#include "operators_native.h"
