// Prints the values of quorlin::Expression for the differential tests of the
// Python package, as the bits of each double in hexadecimal.
//
//   quorlin_values standard|global jit|interpreter [exact|fast [classic|standard]] < input
//
// The lines are read in the classic syntax unless the fifth argument says
// standard.
// Input: the number of points n, then n lines "x y" (the bits of each double
// in hexadecimal), then one line per expression, its bytes in hexadecimal.
// Output per expression: "E <position> <message>" where the parser refuses
// it, otherwise "P" and "B" lines, each with n values: those of the
// single-point call and of the batch evaluation.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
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

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

void printValues(char kind, const std::vector<double>& values) {
    std::cout << kind;
    for (const double v : values) {
        char text[24];
        std::snprintf(text, sizeof text, " %016" PRIx64, bitsOf(v));
        std::cout << text;
    }
    std::cout << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::cerr << "usage: quorlin_values standard|global jit|interpreter "
                     "[exact|fast [classic|standard]] < input\n";
        return 2;
    }
    const quorlin::Precision precision = argc >= 4 && std::string(argv[3]) == "fast"
                                             ? quorlin::Precision::Fast
                                             : quorlin::Precision::Exact;
    const quorlin::Syntax syntax = argc == 5 && std::string(argv[4]) == "standard"
                                       ? quorlin::Syntax::Standard
                                       : quorlin::Syntax::Classic;
    const std::string tableName = argv[1];
    const quorlin::FunctionTable table = tableName == "standard"
                                             ? quorlin::FunctionTable::standard()
                                             : quorlin::FunctionTable::global();
    const quorlin::Backend backend = std::string(argv[2]) == "interpreter"
                                         ? quorlin::Backend::Interpreter
                                         : quorlin::Backend::Jit;
    std::size_t count = 0;
    std::cin >> count;
    std::vector<double> x(count);
    std::vector<double> y(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string xs;
        std::string ys;
        std::cin >> xs >> ys;
        x[i] = fromBits(std::stoull(xs, nullptr, 16));
        y[i] = fromBits(std::stoull(ys, nullptr, 16));
    }
    std::string hex;
    std::getline(std::cin, hex);
    while (std::getline(std::cin, hex)) {
        const std::string text = fromHex(hex);
        try {
            const quorlin::Expression e(text, table, quorlin::Options{backend, precision, syntax});
            std::vector<double> values(count);
            for (std::size_t i = 0; i < count; ++i) {
                values[i] = e(x[i], y[i]);
            }
            printValues('P', values);
            e.evaluate(x.data(), y.data(), values.data(), count);
            printValues('B', values);
        } catch (const quorlin::ParseError& error) {
            std::cout << "E " << error.position() << ' ' << error.what() << '\n';
        }
    }
    return 0;
}
