// Fuzz target for the console program's line handling. The input bytes are
// the program's whole standard input; its main loop runs in this process with
// std::cin reading the input and std::cout writing to a string. The output
// must be exactly the dialogue that the library's results for each line give,
// and the loop must end with status 0.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "Quorlin.h"
#include "fuzz_check.h"

int tambletMain();

namespace {

// The dialogue for the given input, built from the library directly: a prompt
// before every read; the lines up to the first "q" that end in a line feed are
// processed; an unterminated last line is not.
std::string expectedDialogue(const std::string& input) {
    std::ostringstream out;
    Parser parser;
    std::size_t start = 0;
    for (;;) {
        out << "Enter a line:\n";
        const std::size_t end = input.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line == "q") {
            break;
        }
        parser.init(line.c_str());
        std::string message;
        if (!parser.parse(message)) {
            out << message << '\n';
            continue;
        }
        out << "Line is parsed successfully!\n";
        for (const Token& token : parser.rpn) {
            out << token << '\n';
        }
        out << "= " << parser.evaluate(2.0, 0.0) << '\n';
    }
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::stringbuf in(input, std::ios::in);
    std::stringbuf out(std::ios::out);
    std::streambuf* const oldIn = std::cin.rdbuf(&in);
    std::streambuf* const oldOut = std::cout.rdbuf(&out);
    std::cin.clear();
    std::cout.clear();
    const int status = tambletMain();
    std::cin.rdbuf(oldIn);
    std::cout.rdbuf(oldOut);
    std::cin.clear();
    std::cout.clear();

    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(out.str() == expectedDialogue(input));
    return 0;
}
