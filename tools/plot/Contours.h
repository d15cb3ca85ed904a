// Contour lines of a grid of values, by marching squares.
#ifndef QUORLIN_PLOT_CONTOURS_H
#define QUORLIN_PLOT_CONTOURS_H

#include <cstddef>
#include <vector>

namespace quorlin::plot {

/// A point in grid coordinates: column and row, fractional between nodes.
struct Point {
    double column;
    double row;
};

/// One contour line; closed when its last point repeats its first.
using Polyline = std::vector<Point>;

/// The lines where the values, linearly interpolated along the edges of the
/// grid, equal `level`. `values` holds `rows` rows of `columns` values, row by
/// row. A cell with a value that is not finite at a corner has no line, so a
/// line that reaches one ends there. A cell whose corners alternate about the
/// level (a saddle) is resolved by the mean of its corners. Each crossing of an
/// edge is a point of exactly one line, and consecutive points of a line lie on
/// two edges of one cell.
std::vector<Polyline> contourLines(const double* values, std::size_t columns, std::size_t rows,
                                   double level);

}  // namespace quorlin::plot

#endif  // QUORLIN_PLOT_CONTOURS_H
