// Precision::Fast and the exact functions as instructions, over the batch
// arrays of the suite: each line as a C++ loop calling the C library, as a
// plain loop of SLEEF's vector functions (sin/cos lines), and as Expression in
// both precisions on both backends, one thread; the Fast machine code on all
// cores beside the memory floor (x+y on all cores). Each benchmark's label
// names the vector width in use. The results are checked: Exact against the
// C++ loop bit for bit, Fast against its own single point.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Expression.h"
#include "Isa.h"
#include "VectorMath.h"
#include "bench_support.h"

// Times a table of two-variable formulas, each run in several ways, and checks the library's batch
// results. Before the benchmarks run, main fills the global input arrays and registerAll pairs the
// table's entries with the benchmark functions. These allocate their own output, read the shared
// inputs without changing them, and report points per second. Only the batch form of Expression
// compares its values with a reference, outside the timed loop; the native, SLEEF and parallel
// forms just measure.
void plainSleefLoopAvx2(const double* x, const double* y, double* out, std::size_t n);
void plainSleefLoopAvx512(const double* x, const double* y, double* out, std::size_t n);

namespace {

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;
using quorlin::Precision;

double sinCos(double x, double y) { return std::sin(x) * std::cos(y) + x / (y + 1); }
double sinCosArith(double x, double y) {
    return std::sin(x * 0.5 + y) * std::cos(x - y * 0.25) + x * y;
}
double expLog(double x, double y) { return std::exp(x) * std::log(y) - x; }
double sinhCosh(double x, double y) { return std::sinh(x) * std::cosh(y) - x; }
double length(double x, double y) { return std::sqrt(x * x + y * y); }
double floorCeil(double x, double y) { return std::floor(x) + std::ceil(y); }
double minMax(double x, double y) { return std::fmin(x, y) * std::fmax(x, y); }
double absolute(double x, double y) { return std::fabs(x - y); }
double sum(double x, double y) { return x + y; }

// F is a template argument, so the compiler can inline the formula into the loop, while noinline
// keeps the loop itself a separate function. Each instantiation has the plain signature that
// Line::native stores.
template <double (*F)(double, double)>
__attribute__((noinline)) void loop(const double* x, const double* y, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = F(x[i], y[i]);
    }
}

struct Line {
    const char* id;
    const char* text;
    void (*native)(const double*, const double*, double*, std::size_t);
    // May be true only for sin(x)*cos(y)+x/(y+1): sleefLoop takes no Line and runs that one
    // formula whatever the entry says.
    bool sinCos;  // has the plain SLEEF loop
};

const Line lines[] = {
    {"sin-cos-div", "sin(x)*cos(y)+x/(y+1)", loop<sinCos>, true},
    {"sin-cos-arith", "sin(x*0.5+y)*cos(x-y*0.25)+x*y", loop<sinCosArith>, false},
    {"exp-log", "exp(x)*log(y)-x", loop<expLog>, false},
    {"sinh-cosh", "sinh(x)*cosh(y)-x", loop<sinhCosh>, false},
    {"sqrt", "sqrt(x*x+y*y)", loop<length>, false},
    {"floor-ceil", "floor(x)+ceil(y)", loop<floorCeil>, false},
    {"min-max", "min(x,y)*max(x,y)", loop<minMax>, false},
    {"abs", "abs(x-y)", loop<absolute>, false},
    {"sum", "x+y", loop<sum>, false},
};

// At 8 bytes a double, one column takes 80 MB; the two inputs and an output make 240 MB.
constexpr std::size_t kParallelPoints = 10'000'000;
std::vector<double> arrayX, arrayY, parallelX, parallelY;

const char* widthLabel() { return quorlin::detail::isaName(quorlin::detail::vectorMathIsa()); }

// Stricter than ==: 0.0 and -0.0 differ, and NaNs match only with the same bits. The size test
// comes first so that memcmp stays inside both vectors.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void nativeLoop(benchmark::State& state, const Line& line) {
    std::vector<double> out(arrayX.size());
    for (auto _ : state) {
        line.native(arrayX.data(), arrayY.data(), out.data(), out.size());
        // Makes the compiler assume that memory is read here, so the stores into `out` count as
        // used in every iteration.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(out.size()));
}

// sin(x)*cos(y)+x/(y+1) as a plain loop of SLEEF's functions of the width in
// use (AVX2 or AVX-512; none with SSE2): no lanes grouped, no special values
// mended.
void sleefLoop(benchmark::State& state) {
    using quorlin::detail::Isa;
    const Isa isa = quorlin::detail::vectorMathIsa();
    // Has to return before `run` is chosen, since the choice below takes the AVX2 loop for
    // whatever is not AVX-512.
    if (isa == Isa::Sse2) {
        state.SkipWithError("no plain loop for SSE2");
        return;
    }
    const auto run = isa == Isa::Avx512 ? plainSleefLoopAvx512 : plainSleefLoopAvx2;
    std::vector<double> out(arrayX.size());
    for (auto _ : state) {
        run(arrayX.data(), arrayY.data(), out.data(), out.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(out.size()));
    state.SetLabel(widthLabel());
}

void expressionBatch(benchmark::State& state, const Line& line, Backend backend,
                     Precision precision) {
    const Expression e(line.text, FunctionTable::standard(), backend, precision);
    std::vector<double> out(arrayX.size());
    for (auto _ : state) {
        e.evaluate(arrayX.data(), arrayY.data(), out.data(), out.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(out.size()));
    // Backend and precision are asked of the expression, not copied from the arguments, so the
    // label shows what it reports about itself.
    state.SetLabel(std::string(widthLabel()) + (e.backend() == Backend::Jit ? " jit" : " interp") +
                   (e.precision() == Precision::Fast ? " fast" : " exact"));
    // The check sits after the timed loop, so its cost is not measured; it sees the output of the
    // last iteration.
    std::vector<double> reference(out.size());
    if (precision == Precision::Exact) {
        line.native(arrayX.data(), arrayY.data(), reference.data(), reference.size());
    } else {
        // Fast results may differ from the C library in the last bits, so the reference is the
        // expression's own single-point call, which must give the same bits as the batch.
        for (std::size_t i = 0; i < out.size(); ++i) {
            reference[i] = e(arrayX[i], arrayY[i]);
        }
    }
    if (!sameBits(out, reference)) {
        // Turns the run into an error, so a wrong result is not reported as a rate.
        state.SkipWithError("values differ from the reference");
    }
}

void expressionParallel(benchmark::State& state, const Line& line, Precision precision) {
    const Expression e(line.text, FunctionTable::standard(), Backend::Jit, precision);
    std::vector<double> out(kParallelPoints);
    for (auto _ : state) {
        e.evaluate(parallelX.data(), parallelY.data(), out.data(), out.size(), 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(out.size()));
    state.SetLabel(widthLabel());
}

// sinh(x) over arguments in (709.8, 710.4), where the results are near
// overflow and every lane leaves the vector kernel: Fast computes them in
// extended precision (within 1 ulp, where the C library is up to 1.9 ulp
// off), beside Exact (the C library) and the C++ loop.
void sinhNearOverflow(benchmark::State& state, Precision precision) {
    std::vector<double> x(arrayX.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 709.8 + (arrayX[i] - 0.3) * 0.2;
    }
    const Expression e("sinh(x)", FunctionTable::standard(), Backend::Jit, precision);
    std::vector<double> out(x.size());
    for (auto _ : state) {
        e.evaluate(x.data(), arrayY.data(), out.data(), out.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(out.size()));
    state.SetLabel(std::string(widthLabel()) +
                   (e.precision() == Precision::Fast ? " jit fast" : " jit exact"));
    for (std::size_t i = 0; i < out.size(); i += 97) {
        const double expected = precision == Precision::Exact ? std::sinh(x[i]) : e(x[i], 0);
        if (!support::sameValue(out[i], expected)) {
            state.SkipWithError("values differ from the reference");
            break;
        }
    }
}

void registerAll() {
    benchmark::RegisterBenchmark("jit-exact/sinh-near-overflow", sinhNearOverflow,
                                 Precision::Exact);
    benchmark::RegisterBenchmark("jit-fast/sinh-near-overflow", sinhNearOverflow, Precision::Fast);
    for (const Line& line : lines) {
        const std::string id = line.id;
        benchmark::RegisterBenchmark(("native/" + id).c_str(), nativeLoop, line);
        if (line.sinCos) {
            benchmark::RegisterBenchmark(("sleef-loop/" + id).c_str(), sleefLoop);
        }
        for (const Backend backend : {Backend::Jit, Backend::Interpreter}) {
            const char* b = backend == Backend::Jit ? "jit" : "interp";
            benchmark::RegisterBenchmark((std::string(b) + "-exact/" + id).c_str(), expressionBatch,
                                         line, backend, Precision::Exact);
            benchmark::RegisterBenchmark((std::string(b) + "-fast/" + id).c_str(), expressionBatch,
                                         line, backend, Precision::Fast);
        }
    }
    for (const Line& line : lines) {
        if (line.sinCos || std::strcmp(line.id, "sum") == 0) {
            benchmark::RegisterBenchmark(("parallel-fast/" + std::string(line.id)).c_str(),
                                         expressionParallel, line, Precision::Fast)
                ->UseRealTime();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    support::makeArrays(arrayX, arrayY);
    parallelX.resize(kParallelPoints);
    parallelY.resize(kParallelPoints);
    for (std::size_t i = 0; i < kParallelPoints; ++i) {
        // Repeats the batch arrays: index 1048576 takes element 0 again. Both columns wrap at the
        // same index, so the (x, y) pairs stay those of the batch.
        parallelX[i] = arrayX[i % arrayX.size()];
        parallelY[i] = arrayY[i % arrayY.size()];
    }
    std::printf("vector width in use: %s (QUORLIN_ISA caps it)\n", widthLabel());
    // Must come before the run, which covers only benchmarks already registered.
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
