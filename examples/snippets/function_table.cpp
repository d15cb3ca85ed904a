#include <cmath>
#include <iostream>

#include "Expression.h"

double square(double v) { return v * v; }
double mean(double a, double b) { return (a + b) / 2; }

int main() {
    quorlin::FunctionTable table = quorlin::FunctionTable::standard();
    table.define("square", square);  // one argument
    table.define("mean", mean);      // two, in the order written
    table.erase("floor");

    const quorlin::Expression f("mean(square(x), y) + floor(y)", table);
    std::cout << f(3, 1) << '\n';  // floor is passed over: mean(9, 1) + 1
    std::cout << table.contains("mean") << ' ' << table.argumentCount("mean") << '\n';

    table.define("square", std::sqrt);  // changes the table, not f
    std::cout << f(3, 1) << '\n';
}
