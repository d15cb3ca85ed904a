// Drawing a plot with cairo and writing it as PNG, SVG or PDF.
#ifndef QUORLIN_PLOT_RENDER_H
#define QUORLIN_PLOT_RENDER_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <vector>

#include "Options.h"
#include "Scale.h"

namespace quorlin::plot {

/// Evaluates the function: result[i] = f(x[i], y[i]) for i < count.
using Sampler =
    std::function<void(const double* x, const double* y, double* result, std::size_t count)>;

/// A rectangle in the picture's units (pixels, or points for SVG and PDF).
struct Rect {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;

    double right() const { return left + width; }
    double bottom() const { return top + height; }
};

/// Where render() put things and what it found, for its callers and tests.
struct Picture {
    /// The plot area. For a heat map its corners are whole units and each unit
    /// inside is one evaluated point, at its centre; width and height are odd,
    /// so the middle row and column lie on the middle of the ranges.
    Rect plot;
    Rect colourBar;              ///< Empty for a line plot.
    Scale scale;                 ///< The colours' span (heat map) or the value axis (line).
    std::vector<double> levels;  ///< The contour levels drawn, ascending.
    std::size_t nonFinite = 0;   ///< Points whose value is not finite.
};

/// Evaluates the function over the plot and writes the picture in
/// `options.format` to `out`: a heat map with colour bar and contour lines, or
/// a line plot when options.linePlot(). Throws OutputError when cairo or the
/// stream reports an error, std::bad_alloc when memory runs out.
Picture render(const Options& options, const Sampler& sampler, std::FILE* out);

/// The contour levels of a scale: n values evenly spaced strictly inside it.
std::vector<double> contourLevels(Interval span, int n);

}  // namespace quorlin::plot

#endif  // QUORLIN_PLOT_RENDER_H
