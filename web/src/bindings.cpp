// The library's entry points for the browser: C functions over one parsed
// line at a time, called from quorlin-api.js. Parsing, listing and the value
// at a point go through Parser exactly as the console does; grids run on a
// quorlin::Expression made from the same program, on its interpreter. The
// functions are exported by name at link time (web/build.sh).
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "Expression.h"
#include "Quorlin.h"

// The console's function table, defined in the library.
extern std::map<std::string, FunctionDescriptor> functions;

namespace {

struct Line {
    Parser parser;
    bool accepted = false;
    std::string message;
    int position = 0;
    std::string listing;
    std::unique_ptr<quorlin::Expression> expression;
};

Line& current() {
    static Line line;
    return line;
}

std::string formatted;

// The middle of the i-th of n equal cells of [lo, hi]; exact for the middle
// cell of an odd n, so that with a symmetric range that cell lies on 0.
double cellCentre(double lo, double hi, int i, int n) {
    return lo + (hi - lo) * ((2.0 * i + 1) / (2.0 * n));
}

}  // namespace

extern "C" {

// Parses a NUL-terminated line, as the console hands it to the parser; returns
// 1 when it is accepted. The results stay until the next call. Each line gets
// a fresh parser, so that nothing of a parse that the browser cut short (out
// of stack) reaches the next one.
int quorlin_parse(const char* text) {
    Line& line = current();
    line.parser = Parser();
    line.parser.init(text);
    line.message.clear();
    line.listing.clear();
    line.expression.reset();
    line.accepted = line.parser.parse(line.message);
    line.position = line.parser.scanner.tokenStart;
    if (line.accepted) {
        std::ostringstream out;
        for (const Token& token : line.parser.rpn) {
            out << token << '\n';
        }
        line.listing = out.str();
        line.expression = std::make_unique<quorlin::Expression>(
            line.parser.rpn, quorlin::FunctionTable::global(), quorlin::Backend::Interpreter);
    }
    return line.accepted ? 1 : 0;
}

// The parser's message for a refused line, empty for an accepted one.
const char* quorlin_message() { return current().message.c_str(); }

// Byte offset where the token the parser gave up on begins.
int quorlin_position() { return current().position; }

// The postfix program, one token per line as the console lists it.
const char* quorlin_listing() { return current().listing.c_str(); }

// The value of the accepted line at (x, y), as the console computes it; NaN
// for a refused line.
double quorlin_value(double x, double y) {
    const Line& line = current();
    return line.accepted ? line.parser.evaluate(x, y) : std::numeric_limits<double>::quiet_NaN();
}

// A value in the console's number format.
const char* quorlin_format(double value) {
    std::ostringstream out;
    out << value;
    formatted = out.str();
    return formatted.c_str();
}

// The value at (x, y) in the console's number format, computed and printed
// here: a NaN that crosses into JavaScript may lose its sign, which the
// console prints ("-nan"). Empty for a refused line.
const char* quorlin_value_text(double x, double y) {
    const Line& line = current();
    if (!line.accepted) {
        formatted.clear();
        return formatted.c_str();
    }
    return quorlin_format(line.parser.evaluate(x, y));
}

// The names of the function table with the number of arguments each takes,
// "sin 1" one to a line, for the page's list of functions.
const char* quorlin_functions() {
    std::ostringstream out;
    for (const auto& [name, entry] : functions) {
        out << name << ' ' << entry.argCount << '\n';
    }
    formatted = out.str();
    return formatted.c_str();
}

// The accepted line over a grid of cell centres: result[j * columns + i] at
// x of column i and y of row j, row 0 at the top (y = yHigh side), one row at
// a time through the batch evaluation, or point by point when `pointwise` is
// nonzero (the same values; for the timing of single points). Does nothing
// for a refused line.
void quorlin_grid(double xLow, double xHigh, int columns, double yLow, double yHigh, int rows,
                  double* result, int pointwise) {
    const Line& line = current();
    if (!line.expression || columns <= 0 || rows <= 0) {
        return;
    }
    const auto width = static_cast<std::size_t>(columns);
    std::unique_ptr<double[]> xs(new double[width]);
    std::unique_ptr<double[]> ys(new double[width]);
    for (int i = 0; i < columns; ++i) {
        xs[static_cast<std::size_t>(i)] = cellCentre(xLow, xHigh, i, columns);
    }
    for (int j = 0; j < rows; ++j) {
        const double y = cellCentre(yLow, yHigh, rows - 1 - j, rows);
        double* row = result + static_cast<std::size_t>(j) * width;
        if (pointwise != 0) {
            const quorlin::Expression& f = *line.expression;
            for (std::size_t i = 0; i < width; ++i) {
                row[i] = f(xs[i], y);
            }
            continue;
        }
        for (std::size_t i = 0; i < width; ++i) {
            ys[i] = y;
        }
        line.expression->evaluate(xs.get(), ys.get(), row, width);
    }
}

}  // extern "C"
