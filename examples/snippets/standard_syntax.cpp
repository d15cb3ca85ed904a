/*
 * Shows what the standard syntax accepts, from conditionals to left grouping, and the error for an
 * unknown function.
 */
#include <iostream>

#include "Expression.h"

int main() {
    quorlin::Options options;
    options.syntax = quorlin::Syntax::Standard;
    const quorlin::Expression f("x < 0 ? 0 : -x^2 + 1e-3", quorlin::FunctionTable::standard(),
                                options);
    std::cout << f(2, 0) << '\n';   // -(2^2) + 0.001
    std::cout << f(-1, 0) << '\n';  // the condition holds
    std::cout << (f.syntax() == quorlin::Syntax::Standard) << '\n';

    const quorlin::Expression g("x - y - 1", quorlin::FunctionTable::standard(), options);
    // This prints 3; the classic right grouping would give 5 - (1 - 1) = 5.
    std::cout << g(5, 1) << '\n';  // (5 - 1) - 1
    try {
        quorlin::Expression("sinn(x)", quorlin::FunctionTable::standard(), options);
    } catch (const quorlin::ParseError& error) {
        std::cout << error.what() << " at " << error.position() << '\n';
    }
}
