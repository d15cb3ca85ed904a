// Benchmarks of lines of named variables: four (`a*b + c*d - a/d`) and eight
// (an eight-term polynomial in eight inputs), per point through the values
// array against native C++ called through a function pointer taking the same
// array, per batch over the columns against a C++ loop over them, and on all
// cores against a native parallel loop. Prints a summary of the ratios and
// their targets at the end.
//
//   variables_bench [--smoke] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Expression.h"
#include "bench_support.h"

#ifdef QUORLIN_BENCH_TBB
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#endif

namespace {

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;
using quorlin::Options;
using quorlin::Syntax;
using support::sameValue;
using support::SummaryReporter;

// The per-point and batch benchmarks use 4096 points, so the input of the four-variable case takes
// 4096 * 4 * 8 bytes = 128 KiB.
constexpr std::size_t points = 4096;
// 2^22 is 4194304 points. With eight variables the columns alone take 256 MiB, and the rows take
// as much again.
constexpr std::size_t parallelPoints = std::size_t{1} << 22;

// The native forms, compiled apart from the calls so that the compiler
// cannot see through the pointer.
__attribute__((noinline)) double fourPoint(const double* v) {
    return v[0] * v[1] + v[2] * v[3] - v[0] / v[3];
}
__attribute__((noinline)) double eightPoint(const double* v) {
    return 0.5 * v[0] * v[1] + 1.5 * v[2] * v[3] - 2.5 * v[4] * v[5] + 3.5 * v[6] * v[7] +
           v[0] * v[7] - v[1] * v[6] + v[2] * v[5] - 4.5 * v[3] * v[4];
}

// The half-open range [begin, end) lets one function serve as the whole serial loop and as one
// piece of the parallel one.
__attribute__((noinline)) void fourLoop(const double* const* c, double* out, std::size_t begin,
                                        std::size_t end) {
    const double* a = c[0];
    const double* b = c[1];
    const double* cc = c[2];
    const double* d = c[3];
    for (std::size_t i = begin; i < end; ++i) {
        out[i] = a[i] * b[i] + cc[i] * d[i] - a[i] / d[i];
    }
}
__attribute__((noinline)) void eightLoop(const double* const* c, double* out, std::size_t begin,
                                         std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        out[i] = 0.5 * c[0][i] * c[1][i] + 1.5 * c[2][i] * c[3][i] - 2.5 * c[4][i] * c[5][i] +
                 3.5 * c[6][i] * c[7][i] + c[0][i] * c[7][i] - c[1][i] * c[6][i] +
                 c[2][i] * c[5][i] - 4.5 * c[3][i] * c[4][i];
    }
}

// The line and its two native forms must describe the same formula, because checked() compares
// their values. The position of a name in `variables` is its index in both v[] and c[].
struct Case {
    const char* id;
    const char* line;
    std::vector<std::string> variables;
    double (*point)(const double*);
    void (*loop)(const double* const*, double*, std::size_t, std::size_t);
};

// The names skip e, so in the eight-variable case f is index 4 and k is index 7: 2.5*f*g is 2.5 *
// v[4] * v[5].
const Case cases[] = {
    {"four", "a*b + c*d - a/d", {"a", "b", "c", "d"}, fourPoint, fourLoop},
    {"eight",
     "0.5*a*b + 1.5*c*d - 2.5*f*g + 3.5*h*k + a*k - b*h + c*g - 4.5*d*f",
     {"a", "b", "c", "d", "f", "g", "h", "k"},
     eightPoint,
     eightLoop},
};

// Columns of values in [1, 2), and the same points as rows.
struct Data {
    std::vector<std::vector<double>> columns;
    // These point into the buffers of `columns`. Moving a Data keeps them valid, but a copy's
    // pointers would still refer to the original's columns.
    std::vector<const double*> pointers;
    std::vector<double> rows;
};

// The seed is fixed, so calls with the same sizes give the same values and the Quorlin and C++
// runs work on equal input.
Data makeData(std::size_t variables, std::size_t n) {
    Data data;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> spread(1, 2);
    data.columns.assign(variables, std::vector<double>(n));
    data.rows.resize(variables * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t v = 0; v < variables; ++v) {
            // One draw fills both layouts, which lets checked() test results computed from columns
            // against rows. With four variables, variable 3 of point 2 is rows[2 * 4 + 3] =
            // rows[11].
            data.columns[v][i] = data.rows[i * variables + v] = spread(random);
        }
    }
    // The pointers are taken once the columns have their final size, since a later reallocation
    // would leave them dangling.
    for (const auto& column : data.columns) {
        data.pointers.push_back(column.data());
    }
    return data;
}

// Standard syntax groups chains to the left as C++ does. The classic syntax would read a*b + c*d -
// a/d as a*b + (c*d - a/d), which can round differently.
Expression expressionOf(const Case& c, Backend backend) {
    Options options;
    options.backend = backend;
    options.syntax = Syntax::Standard;
    options.variables = c.variables;
    return Expression(c.line, FunctionTable::standard(), options);
}

// Samples every 97th result against the native point function, 43 of 4096 points. A difference
// marks the benchmark as failed through SkipWithError.
bool checked(benchmark::State& state, const Case& c, const Data& data,
             const std::vector<double>& out) {
    for (std::size_t i = 0; i < out.size(); i += 97) {
        if (!sameValue(out[i], c.point(&data.rows[i * c.variables.size()]))) {
            state.SkipWithError("the line and the native code differ");
            return false;
        }
    }
    return true;
}

// Compiling the expression and making the data happen before the state loop, so neither is timed.
void quorlinPoint(benchmark::State& state, const Case& c, Backend backend) {
    const Expression e = expressionOf(c, backend);
    const Data data = makeData(c.variables.size(), points);
    const std::size_t n = c.variables.size();
    std::vector<double> out(points);
    for (auto _ : state) {
        for (std::size_t i = 0; i < points; ++i) {
            out[i] = e(&data.rows[i * n]);
        }
        // Acts as a compiler barrier, so that the writes to `out` are not dropped or moved out of
        // the timed iteration.
        benchmark::ClobberMemory();
    }
    // One iteration covers all the points, so the item count is iterations times points and the
    // rate is per point.
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(points));
    checked(state, c, data, out);
}

void nativePoint(benchmark::State& state, const Case& c) {
    const Data data = makeData(c.variables.size(), points);
    const std::size_t n = c.variables.size();
    // Reading the pointer through a volatile hides which function it holds, so the call stays
    // indirect. The const copy keeps that volatile read out of the timed loop.
    double (*volatile pointer)(const double*) = c.point;
    double (*const function)(const double*) = pointer;
    std::vector<double> out(points);
    for (auto _ : state) {
        for (std::size_t i = 0; i < points; ++i) {
            out[i] = function(&data.rows[i * n]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(points));
}

// Serves both the batch and the parallel form: `threads` 1 stays on the calling thread, 0 uses all
// cores.
void quorlinBatch(benchmark::State& state, const Case& c, Backend backend, std::size_t n,
                  unsigned threads) {
    const Expression e = expressionOf(c, backend);
    const Data data = makeData(c.variables.size(), n);
    std::vector<double> out(n);
    for (auto _ : state) {
        e.evaluate(data.pointers.data(), out.data(), n, threads);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(n));
    checked(state, c, data, out);
}

void nativeBatch(benchmark::State& state, const Case& c, std::size_t n, bool parallel) {
    const Data data = makeData(c.variables.size(), n);
    std::vector<double> out(n);
    for (auto _ : state) {
        if (!parallel) {
            c.loop(data.pointers.data(), out.data(), 0, n);
        } else {
#ifdef QUORLIN_BENCH_TBB
            // The grain size 16384 stops TBB from splitting ranges of that size or smaller, which
            // keeps the cost of scheduling low beside the work.
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16384),
                              [&](const tbb::blocked_range<std::size_t>& range) {
                                  c.loop(data.pointers.data(), out.data(), range.begin(),
                                         range.end());
                              });
#else
            // hardware_concurrency() may return 0 when the count is unknown, and the division
            // below needs at least one worker.
            const std::size_t workers = std::max(1U, std::thread::hardware_concurrency());
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < workers; ++t) {
                // `t` is captured by value because the loop changes it while threads start. The
                // rest is captured by reference and outlives the threads, which are joined below.
                threads.emplace_back([&, t] {
                    // Neighbouring pieces share a bound, so they leave no gap and no overlap even
                    // when n does not divide evenly: 10 points over 4 workers split at 0, 2, 5, 7
                    // and 10.
                    c.loop(data.pointers.data(), out.data(), n * t / workers,
                           n * (t + 1) / workers);
                });
            }
            // Joining inside the iteration counts the whole parallel run in the time, and
            // destroying a thread that is still joinable would end the program.
            for (std::thread& thread : threads) {
                thread.join();
            }
#endif
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(n));
    checked(state, c, data, out);
}

// "form/case/who", the name of one benchmark.
std::string nameOf(const char* form, const char* id, const char* who) {
    // Registration and summary both build their names here, so that a lookup matches what was
    // registered, for example "point/four/jit".
    std::string name = form;
    name += '/';
    name += id;
    name += '/';
    name += who;
    return name;
}

// Each case gets three forms for two backends and for C++, nine benchmarks, so the two cases give
// 18.
void registerBenchmarks() {
    for (const Case& c : cases) {
        for (const Backend backend : {Backend::Interpreter, Backend::Jit}) {
            const char* const b = backend == Backend::Jit ? "jit" : "interpreter";
            benchmark::RegisterBenchmark(nameOf("point", c.id, b).c_str(), quorlinPoint, c,
                                         backend);
            benchmark::RegisterBenchmark(nameOf("batch", c.id, b).c_str(), quorlinBatch, c, backend,
                                         points, 1U);
            // Wall-clock time is used because the main thread's CPU time would miss the work of
            // the other threads. Google Benchmark then adds "/real_time" to the name.
            benchmark::RegisterBenchmark(nameOf("parallel", c.id, b).c_str(), quorlinBatch, c,
                                         backend, parallelPoints, 0U)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(nameOf("point", c.id, "c++").c_str(), nativePoint, c);
        benchmark::RegisterBenchmark(nameOf("batch", c.id, "c++").c_str(), nativeBatch, c, points,
                                     false);
        benchmark::RegisterBenchmark(nameOf("parallel", c.id, "c++").c_str(), nativeBatch, c,
                                     parallelPoints, true)
            ->UseRealTime();
    }
}

// The targets are printed as text beside the ratios; nothing here compares the two, and they do
// not affect the exit status.
void printSummary(const SummaryReporter& reporter) {
    std::printf("\nLines of named variables, ns per point (ratio: Quorlin over C++)\n");
    std::printf("%-34s %10s %10s %8s  %s\n", "case", "Quorlin", "C++", "ratio", "target");
    const struct {
        const char* form;
        const char* target;
    } forms[] = {{"point", "<= 1.3"}, {"batch", "<= 0.8"}, {"parallel", "<= 1.25"}};
    for (const Case& c : cases) {
        for (const auto& form : forms) {
            for (const char* backend : {"interpreter", "jit"}) {
                const std::string name = nameOf(form.form, c.id, backend);
                const double a = reporter.time(name);
                const double b = reporter.time(nameOf(form.form, c.id, "c++"));
                // A negative time means that the benchmark has no rate, for instance because a
                // filter left it out, so dashes replace a meaningless ratio.
                if (a < 0 || b < 0) {
                    std::printf("%-34s %10s %10s %8s  %s\n", name.c_str(), "-", "-", "-",
                                form.target);
                    continue;
                }
                std::printf("%-34s %10.2f %10.2f %8.2f  %s\n", name.c_str(), a, b, a / b,
                            form.target);
            }
        }
    }
    // The two ways of stating the parallel target agree: 0.8 times the speed is 1 / 0.8 = 1.25
    // times the time.
    std::printf(
        "(parallel: time over the native parallel loop's; all cores at least 0.8 x its "
        "speed)\n");
}

}  // namespace

// Arguments are read first, then the benchmarks are registered, run and summarised. The exit
// status is 2 for an unknown argument, 1 when a benchmark failed and 0 otherwise.
int main(int argc, char** argv) {
    bool smoke = false;
    bool repeated = false;
    if (!support::initialize(argc, argv, smoke, repeated)) {
        return 2;
    }
    registerBenchmarks();
    SummaryReporter reporter;
    // Must be set before the run, because the reporter consults it while results arrive.
    reporter.aggregatesOnly = repeated;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter);
    benchmark::Shutdown();
    return reporter.failed ? 1 : 0;
}
