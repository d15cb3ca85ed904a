// Fuzz target for the library. The input bytes are one line, cut at the first
// NUL as the console program passes lines. Checked for every line:
// - the scanner yields tokens of known kinds, always moves forward and ends in
//   ENDLINE for good, and a numeral's value or range error is std::stod's;
// - parse() succeeds, or fails with one of the parser's three messages and
//   leaves a successful caller's message alone;
// - parsing the same line again, on the same parser and on a fresh one, gives
//   the same result and the same program;
// - a parsed program holds only the kinds the parser emits and never runs short
//   of stack values with the shipped function table;
// - evaluate() changes neither the program nor the table and gives the same
//   bits when repeated, at ordinary and at IEEE special values, and the batch
//   evaluate() gives the same values as the single-point one (NaN wherever it
//   gives NaN, of either sign).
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
#include <vector>

#include "Quorlin.h"
#include "fuzz_check.h"

extern std::map<std::string, FunctionDescriptor> functions;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Point {
    double x;
    double y;
};

const Point points[] = {
    {0.0, 0.0},
    {2.0, 0.0},
    {-1.5, -0.0},
    {inf, -inf},
    {nan, 1.0},
    {-inf, nan},
    {std::numeric_limits<double>::max(), -std::numeric_limits<double>::denorm_min()},
};

bool emittedByParser(const Token& token) {
    switch (token.lex) {
        case Token::NUMBER:
            return token.name.empty() && std::isfinite(token.number) && token.number >= 0;
        case Token::NAME: return !token.name.empty() && token.number == 0;
        case Token::X:
        case Token::Y:
        case Token::PLUS:
        case Token::MINUS:
        case Token::MUL:
        case Token::DIV: return token.name.empty() && token.number == 0;
        default: return false;
    }
}

// Walks the program counting stack values, as evaluate() would with the
// shipped table: true when no operator or function finds fewer values than it
// takes and at least one value is left at the end.
bool neverShortOfValues(const Rpn& program) {
    std::size_t depth = 0;
    for (const Token& token : program) {
        std::size_t takes = 0;
        std::size_t gives = 1;
        switch (token.lex) {
            case Token::PLUS:
            case Token::MINUS:
            case Token::MUL:
            case Token::DIV: takes = 2; break;
            case Token::NAME: {
                const auto entry = functions.find(token.name);
                if (entry == functions.end()) {
                    gives = 0;  // passed over
                } else {
                    takes = static_cast<std::size_t>(entry->second.argCount);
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
    return depth >= 1;
}

// Scans the line twice in step: once with getToken() alone, once peeking twice
// before every getToken(). Both must see the same tokens and the same errors.
void checkScanner(const std::string& line) {
    Scanner getting;
    Scanner peeking;
    getting.init(line.c_str());
    peeking.init(line.c_str());
    FUZZ_CHECK(getting.len == static_cast<int>(line.size()));
    for (;;) {
        const int before = getting.curpos;
        const Token lexemeBefore = getting.lexeme;
        Token got(Token::ILLEGAL, 0, "");
        bool gettingThrew = false;
        try {
            got = getting.getToken();
        } catch (const std::out_of_range&) {
            gettingThrew = true;
        }
        bool peekingThrew = false;
        try {
            const Token peeked = peeking.peekToken();
            FUZZ_CHECK(&peeking.peekToken() == &peeking.lexeme);
            FUZZ_CHECK(sameToken(peeking.peekToken(), peeked));
            FUZZ_CHECK(sameToken(peeking.getToken(), peeked));
        } catch (const std::out_of_range&) {
            peekingThrew = true;
        }
        FUZZ_CHECK(gettingThrew == peekingThrew);
        if (gettingThrew || got.lex == Token::NUMBER) {
            // The numeral's value, or its range error, is std::stod's on the
            // same text (this process keeps the "C" locale).
            std::size_t start = static_cast<std::size_t>(before);
            while (line[start] != '\0' && std::strchr(" \t\n\v\f\r", line[start]) != nullptr) {
                ++start;
            }
            const std::string text = line.substr(start, getting.curpos - start);
            bool referenceThrew = false;
            double reference = 0;
            try {
                reference = std::stod(text);
            } catch (const std::out_of_range&) {
                referenceThrew = true;
            }
            FUZZ_CHECK(gettingThrew == referenceThrew);
            FUZZ_CHECK(gettingThrew || sameBits(got.number, reference));
        }
        FUZZ_CHECK(getting.curpos == peeking.curpos);
        FUZZ_CHECK(!getting.lexemeReady && !peeking.lexemeReady);
        FUZZ_CHECK(getting.curpos <= getting.len);
        if (gettingThrew) {
            // A numeral beyond a normal double: consumed, nothing buffered and
            // the buffer unchanged.
            FUZZ_CHECK(getting.curpos > before);
            FUZZ_CHECK(sameToken(getting.lexeme, lexemeBefore));
            continue;
        }
        FUZZ_CHECK(got.lex >= Token::NUMBER && got.lex <= Token::ILLEGAL);
        if (got.lex == Token::ENDLINE) {
            FUZZ_CHECK(getting.curpos == getting.len);
            FUZZ_CHECK(getting.peekToken().lex == Token::ENDLINE);
            FUZZ_CHECK(getting.getToken().lex == Token::ENDLINE);
            return;
        }
        FUZZ_CHECK(getting.curpos > before);
        FUZZ_CHECK(got.lex == Token::NAME || got.name.empty());
        FUZZ_CHECK(got.lex == Token::NUMBER || got.number == 0);
    }
}

bool knownMessage(const std::string& message) {
    return message == Parser::syntaxErrorMessage || message == Parser::numberRangeMessage ||
           message == Parser::tooDeepMessage;
}

// Lives across inputs, as the console program's parser lives across lines, so
// that state left behind by one line shows up in the next.
Parser longLivedParser;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string line = bytes.substr(0, bytes.find('\0'));

    checkScanner(line);

    const std::string untouched = "untouched";
    std::string message = untouched;
    longLivedParser.init(line.c_str());
    const bool parsed = longLivedParser.parse(message);
    const Rpn program = longLivedParser.rpn;
    if (parsed) {
        FUZZ_CHECK(message == untouched);
    } else {
        FUZZ_CHECK(knownMessage(message));
        if (message == Parser::tooDeepMessage) {
            FUZZ_CHECK(line.size() > static_cast<std::size_t>(Parser::maxDepth));
        }
    }

    // The same line again gives the same result, on this parser and on a new one.
    std::string again = untouched;
    longLivedParser.init(line.c_str());
    FUZZ_CHECK(longLivedParser.parse(again) == parsed);
    FUZZ_CHECK(again == message);
    FUZZ_CHECK(sameProgram(longLivedParser.rpn, program));

    Parser fresh;
    std::string freshMessage = untouched;
    fresh.init(line.c_str());
    FUZZ_CHECK(fresh.parse(freshMessage) == parsed);
    FUZZ_CHECK(freshMessage == message);
    FUZZ_CHECK(sameProgram(fresh.rpn, program));

    if (parsed) {
        for (const Token& token : program) {
            FUZZ_CHECK(emittedByParser(token));
        }
        FUZZ_CHECK(neverShortOfValues(program));

        NullBuffer nullBuffer;
        std::ostream listing(&nullBuffer);
        for (const Token& token : program) {
            listing << token << '\n';
        }
    }

    // Evaluated after a failure too, where the program is what the parser had
    // appended before the error (nothing forbids the call).
    const std::size_t tableSize = functions.size();
    constexpr std::size_t count = std::size(points);
    double xs[count];
    double ys[count];
    double values[count];
    for (std::size_t i = 0; i < count; ++i) {
        xs[i] = points[i].x;
        ys[i] = points[i].y;
        values[i] = fresh.evaluate(xs[i], ys[i]);
        FUZZ_CHECK(sameBits(fresh.rpn.evaluate(xs[i], ys[i]), values[i]));
        FUZZ_CHECK(sameBits(longLivedParser.evaluate(xs[i], ys[i]), values[i]));
    }
    // The batch evaluation gives the single-point results, in one block of
    // points and across several, also when it writes over one of its inputs:
    // bit for bit, but a NaN may come out with the other sign.
    constexpr std::size_t batchCount = 3 * 256 + 5;
    std::vector<double> batchX(batchCount);
    std::vector<double> batchY(batchCount);
    for (std::size_t i = 0; i < batchCount; ++i) {
        batchX[i] = xs[i % count];
        batchY[i] = ys[i % count];
    }
    for (const std::size_t n : {std::size_t{1}, count, batchCount}) {
        std::vector<double> batch(n);
        fresh.evaluate(batchX.data(), batchY.data(), batch.data(), n);
        std::vector<double> overX(batchX.begin(), batchX.begin() + n);
        fresh.rpn.evaluate(overX.data(), batchY.data(), overX.data(), n);
        std::vector<double> overY(batchY.begin(), batchY.begin() + n);
        longLivedParser.evaluate(batchX.data(), overY.data(), overY.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            FUZZ_CHECK(sameValue(batch[i], values[i % count]));
            FUZZ_CHECK(sameValue(overX[i], values[i % count]));
            FUZZ_CHECK(sameValue(overY[i], values[i % count]));
        }
    }
    FUZZ_CHECK(sameProgram(fresh.rpn, program));
    FUZZ_CHECK(functions.size() == tableSize);
    return 0;
}
