// Prints the bits of Parser's values of lines at points, for the browser tests
// to compare with the WebAssembly module's bit for bit. Standard input: a line
// with the number of points n, n lines "X Y" with the bits of each coordinate
// as 16 hexadecimal digits, then the lines to evaluate. Standard output: per
// line, the n values' bits in the same form, separated by spaces, or
// "refused" for a line that the parser refuses. With the argument
// "--standard" the lines are in the standard syntax and bind the standard
// table, as quorlin::Expression reads them; arguments "name=value" after it
// add variables after x and y with those values (decimal numerals, read as
// strtod reads them), in the order given.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Expression.h"
#include "Quorlin.h"

namespace {

double fromBits(std::uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint64_t toBits(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

int main(int argc, char** argv) {
    const bool standard = argc >= 2 && std::strcmp(argv[1], "--standard") == 0;
    if (argc > 1 && !standard) {
        std::cerr << "usage: native_values [--standard [name=value ...]] <points-and-lines\n";
        return 2;
    }
    quorlin::Options options;
    options.syntax = quorlin::Syntax::Standard;
    std::vector<double> settings;
    for (int k = 2; k < argc; ++k) {
        const char* equals = std::strchr(argv[k], '=');
        char* end = nullptr;
        const double value = equals ? std::strtod(equals + 1, &end) : 0;
        if (!equals || end == equals + 1 || *end != '\0') {
            std::cerr << "native_values: not name=value: " << argv[k] << '\n';
            return 2;
        }
        options.variables.emplace_back(argv[k], static_cast<std::size_t>(equals - argv[k]));
        settings.push_back(value);
    }
    std::string text;
    std::size_t count = 0;
    if (!std::getline(std::cin, text) || !(std::istringstream(text) >> count)) {
        std::cerr << "native_values: no point count\n";
        return 2;
    }
    std::vector<double> xs;
    std::vector<double> ys;
    for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        if (!std::getline(std::cin, text) ||
            std::sscanf(text.c_str(), "%" SCNx64 " %" SCNx64, &x, &y) != 2) {
            std::cerr << "native_values: bad point " << k << '\n';
            return 2;
        }
        xs.push_back(fromBits(x));
        ys.push_back(fromBits(y));
    }
    Parser parser;
    while (standard && std::getline(std::cin, text)) {
        try {
            const quorlin::Expression f(text, quorlin::FunctionTable::standard(), options);
            std::vector<double> values(2);
            values.insert(values.end(), settings.begin(), settings.end());
            for (std::size_t k = 0; k < count; ++k) {
                values[0] = xs[k];
                values[1] = ys[k];
                const double value = settings.empty() ? f(xs[k], ys[k]) : f(values.data());
                std::printf("%s%016" PRIx64, k == 0 ? "" : " ", toBits(value));
            }
            std::printf("\n");
        } catch (const quorlin::ParseError&) {
            std::printf("refused\n");
        }
        std::fflush(stdout);
    }
    while (std::getline(std::cin, text)) {
        parser.init(text.c_str());
        std::string message;
        if (!parser.parse(message)) {
            std::cout << "refused\n";
            continue;
        }
        for (std::size_t k = 0; k < count; ++k) {
            std::printf("%s%016" PRIx64, k == 0 ? "" : " ", toBits(parser.evaluate(xs[k], ys[k])));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
