/*
 * Evaluates one compiled expression at (3, 4), which gives 5, then over three points in a batch.
 */
#include <iostream>
#include <vector>

#include "Expression.h"

int main() {
    const quorlin::Expression f("sqrt(x*x + y*y)", quorlin::FunctionTable::standard());
    std::cout << f(3, 4) << '\n';  // one point

    std::vector<double> xs{0, 1, 2}, ys{1, 1, 1}, out(3);
    f.evaluate(xs.data(), ys.data(), out.data(), out.size(), 0);  // all cores
    for (double v : out) {
        std::cout << v << '\n';
    }
}
