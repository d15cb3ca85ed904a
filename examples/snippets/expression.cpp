/*
 * Compiles one expression, evaluates it at a single point and then over arrays, and prints the
 * tokens of its compiled program.
 */
#include <iostream>
#include <vector>

#include "Expression.h"

int main() {
    const quorlin::Expression f("sqrt(x*x + y*y) * sin(y)", quorlin::FunctionTable::standard());
    std::cout << f(3, 4) << '\n';  // one point

    const std::size_t n = 5;
    std::vector<double> xs(n), ys(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = static_cast<double>(i);
        ys[i] = 1;
    }
    f.evaluate(xs.data(), ys.data(), out.data(), n);     // arrays, this thread
    // Overwrites `out` with the same five points, so the loop below prints this second run.
    f.evaluate(xs.data(), ys.data(), out.data(), n, 0);  // arrays, all cores
    for (double v : out) {
        std::cout << v << ' ';
    }
    std::cout << '\n';

    for (const Token& token : f.program()) {
        std::cout << token << "; ";
    }
    std::cout << '\n';
}
