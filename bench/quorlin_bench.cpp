// Quorlin's evaluation and parsing, by Parser and by quorlin::Expression,
// beside native C++ code of the same expressions and, when built with it,
// muparser. Run without arguments, the binary prints Google Benchmark's report
// and then a summary of the ratios against the performance targets. --smoke
// runs every benchmark once with a tiny time budget (values are still checked,
// times are not judged); other arguments go to Google Benchmark.
//
// All values are checked against the native code outside the timed loops; a
// mismatch ends the run with status 1. Results are kept in arrays and
// published with benchmark::ClobberMemory rather than DoNotOptimize, which
// has been seen to corrupt doubles with Google Benchmark 1.7.1 and g++ 12.

#include "Expression.h"
#include "Quorlin.h"
#include "bench_support.h"
#include "native_expressions.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef QUORLIN_BENCH_MUPARSER
#include <muParser.h>
#endif

#ifdef QUORLIN_BENCH_TBB
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

// Heap accounting for the peak memory of parsing a long line: only while
// `countAllocations` is set, so the timed benchmarks pay one branch.
namespace {
std::atomic<bool> countAllocations{false};
long long liveBytes = 0;
long long peakBytes = 0;
}  // namespace

namespace {

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    if (countAllocations.load(std::memory_order_relaxed)) {
        liveBytes += static_cast<long long>(malloc_usable_size(p));
        peakBytes = std::max(peakBytes, liveBytes);
    }
    return p;
}

void release(void* p) noexcept {
    if (p != nullptr && countAllocations.load(std::memory_order_relaxed)) {
        liveBytes -= static_cast<long long>(malloc_usable_size(p));
    }
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

// ---------------------------------------------------------------------------
// The expressions: each means the same in Quorlin and in muparser (no sign, no
// power, parentheses wherever a chain of one level would group differently),
// with a native function that does the same operations in the same order
// (native_expressions.h).

using namespace native;
using support::limitOpenMpThreads;
using support::opaque;
using support::ratio;
using support::sameValue;
using support::SummaryReporter;
using support::Verdicts;

struct Case {
    const char* id;
    const char* line;
    double (*native)(double, double);
    void (*nativeArrays)(const double*, const double*, double*, std::size_t);
};

#define QUORLIN_NATIVE(f) pointwise<f>, overArrays<f>

const Case expressions[] = {
    {"one-operator", "x+y", QUORLIN_NATIVE(oneOperator)},
    {"affine", "2*x+1", QUORLIN_NATIVE(affine)},
    {"short", "(x+1)*(y-2)", QUORLIN_NATIVE(shortArithmetic)},
    {"medium", "x*y+(x-y)/(x+(y+1))", QUORLIN_NATIVE(mediumArithmetic)},
    {"long", "((x+1)*(y-2)+(x-3)*(y+4))*(x*y-(x+y)/5)+((x*6-y)/(y*7+x)-(x-8)*(y/9))",
     QUORLIN_NATIVE(longArithmetic)},
    {"divisions", "x/(y+1)+(y/(x+2)+x/(x+(y+3)))", QUORLIN_NATIVE(divisions)},
    {"sin-cos", "sin(x)*cos(y)", QUORLIN_NATIVE(sineCosine)},
    {"sin-cos-arith", "sin(x*0.5+y)*cos(x-y*0.25)+x*y", QUORLIN_NATIVE(trigArithmetic)},
    {"nested-calls", "cos(sin(cos(x)*y)+x)", QUORLIN_NATIVE(nestedCalls)},
    {"constant-only", "(1.5+2.25)*4", QUORLIN_NATIVE(constantOnly)},
};
constexpr std::size_t expressionCount = sizeof expressions / sizeof expressions[0];

// What the summary needs to know about a line, read from its program.
struct ProgramFacts {
    std::size_t tokens = 0;
    int operations = 0;  // operators and function calls
    bool variables = false;
    bool calls = false;
};

ProgramFacts factsOf(const Rpn& program) {
    ProgramFacts facts;
    facts.tokens = program.size();
    for (const Token& token : program) {
        switch (token.lex) {
            case Token::PLUS:
            case Token::MINUS:
            case Token::MUL:
            case Token::DIV: ++facts.operations; break;
            case Token::NAME:
                ++facts.operations;
                facts.calls = true;
                break;
            case Token::X:
            case Token::Y: facts.variables = true; break;
            default: break;
        }
    }
    return facts;
}

// ---------------------------------------------------------------------------
// Inputs and reference values.

using support::arrayPoints;
using support::gridPoints;
constexpr std::size_t parallelPoints = 10'000'000;  // all cores
constexpr long long longestLine = 10'000'000;       // "10 MB"

std::vector<double> gridX, gridY;                     // the point-by-point grid
std::vector<double> arrayX, arrayY;                   // the arrays of the batch
std::vector<double> parallelX, parallelY;             // the batch arrays, repeated
std::vector<double> gridReference[expressionCount];   // native, point by point
std::vector<double> arrayReference[expressionCount];  // native over arrays
std::map<long long, std::string> generatedLines;      // by length in bytes

void makeInputs() {
    support::makeGrid(gridX, gridY);
    support::makeArrays(arrayX, arrayY);
    // The parallel arrays repeat the batch arrays, so that the value at point
    // i is the batch reference at i % arrayPoints and needs no array of its own.
    parallelX.resize(parallelPoints);
    parallelY.resize(parallelPoints);
    for (std::size_t i = 0; i < parallelPoints; ++i) {
        parallelX[i] = arrayX[i % arrayPoints];
        parallelY[i] = arrayY[i % arrayPoints];
    }
}

// A valid line of exactly `bytes` bytes: a sum of terms of the kinds in the
// expression set, padded with blanks.
std::string generateLine(long long bytes) { return support::chainLine(support::lineTerms, bytes); }

void makeLines() {
    for (long long bytes = 100; bytes <= longestLine; bytes *= 10) {
        generatedLines[bytes] = generateLine(bytes);
    }
}

bool sameValues(const std::vector<double>& got, const std::vector<double>& want) {
    return got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin(), sameValue);
}

// The same for results over the parallel arrays, against the batch reference
// that they repeat.
bool sameRepeatedValues(const std::vector<double>& got, const std::vector<double>& want) {
    if (got.size() != parallelPoints || want.size() != arrayPoints) {
        return false;
    }
    for (std::size_t i = 0; i < parallelPoints; ++i) {
        if (!sameValue(got[i], want[i % arrayPoints])) {
            return false;
        }
    }
    return true;
}

bool parseLine(Parser& parser, const char* line) {
    std::string message;
    parser.init(line);
    if (!parser.parse(message)) {
        std::fprintf(stderr, "cannot parse \"%s\": %s\n", line, message.c_str());
        return false;
    }
    return true;
}

void expect(benchmark::State& state, bool ok) {
    if (!ok) {
        state.SkipWithError("values differ from the native code");
    }
}

// ---------------------------------------------------------------------------
// The benchmarks. Times are CPU times; each benchmark states the points,
// lines or bytes that it processed, and the summary divides by them.

void singlePoint(benchmark::State& state, std::size_t k) {
    Parser parser;
    if (!parseLine(parser, expressions[k].line)) {
        state.SkipWithError("parse failed");
        return;
    }
    std::vector<double> out(gridPoints);
    for (auto _ : state) {
        for (std::size_t i = 0; i < gridPoints; ++i) {
            out[i] = parser.evaluate(gridX[i], gridY[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(gridPoints));
    expect(state, sameValues(out, gridReference[k]));
}

void nativePoint(benchmark::State& state, std::size_t k) {
    const auto native = opaque(expressions[k].native);
    std::vector<double> out(gridPoints);
    for (auto _ : state) {
        for (std::size_t i = 0; i < gridPoints; ++i) {
            out[i] = native(gridX[i], gridY[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(gridPoints));
    expect(state, sameValues(out, gridReference[k]));
}

void batch(benchmark::State& state, std::size_t k) {
    Parser parser;
    if (!parseLine(parser, expressions[k].line)) {
        state.SkipWithError("parse failed");
        return;
    }
    std::vector<double> out(arrayPoints);
    for (auto _ : state) {
        parser.evaluate(arrayX.data(), arrayY.data(), out.data(), arrayPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(arrayPoints));
    expect(state, sameValues(out, arrayReference[k]));
}

void nativeArrays(benchmark::State& state, std::size_t k) {
    const auto native = opaque(expressions[k].nativeArrays);
    std::vector<double> out(arrayPoints);
    for (auto _ : state) {
        native(arrayX.data(), arrayY.data(), out.data(), arrayPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(arrayPoints));
    expect(state, sameValues(out, arrayReference[k]));
}

void parseExpression(benchmark::State& state, std::size_t k) {
    Parser parser;
    std::string message;
    bool ok = true;
    for (auto _ : state) {
        parser.init(expressions[k].line);
        ok = parser.parse(message) && ok;
    }
    state.SetItemsProcessed(state.iterations());
    if (!ok) {
        state.SkipWithError("parse failed");
    }
}

void parseBytes(benchmark::State& state) {
    const std::string& line = generatedLines[state.range(0)];
    Parser parser;
    std::string message;
    // One parse before timing, so that the program's storage is in place as
    // it is at every later line, whatever the line's size: at 10 MB only a few
    // iterations run, and the first one's page faults would swamp them.
    parser.init(line.c_str());
    bool ok = parser.parse(message);
    for (auto _ : state) {
        parser.init(line.c_str());
        ok = parser.parse(message) && ok;
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
    if (!ok) {
        state.SkipWithError(message.c_str());
    }
}

// ---------------------------------------------------------------------------
// quorlin::Expression. Each benchmark takes the backend to prefer; one that
// the build or the processor cannot give is not registered (see
// registerBenchmarks), so machine code joins the same run wherever it exists.

using quorlin::Backend;

const char* backendName(Backend backend) { return backend == Backend::Jit ? "jit" : "interp"; }

// The name of one of backend's benchmarks, such as "interp-batch/long".
std::string expressionName(Backend backend, const char* kind, const std::string& id) {
    std::string name = backendName(backend);
    name += '-';
    name += kind;
    name += '/';
    name += id;
    return name;
}

quorlin::Expression compile(std::size_t k, Backend backend) {
    return quorlin::Expression(expressions[k].line, quorlin::FunctionTable::global(), backend);
}

// True when expression k, built with `backend` preferred, runs on it.
bool runsOn(std::size_t k, Backend backend) {
    try {
        return compile(k, backend).backend() == backend;
    } catch (const std::exception&) {
        return false;
    }
}

// Threads of the parallel benchmarks: all that oneTBB's default arena has,
// which is what Expression's parallel overload uses for 0 threads.
unsigned parallelThreads() {
#ifdef QUORLIN_BENCH_TBB
    return static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
#else
    return std::max(1U, std::thread::hardware_concurrency());
#endif
}

void expressionPoint(benchmark::State& state, std::size_t k, Backend backend) {
    const quorlin::Expression e = compile(k, backend);
    std::vector<double> out(gridPoints);
    for (auto _ : state) {
        for (std::size_t i = 0; i < gridPoints; ++i) {
            out[i] = e(gridX[i], gridY[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(gridPoints));
    expect(state, sameValues(out, gridReference[k]));
}

void expressionBatch(benchmark::State& state, std::size_t k, Backend backend) {
    const quorlin::Expression e = compile(k, backend);
    std::vector<double> out(arrayPoints);
    for (auto _ : state) {
        e.evaluate(arrayX.data(), arrayY.data(), out.data(), arrayPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(arrayPoints));
    expect(state, sameValues(out, arrayReference[k]));
}

// Timed on the wall clock (registered with UseRealTime), like the native
// parallel loop: CPU time would count the calling thread alone.
void expressionParallel(benchmark::State& state, std::size_t k, Backend backend) {
    const quorlin::Expression e = compile(k, backend);
    std::vector<double> out(parallelPoints);
    for (auto _ : state) {
        e.evaluate(parallelX.data(), parallelY.data(), out.data(), parallelPoints, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(parallelPoints));
    expect(state, sameRepeatedValues(out, arrayReference[k]));
}

// The native loop over arrays split over parallelThreads(): on oneTBB's pool
// with its own partitioning where the build has it, otherwise on one
// std::thread per core, started for each call.
void nativeParallelLoop(std::size_t k, const double* x, const double* y, double* out,
                        std::size_t n) {
    const auto native = opaque(expressions[k].nativeArrays);
#ifdef QUORLIN_BENCH_TBB
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          const std::size_t begin = range.begin();
                          native(x + begin, y + begin, out + begin, range.size());
                      });
#else
    const std::size_t threads = parallelThreads();
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        const std::size_t begin = n * t / threads;
        const std::size_t end = n * (t + 1) / threads;
        workers.emplace_back([=] { native(x + begin, y + begin, out + begin, end - begin); });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
#endif
}

void nativeParallel(benchmark::State& state, std::size_t k) {
    std::vector<double> out(parallelPoints);
    for (auto _ : state) {
        nativeParallelLoop(k, parallelX.data(), parallelY.data(), out.data(), parallelPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(parallelPoints));
    expect(state, sameRepeatedValues(out, arrayReference[k]));
}

// Parse and analysis, with the table made once beforehand; each iteration
// also frees the previous expression, as muparser's SetExpr frees its old
// byte code.
void expressionBuild(benchmark::State& state, std::size_t k, Backend backend) {
    const quorlin::FunctionTable table = quorlin::FunctionTable::global();
    std::optional<quorlin::Expression> kept;
    for (auto _ : state) {
        kept.emplace(expressions[k].line, table, backend);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    expect(state, kept.has_value() && sameValue((*kept)(gridX[0], gridY[0]), gridReference[k][0]));
}

#ifdef QUORLIN_BENCH_MUPARSER

// muparser may group and fold differently, so it is compared up to rounding.
bool closeValues(const std::vector<double>& got, const std::vector<double>& want) {
    return got.size() == want.size() &&
           std::equal(got.begin(), got.end(), want.begin(), [](double a, double b) {
               if (std::isnan(a) || std::isnan(b)) {
                   return std::isnan(a) && std::isnan(b);
               }
               return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b));
           });
}

void muparserPoint(benchmark::State& state, std::size_t k) {
    mu::Parser parser;
    double x = 0;
    double y = 0;
    parser.DefineVar("x", &x);
    parser.DefineVar("y", &y);
    parser.SetExpr(expressions[k].line);
    std::vector<double> out(gridPoints);
    for (auto _ : state) {
        for (std::size_t i = 0; i < gridPoints; ++i) {
            x = gridX[i];
            y = gridY[i];
            out[i] = parser.Eval();
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(gridPoints));
    expect(state, closeValues(out, gridReference[k]));
}

void muparserBulk(benchmark::State& state, std::size_t k) {
    mu::Parser parser;
    parser.DefineVar("x", arrayX.data());
    parser.DefineVar("y", arrayY.data());
    parser.SetExpr(expressions[k].line);
    std::vector<double> out(arrayPoints);
    for (auto _ : state) {
        parser.Eval(out.data(), static_cast<int>(arrayPoints));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(arrayPoints));
    expect(state, closeValues(out, arrayReference[k]));
}

void muparserParse(benchmark::State& state, std::size_t k) {
    mu::Parser parser;
    double x = 1;
    double y = 2;
    parser.DefineVar("x", &x);
    parser.DefineVar("y", &y);
    std::vector<double> out(1);
    for (auto _ : state) {
        parser.SetExpr(expressions[k].line);
        out[0] = parser.Eval();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

#endif  // QUORLIN_BENCH_MUPARSER

// Threads of this process, from /proc (0 when it cannot be read).
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string field;
    while (status >> field) {
        if (field == "Threads:") {
            int n = 0;
            status >> n;
            return n;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Value checks, outside every timed loop.

// Expression k on `backend`, point by point, over the batch arrays and in
// parallel over the repeated ones, against the native references (which
// checkValues has made for k).
bool checkExpression(std::size_t k, Backend backend) {
    const char* const id = expressions[k].id;
    try {
        const quorlin::Expression compiled = compile(k, backend);
        std::vector<double> point(gridPoints);
        for (std::size_t i = 0; i < gridPoints; ++i) {
            point[i] = compiled(gridX[i], gridY[i]);
        }
        std::vector<double> batched(arrayPoints);
        compiled.evaluate(arrayX.data(), arrayY.data(), batched.data(), arrayPoints);
        std::vector<double> parallel(parallelPoints);
        compiled.evaluate(parallelX.data(), parallelY.data(), parallel.data(), parallelPoints, 0);
        const struct {
            const char* what;
            bool same;
        } checks[] = {
            {"single point against native", sameValues(point, gridReference[k])},
            {"batch against native over arrays", sameValues(batched, arrayReference[k])},
            {"parallel against native over arrays",
             sameRepeatedValues(parallel, arrayReference[k])},
        };
        bool ok = true;
        for (const auto& check : checks) {
            if (!check.same) {
                std::fprintf(stderr, "%s: Expression (%s) %s differ\n", id, backendName(backend),
                             check.what);
                ok = false;
            }
        }
        return ok;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: Expression (%s): %s\n", id, backendName(backend), error.what());
        return false;
    }
}

bool checkValues() {
    bool ok = true;
    for (std::size_t k = 0; k < expressionCount; ++k) {
        const Case& e = expressions[k];
        Parser parser;
        if (!parseLine(parser, e.line)) {
            ok = false;
            continue;
        }
        auto& grid = gridReference[k];
        grid.resize(gridPoints);
        std::vector<double> single(gridPoints);
        for (std::size_t i = 0; i < gridPoints; ++i) {
            grid[i] = e.native(gridX[i], gridY[i]);
            single[i] = parser.evaluate(gridX[i], gridY[i]);
        }
        auto& arrays = arrayReference[k];
        arrays.resize(arrayPoints);
        e.nativeArrays(arrayX.data(), arrayY.data(), arrays.data(), arrayPoints);
        std::vector<double> pointwise(arrayPoints);
        std::vector<double> batched(arrayPoints);
        for (std::size_t i = 0; i < arrayPoints; ++i) {
            pointwise[i] = e.native(arrayX[i], arrayY[i]);
        }
        parser.evaluate(arrayX.data(), arrayY.data(), batched.data(), arrayPoints);
        std::vector<double> parallel(parallelPoints);
        nativeParallelLoop(k, parallelX.data(), parallelY.data(), parallel.data(), parallelPoints);
        const struct {
            const char* what;
            bool same;
        } checks[] = {
            {"single point against native", sameValues(single, grid)},
            {"native over arrays against native point by point", sameValues(arrays, pointwise)},
            {"batch against native over arrays", sameValues(batched, arrays)},
            {"native parallel loop against native over arrays",
             sameRepeatedValues(parallel, arrays)},
        };
        for (const auto& check : checks) {
            if (!check.same) {
                std::fprintf(stderr, "%s: %s differ\n", e.id, check.what);
                ok = false;
            }
        }
        for (const Backend backend : {Backend::Interpreter, Backend::Jit}) {
            if (runsOn(k, backend)) {
                ok = checkExpression(k, backend) && ok;
            }
        }
#ifdef QUORLIN_BENCH_MUPARSER
        try {
            mu::Parser mu;
            double x = 0;
            double y = 0;
            mu.DefineVar("x", &x);
            mu.DefineVar("y", &y);
            mu.SetExpr(e.line);
            std::vector<double> muGrid(gridPoints);
            for (std::size_t i = 0; i < gridPoints; ++i) {
                x = gridX[i];
                y = gridY[i];
                muGrid[i] = mu.Eval();
            }
            if (!closeValues(muGrid, grid)) {
                std::fprintf(stderr, "%s: muparser differs from native\n", e.id);
                ok = false;
            }
        } catch (const mu::Parser::exception_type& error) {
            std::fprintf(stderr, "%s: muparser: %s\n", e.id, error.GetMsg().c_str());
            ok = false;
        }
#endif
    }
    for (const auto& [bytes, line] : generatedLines) {
        Parser parser;
        if (static_cast<long long>(line.size()) != bytes || !parseLine(parser, line.c_str())) {
            std::fprintf(stderr, "generated line of %lld bytes is wrong\n", bytes);
            ok = false;
        }
    }
    return ok;
}

// Peak heap while a fresh Parser takes in and parses one line.
struct ParsePeak {
    long long bytes = 0;
    std::size_t tokens = 0;
};

ParsePeak measureParsePeak(const std::string& line) {
    ParsePeak peak;
    liveBytes = 0;
    peakBytes = 0;
    countAllocations = true;
    {
        Parser parser;
        std::string message;
        parser.init(line.c_str());
        parser.parse(message);
        peak.tokens = parser.rpn.size();
        peak.bytes = peakBytes;
    }
    countAllocations = false;
    return peak;
}

// ---------------------------------------------------------------------------
// The summary.

void printTime(double ns) {
    if (ns < 0) {
        std::printf(" %9s", "-");
    } else {
        std::printf(" %9.3f", ns);
    }
}

void printRatio(double r) {
    if (r < 0) {
        std::printf(" %7s", "-");
    } else {
        std::printf(" %7.2f", r);
    }
}

const char* compilerName() {
#if defined(__clang__)
    return "clang++ " __clang_version__;
#elif defined(__GNUC__)
    return "g++ " __VERSION__;
#else
    return "unknown compiler";
#endif
}

// The bounds for one backend's columns; a negative bound means none.
struct ExpressionTargets {
    double point;            // single point against muparser, at most
    double pointLong;        // the same from `longLine` operations on
    double pointNative;      // single point against native code through a pointer, at most,
                             // up to `shortLine` operations
    double pointNativeLong;  // the same from `longLine` operations on
    double batchArithmetic;  // one-thread batch against native over arrays, at most
    double batchCalls;       // the same on lines with function calls
    double parallelSpeed;    // speed against the native parallel loop, at least
    double parallelGain;     // speed against the one-thread batch on lines with calls, at least
    double construction;     // muparser's SetExpr and first Eval against construction, at least
};

constexpr int longLine = 6;
constexpr int shortLine = 3;
// The gain over one thread is judged only on a machine with this many cores.
constexpr unsigned coresForGain = 15;

ExpressionTargets targetsOf(Backend backend) {
    if (backend == Backend::Jit) {
        // Machine code is judged against native code point by point and over
        // -O2 arrays by jit_bench; here it keeps the interpreter's batch and
        // parallel bounds, and its construction (which generates the code)
        // is to be at least 3 times faster than muparser's.
        return {-1, -1, -1, -1, 1.5, 1.1, 0.8, 8, 3};
    }
    return {1.0, 0.6, 1.5, 2.5, 1.5, 1.1, 0.8, 8, 15};
}

// Prints the bound and the verdict, or "none" for a negative bound.
void printVerdict(Verdicts& v, double r, double bound, bool atMost) {
    if (bound < 0) {
        std::printf(" %7s\n", "none");
        return;
    }
    char text[16];
    const bool whole = bound >= 2 && bound == std::floor(bound);
    std::snprintf(text, sizeof text, whole ? "%s %.0f" : "%s %.1f", atMost ? "<=" : ">=", bound);
    std::printf(" %7s %s\n", text, v.judge(r, bound, atMost));
}

void printExpressionSummary(const SummaryReporter& r, Backend backend, Verdicts& v) {
    const ExpressionTargets targets = targetsOf(backend);
    const char* const name = backend == Backend::Jit ? "machine code" : "interpreter";
    std::vector<ProgramFacts> facts;
    for (const Case& e : expressions) {
        Parser parser;
        parseLine(parser, e.line);
        facts.push_back(factsOf(parser.rpn));
    }

    std::printf("\nExpression (%s), single point, ns per point over %zu grid points\n", name,
                gridPoints);
    std::printf("%-14s %3s %9s %9s %9s %7s %7s %-6s %9s %7s %7s %s\n", "expression", "ops", "Expr",
                "Parser", "muparser", "E/mu", "target", "", "native", "E/nat", "target", "");
    for (std::size_t k = 0; k < expressionCount; ++k) {
        const std::string id = expressions[k].id;
        const double e = r.time(expressionName(backend, "single", id));
        const double mu = r.time("mu-single/" + id);
        const double native = r.time("native/" + id);
        const int ops = facts[k].operations;
        std::printf("%-14s %3d", expressions[k].id, ops);
        printTime(e);
        printTime(r.time("single/" + id));
        printTime(mu);
        printRatio(ratio(e, mu));
        const double muBound = ops >= longLine ? targets.pointLong : targets.point;
        char text[16];
        std::snprintf(text, sizeof text, "<= %.1f", muBound);
        std::printf(" %7s %-6s", muBound < 0 ? "none" : text,
                    muBound < 0 ? "" : v.judge(ratio(e, mu), muBound, true));
        // Against native code through a pointer on short and on long lines.
        printTime(native);
        printRatio(ratio(e, native));
        const double nativeBound = ops >= longLine ? targets.pointNativeLong
                                                   : (ops <= shortLine ? targets.pointNative : -1);
        printVerdict(v, ratio(e, native), nativeBound, true);
    }

    std::printf("\nExpression (%s), batch on one thread, ns per point over %zu points\n", name,
                arrayPoints);
    std::printf("%-14s %9s %9s %9s %7s %7s %s\n", "expression", "Expr", "Parser", "native[]",
                "E/nat", "target", "");
    for (std::size_t k = 0; k < expressionCount; ++k) {
        const std::string id = expressions[k].id;
        const double e = r.time(expressionName(backend, "batch", id));
        const double native = r.time("native-arrays/" + id);
        std::printf("%-14s", expressions[k].id);
        printTime(e);
        printTime(r.time("batch/" + id));
        printTime(native);
        printRatio(ratio(e, native));
        printVerdict(v, ratio(e, native),
                     facts[k].calls ? targets.batchCalls : targets.batchArithmetic, true);
    }

    const unsigned threads = parallelThreads();
    std::printf(
        "\nExpression (%s), parallel over %zu points on %u threads, ns per point (wall clock)\n",
        name, parallelPoints, threads);
    std::printf("%-14s %9s %9s %9s %7s %7s %-6s %7s %s\n", "expression", "Expr", "native",
                "Expr 1t", "nat/E", "target", "", "1t/E", "target");
    for (std::size_t k = 0; k < expressionCount; ++k) {
        const std::string id = expressions[k].id;
        const double e = r.time(expressionName(backend, "parallel", id));
        const double native = r.time("native-parallel/" + id);
        const double one = r.time(expressionName(backend, "batch", id));
        std::printf("%-14s", expressions[k].id);
        printTime(e);
        printTime(native);
        printTime(one);
        printRatio(ratio(native, e));
        char text[8];
        std::snprintf(text, sizeof text, ">= %.1f", targets.parallelSpeed);
        std::printf(" %7s %-6s", text, v.judge(ratio(native, e), targets.parallelSpeed, false));
        printRatio(ratio(one, e));
        if (!facts[k].calls) {
            std::printf(" %7s\n", "none");
        } else if (threads < coresForGain) {
            std::printf(" %7s (fewer than %u cores)\n", "none", coresForGain);
        } else {
            printVerdict(v, ratio(one, e), targets.parallelGain, false);
        }
    }

    std::printf(
        "\nExpression (%s), construction, ns per expression (muparser: SetExpr and the "
        "first Eval)\n",
        name);
    std::printf("%-14s %6s %9s %9s %9s %7s %7s %s\n", "expression", "tokens", "Expr", "Parser",
                "muparser", "mu/E", "target", "");
    for (std::size_t k = 0; k < expressionCount; ++k) {
        const std::string id = expressions[k].id;
        const double e = r.time(expressionName(backend, "build", id));
        const double mu = r.time("mu-parse/" + id);
        std::printf("%-14s %6zu", expressions[k].id, facts[k].tokens);
        printTime(e);
        printTime(r.time("parse/" + id));
        printTime(mu);
        printRatio(ratio(mu, e));
        printVerdict(v, ratio(mu, e), targets.construction, false);
    }
}

void printSummary(const SummaryReporter& r, const ParsePeak& peak, bool smoke) {
    Verdicts v;
    std::printf("\nQuorlin benchmark summary: %s build, %s, one thread", QUORLIN_BENCH_BUILD_TYPE,
                compilerName());
#ifndef QUORLIN_BENCH_MUPARSER
    std::printf(", without muparser");
#endif
    std::printf("\n");
#ifdef QUORLIN_BENCH_TBB
    std::printf("parallel columns: %u threads of oneTBB's pool\n", parallelThreads());
#else
    std::printf(
        "parallel columns: built without oneTBB, so Expression runs them on the calling "
        "thread; the native loop on %u threads\n",
        parallelThreads());
#endif
#ifndef NDEBUG
    std::printf("warning: assertions are on; measure a Release build\n");
#endif
    if (smoke) {
        std::printf("smoke run: tiny time budget, the times mean nothing\n");
    }

    std::printf("\nSingle point, ns per point over %zu grid points\n", gridPoints);
    std::printf("%-14s %3s %9s %9s %9s %7s %7s %s\n", "expression", "ops", "Quorlin", "native",
                "muparser", "Q/mu", "target", "");
    for (std::size_t k = 0; k < expressionCount; ++k) {
        const Case& e = expressions[k];
        Parser parser;
        parseLine(parser, e.line);
        const ProgramFacts facts = factsOf(parser.rpn);
        const std::string id = e.id;
        const double q = r.time("single/" + id);
        const double mu = r.time("mu-single/" + id);
        std::printf("%-14s %3d", e.id, facts.operations);
        printTime(q);
        printTime(r.time("native/" + id));
        printTime(mu);
        printRatio(ratio(q, mu));
        if (facts.operations >= 3 && facts.variables) {
            std::printf(" %7s %s\n", "<= 1.0", v.judge(ratio(q, mu), 1.0, true));
        } else if (facts.operations == 1 || !facts.variables) {
            std::printf(" %7s %s\n", "<= 1.5", v.judge(ratio(q, mu), 1.5, true));
        } else {
            std::printf(" %7s\n", "none");
        }
    }

    std::printf("\nBatch, ns per point over %zu points\n", arrayPoints);
    std::printf("%-14s %9s %9s %9s %7s %7s %-6s %7s %s\n", "expression", "Quorlin", "native[]",
                "mu bulk", "Q/nat", "target", "", "Q/mu", "target");
    for (std::size_t k = 0; k < expressionCount; ++k) {
        const Case& e = expressions[k];
        Parser parser;
        parseLine(parser, e.line);
        const ProgramFacts facts = factsOf(parser.rpn);
        const std::string id = e.id;
        const double q = r.time("batch/" + id);
        const double native = r.time("native-arrays/" + id);
        const double mu = r.time("mu-bulk/" + id);
        const double bound = facts.calls ? 1.15 : 2.0;
        std::printf("%-14s", e.id);
        printTime(q);
        printTime(native);
        printTime(mu);
        printRatio(ratio(q, native));
        std::printf(" %7s %-6s", facts.calls ? "<= 1.15" : "<= 2.0",
                    v.judge(ratio(q, native), bound, true));
        printRatio(ratio(q, mu));
        std::printf(" %7s %s\n", "< 1", v.judge(ratio(q, mu), 1.0, true));
    }

    std::printf("\nParse, ns per line (muparser: SetExpr and the first Eval)\n");
    std::printf("%-14s %6s %9s %9s %7s %7s %s\n", "expression", "tokens", "Quorlin", "muparser",
                "mu/Q", "target", "");
    for (std::size_t k = 0; k < expressionCount; ++k) {
        const Case& e = expressions[k];
        Parser parser;
        parseLine(parser, e.line);
        const std::string id = e.id;
        const double q = r.time("parse/" + id);
        const double mu = r.time("mu-parse/" + id);
        std::printf("%-14s %6zu", e.id, parser.rpn.size());
        printTime(q);
        printTime(mu);
        printRatio(ratio(mu, q));
        std::printf(" %7s %s\n", ">= 20", v.judge(ratio(mu, q), 20.0, false));
    }

    std::printf("\nParse of generated lines, ns per byte\n");
    for (const auto& entry : generatedLines) {
        std::printf("%10lld bytes", entry.first);
        printTime(r.time("parse-bytes/" + std::to_string(entry.first)));
        std::printf("\n");
    }
    const double scaling =
        ratio(r.time("parse-bytes/" + std::to_string(longestLine)), r.time("parse-bytes/1000"));
    std::printf("10 MB against 1 KB:");
    printRatio(scaling);
    std::printf("  target <= 1.5 %s\n", v.judge(scaling, 1.5, true));
    std::printf(
        "peak heap parsing the 10 MB line: %.1f MB (%.1f bytes per input byte, %zu tokens)\n",
        static_cast<double>(peak.bytes) / 1e6,
        static_cast<double>(peak.bytes) / static_cast<double>(longestLine), peak.tokens);

    for (const Backend backend : {Backend::Interpreter, Backend::Jit}) {
        bool measured = false;
        for (std::size_t k = 0; k < expressionCount; ++k) {
            measured = measured || runsOn(k, backend);
        }
        if (measured) {
            printExpressionSummary(r, backend, v);
        }
    }

#ifdef QUORLIN_BENCH_TBB
    std::printf("\nthreads at the end of the run: %d (this one and at most %u of oneTBB's)\n",
                threadCount(), parallelThreads() - 1);
#else
    std::printf("\nthreads at the end of the run: %d\n", threadCount());
#endif
    std::printf("\ntargets met: %d, missed: %d, not measured: %d\n", v.met, v.missed, v.unmeasured);
}

void registerBenchmarks() {
    for (std::size_t k = 0; k < expressionCount; ++k) {
        const std::string id = expressions[k].id;
        benchmark::RegisterBenchmark(("single/" + id).c_str(), singlePoint, k)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("native/" + id).c_str(), nativePoint, k)
            ->Unit(benchmark::kMicrosecond);
#ifdef QUORLIN_BENCH_MUPARSER
        benchmark::RegisterBenchmark(("mu-single/" + id).c_str(), muparserPoint, k)
            ->Unit(benchmark::kMicrosecond);
#endif
        benchmark::RegisterBenchmark(("batch/" + id).c_str(), batch, k)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("native-arrays/" + id).c_str(), nativeArrays, k)
            ->Unit(benchmark::kMicrosecond);
#ifdef QUORLIN_BENCH_MUPARSER
        benchmark::RegisterBenchmark(("mu-bulk/" + id).c_str(), muparserBulk, k)
            ->Unit(benchmark::kMicrosecond);
#endif
        benchmark::RegisterBenchmark(("parse/" + id).c_str(), parseExpression, k);
#ifdef QUORLIN_BENCH_MUPARSER
        benchmark::RegisterBenchmark(("mu-parse/" + id).c_str(), muparserParse, k);
#endif
        benchmark::RegisterBenchmark(("native-parallel/" + id).c_str(), nativeParallel, k)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        // Backend::Jit is registered for an expression only where it compiles
        // to machine code; the summary then prints its sections beside the
        // interpreter's, with the bounds of targetsOf(Backend::Jit).
        for (const Backend backend : {Backend::Interpreter, Backend::Jit}) {
            if (!runsOn(k, backend)) {
                continue;
            }
            benchmark::RegisterBenchmark(expressionName(backend, "single", id).c_str(),
                                         expressionPoint, k, backend)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(expressionName(backend, "batch", id).c_str(),
                                         expressionBatch, k, backend)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(expressionName(backend, "parallel", id).c_str(),
                                         expressionParallel, k, backend)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(expressionName(backend, "build", id).c_str(),
                                         expressionBuild, k, backend);
        }
    }
    benchmark::RegisterBenchmark("parse-bytes", parseBytes)
        ->RangeMultiplier(10)
        ->Range(100, longestLine)
        ->Complexity(benchmark::oN)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QUORLIN_BENCH_MUPARSER
    limitOpenMpThreads();
#endif
    bool smoke = false;
    bool repeated = false;
    if (!support::initialize(argc, argv, smoke, repeated)) {
        return 2;
    }

    makeInputs();
    makeLines();
    if (!checkValues()) {
        std::fprintf(stderr, "value checks failed\n");
        return 1;
    }
    registerBenchmarks();
    SummaryReporter reporter;
    reporter.aggregatesOnly = repeated;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const ParsePeak peak = measureParsePeak(generatedLines[longestLine]);
    printSummary(reporter, peak, smoke);
    benchmark::Shutdown();
    return reporter.failed ? 1 : 0;
}
