// The native loops at -O3, vectorised for the baseline (SSE2).
#define OPERATORS_NATIVE_NAMESPACE native_o3
#include "operators_native.h"
