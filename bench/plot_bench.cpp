// The stages of quorlin-plot at the default size and at 3840x2160: evaluating
// the grid, the colour scale, the contour lines, and whole pictures written to
// a null device in each format.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Contours.h"
#include "Function.h"
#include "Options.h"
#include "Render.h"
#include "Scale.h"

namespace {

using namespace quorlin::plot;

// Its values stay within [-1, 1], which is the range that ContourLines hands to contourLevels.
// Another expression here would need another range there.
constexpr const char* expression = "sin(x)*cos(y)";

// Values of the expression at the centres of a grid over [-5, 5]^2.
std::vector<double> grid(std::size_t columns, std::size_t rows) {
    const Function f(expression);
    std::vector<double> xs(columns * rows);
    std::vector<double> ys(columns * rows);
    for (std::size_t j = 0; j < rows; ++j) {
        for (std::size_t i = 0; i < columns; ++i) {
            // The added 0.5 moves from a cell's edge to its centre. With 800 columns, x runs from
            // -4.99375 at i = 0 to 4.99375 at i = 799, so the borders at -5 and 5 are never
            // sampled.
            xs[j * columns + i] =
                -5 + 10 * (static_cast<double>(i) + 0.5) / static_cast<double>(columns);
            // Row 0 is the top of the picture, so y falls as j grows: with 600 rows it starts near
            // 4.9917 and ends near -4.9917.
            ys[j * columns + i] =
                5 - 10 * (static_cast<double>(j) + 0.5) / static_cast<double>(rows);
        }
    }
    std::vector<double> values(columns * rows);
    f.evaluate(xs.data(), ys.data(), values.data(), values.size());
    return values;
}

void Evaluate(benchmark::State& state) {
    const auto columns = static_cast<std::size_t>(state.range(0));
    const auto rows = static_cast<std::size_t>(state.range(1));
    for (auto _ : state) {
        // Each iteration repeats all of grid, so the time includes building the Function,
        // allocating the arrays and filling the coordinates. The temporary vector lives until the
        // end of this statement, so the pointer stays valid.
        benchmark::DoNotOptimize(grid(columns, rows).data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(columns * rows));
}

void ColourScale(benchmark::State& state) {
    const auto columns = static_cast<std::size_t>(state.range(0));
    const auto rows = static_cast<std::size_t>(state.range(1));
    std::vector<double> values = grid(columns, rows);
    // At 800x600 this is index 160000, the first cell of row 200.
    values[values.size() / 3] = 1e300;  // a pole, so that the percentiles count
    for (auto _ : state) {
        benchmark::DoNotOptimize(chooseScale(values.data(), values.size()));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(values.size()));
}

void ContourLines(benchmark::State& state) {
    const auto columns = static_cast<std::size_t>(state.range(0));
    const auto rows = static_cast<std::size_t>(state.range(1));
    const std::vector<double> values = grid(columns, rows);
    const std::vector<double> levels = contourLevels({-1, 1}, 8);
    for (auto _ : state) {
        // One iteration traces every level, so the time is for the whole set of lines and not for
        // a single level.
        for (const double level : levels) {
            benchmark::DoNotOptimize(contourLines(values.data(), columns, rows, level).size());
        }
    }
}

// Parsing the options and building the Function happen once, before the loop, so the time is that
// of render alone.
void Picture(benchmark::State& state, const std::vector<std::string>& arguments) {
    const Options options = parseOptions(arguments);
    const Function f(options.expression);
    // Captures f by reference, which is sound because f outlives the loop that uses the sampler.
    const Sampler sampler = [&f](const double* x, const double* y, double* r, std::size_t n) {
        f.evaluate(x, y, r, n);
    };
    std::FILE* null = std::fopen("/dev/null", "wb");
    if (null == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (auto _ : state) {
        // The same stream takes picture after picture without being rewound, which works because
        // the null device discards what is written.
        benchmark::DoNotOptimize(render(options, sampler, null).nonFinite);
    }
    std::fclose(null);
}

// The pairs are columns and rows, read back as range(0) and range(1).
BENCHMARK(Evaluate)->Args({800, 600})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(ColourScale)->Args({800, 600})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(ContourLines)->Args({800, 600})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
// No size is passed, so the name holds only while the default in Options is 800x600. The file
// named after -o is not opened here, since render is given the null stream.
BENCHMARK_CAPTURE(Picture, png_800x600, {expression, "-o", "a.png"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Picture, png_3840x2160, {expression, "--size", "3840x2160", "-o", "a.png"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Picture, svg_800x600, {expression, "-o", "a.svg"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Picture, pdf_800x600, {expression, "-o", "a.pdf"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Picture, line_800x600, {expression, "--y", "0", "-o", "a.png"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
