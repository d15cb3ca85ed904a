/*
 * Adds two functions to the global table before parsing a line that calls them, then prints 5 + 2
 * = 7.
 */
#include <cmath>
#include <iostream>
#include <map>
#include <string>

#include "Quorlin.h"

// The global table, defined in the library.
extern std::map<std::string, FunctionDescriptor> functions;

double hypot2(double a, double b) { return std::hypot(a, b); }

int main() {
    // The cast picks the double overload of std::sqrt, whose name alone is ambiguous.
    functions["sqrt"] = {static_cast<double (*)(double)>(std::sqrt), 1};
    functions["hypot"] = {
        reinterpret_cast<double (*)(double)>(reinterpret_cast<void (*)()>(hypot2)), 2};

    Parser parser;
    std::string message;
    parser.init("hypot(x, y) + sqrt(x)");
    if (!parser.parse(message)) {
        return 1;
    }
    std::cout << parser.evaluate(4, 3) << '\n';  // hypot2(4, 3) + sqrt(4)
}
