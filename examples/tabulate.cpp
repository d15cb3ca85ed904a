// tabulate: compiles an expression once and prints its value over a grid of
// points, one "x y value" line per point, evaluated in one parallel batch. The
// expression may call the C library's common functions (sqrt, pow, ...).
//
//   tabulate [--x FROM:TO:STEPS] [--y FROM:TO:STEPS] EXPRESSION
//   tabulate --help
//
// Each axis runs from FROM to TO in STEPS equal intervals (STEPS + 1 values;
// STEPS 0 gives FROM alone). The default is 0:0:0 for both axes.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Expression.h"

namespace {

struct Axis {
    double from = 0;
    double to = 0;
    long steps = 0;

    double at(long i) const {
        return steps == 0
                   ? from
                   : from + (to - from) * static_cast<double>(i) / static_cast<double>(steps);
    }
};

constexpr long maxSteps = 10000000;

constexpr const char* usageLine =
    "usage: tabulate [--x FROM:TO:STEPS] [--y FROM:TO:STEPS] EXPRESSION\n";

int usage(const std::string& problem) {
    std::cerr << "tabulate: " << problem << "\n" << usageLine;
    return 2;
}

// --help: the usage and what it means, on standard output.
int help() {
    std::cout << usageLine
              << "Prints \"x y value\" for each point of the grid, x varying fastest.\n"
                 "Each axis runs from FROM to TO in STEPS equal intervals (STEPS + 1\n"
                 "values; STEPS 0 gives FROM alone); both default to 0:0:0.\n"
                 "The expression may call sin cos tan asin acos atan sinh cosh tanh sqrt\n"
                 "exp log log10 log2 abs floor ceil, and pow atan2 hypot fmod min max.\n";
    return 0;
}

bool parseDouble(const std::string& text, double& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0';
}

// Reads FROM:TO:STEPS.
bool parseAxis(const std::string& text, Axis& axis) {
    const auto first = text.find(':');
    const auto second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    const std::string steps = text.substr(second + 1);
    if (steps.empty() || steps.find_first_not_of("0123456789") != std::string::npos ||
        steps.size() > 8) {
        return false;
    }
    axis.steps = std::stol(steps);
    return axis.steps <= maxSteps && parseDouble(text.substr(0, first), axis.from) &&
           parseDouble(text.substr(first + 1, second - first - 1), axis.to);
}

}  // namespace

int main(int argc, char** argv) {
    Axis xs;
    Axis ys;
    std::string expression;
    bool haveExpression = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return help();
        }
        if (arg == "--x" || arg == "--y") {
            if (i + 1 == argc) {
                return usage(arg + " needs FROM:TO:STEPS");
            }
            if (!parseAxis(argv[++i], arg == "--x" ? xs : ys)) {
                return usage("bad grid for " + arg + ": " + argv[i]);
            }
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            return usage("unknown flag " + arg);
        } else if (haveExpression) {
            return usage("more than one expression");
        } else {
            expression = arg;
            haveExpression = true;
        }
    }
    if (!haveExpression) {
        return usage("no expression");
    }
    if ((xs.steps + 1) * (ys.steps + 1) > maxSteps) {
        return usage("grid too large");
    }

    // Compile once...
    std::optional<quorlin::Expression> compiled;
    try {
        compiled.emplace(expression, quorlin::FunctionTable::standard());
    } catch (const quorlin::ParseError& error) {
        // The message, then the line with a caret under where it goes wrong
        // (tabs kept, so that the caret lines up under them too).
        std::string marker = expression.substr(0, error.position());
        for (char& c : marker) {
            c = c == '\t' ? '\t' : ' ';
        }
        std::cerr << "tabulate: " << error.what() << "\n  " << expression << "\n  " << marker
                  << "^\n";
        return 1;
    }

    // ...and evaluate at every point at once.
    std::vector<double> x;
    std::vector<double> y;
    for (long j = 0; j <= ys.steps; ++j) {
        for (long i = 0; i <= xs.steps; ++i) {
            x.push_back(xs.at(i));
            y.push_back(ys.at(j));
        }
    }
    std::vector<double> values(x.size());
    compiled->evaluate(x.data(), y.data(), values.data(), x.size(), 0);
    for (std::size_t k = 0; k < x.size(); ++k) {
        std::cout << x[k] << ' ' << y[k] << ' ' << values[k] << '\n';
    }
    return 0;
}
