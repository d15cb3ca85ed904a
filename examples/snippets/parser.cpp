/*
 * Parses a line, prints its postfix tokens and its value, then reuses the same parser for a line
 * that fails.
 */
#include <iostream>
#include <string>

#include "Quorlin.h"

int main() {
    Parser parser;
    std::string message;
    parser.init("2*x + sin(y)");
    if (!parser.parse(message)) {
        std::cerr << message << '\n';  // "Syntax error", ...
        return 1;
    }
    for (const Token& token : parser.rpn) {
        std::cout << token << '\n';
    }
    std::cout << "= " << parser.evaluate(1.5, 0.25) << '\n';

    parser.init("2*x 3");
    if (!parser.parse(message)) {
        std::cout << message << '\n';
    }
}
