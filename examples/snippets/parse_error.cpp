/*
 * Prints a parse error's message and position, then the line with a caret under that position.
 */
#include <iostream>
#include <string>

#include "Expression.h"

int main() {
    const std::string text = "2*x 3";
    try {
        const quorlin::Expression f(text);
    } catch (const quorlin::ParseError& error) {
        std::cout << error.what() << " at " << error.position() << '\n';
        std::cout << "  " << text << '\n';
        std::cout << "  " << std::string(error.position(), ' ') << "^\n";
    }
}
