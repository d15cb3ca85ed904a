// The native loops at -O2 without target options, as a distribution builds
// C++ (the convention of the machine code benchmarks).
#define OPERATORS_NATIVE_NAMESPACE native_o2
#include "operators_native.h"
