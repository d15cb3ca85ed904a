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
#include <vector>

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
    // The variables after x and y of a line parsed with further variables,
    // in the order the line first uses them, and their values.
    std::vector<std::string> further;
    std::vector<double> values;  // x, y, then the further variables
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
    if (!line.standard) {
        return line.parser.evaluate(x, y);
    }
    if (line.further.empty()) {
        return (*line.expression)(x, y);
    }
    std::vector<double> values = line.values;
    values[0] = x;
    values[1] = y;
    return (*line.expression)(values.data());
}

// Clears what the line parsed last left.
void reset(Line& line, bool standard) {
    line.parser = Parser();
    line.standard = standard;
    line.message.clear();
    line.listing.clear();
    line.expression.reset();
    line.position = 0;
    line.further.clear();
    line.values.clear();
}

// The name in the message "unknown name 'a'", empty for any other message.
std::string unknownName(const std::string& message) {
    const std::string head = "unknown name '";
    if (message.size() <= head.size() + 1 || message.compare(0, head.size(), head) != 0 ||
        message.back() != '\'') {
        return std::string();
    }
    return message.substr(head.size(), message.size() - head.size() - 1);
}

// Names that a plot over x and y does not take as further variables: z is
// the value plotted, and X and Y are x and y only while there are no others.
bool reserved(const std::string& name) {
    return name == "z" || name == "Z" || name == "X" || name == "Y";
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
    reset(line, false);
    line.parser.init(text);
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
    reset(line, true);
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

// The same, where every name that is not x, y, a function of the standard
// table, pi, e or one of z, Z, X and Y is a further variable of the line
// (quorlin_further names them), each with the value 1 until
// quorlin_set_further gives it another.
int quorlin_parse_standard_further(const char* text, int length) {
    Line& line = current();
    reset(line, true);
    const std::string_view source(text, static_cast<std::size_t>(length < 0 ? 0 : length));
    quorlin::Options options = standardOptions();
    for (;;) {
        try {
            line.expression = std::make_unique<quorlin::Expression>(
                source, quorlin::FunctionTable::standard(), options);
            break;
        } catch (const quorlin::ParseError& e) {
            const std::string name = unknownName(e.what());
            // The library takes at most 255 variables.
            if (!name.empty() && !reserved(name) && options.variables.size() < 255) {
                options.variables.push_back(name);
                line.further.push_back(name);
                continue;
            }
            line.message = e.what();
            line.position = static_cast<int>(e.position());
        } catch (const std::length_error& e) {
            line.message = e.what();
        }
        line.further.clear();
        break;
    }
    line.accepted = line.expression != nullptr;
    if (line.accepted) {
        line.values.assign(line.further.size() + 2, 1.0);
    }
    return line.accepted ? 1 : 0;
}

// The further variables of the line parsed last, one to a line.
const char* quorlin_further() {
    std::string names;
    for (const std::string& name : current().further) {
        names += name + '\n';
    }
    formatted = names;
    return formatted.c_str();
}

// Gives the further variable `index` of the line parsed last `value`.
void quorlin_set_further(int index, double value) {
    Line& line = current();
    if (index >= 0 && static_cast<std::size_t>(index) < line.further.size()) {
        line.values[static_cast<std::size_t>(index) + 2] = value;
    }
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
    // With further variables: a column of each one's value after x and y.
    const std::size_t further = line.further.size();
    std::vector<std::vector<double>> settings;
    settings.reserve(further);
    std::vector<const double*> columnsOf{xs.get(), ys.get()};
    for (std::size_t k = 0; k < further; ++k) {
        settings.emplace_back(width, line.values[k + 2]);
        columnsOf.push_back(settings.back().data());
    }
    std::vector<double> values = line.values;
    for (int i = 0; i < columns; ++i) {
        xs[static_cast<std::size_t>(i)] = cellCentre(xLow, xHigh, i, columns);
    }
    for (int j = 0; j < rows; ++j) {
        const double y = cellCentre(yLow, yHigh, rows - 1 - j, rows);
        double* row = result + static_cast<std::size_t>(j) * width;
        if (pointwise != 0) {
            const quorlin::Expression& f = *line.expression;
            for (std::size_t i = 0; i < width; ++i) {
                if (further == 0) {
                    row[i] = f(xs[i], y);
                } else {
                    values[0] = xs[i];
                    values[1] = y;
                    row[i] = f(values.data());
                }
            }
            continue;
        }
        for (std::size_t i = 0; i < width; ++i) {
            ys[i] = y;
        }
        if (further == 0) {
            line.expression->evaluate(xs.get(), ys.get(), row, width);
        } else {
            line.expression->evaluate(columnsOf.data(), row, width);
        }
    }
}

}  // extern "C"
