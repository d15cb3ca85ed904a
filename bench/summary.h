// What the benchmark binaries share for their summaries: the reporter that
// keeps each benchmark's best rate over the repetitions, the verdicts against
// the targets, and ratios that know a benchmark may not have run.
#ifndef QUORLIN_BENCH_SUMMARY_H
#define QUORLIN_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace summary {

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

}  // namespace summary

#endif  // QUORLIN_BENCH_SUMMARY_H
