// The operators of the standard syntax in machine code: batches of the
// ternary lines `x > y ? x : y` and `x < 0 ? 0 : x` beside plain C++ loops
// with the ternary over the same arrays (compiled at -O2 as a distribution
// builds C++, at -O3, and at -O3 with AVX-512 where the processor has it),
// and `-x` beside `0-x` in the single point and the batch. The programs are
// step lists, as the analysis makes them. Run without arguments, the binary
// prints Google Benchmark's report and then a summary; --smoke runs every
// benchmark once with a tiny time budget (values are still checked).
//
// The arrays hold values of both signs in no order, so that a loop with
// branches would mispredict; every value is checked against the native loop
// outside the timed loops, and a mismatch ends the run with status 1.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Analysis.h"
#include "Jit.h"
#include "bench_support.h"

namespace native_o2 {
// All three loops take y, even those that only need x, so that they fit the one Loop type and can
// stand in the same table.
void larger(const double*, const double*, double*, std::size_t);
void clampNegative(const double*, const double*, double*, std::size_t);
void negate(const double*, const double*, double*, std::size_t);
}  // namespace native_o2
namespace native_o3 {
void larger(const double*, const double*, double*, std::size_t);
void clampNegative(const double*, const double*, double*, std::size_t);
void negate(const double*, const double*, double*, std::size_t);
}  // namespace native_o3
namespace native_avx512 {
// These may contain AVX-512 instructions. Their addresses can be stored on any processor, but they
// may be called only when hasAvx512() is true.
void larger(const double*, const double*, double*, std::size_t);
void clampNegative(const double*, const double*, double*, std::size_t);
void negate(const double*, const double*, double*, std::size_t);
}  // namespace native_avx512

namespace {

using quorlin::detail::Analysis;
using quorlin::detail::MachineCode;
using quorlin::detail::Operand;
using quorlin::detail::Step;
using support::ratio;
using support::SummaryReporter;
using support::Verdicts;

using Loop = void (*)(const double*, const double*, double*, std::size_t);

// Array lengths: the suite's (beyond the caches, so memory counts) and one
// that stays in the first-level cache (the instructions alone).
const std::size_t kSizes[] = {support::arrayPoints, 4096};
// Hold arrayPoints values each once makeArrays has run. Every length used here, the entries of
// kSizes, the 4096 single points and the 4099 checked values, must stay within that.
std::vector<double> arrayX, arrayY;

Operand x() { return {Operand::X, 0, 0}; }
Operand y() { return {Operand::Y, 0, 0}; }
// The only operand here that uses the value field; the others leave it at 0.
Operand constant(double value) { return {Operand::Constant, value, 0}; }
Operand slot0() { return {Operand::Slot, 0, 0}; }

// Steps with two operands leave out w, which is then an empty operand; Select is the only step
// here that needs all three.
Step step(Step::Op op, Operand u, Operand v, Operand w = {}) {
    Step s;
    s.op = op;
    s.u = u;
    s.v = v;
    s.w = w;
    return s;
}

// `condition(a, b) ? c : d`: the comparison into slot 0, then the select.
Analysis ternary(Step::Op condition, Operand a, Operand b, Operand c, Operand d) {
    // Written by hand, without the analysis, so valid and the number of slots are set here. The
    // select reads the condition from slot 0 and leaves its result there, so one slot is enough.
    // For x > y ? x : y with x = 0.5 and y = -0.25, the comparison holds and the select takes c,
    // which is x.
    Analysis analysis;
    analysis.valid = true;
    analysis.slots = 1;
    analysis.steps = {step(condition, a, b), step(Step::Select, slot0(), c, d)};
    analysis.result = slot0();
    return analysis;
}

// A program of one step, whose value in slot 0 is the result.
Analysis single(Step s) {
    Analysis analysis;
    analysis.valid = true;
    analysis.slots = 1;
    analysis.steps = {s};
    analysis.result = slot0();
    return analysis;
}

// The program and the loops must compute the same function as the text, bit for bit, because
// checkValues compares them. The loops are set either all together or not at all:
// registerBenchmarks tests only o2 for null.
struct Line {
    const char* id;
    const char* text;
    Analysis program;
    Loop o2, o3, avx512;
};

// Made on the first call and never changed, so the benchmarks can refer to a line by its index.
// printSummary reads the lane count from the first entry.
const std::vector<Line>& lines() {
    // The negation has its operand in v and an empty u, so x stands in the same place as in 0-x.
    // That last line has no native loops, as it is there only to be compared with -x.
    static const std::vector<Line> all = {
        {"larger", "x > y ? x : y", ternary(Step::Greater, x(), y(), x(), y()), native_o2::larger,
         native_o3::larger, native_avx512::larger},
        {"clamp", "x < 0 ? 0 : x", ternary(Step::Less, x(), constant(0), constant(0), x()),
         native_o2::clampNegative, native_o3::clampNegative, native_avx512::clampNegative},
        {"negate", "-x", single(step(Step::Negate, {}, x())), native_o2::negate, native_o3::negate,
         native_avx512::negate},
        {"zero-minus", "0-x", single(step(Step::Subtract, constant(0), x())), nullptr, nullptr,
         nullptr},
    };
    return all;
}

bool hasAvx512() {
#if defined(__x86_64__)
    // Asks the processor at run time, since the binary may run on a machine other than the one it
    // was built on.
    return __builtin_cpu_supports("avx512f") != 0;
#else
    return false;
#endif
}

// Null when the generator makes no code for the program. checkValues ends the run in that case,
// which is why the benchmarks use the result without testing it.
std::unique_ptr<MachineCode> codeOf(const Line& line) {
    return quorlin::detail::generateMachineCode(line.program);
}

void makeArrays() {
    // A fixed seed, so that every run of the binary measures the same values and a reported
    // mismatch can be found again.
    std::mt19937 engine(2027);
    // Symmetric around 0, so x < 0 and x > y each hold for about half of the points, in no pattern
    // a branch predictor could learn.
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    arrayX.resize(support::arrayPoints);
    arrayY.resize(support::arrayPoints);
    for (std::size_t i = 0; i < support::arrayPoints; ++i) {
        arrayX[i] = value(engine);
        arrayY[i] = value(engine);
    }
}

void jitBatch(benchmark::State& state, std::size_t k, std::size_t n) {
    // Generated before the timed loop: only the running of the code is measured, not its making.
    const auto code = codeOf(lines()[k]);
    std::vector<double> out(n);
    for (auto _ : state) {
        // The entry point is fetched in each iteration, a cost shared by all n points of the call.
        code->batch()(arrayX.data(), arrayY.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(n));
}

// Runs any of the native variants; which one, and whether the processor can run it, is decided at
// registration.
void nativeBatch(benchmark::State& state, Loop loop, std::size_t n) {
    const Loop opaqueLoop = support::opaque(loop);
    std::vector<double> out(n);
    for (auto _ : state) {
        opaqueLoop(arrayX.data(), arrayY.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(n));
}

void jitPoint(benchmark::State& state, std::size_t k) {
    const auto code = codeOf(lines()[k]);
    // Fetched once, before the loop, because a fetch for every point would count in a time this
    // small. code stays in scope as long as the pointer is used.
    const auto point = support::opaque(code->point());
    constexpr std::size_t kPoints = 4096;
    std::vector<double> out(kPoints);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPoints; ++i) {
            // The programs here consist of comparisons, selects and plain arithmetic and call no
            // functions; the first argument is null, as in checkValues.
            out[i] = point(nullptr, arrayX[i], arrayY[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(kPoints));
}

// Every line's code, point and batch, against its native loop (or, for 0-x,
// against the plain subtraction).
bool checkValues() {
    // 4099 is 4096 + 3: with 2 lanes one value is left over, with 4 or 8 lanes three are, so the
    // code for the tail runs at each of these widths.
    const std::size_t n = 4099;  // whole vectors and a tail
    for (const Line& line : lines()) {
        const auto code = codeOf(line);
        // Must be a failure and not a skipped line, since the benchmarks would go on to use the
        // null pointer.
        if (code == nullptr) {
            std::fprintf(stderr, "%s: no machine code\n", line.id);
            return false;
        }
        std::vector<double> batch(n);
        std::vector<double> expected(n);
        code->batch()(arrayX.data(), arrayY.data(), batch.data(), n);
        // Without AVX-512 the -O2 loop takes the third place and is simply compared twice, so the
        // wide loop is never run on a processor that lacks the instructions.
        for (const Loop loop : {line.o2, line.o3, hasAvx512() ? line.avx512 : line.o2}) {
            if (loop != nullptr) {
                loop(arrayX.data(), arrayY.data(), expected.data(), n);
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    // The subtraction, not -arrayX[i]: for x = 0 the first gives +0 and the second
                    // -0, which the comparison of bits below tells apart.
                    expected[i] = 0 - arrayX[i];
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                const double point = code->point()(nullptr, arrayX[i], arrayY[i]);
                // Compares bits, not values: == would accept -0 for +0, the very difference
                // between -x and 0-x, and would reject a NaN equal to itself.
                if (std::memcmp(&batch[i], &expected[i], sizeof(double)) != 0 ||
                    std::memcmp(&point, &expected[i], sizeof(double)) != 0) {
                    std::fprintf(stderr, "%s: values differ from the native loop at %zu\n", line.id,
                                 i);
                    // The first difference ends the checks, so the message names the first bad
                    // position of one line only.
                    return false;
                }
            }
        }
    }
    return true;
}

// Used for registration and for the summary alike, so that both spell the size the same way.
std::string sizeName(std::size_t n) { return std::to_string(n); }

// "kind/line/size" for the benchmark names.
std::string name(const char* kind, const std::string& id, std::size_t n) {
    std::string joined = kind;
    joined += '/';
    joined += id;
    joined += '/';
    joined += sizeName(n);
    return joined;
}

void registerBenchmarks() {
    for (std::size_t k = 0; k < lines().size(); ++k) {
        const Line& line = lines()[k];
        const std::string id = line.id;
        // Point benchmarks have no size in their name, as they use a fixed number of points; the
        // summary looks them up as "point/jit/negate".
        benchmark::RegisterBenchmark(("point/jit/" + id).c_str(), jitPoint, k);
        for (const std::size_t n : kSizes) {
            benchmark::RegisterBenchmark(name("batch/jit", id, n).c_str(), jitBatch, k, n);
            // Skips the native benchmarks of a line without loops, here 0-x; its machine code
            // batch is already registered above.
            if (line.o2 == nullptr) {
                continue;
            }
            benchmark::RegisterBenchmark(name("native-o2", id, n).c_str(), nativeBatch, line.o2, n);
            benchmark::RegisterBenchmark(name("native-o3", id, n).c_str(), nativeBatch, line.o3, n);
            // On a processor without AVX-512 these names are never registered, and the summary has
            // no time for that column.
            if (hasAvx512()) {
                benchmark::RegisterBenchmark(name("native-avx512", id, n).c_str(), nativeBatch,
                                             line.avx512, n);
            }
        }
    }
}

void printNumber(double value, const char* format, int width) {
    // Negative means not measured and prints as a dash, as wide as a number would be if width is
    // the one in the format.
    if (value < 0) {
        std::printf(" %*s", width, "-");
    } else {
        std::printf(format, value);
    }
}

void printSummary(const SummaryReporter& r, bool smoke) {
    Verdicts v;
    // Generated only to read the number of lanes for the heading; 0 is printed if there is no
    // code.
    const auto code = codeOf(lines()[0]);
    std::printf("\nOperators summary: one thread, machine code of %zu lanes%s\n",
                code == nullptr ? std::size_t{0} : code->lanes(),
                smoke ? " (smoke run: the times mean nothing)" : "");
    std::printf("\nTernary batches, ns per point (C++: the same loop at -O2, -O3, -O3 AVX-512)\n");
    std::printf("%-8s %8s %9s %9s %9s %9s %7s %7s %7s %s\n", "line", "points", "jit", "c++ -O2",
                "c++ -O3", "c++ 512", "J/O2", "J/O3", "J/512", "target J/O2 <= 0.8");
    // The two ternary lines, by the ids they have in lines(); -x and 0-x follow in a table of
    // their own.
    for (const char* id : {"larger", "clamp"}) {
        for (const std::size_t n : kSizes) {
            const std::string tail = std::string(id) + "/" + sizeName(n);
            const double jit = r.time("batch/jit/" + tail);
            const double o2 = r.time("native-o2/" + tail);
            const double o3 = r.time("native-o3/" + tail);
            const double wide = r.time("native-avx512/" + tail);
            std::printf("%-8s %8zu", id, n);
            printNumber(jit, " %9.3f", 9);
            printNumber(o2, " %9.3f", 9);
            printNumber(o3, " %9.3f", 9);
            printNumber(wide, " %9.3f", 9);
            printNumber(ratio(jit, o2), " %7.2f", 7);
            printNumber(ratio(jit, o3), " %7.2f", 7);
            printNumber(ratio(jit, wide), " %7.2f", 7);
            // Only the ratio to the -O2 loop has a target: 0.30 ns against 0.50 ns gives 0.60,
            // within 0.8. The ratios to the -O3 loops are shown but not judged.
            std::printf(" %s\n", v.judge(ratio(jit, o2), 0.8, true));
        }
    }
    std::printf("\n-x against 0-x, ns per point (target: -x no slower, ratio <= 1.05)\n");
    std::printf("%-16s %9s %9s %7s\n", "form", "-x", "0-x", "ratio");
    // Takes the two benchmark names in full, as point and batch names are built differently. It
    // captures v by reference, so its verdicts count in the same tally as those of the ternary
    // lines.
    const auto row = [&](const char* form, const std::string& negate, const std::string& minus) {
        const double a = r.time(negate);
        const double b = r.time(minus);
        std::printf("%-16s", form);
        printNumber(a, " %9.3f", 9);
        printNumber(b, " %9.3f", 9);
        printNumber(ratio(a, b), " %7.2f", 7);
        // Allows -x to be up to 5% slower: 1.02 ns against 1.00 ns still meets the target.
        std::printf(" %s\n", v.judge(ratio(a, b), 1.05, true));
    };
    row("point", "point/jit/negate", "point/jit/zero-minus");
    for (const std::size_t n : kSizes) {
        row(("batch " + sizeName(n)).c_str(), "batch/jit/negate/" + sizeName(n),
            "batch/jit/zero-minus/" + sizeName(n));
    }
    std::printf("\ntargets met: %d, missed: %d, not measured: %d\n", v.met, v.missed, v.unmeasured);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    bool repeated = false;
    if (!support::initialize(argc, argv, smoke, repeated)) {
        return 2;
    }
    // Has to come before checkValues, which would report the absence of machine code as an error;
    // with nothing to measure, the run ends with status 0.
    if (!quorlin::detail::machineCodeBuilt()) {
        std::printf("built without the code generator: nothing to measure\n");
        return 0;
    }
    // The checks and all benchmarks read these arrays, so they are filled first.
    makeArrays();
    if (!checkValues()) {
        std::fprintf(stderr, "value checks failed\n");
        return 1;
    }
    registerBenchmarks();
    SummaryReporter reporter;
    reporter.aggregatesOnly = repeated;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter, smoke);
    benchmark::Shutdown();
    return reporter.failed ? 1 : 0;
}
