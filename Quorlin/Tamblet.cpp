// Tamblet: reads expressions line by line, lists each line's postfix program
// and prints its value at x = 2, y = 0, or the parser's message. Stops on the
// line "q" or at the end of input; arguments are ignored.
#include <iostream>
#include <string>

#include "Quorlin.h"

int main() {
    std::string inputLine;
    Parser parser;
    for (;;) {
        std::cout << "Enter a line:" << std::endl;
        std::getline(std::cin, inputLine);
        // A last line without its line feed leaves the stream at end of input,
        // so it is not processed, like a failed read.
        if (!std::cin.good() || inputLine == "q") {
            break;
        }
        // As a NUL-terminated text: a NUL byte ends what the parser sees.
        parser.init(inputLine.c_str());
        std::string message;
        if (parser.parse(message)) {
            std::cout << "Line is parsed successfully!" << std::endl;
            for (std::size_t i = 0; i < parser.rpn.size(); ++i) {
                std::cout << parser.rpn[i] << std::endl;
            }
            const double res = parser.evaluate(2.0, 0.0);
            std::cout << "= " << res << std::endl;
        } else {
            std::cout << message << std::endl;
        }
    }
    return 0;
}
