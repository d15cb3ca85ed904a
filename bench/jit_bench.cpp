// Compiled expressions on machine code beside the interpreter, native C++
// and, when built with it, muparser: single points, arrays, and construction,
// for the suite's expressions and for generated lines up to 1 MB. Run without
// arguments, the binary prints Google Benchmark's report and then a summary
// against the machine code's targets; --smoke runs every benchmark once with a
// tiny time budget (values are still checked, times are not judged).
//
// Every value is checked against the native code outside the timed loops; a
// mismatch ends the run with status 1.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Analysis.h"
#include "CodePool.h"
#include "Expression.h"
#include "Jit.h"
#include "bench_support.h"
#include "jit_native.h"

#ifdef QUORLIN_BENCH_MUPARSER
#include <muParser.h>
#endif

namespace {

using support::limitOpenMpThreads;
using support::opaque;
using support::ratio;
using support::sameValue;
using support::SummaryReporter;
using support::Verdicts;

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;

using support::arrayPoints;
using support::gridPoints;
// The summary's scaling figure looks up the atoms times for 1000 and 1000000 bytes by name, so
// both of those sizes must stay in this list.
const long long lineBytes[] = {1000, 10000, 100000, 1000000};

// Filled once by makeInputs, before the value checks and the runs, and only read after that: the
// grid serves the single points, the arrays serve the batches.
std::vector<double> gridX, gridY, arrayX, arrayY;
// main fills this before registerBenchmarks, which registers one benchmark per entry. A lookup
// with operator[] on an unknown key would insert an empty line, so keys must be spelled the same
// everywhere.
std::map<std::string, std::string> generated;  // "kind/bytes" -> line

// One table for the whole run, made on the first call. checkValues makes that call before the
// benchmarks start, so the construction benchmarks never time the making of the table.
const FunctionTable& table() {
    static const FunctionTable standard = FunctionTable::standard();
    return standard;
}

// These words become part of the benchmark names, and printSummary spells them out again
// ("point/jit/", "batch/interpreter/"), so a change here must be made there too.
const char* backendName(Backend backend) { return backend == Backend::Jit ? "jit" : "interpreter"; }

void makeInputs() {
    support::makeGrid(gridX, gridY);
    support::makeArrays(arrayX, arrayY);
}

// Lines of exactly `bytes` bytes. "atoms": a chain of x, y and numerals, whose
// stack holds one computed value at a time however long the line; "terms":
// products, quotients and calls, each alive until the chain ends, so a long
// line is past the generator's limit of live values.
std::string generateLine(const std::string& kind, long long bytes) {
    static const char* const atoms[] = {"x", "y", "2.5", "0.125"};
    // Any kind other than "atoms" gives the line of terms.
    return kind == "atoms" ? support::chainLine(atoms, bytes)
                           : support::chainLine(support::lineTerms, bytes);
}

// --- the benchmarks

void point(benchmark::State& state, std::size_t k, Backend backend) {
    // Built before the timed loop, so that only evaluation is measured; build measures the
    // construction.
    const Expression e(jitbench::lines()[k].text, table(), backend);
    std::vector<double> out(gridPoints);
    for (auto _ : state) {
        for (std::size_t i = 0; i < gridPoints; ++i) {
            out[i] = e(gridX[i], gridY[i]);
        }
        benchmark::ClobberMemory();
    }
    // Items are points, so the reported rate is per point and not per pass over the grid.
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(gridPoints));
}

void nativePoint(benchmark::State& state, std::size_t k) {
    // The native function is called through a pointer, once per point, in the same loop as in
    // point, so that the two times can be compared.
    const auto native = opaque(jitbench::lines()[k].native);
    std::vector<double> out(gridPoints);
    for (auto _ : state) {
        for (std::size_t i = 0; i < gridPoints; ++i) {
            out[i] = native(gridX[i], gridY[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(gridPoints));
}

void batch(benchmark::State& state, std::size_t k, Backend backend) {
    const Expression e(jitbench::lines()[k].text, table(), backend);
    std::vector<double> out(arrayPoints);
    for (auto _ : state) {
        // One call takes the whole array, so the cost of entering evaluate is spread over
        // arrayPoints values, unlike in point, where every value pays for its own call.
        e.evaluate(arrayX.data(), arrayY.data(), out.data(), arrayPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(arrayPoints));
}

void nativeArrays(benchmark::State& state, std::size_t k) {
    // The counterpart of batch: the loop over the points is inside the native function, and one
    // call covers the whole array.
    const auto native = opaque(jitbench::lines()[k].nativeArrays);
    std::vector<double> out(arrayPoints);
    for (auto _ : state) {
        native(arrayX.data(), arrayY.data(), out.data(), arrayPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(arrayPoints));
}

// Construction from the text, and the first value, as muparser's is timed.
void build(benchmark::State& state, std::size_t k, Backend backend) {
    // Somewhere to store the value, so that the evaluation has a visible result.
    std::vector<double> out(1);
    for (auto _ : state) {
        // The expression lives for one iteration, so its destruction is timed together with its
        // construction and first value.
        const Expression e(jitbench::lines()[k].text, table(), backend);
        out[0] = e(1, 2);
        benchmark::ClobberMemory();
    }
    // One item is one expression, which makes the time per item the time per construction.
    state.SetItemsProcessed(state.iterations());
}

void buildBytes(benchmark::State& state, const std::string& key) {
    // The benchmark is registered with the key and finds the text here, so a line of up to 1 MB is
    // not copied into the registration. The lookup is outside the timed loop.
    const std::string& line = generated[key];
    for (auto _ : state) {
        // No backend is named, so the expression picks its own for the line; printSummary asks a
        // second copy of the same line which one that was.
        const Expression e(line, table());
        benchmark::DoNotOptimize(&e);
    }
    // Counted in bytes, so that lines of different lengths can be compared: equal time per byte
    // means that construction grows linearly with the text.
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(line.size()));
}

#ifdef QUORLIN_BENCH_CODE_POOL
// Construction when the code pool is fragmented: `blocks` blocks placed, one
// granule (64 bytes) less than the line's code each, and every other one
// released, so that no free range of the pool's chunks takes the line; each
// iteration builds the line and frees it again. The time should not grow
// with the number of blocks.
constexpr const char* kFragmentedLine = "x*y+(x-y)/(x+(y+1))";
// In ascending order: registerBenchmarks stops at the first count above the first entry in a smoke
// run.
const long long fragmentedBlocks[] = {10000, 100000, 1000000};

// Declared early because buildFragmented needs the size of the line's code, while the definition
// stands with the summary.
std::size_t codeBytes(const char* text);

void buildFragmented(benchmark::State& state, long long blocks) {
    constexpr std::size_t granule = 64;
    // Rounds the code size up to whole granules: 100 bytes give (100 + 63) / 64 * 64 = 128, so the
    // filler blocks below are 64 bytes and the gaps they leave are one granule too short for the
    // line.
    const std::size_t lineBytes = (codeBytes(kFragmentedLine) + granule - 1) / granule * granule;
    // A line of one granule or less, or one without machine code (size 0), gets a filler of one
    // granule, since subtracting would leave an empty block or wrap around below zero.
    const std::vector<unsigned char> filler(lineBytes > granule ? lineBytes - granule : granule,
                                            0xCC);
    // Owns the blocks until the function returns. They must outlive the timed loop, because the
    // blocks that remain are what keeps the gaps apart.
    std::vector<std::unique_ptr<quorlin::detail::CodeBlock>> live;
    live.reserve(static_cast<std::size_t>(blocks));
    for (long long i = 0; i < blocks; ++i) {
        live.push_back(quorlin::detail::CodeBlock::place(filler.data(), filler.size()));
    }
    // Releases the blocks at even positions: of 10000 blocks, 5000 go and 5000 stay, each of these
    // between released neighbours, so that the gaps can't merge into a larger range. The vector
    // keeps its length, with null entries.
    for (std::size_t i = 0; i < live.size(); i += 2) {
        live[i].reset();
    }
    for (auto _ : state) {
        const Expression e(kFragmentedLine, table(), Backend::Jit);
        benchmark::DoNotOptimize(&e);
    }
    state.SetItemsProcessed(state.iterations());
}
#endif

#ifdef QUORLIN_BENCH_MUPARSER
void muparserBuild(benchmark::State& state, std::size_t k) {
    // The parser and its variables are made once, outside the loop, so only setting the text and
    // the first evaluation are timed.
    mu::Parser parser;
    double x = 1;
    double y = 2;
    // The parser keeps the addresses of x and y, not their values, so both variables must stay
    // alive while it evaluates. They hold 1 and 2, the point that build evaluates too.
    parser.DefineVar("x", &x);
    parser.DefineVar("y", &y);
    std::vector<double> out(1);
    for (auto _ : state) {
        parser.SetExpr(jitbench::lines()[k].text);
        // muparser parses the text on the first evaluation after SetExpr, so without this call the
        // parsing would be missing from the time.
        out[0] = parser.Eval();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

#endif

// --- checks outside the timed loops

bool checkValues() {
    // A mismatch doesn't stop the checks: the remaining lines and backends still run, so one run
    // reports every pair that fails.
    bool ok = true;
    for (std::size_t k = 0; k < jitbench::lineCount(); ++k) {
        const jitbench::Line& line = jitbench::lines()[k];
        for (const Backend backend : {Backend::Jit, Backend::Interpreter}) {
            const Expression e(line.text, table(), backend);
            std::vector<double> batched(arrayPoints);
            std::vector<double> native(arrayPoints);
            e.evaluate(arrayX.data(), arrayY.data(), batched.data(), arrayPoints);
            line.nativeArrays(arrayX.data(), arrayY.data(), native.data(), arrayPoints);
            for (std::size_t i = 0; i < arrayPoints; ++i) {
                // The array check and the single point check share one loop. The grid is compared
                // only while i is below gridPoints, so arrayPoints must be at least as large for
                // the whole grid to be covered.
                if (!sameValue(batched[i], native[i]) ||
                    (i < gridPoints &&
                     !sameValue(e(gridX[i], gridY[i]), line.native(gridX[i], gridY[i])))) {
                    std::fprintf(stderr, "%s on %s: values differ from the native code\n", line.id,
                                 backendName(backend));
                    ok = false;
                    // Leaves the loop over the points only, which gives one message per line and
                    // backend however many values differ.
                    break;
                }
            }
        }
    }
    return ok;
}

// --- the summary

void printNumber(double value, const char* format, int width) {
    // A negative value stands for "not measured" and prints as a dash. The width must be the one
    // in the format: " %9.3f" goes with 9, and both branches then fill ten columns.
    if (value < 0) {
        std::printf(" %*s", width, "-");
    } else {
        std::printf(format, value);
    }
}

// Runs analysis and code generation again, apart from what the expression did for itself, just to
// read the size. The result is 0 when no machine code can be made for the line.
std::size_t codeBytes(const char* text) {
    const Expression e(text, table());
    const auto code = quorlin::detail::generateMachineCode(
        quorlin::detail::analyse(e.program(), table().entries()));
    return code == nullptr ? 0 : code->codeSize();
}

// Finds each time by its benchmark name, so the names built here must match those of
// registerBenchmarks letter for letter. Ratios are judged through v, which keeps the tally printed
// at the end.
void printSummary(const SummaryReporter& r, bool smoke) {
    Verdicts v;
    std::printf("\nMachine code summary: %s build, one thread%s\n", QUORLIN_BENCH_BUILD_TYPE,
#ifdef QUORLIN_BENCH_MUPARSER
                ""
#else
                ", without muparser"
#endif
    );
    if (smoke) {
        std::printf("smoke run: tiny time budget, the times mean nothing\n");
    }
    if (!quorlin::detail::machineCodeBuilt()) {
        std::printf("built without the code generator: the jit columns are the interpreter\n");
    }

    std::printf("\nSingle point, ns per point over %zu grid points\n", gridPoints);
    std::printf("%-14s %9s %9s %9s %7s %7s %s\n", "expression", "jit", "interp", "native", "J/nat",
                "target", "");
    for (std::size_t k = 0; k < jitbench::lineCount(); ++k) {
        const jitbench::Line& line = jitbench::lines()[k];
        const std::string id = line.id;
        const double jit = r.time("point/jit/" + id);
        const double native = r.time("native/" + id);
        std::printf("%-14s", line.id);
        printNumber(jit, " %9.3f", 9);
        printNumber(r.time("point/interpreter/" + id), " %9.3f", 9);
        printNumber(native, " %9.3f", 9);
        printNumber(ratio(jit, native), " %7.2f", 7);
        // Lines that call sin or cos must stay within 5% of native, the others within 30%: with
        // native at 10 ns, that is 10.5 ns or 13 ns. The bound stands again as text in the printf
        // below, and the two must be changed together.
        const double bound = line.calls ? 1.05 : 1.3;
        std::printf(" %7s %s\n", line.calls ? "<= 1.05" : "<= 1.3",
                    v.judge(ratio(jit, native), bound, true));
    }

    std::printf("\nBatch, ns per point over %zu points (native: the plain loop at -O2)\n",
                arrayPoints);
    std::printf("%-14s %9s %9s %9s %7s %7s %s\n", "expression", "jit", "interp", "native[]",
                "J/nat", "target", "");
    for (std::size_t k = 0; k < jitbench::lineCount(); ++k) {
        const jitbench::Line& line = jitbench::lines()[k];
        const std::string id = line.id;
        const double jit = r.time("batch/jit/" + id);
        const double native = r.time("native-arrays/" + id);
        std::printf("%-14s", line.id);
        printNumber(jit, " %9.3f", 9);
        printNumber(r.time("batch/interpreter/" + id), " %9.3f", 9);
        printNumber(native, " %9.3f", 9);
        printNumber(ratio(jit, native), " %7.2f", 7);
        // Stricter than for single points: without calls, the batch has to beat the plain loop,
        // taking at most 0.8 ns where that takes 1 ns.
        const double bound = line.calls ? 1.05 : 0.8;
        std::printf(" %7s %s\n", line.calls ? "<= 1.05" : "<= 0.8",
                    v.judge(ratio(jit, native), bound, true));
    }

    std::printf("\nConstruction from the text and the first value, us per expression\n");
    std::printf("%-14s %9s %9s %9s %7s %7s %-6s %s\n", "expression", "jit", "interp", "muparser",
                "mu/J", "target", "", "code bytes");
    for (std::size_t k = 0; k < jitbench::lineCount(); ++k) {
        const jitbench::Line& line = jitbench::lines()[k];
        const std::string id = line.id;
        // From nanoseconds to microseconds. The division keeps the sign, so a negative time still
        // prints as a dash.
        const double jit = r.time("build/jit/" + id) / 1000;
        const double mu = r.time("mu-build/" + id) / 1000;
        std::printf("%-14s", line.id);
        printNumber(jit, " %9.3f", 9);
        printNumber(r.time("build/interpreter/" + id) / 1000, " %9.3f", 9);
        printNumber(mu, " %9.3f", 9);
        // The ratio is turned round here, muparser over machine code, so larger is better: 40 us
        // against 10 us gives 4.00, above the target of 3. That is why judge gets false below,
        // where the other targets pass true.
        printNumber(ratio(mu, jit), " %7.2f", 7);
        std::printf(" %7s %-6s %zu\n", ">= 3", v.judge(ratio(mu, jit), 3.0, false),
                    codeBytes(line.text));
    }

    std::printf("\nConstruction of generated lines, ns per byte\n");
    for (const char* kind : {"atoms", "terms"}) {
        for (const long long bytes : lineBytes) {
            const std::string key = std::string(kind) + "/" + std::to_string(bytes);
            // Built once more, untimed, only to ask which backend the line ended up on; a long
            // line of terms can be too much for the generator.
            const Expression e(generated[key], table());
            std::printf("%-6s %8lld bytes", kind, bytes);
            printNumber(r.time("build-bytes/" + key), " %9.3f", 9);
            std::printf("  %s\n", backendName(e.backend()));
        }
    }
    // Both times are per byte, so 1.0 means linear growth. 20 ns per byte at 1 KB and 28 ns at 1
    // MB give 1.4, within the target of 1.5.
    const double scaling =
        ratio(r.time("build-bytes/atoms/1000000"), r.time("build-bytes/atoms/1000"));
    std::printf("atoms, 1 MB against 1 KB:");
    printNumber(scaling, " %7.2f", 7);
    std::printf("  target <= 1.5 %s\n", v.judge(scaling, 1.5, true));
#ifdef QUORLIN_BENCH_CODE_POOL
    std::printf("\nConstruction of %s in a fragmented pool, us per expression\n", kFragmentedLine);
    for (const long long blocks : fragmentedBlocks) {
        std::printf("%8lld blocks placed, every other one released", blocks);
        // A smoke run registers only the smallest count, so the larger ones have no time to show
        // here.
        printNumber(r.time("build-fragmented/jit/" + std::to_string(blocks)) / 1000, " %9.3f", 9);
        std::printf("\n");
    }
#endif
    std::printf("\ntargets met: %d, missed: %d, not measured: %d\n", v.met, v.missed, v.unmeasured);
}

// "a/b/c" for the benchmark names.
std::string path(std::initializer_list<std::string> parts) {
    std::string joined;
    for (const std::string& part : parts) {
        // The separator goes in only once there is text before it: "point", "jit", "short" become
        // "point/jit/short", with no slash at either end.
        if (!joined.empty()) {
            joined += '/';
        }
        joined += part;
    }
    return joined;
}

// smoke is read only in the code pool section, hence the attribute for builds without it.
void registerBenchmarks([[maybe_unused]] bool smoke) {
    for (std::size_t k = 0; k < jitbench::lineCount(); ++k) {
        const std::string id = jitbench::lines()[k].id;
        for (const Backend backend : {Backend::Jit, Backend::Interpreter}) {
            const std::string name = backendName(backend);
            // The benchmarks receive the index k and fetch the line themselves. The unit affects
            // only how the report prints the time.
            benchmark::RegisterBenchmark(path({"point", name, id}).c_str(), point, k, backend)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(path({"batch", name, id}).c_str(), batch, k, backend)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(path({"build", name, id}).c_str(), build, k, backend);
        }
        benchmark::RegisterBenchmark(("native/" + id).c_str(), nativePoint, k)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("native-arrays/" + id).c_str(), nativeArrays, k)
            ->Unit(benchmark::kMicrosecond);
#ifdef QUORLIN_BENCH_MUPARSER
        benchmark::RegisterBenchmark(("mu-build/" + id).c_str(), muparserBuild, k);
#endif
    }
#ifdef QUORLIN_BENCH_CODE_POOL
    for (const long long blocks : fragmentedBlocks) {
        // Leaves out the larger counts in a smoke run, since placing the blocks takes its time
        // before the timed loop, whatever the time budget.
        if (smoke && blocks > fragmentedBlocks[0]) {
            break;
        }
        benchmark::RegisterBenchmark(("build-fragmented/jit/" + std::to_string(blocks)).c_str(),
                                     buildFragmented, blocks);
    }
#endif
    // Registers what main has put into the map, so the lines must be generated before this
    // function is called.
    for (const auto& entry : generated) {
        benchmark::RegisterBenchmark(("build-bytes/" + entry.first).c_str(), buildBytes,
                                     entry.first)
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QUORLIN_BENCH_MUPARSER
    limitOpenMpThreads();
#endif
    bool smoke = false;
    bool repeated = false;
    // Status 2 is for a failed start, which sets it apart from status 1 for wrong values or a
    // failed benchmark.
    if (!support::initialize(argc, argv, smoke, repeated)) {
        return 2;
    }

    makeInputs();
    for (const char* kind : {"atoms", "terms"}) {
        for (const long long bytes : lineBytes) {
            generated[std::string(kind) + "/" + std::to_string(bytes)] = generateLine(kind, bytes);
        }
    }
    // Comes before registration, so no times are reported for code that computes wrong values.
    if (!checkValues()) {
        std::fprintf(stderr, "value checks failed\n");
        return 1;
    }
    registerBenchmarks(smoke);
    SummaryReporter reporter;
    reporter.aggregatesOnly = repeated;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter, smoke);
    benchmark::Shutdown();
    return reporter.failed ? 1 : 0;
}
