// What the benchmark binaries share: bitwise value checks, a value hidden from
// the optimiser, muparser's OpenMP threads limited to one, the command line,
// and for the summaries the reporter that keeps each benchmark's best rate
// over the repetitions, the verdicts against the targets, and ratios that know
// a benchmark may not have run.
#ifndef QUORLIN_BENCH_SUPPORT_H
#define QUORLIN_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace support {

// The inputs: a grid of points for single points and arrays for batches.
constexpr std::size_t gridSide = 256;
constexpr std::size_t gridPoints = gridSide * gridSide;    // 2^16, point by point
constexpr std::size_t arrayPoints = std::size_t{1} << 20;  // over 10^6, batch

inline void makeGrid(std::vector<double>& x, std::vector<double>& y) {
    for (std::size_t i = 0; i < gridSide; ++i) {
        for (std::size_t j = 0; j < gridSide; ++j) {
            x.push_back(0.3 + 0.011 * static_cast<double>(i));
            y.push_back(0.7 + 0.013 * static_cast<double>(j));
        }
    }
}

inline void makeArrays(std::vector<double>& x, std::vector<double>& y) {
    x.resize(arrayPoints);
    y.resize(arrayPoints);
    for (std::size_t i = 0; i < arrayPoints; ++i) {
        x[i] = 0.3 + 0.0029 * static_cast<double>(i % 1021);
        y[i] = 0.7 + 0.0031 * static_cast<double>(i % 1019);
    }
}

// The terms of the generated lines: products, quotients and calls of the
// kinds in the expression set.
constexpr const char* lineTerms[] = {"x*1.25", "y/0.5",           "(x-y)*2", "sin(x)",
                                     "3.75",   "(y+0.125)/(x+1)", "cos(y*x)"};

// A valid line of exactly `bytes` bytes: x, then the parts in turn joined by
// + and -, padded with blanks.
template <std::size_t N>
std::string chainLine(const char* const (&parts)[N], long long bytes) {
    std::string line = "x";
    const auto size = static_cast<std::size_t>(bytes);
    for (std::size_t k = 0;; ++k) {
        const std::string next = std::string(k % 2 == 0 ? "+" : "-") + parts[k % N];
        if (line.size() + next.size() > size) {
            break;
        }
        line += next;
    }
    line.resize(size, ' ');
    return line;
}

// Equal bit for bit, or both NaN.
inline bool sameValue(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Hides a value from the optimiser, so that a call through a function pointer
// stays a call.
template <class T>
T opaque(T value) {
    __asm__ __volatile__("" : "+r"(value));
    return value;
}

// The packaged muparser runs its bulk mode on OpenMP threads; the comparison
// is on one thread. The symbol is looked up at run time because only the
// library links the OpenMP runtime.
inline void limitOpenMpThreads() {
    if (void* symbol = dlsym(RTLD_DEFAULT, "omp_set_num_threads")) {
        void (*setThreads)(int) = nullptr;
        std::memcpy(&setThreads, &symbol, sizeof symbol);
        setThreads(1);
    }
}

// Keeps, per benchmark, its best rate (items, that is points or lines, or
// bytes per CPU second) over the repetitions: on a shared machine other work
// only ever slows a repetition down. With repetitions, the console shows the
// aggregates alone.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (!aggregatesOnly || run.run_type == Run::RT_Aggregate || run.error_occurred) {
                shown.push_back(run);
            }
        }
        if (!shown.empty()) {
            ConsoleReporter::ReportRuns(shown);
        }
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed = true;
                continue;
            }
            if (run.run_type != Run::RT_Iteration) {
                continue;
            }
            for (const char* rate : {"items_per_second", "bytes_per_second"}) {
                const auto counter = run.counters.find(rate);
                if (counter != run.counters.end() && counter->second.value > 0) {
                    double& best = bestRate[run.run_name.str()];
                    best = std::max(best, static_cast<double>(counter->second.value));
                }
            }
        }
    }

    // Nanoseconds per point, line or byte; negative when it did not run. A
    // benchmark timed on the wall clock has "/real_time" after its name.
    double time(const std::string& name) const {
        auto found = bestRate.find(name);
        if (found == bestRate.end()) {
            found = bestRate.find(name + "/real_time");
        }
        return found == bestRate.end() ? -1 : 1e9 / found->second;
    }

    bool aggregatesOnly = false;  // set when the benchmarks are repeated
    bool failed = false;

private:
    std::map<std::string, double> bestRate;
};

struct Verdicts {
    int met = 0;
    int missed = 0;
    int unmeasured = 0;

    // "met", "MISSED" or "-" for ratio against a bound; `atMost` false means
    // the ratio must be at least the bound.
    const char* judge(double ratio, double bound, bool atMost) {
        if (ratio < 0) {
            ++unmeasured;
            return "-";
        }
        if (atMost ? ratio <= bound : ratio >= bound) {
            ++met;
            return "met";
        }
        ++missed;
        return "MISSED";
    }
};

inline double ratio(double a, double b) { return a < 0 || b <= 0 ? -1 : a / b; }

// Google Benchmark's initialisation with the binaries' own argument: --smoke
// runs every benchmark once with a tiny time budget. `repeated` tells whether
// the benchmarks run more than once (the console then shows the aggregates
// alone). False when an argument is not known.
inline bool initialize(int argc, char** argv, bool& smoke, bool& repeated) {
    static std::vector<char*> args;
    static char tinyTime[] = "--benchmark_min_time=0.000001";
    args.clear();
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            const char* const repetitions = "--benchmark_repetitions=";
            if (std::strncmp(argv[i], repetitions, std::strlen(repetitions)) == 0) {
                repeated = std::atoi(argv[i] + std::strlen(repetitions)) > 1;
            }
            args.push_back(argv[i]);
        }
    }
    if (smoke) {
        args.push_back(tinyTime);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace support

#endif  // QUORLIN_BENCH_SUPPORT_H
