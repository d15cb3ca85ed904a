// Prints the values of standard-syntax lines for the oracle test
// (standard_oracle.py), as the bits of each double in hexadecimal, after
// checking that every backend and call form gives the same bits.
//
//   standard_values < input
//
// An input that starts with "named" holds lines of named variables (named()
// below); otherwise:
//
// Input: the number of points n, then n lines "x y" (the bits of each double
// in hexadecimal), then one line per expression: "E " or "F " and the text;
// "F" asks for Precision::Fast as well, for lines whose functions Fast
// computes exactly. Output per expression, one line: "error <position>
// <message>" where the parser refuses it; "mismatch <what>" where two ways
// of evaluating it differ (any two NaNs count as the same); otherwise "ok"
// and the n values.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Expression.h"

namespace {

std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double fromBits(std::uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b); }

// More points than two tasks of the parallel overload take, so that it
// splits them between threads.
constexpr std::size_t parallelPoints = 2 * 16384 + 100;

// The first of the call forms' results (the parallel one over the points
// repeated) that differs from `values`, as a message; empty where none does.
std::string firstDifference(const std::string& name, const std::vector<double>& point,
                            const std::vector<double>& batch, const std::vector<double>& inPlace,
                            const std::vector<double>& parallel,
                            const std::vector<double>& values) {
    const std::size_t n = values.size();
    const struct {
        const char* form;
        const std::vector<double>& got;
    } forms[] = {{"point", point}, {"batch", batch}, {"in place", inPlace}, {"parallel", parallel}};
    for (const auto& form : forms) {
        for (std::size_t i = 0; i < form.got.size(); ++i) {
            if (!same(form.got[i], values[i % n])) {
                std::ostringstream out;
                out << name << " " << form.form << " at point " << i % n << ": " << std::hex
                    << bitsOf(form.got[i]) << " against " << bitsOf(values[i % n]);
                return out.str();
            }
        }
    }
    return "";
}

// Every backend, precision and call form of `line` against the first one
// (the interpreter's single point, Exact); the message of the first
// difference, or empty.
std::string check(const std::string& line, bool fast, const std::vector<double>& xs,
                  const std::vector<double>& ys, std::vector<double>& values) {
    const quorlin::FunctionTable table = quorlin::FunctionTable::standard();
    const std::size_t n = xs.size();
    std::vector<double> bigX(parallelPoints);
    std::vector<double> bigY(parallelPoints);
    for (std::size_t i = 0; i < parallelPoints; ++i) {
        bigX[i] = xs[i % n];
        bigY[i] = ys[i % n];
    }
    values.assign(n, 0);
    bool first = true;
    for (const quorlin::Precision precision :
         {quorlin::Precision::Exact, quorlin::Precision::Fast}) {
        if (precision == quorlin::Precision::Fast && !fast) {
            continue;
        }
        for (const quorlin::Backend backend :
             {quorlin::Backend::Interpreter, quorlin::Backend::Jit}) {
            quorlin::Options options;
            options.backend = backend;
            options.precision = precision;
            options.syntax = quorlin::Syntax::Standard;
            const quorlin::Expression e(line, table, options);
            const std::string name =
                std::string(backend == quorlin::Backend::Jit ? "jit" : "interpreter") +
                (precision == quorlin::Precision::Fast ? " fast" : " exact");
            std::vector<double> point(n);
            for (std::size_t i = 0; i < n; ++i) {
                point[i] = e(xs[i], ys[i]);
            }
            if (first) {
                values = point;
                first = false;
            }
            std::vector<double> batch(n);
            e.evaluate(xs.data(), ys.data(), batch.data(), n);
            std::vector<double> inPlace = xs;
            e.evaluate(inPlace.data(), ys.data(), inPlace.data(), n);
            std::vector<double> parallel(parallelPoints);
            e.evaluate(bigX.data(), bigY.data(), parallel.data(), parallelPoints, 0);
            std::string difference = firstDifference(name, point, batch, inPlace, parallel, values);
            if (!difference.empty()) {
                return difference;
            }
        }
    }
    return "";
}

// The same for a line of named variables: the values form, the columns, the
// columns into a column and the parallel columns, against the interpreter's
// values form.
std::string checkNamed(const std::string& line, const std::vector<std::string>& names, bool fast,
                       const std::vector<std::vector<double>>& columns,
                       std::vector<double>& values) {
    const quorlin::FunctionTable table = quorlin::FunctionTable::standard();
    const std::size_t n = columns.front().size();
    const std::size_t variables = names.size();
    std::vector<std::vector<double>> big(variables, std::vector<double>(parallelPoints));
    std::vector<const double*> pointers;
    std::vector<const double*> bigPointers;
    for (std::size_t v = 0; v < variables; ++v) {
        for (std::size_t i = 0; i < parallelPoints; ++i) {
            big[v][i] = columns[v][i % n];
        }
        pointers.push_back(columns[v].data());
        bigPointers.push_back(big[v].data());
    }
    values.assign(n, 0);
    bool first = true;
    for (const quorlin::Precision precision :
         {quorlin::Precision::Exact, quorlin::Precision::Fast}) {
        if (precision == quorlin::Precision::Fast && !fast) {
            continue;
        }
        for (const quorlin::Backend backend :
             {quorlin::Backend::Interpreter, quorlin::Backend::Jit}) {
            quorlin::Options options;
            options.backend = backend;
            options.precision = precision;
            options.syntax = quorlin::Syntax::Standard;
            options.variables = names;
            const quorlin::Expression e(line, table, options);
            const std::string name =
                std::string(backend == quorlin::Backend::Jit ? "jit" : "interpreter") +
                (precision == quorlin::Precision::Fast ? " fast" : " exact");
            std::vector<double> point(n);
            std::vector<double> at(variables);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t v = 0; v < variables; ++v) {
                    at[v] = columns[v][i];
                }
                point[i] = e(at.data());
            }
            if (first) {
                values = point;
                first = false;
            }
            std::vector<double> batch(n);
            e.evaluate(pointers.data(), batch.data(), n);
            std::vector<double> inPlace = columns.front();
            std::vector<const double*> inPlacePointers = pointers;
            inPlacePointers.front() = inPlace.data();
            e.evaluate(inPlacePointers.data(), inPlace.data(), n);
            std::vector<double> parallel(parallelPoints);
            e.evaluate(bigPointers.data(), parallel.data(), parallelPoints, 0);
            std::string difference = firstDifference(name, point, batch, inPlace, parallel, values);
            if (!difference.empty()) {
                return difference;
            }
        }
    }
    return "";
}

void printValues(const std::vector<double>& values) {
    std::printf("ok");
    for (const double value : values) {
        std::printf(" %" PRIx64, bitsOf(value));
    }
    std::printf("\n");
}

// Input "named m n", then n lines of m columns' values, then per line "E" or
// "F", the count of variables k, their k names, ";" and the text.
int named() {
    std::size_t m = 0;
    std::size_t n = 0;
    if (!(std::cin >> m >> n) || m == 0 || n == 0) {
        std::fprintf(stderr, "standard_values: expected the columns and the points\n");
        return 2;
    }
    std::vector<std::vector<double>> columns(m, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t v = 0; v < m; ++v) {
            std::uint64_t bits = 0;
            std::cin >> std::hex >> bits >> std::dec;
            columns[v][i] = fromBits(bits);
        }
    }
    std::string line;
    std::getline(std::cin, line);
    std::vector<double> values;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string precision;
        std::size_t k = 0;
        in >> precision >> k;
        std::vector<std::string> names(k);
        for (std::string& name : names) {
            in >> name;
        }
        const std::size_t separator = line.find(" ; ");
        if (!in || k > m || separator == std::string::npos) {
            std::fprintf(stderr, "standard_values: a bad line of named variables\n");
            return 2;
        }
        const std::vector<std::vector<double>> used(columns.begin(),
                                                    columns.begin() + static_cast<long>(k));
        try {
            const std::string mismatch =
                checkNamed(line.substr(separator + 3), names, precision == "F", used, values);
            if (!mismatch.empty()) {
                std::printf("mismatch %s\n", mismatch.c_str());
                continue;
            }
        } catch (const quorlin::ParseError& error) {
            std::printf("error %zu %s\n", error.position(), error.what());
            continue;
        }
        printValues(values);
    }
    return 0;
}

}  // namespace

int main() {
    if (std::cin.peek() == 'n') {
        std::string word;
        std::cin >> word;
        return named();
    }
    std::size_t n = 0;
    if (!(std::cin >> n) || n == 0) {
        std::fprintf(stderr, "standard_values: expected the number of points\n");
        return 2;
    }
    std::vector<double> xs(n);
    std::vector<double> ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::cin >> std::hex >> x >> y >> std::dec;
        xs[i] = fromBits(x);
        ys[i] = fromBits(y);
    }
    std::string line;
    std::getline(std::cin, line);
    std::vector<double> values;
    while (std::getline(std::cin, line)) {
        if (line.size() < 2) {
            std::fprintf(stderr, "standard_values: a line must start with 'E ' or 'F '\n");
            return 2;
        }
        const std::string text = line.substr(2);
        try {
            const std::string mismatch = check(text, line[0] == 'F', xs, ys, values);
            if (!mismatch.empty()) {
                std::printf("mismatch %s\n", mismatch.c_str());
                continue;
            }
        } catch (const quorlin::ParseError& error) {
            std::printf("error %zu %s\n", error.position(), error.what());
            continue;
        }
        std::printf("ok");
        for (const double value : values) {
            std::printf(" %" PRIx64, bitsOf(value));
        }
        std::printf("\n");
    }
    return 0;
}
