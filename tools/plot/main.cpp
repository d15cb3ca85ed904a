// quorlin-plot: draws an expression in x and y as a heat map or a line plot.
#include <iostream>
#include <string>
#include <vector>

#include "App.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quorlin::plot::run(arguments, std::cout, std::cerr);
}
