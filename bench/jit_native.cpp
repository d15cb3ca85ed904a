// Native code of the suite's expressions for the machine code benchmark,
// compiled at -O2 without target options, as a distribution builds C++: the
// same operations in the same order as the lines.
#include "jit_native.h"

#include <cmath>

namespace jitbench {

namespace {

double oneOperator(double x, double y) { return x + y; }
double shortArithmetic(double x, double y) { return (x + 1) * (y - 2); }
double mediumArithmetic(double x, double y) { return x * y + (x - y) / (x + (y + 1)); }
double longArithmetic(double x, double y) {
    return ((x + 1) * (y - 2) + (x - 3) * (y + 4)) * (x * y - (x + y) / 5) +
           ((x * 6 - y) / (y * 7 + x) - (x - 8) * (y / 9));
}
double divisions(double x, double y) { return x / (y + 1) + (y / (x + 2) + x / (x + (y + 3))); }
double sineCosine(double x, double y) { return std::sin(x) * std::cos(y); }
double trigArithmetic(double x, double y) {
    return std::sin(x * 0.5 + y) * std::cos(x - y * 0.25) + x * y;
}
double nestedCalls(double x, double y) { return std::cos(std::sin(std::cos(x) * y) + x); }
double constantOnly(double, double) { return (1.5 + 2.25) * 4; }

// One call per point through a pointer the caller cannot see through.
template <double (*F)(double, double)>
__attribute__((noinline)) double pointwise(double x, double y) {
    return F(x, y);
}

// The plain loop, with the expression inlined.
template <double (*F)(double, double)>
__attribute__((noinline)) void overArrays(const double* x, const double* y, double* out,
                                          std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = F(x[i], y[i]);
    }
}

#define JITBENCH_NATIVE(f) pointwise<f>, overArrays<f>

const Line suiteLines[] = {
    {"one-operator", "x+y", JITBENCH_NATIVE(oneOperator), false},
    {"short", "(x+1)*(y-2)", JITBENCH_NATIVE(shortArithmetic), false},
    {"medium", "x*y+(x-y)/(x+(y+1))", JITBENCH_NATIVE(mediumArithmetic), false},
    {"long", "((x+1)*(y-2)+(x-3)*(y+4))*(x*y-(x+y)/5)+((x*6-y)/(y*7+x)-(x-8)*(y/9))",
     JITBENCH_NATIVE(longArithmetic), false},
    {"divisions", "x/(y+1)+(y/(x+2)+x/(x+(y+3)))", JITBENCH_NATIVE(divisions), false},
    {"sin-cos", "sin(x)*cos(y)", JITBENCH_NATIVE(sineCosine), true},
    {"sin-cos-arith", "sin(x*0.5+y)*cos(x-y*0.25)+x*y", JITBENCH_NATIVE(trigArithmetic), true},
    {"nested-calls", "cos(sin(cos(x)*y)+x)", JITBENCH_NATIVE(nestedCalls), true},
    {"constant-only", "(1.5+2.25)*4", JITBENCH_NATIVE(constantOnly), false},
};

}  // namespace

const Line* lines() { return suiteLines; }
std::size_t lineCount() { return sizeof suiteLines / sizeof suiteLines[0]; }

}  // namespace jitbench
