// A client of the evaluator module Quorlin.o. The module has no parser, so the
// client writes the postfix program itself: sin(x)+1 is X, NAME sin, NUMBER 1,
// PLUS. Build it against the module alone, from the source tree's root, with
// one command (shown here on two lines):
//
//   g++ -std=c++17 -I evaluator-module examples/module_client.cpp
//       build/evaluator-module/Quorlin.o -o build/module_client
#include "Quorlin.h"

#include <iostream>

namespace {

// Evaluates the program at (x, 0) and prints the value, or the module's
// message when the program names a function that the table does not hold.
void show(Rpn& program, double x) {
    try {
        const double value = program.evaluate(x, 0);
        std::cout << "x = " << x << ": " << value << std::endl;
    } catch (const RunError& error) {
        std::cout << "x = " << x << ": " << error.errorText << std::endl;
    }
}

}  // namespace

int main() {
    Rpn program;
    program.push_back(Token(Token::X, 0, ""));
    program.push_back(Token(Token::NAME, 0, "sin"));
    program.push_back(Token(Token::NUMBER, 1, ""));
    program.push_back(Token(Token::PLUS, 0, ""));

    std::cout << "Program:";
    for (const Token& token : program) {
        std::cout << ' ' << token;
    }
    std::cout << std::endl;

    for (double x : {0.0, 0.5, 1.0, 1.5707963267948966, 3.0}) {
        show(program, x);
    }

    // With a name that the table does not hold, evaluation stops with RunError.
    program[1].name = "tan";
    show(program, 1.0);
    return 0;
}
