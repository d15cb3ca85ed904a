// Native code of the suite's expressions for the machine code benchmark,
// compiled at -O2 without target options, as a distribution builds C++: the
// same operations in the same order as the lines.
#include "jit_native.h"

#include "native_expressions.h"

#include <cmath>

namespace jitbench {

namespace {

using namespace native;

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
