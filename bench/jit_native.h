// The suite's expressions with their native code, for the machine code
// benchmark.
#ifndef QUORLIN_BENCH_JIT_NATIVE_H
#define QUORLIN_BENCH_JIT_NATIVE_H

#include <cstddef>

namespace jitbench {

struct Line {
    const char* id;
    const char* text;
    double (*native)(double, double);
    void (*nativeArrays)(const double*, const double*, double*, std::size_t);
    bool calls;  // calls sin or cos
};

const Line* lines();
std::size_t lineCount();

}  // namespace jitbench

#endif  // QUORLIN_BENCH_JIT_NATIVE_H
