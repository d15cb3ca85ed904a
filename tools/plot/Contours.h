// Contour lines of a grid of values, by marching squares.
#ifndef QUORLIN_PLOT_CONTOURS_H
#define QUORLIN_PLOT_CONTOURS_H

#include <cmath>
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
/// line that reaches one ends there. So does a cell with a corner below `low`
/// and another above `high`: the values jump there (a pole), and a line along
/// the jump would be false. A cell whose corners alternate about the level (a
/// saddle) is resolved by the mean of its corners. Each crossing of an edge of
/// a cell with a line is a point of exactly one line, and consecutive points of
/// a line lie on two edges of one cell.
std::vector<Polyline> contourLines(const double* values, std::size_t columns, std::size_t rows,
                                   double level, double low = -HUGE_VAL, double high = HUGE_VAL);

}  // namespace quorlin::plot

#endif  // QUORLIN_PLOT_CONTOURS_H
