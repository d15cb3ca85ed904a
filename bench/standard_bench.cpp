// Benchmarks of the standard syntax, side by side in one binary: building a
// standard line for the interpreter against the classic line and against
// muparser's SetExpr and first Eval on the bench set; the standard forms
// against the classic computation they stand for (`-x` and `0-x`, `x^2` and
// `pow(x,2)`); and batches of `x > y ? x : y` and `x < 0 ? 0 : x` against a
// C++ loop with the ternary over the same arrays. Prints a summary of the
// ratios and their targets at the end.
//
//   standard_bench [--smoke] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Expression.h"
#include "bench_support.h"

#ifdef QUORLIN_BENCH_MUPARSER
#include <muParser.h>
#endif

namespace {

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;
using quorlin::Options;
using quorlin::Syntax;
using support::sameValue;
using support::SummaryReporter;

// The bench set of quorlin_bench: each line means the same in both
// syntaxes and in muparser.
const char* const lines[][2] = {
    {"one-operator", "x+y"},
    {"affine", "2*x+1"},
    {"short", "(x+1)*(y-2)"},
    {"medium", "x*y+(x-y)/(x+(y+1))"},
    {"long", "((x+1)*(y-2)+(x-3)*(y+4))*(x*y-(x+y)/5)+((x*6-y)/(y*7+x)-(x-8)*(y/9))"},
    {"divisions", "x/(y+1)+(y/(x+2)+x/(x+(y+3)))"},
    {"sin-cos", "sin(x)*cos(y)"},
    {"sin-cos-arith", "sin(x*0.5+y)*cos(x-y*0.25)+x*y"},
    {"nested-calls", "cos(sin(cos(x)*y)+x)"},
    {"constant-only", "(1.5+2.25)*4"},
};
constexpr std::size_t lineCount = sizeof lines / sizeof lines[0];

// The backend defaults to the interpreter because the construction benchmarks and the reference
// line in native leave it out; the batches and single calls name theirs.
Options options(Syntax syntax, Backend backend = Backend::Interpreter) {
    Options o;
    o.backend = backend;
    o.syntax = syntax;
    return o;
}

// Parse, analysis and binding, with the table made once beforehand; each
// iteration also frees the previous expression, as SetExpr frees muparser's
// old byte code.
void build(benchmark::State& state, std::size_t k, Syntax syntax) {
    const FunctionTable table = FunctionTable::standard();
    // Lives outside the loop so that each emplace destroys the expression of the previous
    // iteration before constructing the next in the same storage, and so that the last one
    // survives for the check after the loop.
    std::optional<Expression> kept;
    for (auto _ : state) {
        kept.emplace(lines[k][1], table, options(syntax));
        // Makes the compiler treat memory as read and written here, so that the writes of a
        // construction whose result is not used inside the loop are not dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    // Built after the timed loop, with the opposite syntax, so its cost is not measured. Both
    // expressions are then evaluated at x = 0.75, y = 1.25; a difference, or a loop that never
    // built anything, turns the run into an error.
    const Expression other(lines[k][1], table,
                           options(syntax == Syntax::Classic ? Syntax::Standard : Syntax::Classic));
    // The bench set has no chain that the two syntaxes group differently.
    if (!kept || !sameValue((*kept)(0.75, 1.25), other(0.75, 1.25))) {
        state.SkipWithError("the syntaxes disagree");
    }
}

#ifdef QUORLIN_BENCH_MUPARSER
// The parser keeps the addresses of x and y, so both must live as long as it is used. Eval belongs
// in the timed loop because muparser builds its byte code on the first evaluation after SetExpr;
// timing SetExpr alone would miss most of the work.
void muparserBuild(benchmark::State& state, std::size_t k) {
    mu::Parser parser;
    double x = 0.75;
    double y = 1.25;
    parser.DefineVar("x", &x);
    parser.DefineVar("y", &y);
    double value = 0;
    for (auto _ : state) {
        parser.SetExpr(lines[k][1]);
        value = parser.Eval();
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
#endif

// The arrays of the batches: values of both signs, x above y about half of
// the time, in no order a branch predictor could follow.
constexpr std::size_t points = std::size_t{1} << 16;
// Filled once by makeArrays before the benchmarks run and only read afterwards, so each batch,
// single and native run works on the same inputs.
std::vector<double> arrayX;
std::vector<double> arrayY;

void makeArrays() {
    arrayX.resize(points);
    arrayY.resize(points);
    // A fixed start value gives the same arrays in every run. The steps below rely on unsigned
    // arithmetic wrapping modulo 2^64.
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < points; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the upper 53 bits, as many as a double holds exactly. Scaling by 2^-53
        // gives a value in [0, 1), and the rest maps it to [-2, 2): a shifted value of 2^52
        // becomes 0.5, then 2, then 0.
        arrayX[i] = static_cast<double>(state >> 11) * 0x1p-53 * 4 - 2;
        // A second step of the generator, so that y gets a draw of its own instead of repeating x.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        arrayY[i] = static_cast<double>(state >> 11) * 0x1p-53 * 4 - 2;
    }
}

// A line over the arrays, in a batch or point by point.
void batch(benchmark::State& state, const char* line, Syntax syntax, Backend backend) {
    const Expression e(line, FunctionTable::standard(), options(syntax, backend));
    std::vector<double> out(points);
    for (auto _ : state) {
        e.evaluate(arrayX.data(), arrayY.data(), out.data(), points);
        benchmark::ClobberMemory();
    }
    // One iteration covers the whole array, so it counts as 65536 items and the item rate is per
    // point, comparable with single and native.
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(points));
    // Samples the output of the last iteration outside the timing: 676 of the 65536 points. As 97
    // is one more than a multiple of 8, successive samples move through all positions within a
    // group of eight, not just one vector lane.
    for (std::size_t i = 0; i < points; i += 97) {
        if (!sameValue(out[i], e(arrayX[i], arrayY[i]))) {
            state.SkipWithError("batch and point differ");
            return;
        }
    }
}

// Same work as batch, but with one call of the expression per point, so the cost of the call
// itself counts. Memory is clobbered once per pass over the array, not after each point.
void single(benchmark::State& state, const char* line, Syntax syntax, Backend backend) {
    const Expression e(line, FunctionTable::standard(), options(syntax, backend));
    std::vector<double> out(points);
    for (auto _ : state) {
        for (std::size_t i = 0; i < points; ++i) {
            out[i] = e(arrayX[i], arrayY[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(points));
}

// The C++ loops with the ternary, as a client would write them.
__attribute__((noinline)) void maxLoop(const double* x, const double* y, double* out,
                                       std::size_t n) {
    // On equal values or a NaN in either array the comparison is false and y is taken, as in the
    // line `x > y ? x : y` that native compares it with.
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = x[i] > y[i] ? x[i] : y[i];
    }
}

// The second array is unused and unnamed; it is there so that the loop fits the function pointer
// type native takes. A NaN in x passes through, since `x < 0` is then false.
__attribute__((noinline)) void rampLoop(const double* x, const double*, double* out,
                                        std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = x[i] < 0 ? 0 : x[i];
    }
}

// Times a C++ loop through a pointer, then checks samples of its output against the given line,
// evaluated point by point by the interpreter. The loop and the line must therefore describe the
// same function; a mismatch marks the run as an error.
void native(benchmark::State& state,
            void (*loop)(const double*, const double*, double*, std::size_t), const char* line) {
    std::vector<double> out(points);
    for (auto _ : state) {
        loop(arrayX.data(), arrayY.data(), out.data(), points);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(points));
    const Expression e(line, FunctionTable::standard(), options(Syntax::Standard));
    for (std::size_t i = 0; i < points; i += 97) {
        if (!sameValue(out[i], e(arrayX[i], arrayY[i]))) {
            state.SkipWithError("the loop and the line differ");
            return;
        }
    }
}

// The id becomes part of the benchmark names and of the summary's lookups, so it must be unique
// among the pairs.
struct Pair {
    const char* id;
    const char* standardLine;
    const char* classicLine;
};
const Pair pairs[] = {
    {"negate", "-x", "0-x"},
    {"square", "x^2", "pow(x,2)"},
};

// The names are the keys by which printSummary finds the times again. It rebuilds the same
// strings, so a name changed here must be changed there too, or its row shows dashes.
void registerBenchmarks() {
    for (std::size_t k = 0; k < lineCount; ++k) {
        const std::string id = lines[k][0];
        benchmark::RegisterBenchmark(("build/standard/" + id).c_str(), build, k, Syntax::Standard);
        benchmark::RegisterBenchmark(("build/classic/" + id).c_str(), build, k, Syntax::Classic);
#ifdef QUORLIN_BENCH_MUPARSER
        benchmark::RegisterBenchmark(("build/muparser/" + id).c_str(), muparserBuild, k);
#endif
    }
    // Two pairs, two backends, and single and batch in both syntaxes give 16 benchmarks.
    for (const Pair& pair : pairs) {
        for (const Backend backend : {Backend::Interpreter, Backend::Jit}) {
            const std::string name = backend == Backend::Jit ? "jit" : "interpreter";
            const std::string id = std::string(pair.id) + "/" + name;
            benchmark::RegisterBenchmark(("single/standard/" + id).c_str(), single,
                                         pair.standardLine, Syntax::Standard, backend);
            benchmark::RegisterBenchmark(("single/classic/" + id).c_str(), single, pair.classicLine,
                                         Syntax::Classic, backend);
            benchmark::RegisterBenchmark(("batch/standard/" + id).c_str(), batch, pair.standardLine,
                                         Syntax::Standard, backend);
            benchmark::RegisterBenchmark(("batch/classic/" + id).c_str(), batch, pair.classicLine,
                                         Syntax::Classic, backend);
        }
    }
    for (const Backend backend : {Backend::Interpreter, Backend::Jit}) {
        const std::string name = backend == Backend::Jit ? "jit" : "interpreter";
        benchmark::RegisterBenchmark(("ternary/max/" + name).c_str(), batch, "x > y ? x : y",
                                     Syntax::Standard, backend);
        benchmark::RegisterBenchmark(("ternary/ramp/" + name).c_str(), batch, "x < 0 ? 0 : x",
                                     Syntax::Standard, backend);
    }
    // The C++ loops have no backend in their names: each is timed once and serves as the divisor
    // for both the interpreter and the machine code row.
    benchmark::RegisterBenchmark("ternary/max/c++", native, maxLoop, "x > y ? x : y");
    benchmark::RegisterBenchmark("ternary/ramp/c++", native, rampLoop, "x < 0 ? 0 : x");
}

// Prints one row with the time of top, that of bottom, and top divided by bottom: 30 and 1.5 give
// 20.00. The target is only printed beside the ratio, not compared with it.
void printRatio(const SummaryReporter& reporter, const std::string& name, const std::string& top,
                const std::string& bottom, const char* target) {
    const double a = reporter.time(top);
    const double b = reporter.time(bottom);
    // A negative time stands for a benchmark without a result, for example one left out by a
    // filter; the row is kept, with dashes.
    if (a < 0 || b < 0) {
        std::printf("%-34s %10s %10s %8s  %s\n", name.c_str(), "-", "-", "-", target);
        return;
    }
    std::printf("%-34s %10.2f %10.2f %8.2f  %s\n", name.c_str(), a, b, a / b, target);
}

// The ratios do not all read the same way. In the construction table the standard line is the
// divisor, so larger is better for it; in the other two it or Quorlin is on top, so smaller is
// better.
void printSummary(const SummaryReporter& reporter) {
    std::printf(
        "\nConstruction for the interpreter, ns per line (ratio: the other's time over "
        "the standard line's)\n");
    std::printf("%-34s %10s %10s %8s  %s\n", "line", "other", "standard", "ratio", "target");
    for (std::size_t k = 0; k < lineCount; ++k) {
        const std::string id = lines[k][0];
#ifdef QUORLIN_BENCH_MUPARSER
        printRatio(reporter, "muparser/" + id, "build/muparser/" + id, "build/standard/" + id,
                   ">= 20");
#endif
        printRatio(reporter, "classic/" + id, "build/classic/" + id, "build/standard/" + id, "");
    }
    std::printf(
        "\nStandard lines against their classic computation, ns per point "
        "(ratio: standard over classic)\n");
    std::printf("%-34s %10s %10s %8s  %s\n", "case", "standard", "classic", "ratio", "target");
    for (const Pair& pair : pairs) {
        for (const char* form : {"single", "batch"}) {
            for (const char* backend : {"interpreter", "jit"}) {
                const std::string id = std::string(pair.id) + "/" + backend;
                printRatio(reporter, std::string(form) + "/" + id,
                           std::string(form) + "/standard/" + id,
                           std::string(form) + "/classic/" + id, "about 1");
            }
        }
    }
    std::printf(
        "\nBatches of the ternary against the C++ loop, ns per point "
        "(ratio: Quorlin over C++)\n");
    std::printf("%-34s %10s %10s %8s  %s\n", "case", "Quorlin", "C++", "ratio", "target");
    for (const char* kind : {"max", "ramp"}) {
        for (const char* backend : {"interpreter", "jit"}) {
            const std::string id = std::string(kind) + "/" + backend;
            // Divides by the one C++ time of this kind, so 0.4 ns against 0.5 ns prints 0.80, and
            // a value below 1 means Quorlin was faster.
            printRatio(reporter, id, "ternary/" + id, std::string("ternary/") + kind + "/c++",
                       "<= 0.8 (machine code)");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QUORLIN_BENCH_MUPARSER
    support::limitOpenMpThreads();
#endif
    bool smoke = false;
    bool repeated = false;
    if (!support::initialize(argc, argv, smoke, repeated)) {
        return 2;
    }
    // Must come before the run, since the benchmarks read 65536 values from each array without
    // checking its size. Registration only records what to run.
    makeArrays();
    registerBenchmarks();
    SummaryReporter reporter;
    // Set before the run because the reporter receives results while the benchmarks execute; the
    // summary can only be printed once they are done.
    reporter.aggregatesOnly = repeated;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter);
    benchmark::Shutdown();
    // Status 1 reports a failure noted during the run, distinct from 2, which means that
    // initialization failed and nothing ran.
    return reporter.failed ? 1 : 0;
}
