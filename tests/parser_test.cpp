// Tests of Parser: grammar, grouping, errors and their messages, the state
// that failed and repeated parses leave, numerals out of range, long chains,
// the nesting limit, and a randomised comparison with the grammar's tree.
#include "Quorlin.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The message texts are written out here instead of being taken from Parser, so a change of
// wording in the library fails the tests. LimitAndMessage compares them with the library's
// constants directly. The last text contains the limit, so it has to change together with
// Parser::maxDepth.
const char* const kSyntaxError = "Syntax error";
const char* const kOutOfRange = "Number out of range";
const char* const kTooDeep = "Nesting too deep (limit is 1000)";
// What the caller's message holds before parse(); a success must leave it.
const char* const kUntouched = "(caller's text)";

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same bits, or both NaN: both sides run the same IEEE operations, so even
// the sign of a zero must agree.
bool sameDouble(double a, double b) {
    // NaN compares unequal even to itself, and the sign and payload that an operation such as 0/0
    // yields differ between machines, so two NaNs are accepted as equal without looking at their
    // bits.
    if (std::isnan(a) && std::isnan(b)) {
        return true;
    }
    // With ==, 0.0 and -0.0 would count as equal. Comparing the bytes tells them apart, which the
    // case expecting -0.0 in the chain tests depends on.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string hex(double value) {
    // "%a" writes a double exactly, so two values that print alike with six digits can still be
    // told apart in a failure message. The longest text, such as -0x1.fffffffffffffp+1023, is far
    // shorter than this buffer.
    char text[64];
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

// The program written compactly: "1 2 3 * +", numbers in the stream's
// default format, function names as written.
std::string render(const Rpn& rpn) {
    // The default format keeps six significant digits, so DBL_MAX shows as 1.79769e+308 and close
    // neighbours look the same. Tests that need the exact numbers compare the tokens with
    // sameProgram or check the evaluated value.
    std::ostringstream out;
    for (std::size_t i = 0; i < rpn.size(); ++i) {
        if (i > 0) {
            out << ' ';
        }
        const Token& token = rpn[i];
        switch (token.lex) {
            case Token::NUMBER: out << token.number; break;
            case Token::X: out << 'x'; break;
            case Token::Y: out << 'y'; break;
            case Token::PLUS: out << '+'; break;
            case Token::MINUS: out << '-'; break;
            case Token::MUL: out << '*'; break;
            case Token::DIV: out << '/'; break;
            case Token::NAME: out << token.name; break;
            default: out << '#' << token.lex; break;  // no such token belongs in a program
        }
    }
    return out.str();
}

bool sameProgram(const Rpn& a, const Rpn& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Numbers go through sameDouble, so a program with a differently rounded numeral is caught
        // even though render would write both alike.
        if (a[i].lex != b[i].lex || a[i].name != b[i].name ||
            !sameDouble(a[i].number, b[i].number)) {
            return false;
        }
    }
    return true;
}

// The line with control and non-ASCII bytes escaped, for traces.
std::string printable(const std::string& line) {
    std::string out;
    for (const char c : line) {
        // Plain char may be signed. Without this conversion the byte 0xE9 would be negative, would
        // fail the range test for the wrong reason and would be printed by %02X as FFFFFFE9. The
        // backslash is escaped too, so a \x in the output can only be an escape.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return '"' + out + '"';
}

std::string repeat(const std::string& text, int count) {
    std::string out;
    // The count must not be negative: converted to size_t it would become enormous and reserve
    // would throw. Zero gives an empty string, which the tests that split the limit into parts may
    // rely on.
    out.reserve(text.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// The grammar with its right-recursive chain rules, one call per operator,
// exactly as the productions read. The library writes the chains as loops;
// on short lines both must build the same program, fail at the same token
// with the same partial program, and leave the scanner at the same place.
class RecursiveParser {
public:
    // Mirrors the contract of the library's parse: the message is written only on failure, and the
    // program read so far stays in rpn. There is no nesting limit here, so this class suits only
    // shallow lines; on a line nested too deeply its result would differ from the library's, and a
    // far deeper one could exhaust the call stack.
    bool parse(const std::string& line, std::string& message) {
        scanner.init(line.c_str());
        rpn.clear();
        try {
            processF();
            // An expression may end before the line does. Requiring ENDLINE turns the rest, such
            // as the ")" in "x)" or the "y" in "x y", into an error instead of ignoring it.
            skipToken(Token::ENDLINE);
            return true;
        } catch (const ParserException& e) {
            message = e.what();
        } catch (const std::out_of_range&) {
            // The exception comes out of the scanner while it converts a numeral, from a peek as
            // well as from a read, so it may cross any of the functions below.
            message = kOutOfRange;
        }
        return false;
    }

    Scanner scanner;
    Rpn rpn;

private:
    void processF() {
        processT();
        processE();
    }
    void processE() {
        // The token is copied, because the look-ahead is overwritten while the right operand is
        // read and the operator's kind is still needed after that.
        const Token next = scanner.peekToken();
        if (next.lex == Token::PLUS || next.lex == Token::MINUS) {
            skipToken(next.lex);
            processT();
            processE();
            // The push comes after the recursive call, so operators come out in reverse order of
            // reading: "8-4-2" becomes 8 4 2 - -, which means 8-(4-2). If the right operand
            // throws, this line is not reached and the partial program lacks the operator.
            rpn.push_back(Token(next.lex, 0, ""));
        }
    }
    void processT() {
        processM();
        processG();
    }
    void processG() {
        const Token next = scanner.peekToken();
        if (next.lex == Token::MUL || next.lex == Token::DIV) {
            skipToken(next.lex);
            processM();
            // Works as processE does, one precedence level down. All of a product's operators are
            // emitted before control returns to processE, which is why "2*3+4" gives 2 3 * 4 + and
            // multiplication binds tighter.
            processG();
            rpn.push_back(Token(next.lex, 0, ""));
        }
    }
    void processM() {
        // The operand is only peeked at here. When no case matches, the exception leaves the token
        // buffered in the scanner, unlike a mismatch in skipToken, and the tests of the scanner's
        // position tell these two outcomes apart.
        const Token next = scanner.peekToken();
        switch (next.lex) {
            case Token::NUMBER:
            case Token::X:
            case Token::Y:
                rpn.push_back(next);
                skipToken(next.lex);
                return;
            case Token::LPAR:
                skipToken(Token::LPAR);
                processF();
                skipToken(Token::RPAR);
                return;
            case Token::NAME:
                // The name is consumed before the parenthesis is checked and is pushed only after
                // its arguments. Hence "foo" alone fails with an empty program, and "sin(1," fails
                // with just 1 in it.
                skipToken(Token::NAME);
                skipToken(Token::LPAR);
                processF();
                // One comma at most is accepted. In "f(1,2,3)" the second comma meets
                // skipToken(RPAR) and fails, leaving 1 2 in the program. How many arguments the
                // function really takes is not looked at.
                if (scanner.peekToken().lex == Token::COMMA) {
                    skipToken(Token::COMMA);
                    processF();
                }
                skipToken(Token::RPAR);
                rpn.push_back(next);
                return;
            default: throw ParserException(kSyntaxError);
        }
    }
    void skipToken(int kind) {
        // getToken consumes the token before its kind is compared, so a rejected token is gone and
        // a later parse continues behind it.
        if (scanner.getToken().lex != kind) {
            throw ParserException(kSyntaxError);
        }
    }
};

// Parses one line with the library and with the recursive grammar and expects
// the same outcome in every observable respect.
void expectSameAsRecursiveGrammar(const std::string& line) {
    Parser parser;
    parser.init(line.c_str());
    // Both messages start from the same text, so the comparison below also covers success, where
    // neither parser may write to its message.
    std::string message = kUntouched;
    const bool ok = parser.parse(message);

    RecursiveParser reference;
    std::string referenceMessage = kUntouched;
    const bool referenceOk = reference.parse(line, referenceMessage);

    EXPECT_EQ(ok, referenceOk);
    EXPECT_EQ(message, referenceMessage);
    EXPECT_TRUE(sameProgram(parser.rpn, reference.rpn))
        << "library: " << render(parser.rpn) << "\nrecursive: " << render(reference.rpn);
    // Equal position, buffer flag and last lexeme mean that both parsers stopped at the same token
    // and by the same route. A look-ahead left buffered by one and consumed by the other would
    // show here even when program and message agree.
    EXPECT_EQ(parser.scanner.curpos, reference.scanner.curpos);
    EXPECT_EQ(parser.scanner.lexemeReady, reference.scanner.lexemeReady);
    EXPECT_EQ(parser.scanner.lexeme.lex, reference.scanner.lexeme.lex);
}

// One line: parse result, message (kUntouched where it must stay as the
// caller left it), program, and its value at x = 2, y = 0 where it parses.
struct LineCase {
    std::string line;
    bool ok;
    std::string message;
    // For a failing line this is the partial program, that is, the tokens emitted before the
    // error. It pins down where the parse stopped.
    std::string rpn;
    // Not looked at when the line should fail; those rows put 0 here.
    double value;
};

void checkLines(const std::vector<LineCase>& cases) {
    for (const LineCase& c : cases) {
        SCOPED_TRACE(printable(c.line));
        Parser parser;
        parser.init(c.line.c_str());
        std::string message = kUntouched;
        const bool ok = parser.parse(message);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(render(parser.rpn), c.rpn);
        // Both flags are needed. A line that parses against expectation has no meaningful expected
        // value, and a partial program such as "1 2" from "1+2*" is not meant to be run.
        if (ok && c.ok) {
            const double value = parser.evaluate(2, 0);
            EXPECT_TRUE(sameDouble(value, c.value))
                << "value " << value << " (" << hex(value) << "), expected " << c.value << " ("
                << hex(c.value) << ")";
        }
    }
}

// ---------------------------------------------------------------------------
// Lines and their programs

TEST(ParserLines, SameLevelChainsGroupToTheRight) {
    // In "8-4-2" the right pair goes first: 4-2 is 2 and 8-2 is 6, where left grouping would give
    // 2. Operators of equal precedence chain in the same way, so "8/2*4" is 8/(2*4), which is 1
    // and not 16.
    checkLines({
        {"8-4-2", true, kUntouched, "8 4 2 - -", 6},
        {"8/4/2", true, kUntouched, "8 4 2 / /", 4},
        {"16/4/2/2", true, kUntouched, "16 4 2 2 / / /", 4},
        {"1-2+3", true, kUntouched, "1 2 3 + -", -4},
        {"8/2*4", true, kUntouched, "8 2 4 * /", 1},
        {"x-y-1", true, kUntouched, "x y 1 - -", 3},
        {"1-2-3-4", true, kUntouched, "1 2 3 4 - - -", -2},
        {"2/x*8", true, kUntouched, "2 x 8 * /", 0.125},
    });
}

TEST(ParserLines, MultiplicationBindsTighterThanAddition) {
    // The fourth line at x = 2: 2*(3*4) is 24 and 5/2 is 2.5, so the sum is 1+(24-2.5) = 22.5. As
    // y is 0, the last two rows divide by zero and must give the IEEE results, infinity and NaN,
    // without an error.
    checkLines({
        {"2+3*4", true, kUntouched, "2 3 4 * +", 14},
        {"2*3+4", true, kUntouched, "2 3 * 4 +", 10},
        {"10-2*3-1", true, kUntouched, "10 2 3 * 1 - -", 5},
        {"1+2*3*4-5/x", true, kUntouched, "1 2 3 4 * * 5 x / - +", 22.5},
        {"x*y+y*x", true, kUntouched, "x y * y x * +", 0},
        {"1/y", true, kUntouched, "1 y /", kInf},
        {"y/y", true, kUntouched, "y y /", kNaN},
    });
}

TEST(ParserLines, ParenthesesGroupAsWrittenAndEmitNothing) {
    // Parentheses emit no token; they act only through the order of the program. In "(8-4)-2" the
    // first minus is emitted before the 2 is read, giving 2 instead of 6. In "(1)(2)" the second
    // group stands where the line end is required, so it fails with only 1 emitted.
    checkLines({
        {"(8-4)-2", true, kUntouched, "8 4 - 2 -", 2},
        {"(8/4)/2", true, kUntouched, "8 4 / 2 /", 1},
        {"2*(3+4)", true, kUntouched, "2 3 4 + *", 14},
        {"((1))", true, kUntouched, "1", 1},
        {"(x-1)/y", true, kUntouched, "x 1 - y /", kInf},
        {"((x))*((y+1))", true, kUntouched, "x y 1 + *", 2},
        {"()", false, kSyntaxError, "", 0},
        {"(x", false, kSyntaxError, "x", 0},
        {"x)", false, kSyntaxError, "x", 0},
        {")", false, kSyntaxError, "", 0},
        {"(1)(2)", false, kSyntaxError, "1", 0},
        {"2(3)", false, kSyntaxError, "2", 0},
    });
}

TEST(ParserLines, CallsWithOneOrTwoArguments) {
    // The library passes over a name it does not know, and the result is the top of the stack. For
    // "f(1+2, 3*4)" the stack ends as 3 and 12, so the value is 12. In "1+f(2,3)" PLUS adds 2 and
    // 3 and the 1 stays underneath, giving 5.
    checkLines({
        {"sin(x)", true, kUntouched, "x sin", std::sin(2.0)},
        {"cos(0)", true, kUntouched, "0 cos", 1},
        {"sin ( x )", true, kUntouched, "x sin", std::sin(2.0)},
        {"sin(cos(x))", true, kUntouched, "x cos sin", std::sin(std::cos(2.0))},
        {"2*cos(x)+1", true, kUntouched, "2 x cos * 1 +", 2 * std::cos(2.0) + 1},
        {"f(x, y)", true, kUntouched, "x y f", 0},
        {"f(1+2, 3*4)", true, kUntouched, "1 2 + 3 4 * f", 12},
        // The argument count is not checked: sin takes the top value only.
        {"sin(1,2)", true, kUntouched, "1 2 sin", std::sin(2.0)},
        // Values a call leaves over are the next operator's left operand.
        {"1+f(2,3)", true, kUntouched, "1 2 3 f +", 5},
        {"1+sin(2,3)", true, kUntouched, "1 2 3 sin +", 2 + std::sin(3.0)},
        {"sin()", false, kSyntaxError, "", 0},
        {"sin(1,", false, kSyntaxError, "1", 0},
        {"f(1,2,3)", false, kSyntaxError, "1 2", 0},
        {"sin(1)(2)", false, kSyntaxError, "1 sin", 0},
        {"f(1)x", false, kSyntaxError, "1 f", 0},
    });
}

TEST(ParserLines, UnknownNamesParseAndNamesNeedArguments) {
    // Names are accepted by form alone: "SIN" is a valid name, but since case matters it is
    // unknown and leaves its argument 2 unchanged. A name without "(" fails after being consumed,
    // so nothing of it reaches the program.
    checkLines({
        {"foo(1)", true, kUntouched, "1 foo", 1},
        {"SIN(2)", true, kUntouched, "2 SIN", 2},
        {"exp(x)", true, kUntouched, "x exp", 2},
        {"a_1(3)", true, kUntouched, "3 a_1", 3},
        {"sin", false, kSyntaxError, "", 0},
        {"foo", false, kSyntaxError, "", 0},
        {"sin x", false, kSyntaxError, "", 0},
        {"1+sin", false, kSyntaxError, "1", 0},
        // x and y never begin a name: x(1) is x followed by a parenthesis.
        {"x(1)", false, kSyntaxError, "x", 0},
        {"yes(1)", false, kSyntaxError, "y", 0},
    });
}

TEST(ParserLines, NumeralsVariablesAndWhiteSpace) {
    // A numeral may end with a point but not begin with one, and it has no exponent: "1e5" reads
    // as 1 followed by the name e5. Variables are accepted in either case, so "007.50*X" is 7.5
    // times 2.
    checkLines({
        {" \t1 +\r2 \r", true, kUntouched, "1 2 +", 3},
        {"\v\f x \n", true, kUntouched, "x", 2},
        {"5.", true, kUntouched, "5", 5},
        {"007.50*X", true, kUntouched, "7.5 x *", 15},
        {"Y+X", true, kUntouched, "y x +", 2},
        {".5", false, kSyntaxError, "", 0},
        {"1.2.3", false, kSyntaxError, "1.2", 0},
        {"2x", false, kSyntaxError, "2", 0},
        {"1e5", false, kSyntaxError, "1", 0},
        {"xy", false, kSyntaxError, "x", 0},
        {"x y", false, kSyntaxError, "x", 0},
        {"", false, kSyntaxError, "", 0},
        {"   ", false, kSyntaxError, "", 0},
    });
}

TEST(ParserLines, NoSignOperators) {
    // A sign where an operand should start is rejected. In "2*-3" the program holds only the 2,
    // because the "*" would be emitted after its right operand.
    checkLines({
        {"-1", false, kSyntaxError, "", 0},
        {"+1", false, kSyntaxError, "", 0},
        {"2*-3", false, kSyntaxError, "2", 0},
        {"(-1)", false, kSyntaxError, "", 0},
        {"1--2", false, kSyntaxError, "1", 0},
        {"1+-2", false, kSyntaxError, "1", 0},
        {"2-(+3)", false, kSyntaxError, "2", 0},
        {"f(-1)", false, kSyntaxError, "", 0},
        {"f(1,-2)", false, kSyntaxError, "1", 0},
        {"1+", false, kSyntaxError, "1", 0},
        {"1+2*", false, kSyntaxError, "1 2", 0},
        {"*2", false, kSyntaxError, "", 0},
    });
}

TEST(ParserLines, CommaOutsideCallArguments) {
    // A comma is accepted only directly within a call's own argument list. In "f((1,2))" it lies
    // inside an inner group, which can end only with ")", so it fails although a call surrounds
    // it.
    checkLines({
        {"1,2", false, kSyntaxError, "1", 0},
        {"(1,2)", false, kSyntaxError, "1", 0},
        {",1", false, kSyntaxError, "", 0},
        {"x,", false, kSyntaxError, "x", 0},
        {"f(,1)", false, kSyntaxError, "", 0},
        {"f(1,)", false, kSyntaxError, "1", 0},
        {"f((1,2))", false, kSyntaxError, "1", 0},
    });
}

TEST(ParserLines, IllegalBytesAreSyntaxErrors) {
    // An underscore may continue a name, as in a_1, but not begin one, so "_a(1)" fails at its
    // first character. Bytes of 0x80 and above get the same treatment as an unused ASCII sign and
    // must not be taken for letters.
    checkLines({
        {"1$", false, kSyntaxError, "1", 0},
        {"$", false, kSyntaxError, "", 0},
        {"2^3", false, kSyntaxError, "2", 0},
        {"1 # 2", false, kSyntaxError, "1", 0},
        {"_a(1)", false, kSyntaxError, "", 0},
        {"x\x01", false, kSyntaxError, "x", 0},
        {"1+\xE9", false, kSyntaxError, "1", 0},
        {"\xC3\xA9", false, kSyntaxError, "", 0},  // a letter in UTF-8
        {"sin(x)\xFF", false, kSyntaxError, "x sin", 0},
        {"f(1;2)", false, kSyntaxError, "1", 0},
    });
}

// ---------------------------------------------------------------------------
// State after failed and repeated parses

class ParserState : public testing::Test {
protected:
    // Each test of this fixture gets a new parser that has not been initialised. Within a test the
    // parser is reused, which is the point of these tests: state carried from one parse to the
    // next becomes visible.
    Parser parser;
    std::string message = kUntouched;
};

TEST_F(ParserState, NeverInitialisedParserFailsLikeAnEmptyLine) {
    // The second round checks that the first failure left the parser in no different state. The
    // line end can be read any number of times.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(parser.parse(message));
        EXPECT_EQ(message, kSyntaxError);
        EXPECT_EQ(render(parser.rpn), "");
    }
}

TEST_F(ParserState, SecondParseAfterSuccessFindsOnlyTheLineEnd) {
    parser.init("x");
    ASSERT_TRUE(parser.parse(message));
    EXPECT_EQ(render(parser.rpn), "x");
    EXPECT_EQ(message, kUntouched);

    // parse continues from the scanner's position; only init goes back to the start of a line.
    // With "x" already read it finds ENDLINE where an operand is needed. It also clears the
    // program first, so the old "x" is gone.
    EXPECT_FALSE(parser.parse(message));
    EXPECT_EQ(message, kSyntaxError);
    EXPECT_EQ(render(parser.rpn), "");
    EXPECT_EQ(parser.scanner.curpos, 1);
    EXPECT_EQ(parser.scanner.peekToken().lex, Token::ENDLINE);
}

TEST_F(ParserState, SecondParseReadsOnAfterConsumedRejectedToken) {
    parser.init("1)2");
    EXPECT_FALSE(parser.parse(message));
    EXPECT_EQ(message, kSyntaxError);
    EXPECT_EQ(render(parser.rpn), "1");
    // The ")" was read by the check for the line end and is lost, so the position is 2 and nothing
    // is buffered. The next parse therefore starts at the "2" and succeeds on its own.
    EXPECT_EQ(parser.scanner.curpos, 2);
    EXPECT_FALSE(parser.scanner.lexemeReady);

    message = kUntouched;
    ASSERT_TRUE(parser.parse(message));
    EXPECT_EQ(message, kUntouched);
    EXPECT_EQ(render(parser.rpn), "2");
    EXPECT_EQ(parser.evaluate(2, 0), 2);

    EXPECT_FALSE(parser.parse(message));
    EXPECT_EQ(render(parser.rpn), "");
}

TEST_F(ParserState, OperandRejectedByProcessMStaysForEveryLaterParse) {
    parser.init("2*-3");
    EXPECT_FALSE(parser.parse(message));
    EXPECT_EQ(message, kSyntaxError);
    EXPECT_EQ(render(parser.rpn), "2");
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        // The "-" was peeked at, not consumed. Every new parse meets the same buffered token and
        // fails at once, so the position stays at 3, just past the "-". Calling parse until it
        // succeeds would thus not end; init is the way out.
        EXPECT_TRUE(parser.scanner.lexemeReady);
        EXPECT_EQ(parser.scanner.lexeme.lex, Token::MINUS);
        EXPECT_EQ(parser.scanner.curpos, 3);
        message = kUntouched;
        EXPECT_FALSE(parser.parse(message));
        EXPECT_EQ(message, kSyntaxError);
        EXPECT_EQ(render(parser.rpn), "");
    }
}

// Where the scanner stands after a failure: a token that processM rejected is
// still the look-ahead; one that skipToken rejected has been consumed.
TEST_F(ParserState, ScannerPositionAfterRejection) {
    struct Case {
        const char* line;
        const char* rpn;
        // Counts the characters scanned, including those of a buffered token: in "2*-3" it is 3
        // although the "-" has not been consumed.
        int curpos;
        bool lexemeReady;
        int next;  // kind of the next token after the failure
    };
    // In "sin x+1" the x is read where "(" is required and is lost, so the position is 5 and PLUS
    // follows. In "f(1,2,3)" the second comma is the sixth character, and the 3 comes next.
    const Case cases[] = {
        // rejected by processM, still buffered
        {"2*-3", "2", 3, true, Token::MINUS},
        {"1+ *", "1", 4, true, Token::MUL},
        {"$2", "", 1, true, Token::ILLEGAL},
        {"(,1)", "", 2, true, Token::COMMA},
        {"sin()", "", 5, true, Token::RPAR},
        {"1+  ", "1", 4, false, Token::ENDLINE},  // ENDLINE is never buffered
        // rejected by skipToken, consumed
        {"x)", "x", 2, false, Token::ENDLINE},
        {"(x", "x", 2, false, Token::ENDLINE},
        {"x y", "x", 3, false, Token::ENDLINE},
        {"sin x+1", "", 5, false, Token::PLUS},
        {"1$2", "1", 2, false, Token::NUMBER},
        {"f(1,2,3)", "1 2", 6, false, Token::NUMBER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        parser.init(c.line);
        EXPECT_FALSE(parser.parse(message));
        EXPECT_EQ(render(parser.rpn), c.rpn);
        EXPECT_EQ(parser.scanner.curpos, c.curpos);
        EXPECT_EQ(parser.scanner.lexemeReady, c.lexemeReady);
        // Has to come last: when nothing is buffered, peekToken scans ahead, which would change
        // the position and the flag checked above.
        EXPECT_EQ(parser.scanner.peekToken().lex, c.next);
    }
}

TEST_F(ParserState, MessageUntouchedOnSuccessAndReplacedOnFailure) {
    parser.init("1+2");
    message = "left by an earlier line";
    ASSERT_TRUE(parser.parse(message));
    EXPECT_EQ(message, "left by an earlier line");

    parser.init("1+");
    // The old message is longer than the new one, so text that was appended or only partly
    // overwritten would show. The next block starts from an empty string for the opposite case.
    message = "a much longer text than any message the parser writes";
    EXPECT_FALSE(parser.parse(message));
    EXPECT_EQ(message, kSyntaxError);

    parser.init("1+");
    message.clear();
    EXPECT_FALSE(parser.parse(message));
    EXPECT_EQ(message, kSyntaxError);

    const std::string huge = "1" + std::string(309, '0');
    parser.init(huge.c_str());
    message = "a much longer text than any message the parser writes";
    EXPECT_FALSE(parser.parse(message));
    EXPECT_EQ(message, kOutOfRange);
}

TEST_F(ParserState, InitDiscardsLookAheadAndPartialProgram) {
    parser.init("2*-3");
    EXPECT_FALSE(parser.parse(message));
    parser.init("x+1");
    // init itself empties the program, before any parse. It must drop the buffered "-" as well, or
    // the new line would fail on a token that it does not contain.
    EXPECT_EQ(render(parser.rpn), "");
    message = kUntouched;
    ASSERT_TRUE(parser.parse(message));
    EXPECT_EQ(render(parser.rpn), "x 1 +");
    EXPECT_EQ(message, kUntouched);
}

TEST_F(ParserState, ProgramEvaluatesForManyPointsWithoutParsingAgain) {
    parser.init("x/y-1");
    ASSERT_TRUE(parser.parse(message));
    // The points run from (2, 0), giving 2/0-1, which is infinity, to (6, 3), giving 6/3-1 = 1,
    // and back. The repeated first result shows that no value is carried over between evaluations.
    EXPECT_EQ(parser.evaluate(2, 0), kInf);
    EXPECT_EQ(parser.evaluate(6, 3), 1);
    EXPECT_EQ(parser.evaluate(2, 0), kInf);
    EXPECT_EQ(render(parser.rpn), "x y / 1 -");
}

// ---------------------------------------------------------------------------
// Numerals out of the range of a normal double

std::string numeral(double value) {
    // "%.0f" writes all digits without an exponent, which the scanner could not read. DBL_MAX has
    // 309 digits, so it fits the buffer with its terminator.
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// The scanner reads no exponents, so extreme values have to be spelled out as long digit strings.
const std::string kHuge = "1" + std::string(309, '0');              // 1e309
const std::string kTiny = "0." + std::string(308, '0') + "1";       // 1e-309, subnormal
const std::string kVanishing = "0." + std::string(399, '0') + "5";  // 5e-400, rounds to 0
// DBL_MIN rounded up, and the next numeral below it that rounds to a subnormal.
const std::string kSmallestNormal = "0." + std::string(307, '0') + "22250738585072014";
// Differs from the numeral above only in its last digits, yet lies nearer to the largest subnormal
// than to DBL_MIN, so it falls on the rejected side of the limit.
const std::string kBelowNormal = "0." + std::string(307, '0') + "22250738585072011";

TEST(ParserNumberRange, OutOfRangeNumeralFailsWithItsOwnMessage) {
    // The range covers normal doubles only: 1e-309 has a subnormal representation and is refused
    // just like 1e309. Appending a zero to DBL_MAX multiplies it by ten. As with syntax errors,
    // whatever was emitted before the numeral stays in the program.
    checkLines({
        {kHuge, false, kOutOfRange, "", 0},
        {kTiny, false, kOutOfRange, "", 0},
        {kVanishing, false, kOutOfRange, "", 0},
        {kBelowNormal, false, kOutOfRange, "", 0},
        {numeral(DBL_MAX) + "0", false, kOutOfRange, "", 0},
        {"1+2*" + kHuge, false, kOutOfRange, "1 2", 0},
        {"(1-" + kTiny + ")*3", false, kOutOfRange, "1", 0},
        {"sin(x, " + kHuge + ")", false, kOutOfRange, "x", 0},
        {"f(" + kTiny + ")", false, kOutOfRange, "", 0},
        // The numeral is read by the look-ahead after x, before the missing
        // operator could be reported.
        {"x " + kHuge, false, kOutOfRange, "x", 0},
    });
}

TEST(ParserNumberRange, NumeralsAtTheEdgesOfTheRangeParse) {
    // The value decides, not the length: 400 leading zeros before a 1 still make 1, and a zero
    // with 400 decimals is exactly 0, which is no underflow. Overflow during evaluation is no
    // error either: 2 times DBL_MAX gives infinity.
    checkLines({
        {numeral(DBL_MAX), true, kUntouched, "1.79769e+308", DBL_MAX},
        {kSmallestNormal, true, kUntouched, "2.22507e-308", DBL_MIN},
        {"x*" + numeral(DBL_MAX), true, kUntouched, "x 1.79769e+308 *", kInf},
        {"0." + std::string(400, '0'), true, kUntouched, "0", 0},
        {std::string(400, '0') + "1", true, kUntouched, "1", 1},
        {"1." + std::string(400, '0'), true, kUntouched, "1", 1},
    });
}

TEST(ParserNumberRange, RejectedNumeralIsConsumedAndNothingBuffered) {
    Parser parser;
    const std::string line = "2*" + kHuge + "+1";
    parser.init(line.c_str());
    std::string message;
    EXPECT_FALSE(parser.parse(message));
    EXPECT_EQ(message, kOutOfRange);
    EXPECT_EQ(render(parser.rpn), "2");
    // "2*" takes two characters and the numeral 310, so the position is 312, just in front of
    // "+1".
    EXPECT_EQ(parser.scanner.curpos, static_cast<int>(2 + kHuge.size()));
    EXPECT_FALSE(parser.scanner.lexemeReady);
    // The conversion failed before a new look-ahead was stored, so the lexeme is still the "*"
    // buffered earlier. As lexemeReady is false, it is stale and will not be handed out again.
    EXPECT_EQ(parser.scanner.lexeme.lex, Token::MUL);

    // The numeral is gone; what is left, "+1", has no operand before the "+".
    EXPECT_FALSE(parser.parse(message));
    EXPECT_EQ(message, kSyntaxError);
    EXPECT_EQ(render(parser.rpn), "");
}

// ---------------------------------------------------------------------------
// Chains of one precedence level

// A chain of `operands` copies of `operand` with the operators of `ops` in
// turn, and its value at x = 2 under right grouping.
struct ChainCase {
    // Used in rotation: "-+" yields minus, plus, minus and so on.
    const char* ops;
    const char* operand;
    int operands;
    double value;
};

int kindOf(char op) {
    // Every character other than the first three counts as division, so the callers must pass only
    // the four operators.
    switch (op) {
        case '+': return Token::PLUS;
        case '-': return Token::MINUS;
        case '*': return Token::MUL;
        default: return Token::DIV;
    }
}

TEST(ParserChains, LongChainsParseWithoutRecursionPerOperator) {
    // Right grouping repeats with a short period. For "-+" with x = 2, working from the end, the
    // value goes 2, 4, -2, 0, 2, so it returns to 2 after every four operators, and 100000
    // operators are a multiple of four. For "/" the values alternate between 2 and 1, and an odd
    // number of operands ends on 2.
    const ChainCase cases[] = {
        {"+", "1", 1000000, 1000000},  // a million operands
        {"*", "1", 1000001, 1},        // a million operators
        {"-", "1", 100001, 1},         // 1-(1-(1-...)); left grouping gives -99999
        {"/", "2", 100001, 2},         // 2/(2/(2/...)); left grouping gives 0
        {"-+", "x", 100001, 2},       {"*/", "2", 100001, 2},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(std::string(c.ops) + " " + c.operand + " " + std::to_string(c.operands));
        const std::size_t n = static_cast<std::size_t>(c.operands);
        const std::size_t cycle = std::strlen(c.ops);
        std::string line = c.operand;
        // Operand and operator are one character each, so the finished line has 2n-1 characters
        // and the million-operand case grows without reallocation.
        line.reserve(n * 2);
        for (std::size_t i = 1; i < n; ++i) {
            line += c.ops[(i - 1) % cycle];
            line += c.operand;
        }
        const bool isX = c.operand[0] == 'x';
        const double operand = isX ? 2 : std::atof(c.operand);

        Parser parser;
        parser.init(line.c_str());
        std::string message;
        ASSERT_TRUE(parser.parse(message)) << message;
        // n operands and n-1 operators. This must be a fatal assertion, because the loops below
        // index the program up to 2n-2.
        ASSERT_EQ(parser.rpn.size(), 2 * n - 1);

        // All operands first, then the operators in reverse order of reading.
        std::size_t wrongOperands = 0;
        // Mismatches are counted and checked once at the end. An expectation for each token could
        // print a million messages if the order were wrong.
        std::size_t wrongOperators = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Token& token = parser.rpn[i];
            if (isX ? token.lex != Token::X
                    : (token.lex != Token::NUMBER || token.number != operand)) {
                ++wrongOperands;
            }
        }
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const std::size_t read = n - 1 - k;  // the operator read read-th, from 1
            // With n = 3 and "-+" the line reads x-x+x. The operator at index 3 is the second one
            // read, the plus, and the one at index 4 is the first, the minus.
            if (parser.rpn[n + k].lex != kindOf(c.ops[(read - 1) % cycle])) {
                ++wrongOperators;
            }
        }
        EXPECT_EQ(wrongOperands, 0u);
        EXPECT_EQ(wrongOperators, 0u);
        EXPECT_EQ(parser.evaluate(2, 0), c.value);
    }
}

TEST(ParserChains, ChainsInsideNestingMatchTheRecursiveGrammar) {
    // The expected values use 5.0 because 5 / 6 on integers would be 0. For "2-(3-(4-5)-6)-7" the
    // inner group is 3-(-1-6) = 10, then 10-7 is 3 and 2-3 gives -1. The failing lines break off
    // inside a chain, so the operators still waiting for a right operand are missing from the
    // program.
    const std::vector<LineCase> cases = {
        {"1+2*3-", false, kSyntaxError, "1 2 3 *", 0},
        {"1-2-3)", false, kSyntaxError, "1 2 3 - -", 0},
        {"8/4/2*", false, kSyntaxError, "8 4 2", 0},
        {"1*2*3+4*5*6-", false, kSyntaxError, "1 2 3 * * 4 5 6 * *", 0},
        {"1*(2+3+)", false, kSyntaxError, "1 2 3", 0},
        {"x-y-(x-y-1", false, kSyntaxError, "x y x y 1 - -", 0},
        {"f(1+2*3-4, 5*)", false, kSyntaxError, "1 2 3 * 4 - + 5", 0},
        {"((1+2)*3-4)-5)", false, kSyntaxError, "1 2 + 3 * 4 - 5 -", 0},
        {"(1-2-3)*4/5/6", true, kUntouched, "1 2 3 - - 4 5 6 / / *",
         (1 - (2 - 3)) * (4 / (5.0 / 6))},
        {"f(1-2-3, 4/5/6)", true, kUntouched, "1 2 3 - - 4 5 6 / / f", 4 / (5.0 / 6)},
        {"2-(3-(4-5)-6)-7", true, kUntouched, "2 3 4 5 - 6 - - 7 - -", -1},
        // 0 / (-7 * 7): the zero keeps the sign of the divisor.
        {"(1+2-3)/(4-5+6)*7", true, kUntouched, "1 2 3 - + 4 5 6 + - 7 * /", -0.0},
    };
    // The rows are checked twice: against programs written by hand, and then against the recursive
    // grammar. The first check also guards the second, since a mistake shared by both parsers
    // would otherwise go unseen.
    checkLines(cases);
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        expectSameAsRecursiveGrammar(c.line);
    }
}

// ---------------------------------------------------------------------------
// Nesting limit

TEST(ParserNesting, LimitAndMessage) {
    EXPECT_EQ(Parser::maxDepth, 1000);
    EXPECT_STREQ(Parser::tooDeepMessage, kTooDeep);
    EXPECT_STREQ(Parser::numberRangeMessage, kOutOfRange);
    EXPECT_STREQ(Parser::syntaxErrorMessage, kSyntaxError);
}

std::string nested(const std::string& open, int levels, const std::string& inner) {
    // Each opening text must contain exactly one "(", as "(" and "sin(" do, so that one ")" per
    // level closes it.
    return repeat(open, levels) + inner + repeat(")", levels);
}

double sinTimes(double value, int times) {
    // Applies sin one call at a time, as the program does, so that the result can be compared bit
    // for bit.
    for (int i = 0; i < times; ++i) {
        value = std::sin(value);
    }
    return value;
}

TEST(ParserNesting, ExactlyMaxDepthLevelsParseOneMoreFails) {
    const int limit = Parser::maxDepth;
    // In the lines with a second argument the call itself is one level, so limit - 1 parentheses
    // inside it make exactly 1000 and one more fails. The error is raised on entering the level
    // that exceeds the limit, before anything inside is read, so the program holds only what came
    // earlier, such as the 1 in "1+".
    checkLines({
        {nested("(", limit, "x"), true, kUntouched, "x", 2},
        {nested("(", limit + 1, "x"), false, kTooDeep, "", 0},
        {"1+" + nested("(", limit + 1, "x"), false, kTooDeep, "1", 0},
        {nested("(", limit, "1+2*3"), true, kUntouched, "1 2 3 * +", 7},
        {nested("sin(", limit, "x"), true, kUntouched, "x" + repeat(" sin", limit),
         sinTimes(2, limit)},
        {nested("sin(", limit + 1, "x"), false, kTooDeep, "", 0},
        {"x*" + nested("f(", limit + 1, "1"), false, kTooDeep, "x", 0},
        // Parentheses and argument lists count alike.
        {repeat("sin(", limit / 2) + nested("(", limit / 2, "y") + repeat(")", limit / 2), true,
         kUntouched, "y" + repeat(" sin", limit / 2), 0},
        {repeat("(", limit / 2) + nested("sin(", limit / 2 + 1, "y") + repeat(")", limit / 2),
         false, kTooDeep, "", 0},
        // The second argument lies inside its call's level too.
        {"f(1," + nested("(", limit - 1, "y") + ")", true, kUntouched, "1 y f", 0},
        {"f(1," + nested("(", limit, "y") + ")", false, kTooDeep, "1", 0},
    });
}

TEST(ParserNesting, DepthCountsNestingNotParenthesesInTheLine) {
    // 5000 groups side by side, never more than one level deep. A parser that counted opening
    // parentheses without subtracting the closed ones would stop at the 1001st group.
    const int groups = 5 * Parser::maxDepth;
    checkLines({
        {repeat("(1)+", groups - 1) + "(1)", true, kUntouched,
         "1" + repeat(" 1", groups - 1) + repeat(" +", groups - 1), groups},
        {repeat("sin(0)*", groups - 1) + "cos(0)", true, kUntouched,
         "0 sin" + repeat(" 0 sin", groups - 2) + " 0 cos" + repeat(" *", groups - 1), 0},
    });
}

TEST(ParserNesting, MillionOpeningParenthesesFailWithNestingMessage) {
    // The limit has to stop the descent after about a thousand levels. Without it, a million
    // nested calls could use up the stack and end the whole test program instead of returning an
    // error.
    checkLines({
        {std::string(1000000, '('), false, kTooDeep, "", 0},
        {repeat("sin(", 1000000), false, kTooDeep, "", 0},
    });
}

TEST(ParserNesting, DepthCountNotLeakedByFailedParses) {
    Parser parser;
    std::string message;
    const std::string tooDeep = nested("(", Parser::maxDepth + 1, "x");
    const std::string rangeInside = nested("(", Parser::maxDepth - 1, "1+" + kHuge);
    const std::string syntaxInside = nested("f(", Parser::maxDepth, "1+");
    // Uses every permitted level, so a single level left counted by the failure before it would
    // make this line fail. The same Parser object has to be used throughout, because a new one
    // would start its count afresh.
    const std::string atLimit = nested("(", Parser::maxDepth, "x");
    // The three failures leave by different routes: the nesting check itself at level 1001, the
    // conversion error at level 999 and a syntax error at level 1000. Each has to unwind the count
    // completely.
    for (const std::string* failing : {&tooDeep, &rangeInside, &syntaxInside}) {
        parser.init(failing->c_str());
        EXPECT_FALSE(parser.parse(message));
        parser.init(atLimit.c_str());
        message = kUntouched;
        EXPECT_TRUE(parser.parse(message)) << message;
    }
    EXPECT_EQ(message, kUntouched);
}

// ---------------------------------------------------------------------------
// Random lines from the grammar

// Draws from std::mt19937 with plain modular reduction, so that every standard
// library produces the same lines from the same seed.
class Random {
public:
    explicit Random(std::uint32_t seed) : engine(seed) {}
    // Gives 0 to n-1. n must not be 0, which would be a division by zero; callers that pass a
    // string's size first make sure that it is not empty or add one.
    unsigned below(unsigned n) { return static_cast<unsigned>(engine() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::mt19937 engine;
};

struct Node {
    // PARENS has exactly one part, CALL one or two, and CHAIN two to four, with one operator fewer
    // than parts. The other kinds are leaves without parts.
    enum Kind { NUMERAL, VAR_X, VAR_Y, PARENS, CALL, CHAIN };
    Kind kind;
    std::string text;         // numeral or function name
    double value = 0;         // the numeral's value
    std::vector<Node> parts;  // inner expression, arguments or chain operands
    std::string ops;          // a chain's operators, ops[i] between parts[i] and parts[i + 1]
};

// From this depth on, factor chooses among numerals and variables only, which guarantees that the
// mutual recursion of expression, term and factor ends.
const int kMaxNesting = 5;

// Declared ahead because the three functions form a cycle: expression draws terms, term draws
// factors, and factor draws expressions again for groups and arguments.
Node term(Random& random, int depth);
Node factor(Random& random, int depth);

Node chainOf(Random& random, int depth, const char* ops, Node (*part)(Random&, int)) {
    int count = 1;
    // Each further operand has a 40 percent chance, up to four, so most chains stay short.
    while (count < 4 && random.chance(40)) {
        ++count;
    }
    if (count == 1) {
        // A single operand is returned as it is, so a CHAIN node has at least two parts and one
        // operator.
        return part(random, depth);
    }
    Node chain{Node::CHAIN, "", 0, {}, ""};
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            chain.ops += ops[random.below(2)];
        }
        // Operator and operand are drawn in separate statements, which fixes the order of the
        // draws. Changing that order would change every line that follows from the same seed.
        chain.parts.push_back(part(random, depth));
    }
    return chain;
}

Node expression(Random& random, int depth) { return chainOf(random, depth, "+-", term); }
Node term(Random& random, int depth) { return chainOf(random, depth, "*/", factor); }

Node factor(Random& random, int depth) {
    // Below the nesting bound the shares are 30 percent numerals, 15 each for x and y, 18 groups
    // and 22 calls. At the bound only 0 to 59 can be drawn, so half are numerals and a quarter
    // each x and y.
    const unsigned pick = random.below(depth < kMaxNesting ? 100 : 60);
    if (pick < 30) {
        std::string text(1, static_cast<char>('0' + random.below(10)));
        for (unsigned i = random.below(6); i > 0; --i) {
            text += static_cast<char>('0' + random.below(10));
        }
        // The fraction has zero to four digits, so a numeral may end in its point, as in "7.",
        // which the scanner accepts.
        if (random.chance(40)) {
            text += '.';
            for (unsigned i = random.below(5); i > 0; --i) {
                text += static_cast<char>('0' + random.below(10));
            }
        }
        // The value is converted from the same text that will be printed, so tree and parser
        // should round it to the same double.
        return Node{Node::NUMERAL, text, std::strtod(text.c_str(), nullptr), {}, ""};
    }
    if (pick < 45) {
        return Node{Node::VAR_X, "", 0, {}, ""};
    }
    if (pick < 60) {
        return Node{Node::VAR_Y, "", 0, {}, ""};
    }
    if (pick < 78) {
        return Node{Node::PARENS, "", 0, {expression(random, depth + 1)}, ""};
    }
    // "sin" and "cos" appear twice to raise their share to four in ten. "Sin" and "COS" differ in
    // case and so count as unknown. No name begins with x or y, since the scanner would read that
    // letter as a variable.
    static const char* const names[] = {"sin", "cos", "sin", "cos", "f",
                                        "foo", "Sin", "COS", "g_1", "e2"};
    Node call{Node::CALL, names[random.below(10)], 0, {}, ""};
    const int arguments = random.chance(50) ? 1 : 2;
    for (int i = 0; i < arguments; ++i) {
        call.parts.push_back(expression(random, depth + 1));
    }
    return call;
}

// White space between tokens: mostly none, sometimes odd mixtures.
void space(Random& random, std::string& out) {
    static const char* const blanks[] = {" ", "\t", "\r", "  ", " \t ", "\r\r", "\n", "\v", "\f"};
    if (random.chance(40)) {
        out += blanks[random.below(9)];
    }
}

void print(const Node& node, Random& random, std::string& out) {
    // Blanks are added only before a token, never inside one. No separator is needed for
    // correctness, because an operand is followed by an operator, a comma, a parenthesis or the
    // line end.
    space(random, out);
    switch (node.kind) {
        case Node::NUMERAL: out += node.text; break;
        case Node::VAR_X: out += random.chance(50) ? "x" : "X"; break;
        case Node::VAR_Y: out += random.chance(50) ? "y" : "Y"; break;
        case Node::PARENS:
            out += '(';
            print(node.parts[0], random, out);
            space(random, out);
            out += ')';
            break;
        case Node::CALL:
            out += node.text;
            space(random, out);
            out += '(';
            print(node.parts[0], random, out);
            if (node.parts.size() > 1) {
                space(random, out);
                out += ',';
                print(node.parts[1], random, out);
            }
            space(random, out);
            out += ')';
            break;
        case Node::CHAIN:
            // The chain is printed without parentheses around it. That keeps its meaning because a
            // chain is nested directly only as a product inside a sum; every other nested
            // expression sits in a PARENS or CALL node.
            for (std::size_t i = 0; i < node.parts.size(); ++i) {
                if (i > 0) {
                    space(random, out);
                    out += node.ops[i - 1];
                }
                print(node.parts[i], random, out);
            }
            break;
    }
}

std::string lineOf(const Node& tree, Random& random) {
    std::string line;
    print(tree, random, line);
    // print puts blanks before tokens only, so blanks at the end of the line have to come from
    // here.
    space(random, line);
    return line;
}

double apply(char op, double u, double v) {
    switch (op) {
        case '+': return u + v;
        case '-': return u - v;
        case '*': return u * v;
        default: return u / v;
    }
}

// Direct evaluation of the tree. Chains group to the right; a call applies
// sin or cos to its last argument and any other name to nothing. A call with
// more arguments than its function takes leaves the extra values in place,
// where the next operator outside the call takes them as its left operand,
// so values are kept on a stack rather than one per node.
void evaluateTree(const Node& node, double x, double y, std::vector<double>& stack) {
    switch (node.kind) {
        case Node::NUMERAL: stack.push_back(node.value); break;
        case Node::VAR_X: stack.push_back(x); break;
        case Node::VAR_Y: stack.push_back(y); break;
        case Node::PARENS: evaluateTree(node.parts[0], x, y, stack); break;
        case Node::CALL:
            for (const Node& argument : node.parts) {
                evaluateTree(argument, x, y, stack);
            }
            // Names are compared with their case, so "Sin" leaves its argument unchanged. back()
            // is valid because every node leaves at least one value on the stack.
            if (node.text == "sin") {
                stack.back() = std::sin(stack.back());
            } else if (node.text == "cos") {
                stack.back() = std::cos(stack.back());
            }
            break;
        case Node::CHAIN:
            for (const Node& part : node.parts) {
                evaluateTree(part, x, y, stack);
            }
            // a o1 b o2 c is a o1 (b o2 c): the last operator applies first.
            for (std::size_t i = node.ops.size(); i-- > 0;) {
                // The right operand is on top and is popped first. For 1-2-3 the stack holds 1, 2,
                // 3: the last minus gives 2-3 = -1, then the first gives 1-(-1) = 2.
                const double v = stack.back();
                stack.pop_back();
                const double u = stack.back();
                stack.pop_back();
                stack.push_back(apply(node.ops[i], u, v));
            }
            break;
    }
}

TEST(ParserProperty, RandomLinesEvaluateLikeTheirTree) {
    Random random(20240611u);
    // The points are chosen for edge cases: zeros cause divisions by zero and NaN, 1e300 overflows
    // when squared, and negative values bring signed zeros into play.
    const double points[][2] = {{2, 0}, {0.5, -3}, {-1.25, 1e-3}, {1e300, -1e-300}, {0, 0}};
    std::vector<double> stack;
    // Stops at the first failing line. The trace shows that line, and the fixed seed produces it
    // again on the next run.
    for (int n = 0; n < 1500 && !HasFailure(); ++n) {
        const Node tree = expression(random, 0);
        const std::string line = lineOf(tree, random);
        SCOPED_TRACE(printable(line));
        Parser parser;
        parser.init(line.c_str());
        std::string message = kUntouched;
        // Every generated line follows the grammar, so a refusal is an error in itself, and there
        // would be no complete program to evaluate.
        ASSERT_TRUE(parser.parse(message)) << message;
        for (const auto& point : points) {
            // A call may leave extra values under the result, as f(2,3) does, so the stack has to
            // be emptied before the next point.
            stack.clear();
            evaluateTree(tree, point[0], point[1], stack);
            const double expected = stack.back();
            const double value = parser.evaluate(point[0], point[1]);
            EXPECT_TRUE(sameDouble(value, expected))
                << "at (" << point[0] << ", " << point[1] << "): " << hex(value) << " vs "
                << hex(expected) << "\nprogram: " << render(parser.rpn);
        }
    }
}

TEST(ParserProperty, MutatedLinesFailCleanlyLikeTheRecursiveGrammar) {
    Random random(977u);
    for (int n = 0; n < 1000 && !HasFailure(); ++n) {
        const std::string original = lineOf(expression(random, 0), random);
        for (int m = 0; m < 5 && !HasFailure(); ++m) {
            std::string line = original;
            for (unsigned edits = 1 + random.below(3); edits > 0; --edits) {
                // An empty line has nothing to replace or erase, and a random index into it would
                // mean a modulus of 0. Only insertion is then possible.
                const unsigned what = line.empty() ? 1 : random.below(3);
                // Gives 1 to 255. A zero byte is left out because the line is passed as a C string
                // and would end there for the parser, while the trace would show the rest.
                const char byte = static_cast<char>(1 + random.below(255));
                if (what == 0) {
                    line[random.below(static_cast<unsigned>(line.size()))] = byte;
                } else if (what == 1) {
                    // One more than the size, so a byte can also be inserted after the last
                    // character.
                    line.insert(line.begin() + random.below(static_cast<unsigned>(line.size()) + 1),
                                byte);
                } else {
                    line.erase(random.below(static_cast<unsigned>(line.size())), 1);
                }
            }
            SCOPED_TRACE(printable(line));
            Parser parser;
            parser.init(line.c_str());
            std::string message = kUntouched;
            if (parser.parse(message)) {
                EXPECT_EQ(message, kUntouched);
                // The value is not compared, because the mutated line has no tree to compute it
                // from. The call checks that any program the parser accepts can be run to its end.
                parser.evaluate(2, 0);
            } else {
                EXPECT_TRUE(message == kSyntaxError || message == kOutOfRange ||
                            message == kTooDeep)
                    << message;
            }
            // The reference has no nesting limit. The comparison still holds, because generated
            // lines have at most five levels and up to three edits add only a few more, far from
            // 1000.
            expectSameAsRecursiveGrammar(line);
        }
    }
}

}  // namespace
