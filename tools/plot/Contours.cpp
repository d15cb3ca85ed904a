#include "Contours.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace quorlin::plot {

namespace {

// The edges of the grid are numbered: first the horizontal ones, from node
// (column, row) to (column + 1, row), then the vertical ones, from (column,
// row) to (column, row + 1). Only edges that the level crosses are stored.
struct Crossing {
    Point point;
    std::array<std::int64_t, 2> next{-1, -1};  // the other ends of its segments
    bool used = false;
};

class Tracer {
public:
    Tracer(const double* values, std::size_t columns, std::size_t rows, double level, double low,
           double high)
        : values_(values), columns_(columns), rows_(rows), level_(level), low_(low), high_(high) {}

    std::vector<Polyline> run() {
        for (std::size_t row = 0; row + 1 < rows_; ++row) {
            for (std::size_t column = 0; column + 1 < columns_; ++column) {
                cell(column, row);
            }
        }
        std::vector<Polyline> lines;
        // Open lines start at a crossing with one segment.
        for (auto& [id, crossing] : crossings_) {
            if (!crossing.used && crossing.next[1] < 0) {
                lines.push_back(follow(id));
            }
        }
        for (auto& [id, crossing] : crossings_) {
            if (!crossing.used) {
                lines.push_back(follow(id));
            }
        }
        return lines;
    }

private:
    double at(std::size_t column, std::size_t row) const {
        return values_[row * columns_ + column];
    }

    bool above(double v) const { return v > level_; }

    std::int64_t horizontal(std::size_t column, std::size_t row) const {
        return static_cast<std::int64_t>(row * (columns_ - 1) + column);
    }

    std::int64_t vertical(std::size_t column, std::size_t row) const {
        return static_cast<std::int64_t>((columns_ - 1) * rows_ + row * columns_ + column);
    }

    // The crossing on an edge from value u at p to value v at p + direction.
    void addCrossing(std::int64_t id, Point p, bool isHorizontal, double u, double v) {
        auto [entry, inserted] = crossings_.try_emplace(id);
        if (inserted) {
            const double t = (level_ - u) / (v - u);
            entry->second.point =
                isHorizontal ? Point{p.column + t, p.row} : Point{p.column, p.row + t};
        }
    }

    void link(std::int64_t a, std::int64_t b) {
        auto attach = [this](std::int64_t from, std::int64_t to) {
            auto& next = crossings_[from].next;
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
        if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d)) {
            return;
        }
        if (std::min({a, b, c, d}) < low_ && std::max({a, b, c, d}) > high_) {
            return;
        }
        const double x = static_cast<double>(column);
        const double y = static_cast<double>(row);
        // Edges in order top, right, bottom, left, each from its first corner.
        const std::array<std::int64_t, 4> ids = {horizontal(column, row), vertical(column + 1, row),
                                                 horizontal(column, row + 1),
                                                 vertical(column, row)};
        const std::array<bool, 4> crossed = {above(a) != above(b), above(b) != above(c),
                                             above(d) != above(c), above(a) != above(d)};
        if (crossed[0]) {
            addCrossing(ids[0], {x, y}, true, a, b);
        }
        if (crossed[1]) {
            addCrossing(ids[1], {x + 1, y}, false, b, c);
        }
        if (crossed[2]) {
            addCrossing(ids[2], {x, y + 1}, true, d, c);
        }
        if (crossed[3]) {
            addCrossing(ids[3], {x, y}, false, a, d);
        }
        std::array<std::int64_t, 4> found{};
        int count = 0;
        for (int e = 0; e < 4; ++e) {
            if (crossed[e]) {
                found[count++] = ids[e];
            }
        }
        if (count == 2) {
            link(found[0], found[1]);
        } else if (count == 4) {
            // a and c on one side, b and d on the other. When the centre is on
            // a's side, a and c are joined through it, so the lines cut off b
            // and d; otherwise they cut off a and c.
            const bool centreAbove = above((a + b + c + d) / 4);
            if (centreAbove == above(a)) {
                link(ids[0], ids[1]);
                link(ids[2], ids[3]);
            } else {
                link(ids[0], ids[3]);
                link(ids[1], ids[2]);
            }
        }
    }

    Polyline follow(std::int64_t start) {
        Polyline line;
        std::int64_t previous = -1;
        std::int64_t current = start;
        while (current >= 0) {
            Crossing& crossing = crossings_[current];
            line.push_back(crossing.point);
            if (crossing.used) {
                break;  // back at the start of a closed line
            }
            crossing.used = true;
            // Step on to the neighbour we did not come from; a line through
            // one edge twice (a loop of two segments) is not possible, as two
            // cells share at most one edge.
            std::int64_t next = crossing.next[0] == previous ? crossing.next[1] : crossing.next[0];
            if (previous < 0 && current == start) {
                next = crossing.next[0];
            }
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
    std::unordered_map<std::int64_t, Crossing> crossings_;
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
