// Fuzz target for the evaluator module. The input is a small script, one
// command per line, that builds a postfix program the way a client does:
//   s<text>  scan <text> with getToken() and append its tokens up to ENDLINE
//   p<text>  scan <text> peeking twice before every getToken(); append all
//            tokens, the final ENDLINE included
//   t<bytes> append raw tokens, three bytes each: kind (also outside the
//            module's range), name and number, chosen from small tables
//   f        add client entries to the function table: "f2" with two
//            arguments, "f3" and "f0" with counts the module passes over
//   e        evaluate the program now
//   c        clear the program
// Any other line is scanned like "s". At the end the program is evaluated once
// more and the client entries are removed. Checked: the scanner yields only the
// module's kinds and moves forward; evaluate() throws RunError("Unknown
// function") exactly when the program names a missing function, leaves the
// program alone and repeats bit for bit; the table is as it was afterwards.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Quorlin.h"
#include "fuzz_check.h"

extern std::map<std::string, FunctionDescriptor> functions;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

const char* const names[] = {"sin", "cos", "tan", "SIN", "", "f2", "f3", "f0", "x"};
const double numbers[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          0.5,
                          2.0,
                          std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::denorm_min(),
                          inf,
                          -inf,
                          nan};

struct Point {
    double x;
    double y;
};
const Point points[] = {{0.0, 0.0}, {2.0, 0.0}, {-3.0, inf}, {nan, -0.0}};

double difference(double u, double v) { return u - v; }

// Stands for entries whose argument count the module passes over: they must
// never be called.
double mustNotBeCalled(double) {
    fuzzCheckFailed("an entry of argument count other than 1 or 2 was called", __FILE__, __LINE__);
}

const std::pair<const char*, FunctionDescriptor> clientEntries[] = {
    {"f2", {reinterpret_cast<double (*)(double)>(reinterpret_cast<void (*)()>(difference)), 2}},
    {"f3", {mustNotBeCalled, 3}},
    {"f0", {mustNotBeCalled, 0}},
};

bool sameTable(const std::map<std::string, FunctionDescriptor>& a,
               const std::map<std::string, FunctionDescriptor>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.function != j->second.function ||
            i->second.argCount != j->second.argCount) {
            return false;
        }
    }
    return true;
}

// Peeks twice, then takes the token: all three must be the same token.
Token peekThenGet(Scanner& scanner) {
    const Token peeked = scanner.peekToken();
    FUZZ_CHECK(sameToken(scanner.peekToken(), peeked));
    const Token taken = scanner.getToken();
    FUZZ_CHECK(sameToken(taken, peeked));
    return taken;
}

void scan(const std::string& text, bool peekFirst, Rpn& program) {
    Scanner scanner;
    scanner.init(text.c_str());
    FUZZ_CHECK(scanner.lexeme.lex == Token::ILLEGAL && !scanner.lexemeReady);
    for (;;) {
        const int before = scanner.curpos;
        const Token lexemeBefore = scanner.lexeme;
        try {
            const Token token = peekFirst ? peekThenGet(scanner) : scanner.getToken();
            FUZZ_CHECK(token.lex >= Token::NUMBER && token.lex <= Token::ILLEGAL);
            FUZZ_CHECK(!scanner.lexemeReady);
            FUZZ_CHECK(scanner.curpos <= scanner.len);
            if (peekFirst || token.lex != Token::ENDLINE) {
                program.push_back(token);
            }
            if (token.lex == Token::ENDLINE) {
                FUZZ_CHECK(scanner.curpos == scanner.len);
                FUZZ_CHECK(scanner.getToken().lex == Token::ENDLINE);
                return;
            }
            FUZZ_CHECK(scanner.curpos > before);
        } catch (const std::out_of_range&) {
            // A numeral beyond a normal double: consumed, nothing buffered and
            // the buffer unchanged.
            FUZZ_CHECK(!scanner.lexemeReady);
            FUZZ_CHECK(scanner.curpos > before);
            FUZZ_CHECK(sameToken(scanner.lexeme, lexemeBefore));
        }
    }
}

void appendRawTokens(const std::string& bytes, Rpn& program) {
    for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
        const int kind = byte(0) % 15 - 2;  // -2 to 12: also kinds the module lacks
        program.push_back(
            Token(kind, numbers[byte(2) % std::size(numbers)], names[byte(1) % std::size(names)]));
    }
}

// Whether evaluation reaches a NAME missing from the table: the walk stops
// earlier where an operator or function finds too few values, since
// evaluation ends there with a NaN.
bool reachesMissingFunction(const Rpn& program) {
    std::size_t depth = 0;
    for (const Token& token : program) {
        std::size_t takes = 0;
        std::size_t gives = 0;
        switch (token.lex) {
            case Token::NUMBER:
            case Token::X:
            case Token::Y: gives = 1; break;
            case Token::PLUS:
            case Token::MINUS:
            case Token::MUL:
            case Token::DIV:
                takes = 2;
                gives = 1;
                break;
            case Token::NAME: {
                const auto entry = functions.find(token.name);
                if (entry == functions.end()) {
                    return true;
                }
                if (entry->second.argCount == 1 || entry->second.argCount == 2) {
                    takes = static_cast<std::size_t>(entry->second.argCount);
                    gives = 1;
                }
                break;
            }
            default: break;
        }
        if (depth < takes) {
            return false;
        }
        depth = depth - takes + gives;
    }
    return false;
}

void evaluateEverywhere(Rpn& program) {
    const Rpn before = program;
    NullBuffer nullBuffer;
    std::ostream listing(&nullBuffer);
    for (const Token& token : program) {
        if (token.lex >= Token::NUMBER && token.lex <= Token::ILLEGAL) {
            listing << token << '\n';
        }
    }
    const bool mustThrow = reachesMissingFunction(program);
    for (const Point& point : points) {
        double first = 0;
        bool threw = false;
        try {
            first = program.evaluate(point.x, point.y);
        } catch (const RunError& error) {
            FUZZ_CHECK(std::strcmp(error.errorText, "Unknown function") == 0);
            threw = true;
        }
        FUZZ_CHECK(threw == mustThrow);
        try {
            const double second = program.evaluate(point.x, point.y);
            FUZZ_CHECK(!threw && sameBits(second, first));
        } catch (const RunError&) {
            FUZZ_CHECK(threw);
        }
        FUZZ_CHECK(sameProgram(program, before));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::map<std::string, FunctionDescriptor> tableBefore = functions;
    std::vector<std::string> added;
    Rpn program;

    const std::string script(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string::npos) {
            end = script.size();
        }
        // Scanned text stops at a NUL, as the scanner takes NUL-terminated text.
        const std::string command = script.substr(start, end - start);
        start = end + 1;
        const std::string rest = command.empty() ? std::string() : command.substr(1);
        switch (command.empty() ? '\0' : command[0]) {
            case 's': scan(rest, false, program); break;
            case 'p': scan(rest, true, program); break;
            case 't': appendRawTokens(rest, program); break;
            case 'f':
                for (const auto& entry : clientEntries) {
                    if (functions.emplace(entry.first, entry.second).second) {
                        added.push_back(entry.first);
                    }
                }
                break;
            case 'e': evaluateEverywhere(program); break;
            case 'c': program.clear(); break;
            default: scan(command, false, program); break;
        }
    }
    evaluateEverywhere(program);

    for (const std::string& name : added) {
        functions.erase(name);
    }
    FUZZ_CHECK(sameTable(functions, tableBefore));
    return 0;
}
