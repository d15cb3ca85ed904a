// The library's entry points for the browser: C functions over one parsed
// line at a time, called from quorlin-api.js. A classic line is parsed,
// listed and evaluated at a point through Parser exactly as the console does;
// its grids run on a quorlin::Expression made from the same program, on its
// interpreter. A line of the standard syntax is a quorlin::Expression with
// FunctionTable::standard() for everything. The functions are exported by
// name at link time (web/build.sh).
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Expression.h"
#include "Quorlin.h"

// The console's function table, defined in the library.
extern std::map<std::string, FunctionDescriptor> functions;

namespace {

struct Line {
    Parser parser;
    bool standard = false;  // parsed in the standard syntax, without `parser`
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

quorlin::Options standardOptions() {
    quorlin::Options options;
    options.backend = quorlin::Backend::Interpreter;
    options.syntax = quorlin::Syntax::Standard;
    return options;
}

// The value of the accepted line at (x, y).
double valueOf(const Line& line, double x, double y) {
    return line.standard ? (*line.expression)(x, y) : line.parser.evaluate(x, y);
}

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
    line.standard = false;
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

// Parses `length` bytes at `text` (NUL bytes included, which the standard
// syntax refuses where they stand) in the standard syntax with the standard
// table; returns 1 when it is accepted. A refused line has the parser's
// message and position; an accepted one has no listing. The results stay
// until the next call of this or quorlin_parse.
int quorlin_parse_standard(const char* text, int length) {
    Line& line = current();
    line.parser = Parser();
    line.standard = true;
    line.message.clear();
    line.listing.clear();
    line.expression.reset();
    line.position = 0;
    try {
        line.expression = std::make_unique<quorlin::Expression>(
            std::string_view(text, static_cast<std::size_t>(length < 0 ? 0 : length)),
            quorlin::FunctionTable::standard(), standardOptions());
    } catch (const quorlin::ParseError& e) {
        line.message = e.what();
        line.position = static_cast<int>(e.position());
    } catch (const std::length_error& e) {
        line.message = e.what();
    }
    line.accepted = line.expression != nullptr;
    return line.accepted ? 1 : 0;
}

// 1 when the standard syntax accepts the `length` bytes at `text`; the line
// parsed last stays as it is.
int quorlin_standard_accepts(const char* text, int length) {
    try {
        const quorlin::Expression expression(
            std::string_view(text, static_cast<std::size_t>(length < 0 ? 0 : length)),
            quorlin::FunctionTable::standard(), standardOptions());
        return 1;
    } catch (const quorlin::ParseError&) {
        return 0;
    } catch (const std::length_error&) {
        return 0;
    }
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
    return line.accepted ? valueOf(line, x, y) : std::numeric_limits<double>::quiet_NaN();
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
    return quorlin_format(valueOf(line, x, y));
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

// The same for the standard table, which the standard syntax binds.
const char* quorlin_standard_functions() {
    const quorlin::FunctionTable table = quorlin::FunctionTable::standard();
    std::ostringstream out;
    for (const std::string& name : table.names()) {
        out << name << ' ' << table.argumentCount(name) << '\n';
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
