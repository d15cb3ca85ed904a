/*
 * Evaluates a line of three named variables at one point and over columns, then provokes the
 * errors for an unknown name and a bad variable list.
 */
#include <iostream>
#include <stdexcept>
#include <vector>

#include "Expression.h"

int main() {
    quorlin::Options options;
    options.syntax = quorlin::Syntax::Standard;
    // This order fixes the index of each variable in `values` and `columns` below.
    options.variables = {"v0", "t", "a"};
    const quorlin::Expression s("v0*t + a*t^2/2", quorlin::FunctionTable::standard(), options);

    const double values[] = {3, 2, 10};  // v0, t, a: in the order of variables()
    std::cout << s(values) << '\n';      // 3*2 + 10*4/2

    // Columns: columns[i] holds variable i's values.
    const std::vector<double> v0 = {0, 1, 2};
    const std::vector<double> t = {1, 1, 1};
    const std::vector<double> a = {2, 2, 2};
    const double* columns[] = {v0.data(), t.data(), a.data()};
    std::vector<double> result(3);
    // Point i takes element i of each column: 0*1 + 2*1/2 = 1, then 2 and 3.
    s.evaluate(columns, result.data(), result.size());
    std::cout << result[0] << ' ' << result[1] << ' ' << result[2] << '\n';

    try {
        quorlin::Expression("v0 + z", quorlin::FunctionTable::standard(), options);
    } catch (const quorlin::ParseError& error) {
        std::cout << error.what() << " at " << error.position() << '\n';
    }
    try {
        // sin is already a function in the standard table, so it is refused as a variable.
        options.variables = {"t", "sin"};
        quorlin::Expression("t", quorlin::FunctionTable::standard(), options);
    } catch (const std::invalid_argument& error) {
        std::cout << error.what() << '\n';
    }
}
