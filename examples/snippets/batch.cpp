/*
 * Parses x*x - y once and evaluates it over four points in one batch call, printing -1 0 3 8.
 */
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "Quorlin.h"

int main() {
    Parser parser;
    std::string message;
    parser.init("x*x - y");
    if (!parser.parse(message)) {
        return 1;
    }

    const std::size_t n = 4;
    std::vector<double> xs{0, 1, 2, 3}, ys{1, 1, 1, 1}, values(n);
    parser.evaluate(xs.data(), ys.data(), values.data(), n);  // values[i] is evaluate(xs[i], ys[i])
    for (double v : values) {
        std::cout << v << ' ';
    }
    std::cout << '\n';
}
