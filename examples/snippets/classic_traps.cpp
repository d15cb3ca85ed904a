#include <iostream>
#include <string>

#include "Expression.h"

// Prints the value of a line of the classic syntax at (x, y) = (2, 0), or the
// parser's message.
void show(const std::string& text) {
    try {
        const double value = quorlin::Expression(text)(2, 0);
        std::cout << text << " = " << value << '\n';
    } catch (const quorlin::ParseError& error) {
        std::cout << text << ": " << error.what() << '\n';
    }
}

int main() {
    show("8-4-2");       // 8-(4-2): chains group to the right
    show("(8-4)-2");     // parentheses for left grouping
    show("8/4/2");       // 8/(4/2)
    show("1-2+3");       // 1-(2+3)
    show("2*x+1");       // * and / bind tighter
    show("-x");          // no unary minus
    show("0-x");         // write 0-x
    show("sqrt(x)");     // the global table has sin and cos only: sqrt is passed over
    show("sin(1,2)");    // a one-argument function takes the last argument
    show("3*sin(5,2)");  // and leaves the first to the operator: 5*sin(2)
    show("1e3");         // no exponent: 1 then the name e3
}
