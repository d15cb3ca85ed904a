#include "Contours.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace quorlin::plot {

namespace {

// A point where the level crosses an edge of the grid, with the crossings that
// its one or two segments lead to.
struct Crossing {
    Point point;
    std::array<std::int32_t, 2> next{-1, -1};
    bool used = false;
};

// Walks the cells row by row. An edge's crossing is made by the first of its
// two cells that reaches it; the other finds it in a buffer of the edges of
// the row boundary (horizontal edges) or of the row itself (vertical ones), so
// memory grows with the number of crossings and one row, not with the grid.
class Tracer {
public:
    Tracer(const double* values, std::size_t columns, std::size_t rows, double level, double low,
           double high)
        : values_(values),
          columns_(columns),
          rows_(rows),
          level_(level),
          low_(low),
          high_(high),
          top_(columns - 1, -1),
          bottom_(columns - 1, -1),
          vertical_(columns, -1) {}

    std::vector<Polyline> run() {
        for (std::size_t row = 0; row + 1 < rows_; ++row) {
            // The bottom edges of the last row are the top edges of this one.
            top_.swap(bottom_);
            std::fill(bottom_.begin(), bottom_.end(), -1);
            std::fill(vertical_.begin(), vertical_.end(), -1);
            for (std::size_t column = 0; column + 1 < columns_; ++column) {
                cell(column, row);
            }
        }
        std::vector<Polyline> lines;
        // Open lines start at a crossing with one segment, then what is left
        // are closed lines.
        for (std::size_t k = 0; k < crossings_.size(); ++k) {
            if (!crossings_[k].used && crossings_[k].next[1] < 0) {
                lines.push_back(follow(static_cast<std::int32_t>(k)));
            }
        }
        for (std::size_t k = 0; k < crossings_.size(); ++k) {
            if (!crossings_[k].used) {
                lines.push_back(follow(static_cast<std::int32_t>(k)));
            }
        }
        return lines;
    }

private:
    double at(std::size_t column, std::size_t row) const {
        return values_[row * columns_ + column];
    }

    bool above(double v) const { return v > level_; }

    // The crossing in `slot`, made on first use: on the edge from value u at p
    // to value v at p + (1, 0) or p + (0, 1).
    std::int32_t crossing(std::int32_t& slot, Point p, bool horizontal, double u, double v) {
        if (slot < 0) {
            const double t = (level_ - u) / (v - u);
            Crossing c;
            c.point = horizontal ? Point{p.column + t, p.row} : Point{p.column, p.row + t};
            slot = static_cast<std::int32_t>(crossings_.size());
            crossings_.push_back(c);
        }
        return slot;
    }

    void link(std::int32_t a, std::int32_t b) {
        auto attach = [this](std::int32_t from, std::int32_t to) {
            auto& next = crossings_[static_cast<std::size_t>(from)].next;
            next[next[0] < 0 ? 0 : 1] = to;
        };
        attach(a, b);
        attach(b, a);
    }

    void cell(std::size_t column, std::size_t row) {
        // Corners clockwise from the top left: a (column, row), b, c, d.
        const double a = at(column, row);
        const double b = at(column + 1, row);
        const double c = at(column + 1, row + 1);
        const double d = at(column, row + 1);
        // Edges in order top, right, bottom, left. Most cells have no
        // crossing, and a NaN corner counts as below, so that test comes
        // first.
        const std::array<bool, 4> crossed = {above(a) != above(b), above(b) != above(c),
                                             above(d) != above(c), above(a) != above(d)};
        const int count = crossed[0] + crossed[1] + crossed[2] + crossed[3];
        if (count == 0) {
            return;
        }
        if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d)) {
            return;
        }
        if (std::min(std::min(a, b), std::min(c, d)) < low_ &&
            std::max(std::max(a, b), std::max(c, d)) > high_) {
            return;
        }
        const double x = static_cast<double>(column);
        const double y = static_cast<double>(row);
        std::array<std::int32_t, 4> ids{-1, -1, -1, -1};
        if (crossed[0]) {
            ids[0] = crossing(top_[column], {x, y}, true, a, b);
        }
        if (crossed[1]) {
            ids[1] = crossing(vertical_[column + 1], {x + 1, y}, false, b, c);
        }
        if (crossed[2]) {
            ids[2] = crossing(bottom_[column], {x, y + 1}, true, d, c);
        }
        if (crossed[3]) {
            ids[3] = crossing(vertical_[column], {x, y}, false, a, d);
        }
        if (count == 2) {
            std::array<std::int32_t, 2> ends{};
            int n = 0;
            for (const std::int32_t id : ids) {
                if (id >= 0) {
                    ends[static_cast<std::size_t>(n++)] = id;
                }
            }
            link(ends[0], ends[1]);
            return;
        }
        // A saddle: a and c on one side, b and d on the other. When the centre
        // is on a's side, a and c are joined through it, so the lines cut off
        // b and d; otherwise they cut off a and c.
        if (above((a + b + c + d) / 4) == above(a)) {
            link(ids[0], ids[1]);
            link(ids[2], ids[3]);
        } else {
            link(ids[0], ids[3]);
            link(ids[1], ids[2]);
        }
    }

    Polyline follow(std::int32_t start) {
        Polyline line;
        std::int32_t previous = -1;
        std::int32_t current = start;
        while (current >= 0) {
            Crossing& c = crossings_[static_cast<std::size_t>(current)];
            line.push_back(c.point);
            if (c.used) {
                break;  // back at the start of a closed line
            }
            c.used = true;
            // On to the neighbour we did not come from. Two cells share at
            // most one edge, so the two neighbours of a crossing differ.
            const std::int32_t next =
                current == start || c.next[0] != previous ? c.next[0] : c.next[1];
            previous = current;
            current = next;
        }
        return line;
    }

    const double* values_;
    std::size_t columns_;
    std::size_t rows_;
    double level_;
    double low_;
    double high_;
    std::vector<Crossing> crossings_;
    std::vector<std::int32_t> top_;       // horizontal edges above the current row
    std::vector<std::int32_t> bottom_;    // horizontal edges below it
    std::vector<std::int32_t> vertical_;  // vertical edges of the current row
};

}  // namespace

std::vector<Polyline> contourLines(const double* values, std::size_t columns, std::size_t rows,
                                   double level, double low, double high) {
    if (columns < 2 || rows < 2 || !std::isfinite(level)) {
        return {};
    }
    return Tracer(values, columns, rows, level, low, high).run();
}

}  // namespace quorlin::plot
