// Client tests of the evaluator module Quorlin.o. This program is built the way
// a client is, against evaluator-module/Quorlin.h and the module object alone,
// never together with the Quorlin library.
#include "Quorlin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The module's table, reached by its name as any client reaches it.
extern std::map<std::string, FunctionDescriptor> functions;

namespace {

// ---- Compile-time checks of the module's interface ----

template <typename T, typename = void>
struct HasComma : std::false_type {};
// Partial specialisation chosen only when T::COMMA names something. Where it does not,
// substitution fails without an error and the primary template's false_type stands, so the absence
// of a kind becomes a value that static_assert can test.
template <typename T>
struct HasComma<T, std::void_t<decltype(T::COMMA)>> : std::true_type {};

template <typename R, typename = void>
struct CanEvaluate : std::false_type {};
// R carries its own constness and reference. With Rpn& the call inside decltype is well formed,
// while with const Rpn& a non-const evaluate cannot bind and the primary template answers false.
// Nothing is evaluated, so no Rpn object is needed.
template <typename R>
struct CanEvaluate<R, std::void_t<decltype(std::declval<R>().evaluate(0.0, 0.0))>>
    : std::true_type {};

static_assert(!HasComma<Token>::value, "the module has no COMMA kind");
// The tests below build tokens from bare numbers as well as from the enumerators, so a renumbered
// kind should stop the build here before those tables can go wrong.
static_assert(Token::NUMBER == 0 && Token::PLUS == 1 && Token::MINUS == 2 && Token::MUL == 3 &&
                  Token::DIV == 4 && Token::LPAR == 5 && Token::RPAR == 6 && Token::X == 7 &&
                  Token::Y == 8 && Token::NAME == 9,
              "kinds 0 to 9 are numbered as in the library");
static_assert(Token::ENDLINE == 10, "ENDLINE is 10 in the module");
static_assert(Token::ILLEGAL == 11, "ILLEGAL is 11 in the module");

static_assert(CanEvaluate<Rpn&>::value, "evaluate is callable on a modifiable Rpn");
static_assert(!CanEvaluate<const Rpn&>::value, "evaluate is not callable through const Rpn&");
static_assert(std::is_same_v<decltype(&Rpn::evaluate), double (Rpn::*)(double, double)>,
              "evaluate is the non-const double (double, double)");

static_assert(!std::is_polymorphic_v<RunError>, "RunError has no virtual functions");
static_assert(!std::is_base_of_v<std::exception, RunError>, "RunError is no std::exception");
static_assert(std::is_same_v<decltype(RunError::errorText), const char*>,
              "errorText is a pointer to constant characters");
// An added field or a virtual table pointer would enlarge the object and fail this line. Together
// with the trivial copy below, it means RunError owns no text: whoever throws it must supply
// characters that outlive the handler.
static_assert(sizeof(RunError) == sizeof(const char*), "RunError holds the pointer alone");
static_assert(std::is_constructible_v<RunError, const char*>, "RunError(const char*)");
static_assert(std::is_trivially_copyable_v<RunError>,
              "copying copies the pointer, freeing nothing");

// ---- Helpers ----

std::string textOf(const Token& token) {
    // A new stream for each call gives the default format with six significant digits, so 12.5 is
    // written as "12.5" whatever an earlier test set on its own stream.
    std::ostringstream out;
    out << token;
    return out.str();
}

Token number(double value) { return Token(Token::NUMBER, value, ""); }
Token name(const std::string& text) { return Token(Token::NAME, 0, text); }
Token kind(int lex) { return Token(lex, 0, ""); }

Rpn program(std::vector<Token> tokens) {
    // The tokens arrive by value, so moving them out of the parameter leaves the caller's tokens
    // alone. They are kept in the order given, which must already be postfix order: operands
    // first, then their operator or function.
    Rpn rpn;
    for (Token& token : tokens) {
        rpn.push_back(std::move(token));
    }
    return rpn;
}

// Stores a two-argument function in a table entry the way the table expects.
FunctionDescriptor twoArguments(double (*f)(double, double)) {
    // A function pointer may be cast to another function type and back, but calling it through the
    // wrong type is undefined. The count 2 stored beside it is therefore part of the value: with 1
    // the entry would claim to be a one-argument function.
    return {reinterpret_cast<double (*)(double)>(reinterpret_cast<void (*)()>(f)), 2};
}

// Numbers are compared with !=, so a NaN would make a program differ from its own copy and the two
// zeros would count as equal. The programs compared here hold only small whole numbers.
bool sameTokens(const Rpn& a, const Rpn& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].lex != b[i].lex || a[i].number != b[i].number || a[i].name != b[i].name) {
            return false;
        }
    }
    return true;
}

// std::map iterates in ascending key order, so expected lists must be written sorted, "cos" before
// "sin", whatever the order of insertion.
std::vector<std::string> tableKeys() {
    std::vector<std::string> keys;
    for (const auto& entry : functions) {
        keys.push_back(entry.first);
    }
    return keys;
}

// Tests that add entries to the global table get it back unchanged.
class ModuleTableFixture : public ::testing::Test {
protected:
    // The whole table is copied before each test and assigned back afterwards. Google Test runs
    // TearDown after a failed assertion too, so entries such as "probe" or "g" do not reach the
    // tests that expect exactly two keys.
    void SetUp() override { saved = functions; }
    void TearDown() override { functions = saved; }

    std::map<std::string, FunctionDescriptor> saved;
};

// ---- Token numbering and text form ----

TEST(ModuleToken, TextFormOfEveryKindUsesTheModuleNumbering) {
    // The PLUS case carries a number and a name on purpose: neither may show in the text, since
    // only NUMBER prints its value and only NAME its name.
    const struct {
        Token token;
        const char* text;
    } cases[] = {
        {Token(0, 2, ""), "NUMBER: 2"},
        {Token(0, 12.5, ""), "NUMBER: 12.5"},
        {Token(9, 0, "sin"), "NAME: sin"},
        {Token(1, 5, "q"), "PLUS"},
        {Token(2, 0, ""), "MINUS"},
        {Token(3, 0, ""), "MUL"},
        {Token(4, 0, ""), "DIV"},
        {Token(5, 0, ""), "LPAR"},
        {Token(6, 0, ""), "RPAR"},
        {Token(7, 0, ""), "X"},
        {Token(8, 0, ""), "Y"},
        {Token(10, 0, ""), "ENDLINE"},
        {Token(11, 0, ""), "ILLEGAL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(textOf(c.token), c.text);
    }
}

TEST(ModuleToken, NoKindIsWrittenComma) {
    // Stepping through the kinds with ++ relies on them being numbered without gaps from 0 to 11,
    // which the static assertions above establish. The name "n" cannot itself supply the text
    // searched for.
    for (int lex = Token::NUMBER; lex <= Token::ILLEGAL; ++lex) {
        SCOPED_TRACE(lex);
        EXPECT_EQ(textOf(Token(lex, 1, "n")).find("COMMA"), std::string::npos);
    }
}

TEST(ModuleToken, NumberFollowsTheStreamFormat) {
    std::ostringstream out;
    out << number(1e6) << ' ';
    // The format flags stay set on the stream, so the second token obeys them while the first was
    // written under the defaults. There 1e6 has exponent 6, which reaches the default precision of
    // 6, hence "1e+06".
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(2);
    out << number(2);
    EXPECT_EQ(out.str(), "NUMBER: 1e+06 NUMBER: 2.00");
}

// ---- Scanner ----

struct ScanCase {
    const char* line;
    std::vector<Token> tokens;  // up to and including the first ENDLINE
};

TEST(ModuleScanner, TokensOfLines) {
    // A comma is an ILLEGAL token in the module, so "1,2" gives four tokens. "1.2.3" shows that a
    // numeral takes one point: 1.2 is read, the second point is ILLEGAL and 3 starts afresh. In
    // "yes" the y is a variable, and the name begins at "es".
    const ScanCase cases[] = {
        {"1,2", {number(1), kind(11), number(2), kind(10)}},
        {"a_1,b", {name("a_1"), kind(Token::ILLEGAL), name("b"), kind(Token::ENDLINE)}},
        {",,", {kind(Token::ILLEGAL), kind(Token::ILLEGAL), kind(Token::ENDLINE)}},
        {"", {kind(Token::ENDLINE)}},
        {" 12\t*(x)\r",
         {number(12), kind(Token::MUL), kind(Token::LPAR), kind(Token::X), kind(Token::RPAR),
          kind(Token::ENDLINE)}},
        {"1.2.3", {number(1.2), kind(Token::ILLEGAL), number(3), kind(Token::ENDLINE)}},
        {"yes", {kind(Token::Y), name("es"), kind(Token::ENDLINE)}},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(std::string("line \"") + c.line + "\"");
        Scanner scanner;
        scanner.init(c.line);
        for (const Token& want : c.tokens) {
            const Token got = scanner.getToken();
            // All three fields are compared for every kind, so an operator token must also come
            // back with number 0 and an empty name, as kind() builds it.
            EXPECT_EQ(got.lex, want.lex) << got;
            EXPECT_EQ(got.number, want.number) << got;
            EXPECT_EQ(got.name, want.name) << got;
        }
    }
}

TEST(ModuleScanner, CommaLineReadsInTextForm) {
    Scanner scanner;
    scanner.init("1,2");
    std::ostringstream out;
    for (int i = 0; i < 4; ++i) {
        out << scanner.getToken() << '|';
    }
    EXPECT_EQ(out.str(), "NUMBER: 1|ILLEGAL|NUMBER: 2|ENDLINE|");
}

TEST(ModuleScanner, EmptyLineGivesEndlineOnEveryCall) {
    Scanner scanner;
    scanner.init("");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Reading at the end must be repeatable, and peekToken must not buffer ENDLINE:
        // lexemeReady stays false even after the peek.
        EXPECT_EQ(scanner.getToken().lex, 10);
        EXPECT_EQ(scanner.peekToken().lex, 10);
        EXPECT_FALSE(scanner.lexemeReady);
    }
}

TEST(ModuleScanner, NeverInitialisedScannerGivesEndline) {
    Scanner scanner;
    // The placeholder lexeme is ILLEGAL, yet the first getToken gives ENDLINE: the placeholder is
    // not handed out as a token, because nothing is marked as buffered.
    EXPECT_EQ(scanner.lexeme.lex, 11);
    EXPECT_EQ(scanner.getToken().lex, 10);
}

TEST(ModuleScanner, InitSetsTheIllegalPlaceholder) {
    Scanner scanner;
    scanner.init("sin(x)");
    ASSERT_EQ(scanner.peekToken().lex, Token::NAME);  // a token of the old line is buffered
    // A second init has to drop the buffered NAME. Otherwise the final getToken would return "sin"
    // from the old line instead of 7.
    scanner.init("7");
    EXPECT_EQ(scanner.lexeme.lex, 11);
    EXPECT_EQ(scanner.lexeme.number, 0);
    EXPECT_EQ(scanner.lexeme.name, "");
    EXPECT_FALSE(scanner.lexemeReady);
    EXPECT_EQ(scanner.curpos, 0);
    EXPECT_EQ(scanner.len, 1);
    EXPECT_EQ(scanner.getToken().number, 7);
}

TEST(ModuleScanner, OutOfRangeNumeralLetsTheConversionErrorOut) {
    // 400 nines are close to 1e400, above the largest double of about 1.8e308. The small numeral
    // is 1e-401, below even the smallest subnormal of about 4.9e-324, so the conversion fails at
    // both ends of the range.
    const std::string tooLarge(400, '9');
    const std::string tooSmall = "0." + std::string(400, '0') + "1";
    for (const std::string& numeral : {tooLarge, tooSmall}) {
        SCOPED_TRACE(numeral.substr(0, 8) + "...");
        // The tail "+x" gives the scanner something to find after the failure. Keeping the line in
        // a named string also keeps the pointer passed to init valid through all the reads.
        const std::string line = numeral + "+x";
        Scanner scanner;

        scanner.init(line.c_str());
        try {
            scanner.getToken();
            ADD_FAILURE() << "getToken returned";
        } catch (const std::out_of_range& e) {
            // "stod" is the text that libstdc++ puts into this exception. Other standard libraries
            // word it differently, so the comparison is tied to that library.
            EXPECT_STREQ(e.what(), "stod");
        }
        // The numeral is consumed and nothing is buffered; scanning goes on.
        EXPECT_FALSE(scanner.lexemeReady);
        // The position is just past the numeral: 400 for the nines, and 403 for the small one,
        // which is two characters, 400 zeros and a final digit.
        EXPECT_EQ(scanner.curpos, static_cast<int>(numeral.size()));
        EXPECT_EQ(scanner.getToken().lex, Token::PLUS);

        scanner.init(line.c_str());
        try {
            scanner.peekToken();
            ADD_FAILURE() << "peekToken returned";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stod");
        }
        EXPECT_EQ(scanner.lexeme.lex, Token::ILLEGAL);  // the placeholder is left unchanged
    }
}

// ---- Evaluation ----

TEST(ModuleEvaluate, ProgramsOfKnownFunctionsAndOperators) {
    const struct {
        const char* what;
        Rpn rpn;
        double x;
        double want;
    } cases[] = {
        {"sin(x)+1 at 0", program({kind(Token::X), name("sin"), number(1), kind(Token::PLUS)}), 0,
         1},
        {"cos(x) at 2", program({kind(Token::X), name("cos")}), 2, std::cos(2.0)},
        {"8/(4/2)", program({number(8), number(4), number(2), kind(Token::DIV), kind(Token::DIV)}),
         0, 4},
        {"1-2", program({number(1), number(2), kind(Token::MINUS)}), 0, -1},
        {"sin takes the top value only", program({number(1), number(2), name("sin")}), 0,
         std::sin(2.0)},
        {"lexeme-only kinds are passed over",
         program({number(5), kind(Token::LPAR), kind(Token::RPAR), kind(Token::ENDLINE),
                  kind(Token::ILLEGAL)}),
         0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // evaluate is not const and the table entry is, so the program is copied before it runs.
        Rpn rpn = c.rpn;
        EXPECT_EQ(rpn.evaluate(c.x, 0), c.want);
    }
}

TEST(ModuleEvaluate, UnknownFunctionThrowsRunError) {
    // "SIN" fails because names are looked up with their case, and the empty name must fail like
    // any other unknown one. The 2 pushed first ensures that the function has an operand.
    for (const char* unknown : {"tan", "SIN", ""}) {
        SCOPED_TRACE(std::string("name \"") + unknown + "\"");
        Rpn rpn = program({number(2), name(unknown)});
        try {
            rpn.evaluate(0, 0);
            ADD_FAILURE() << "evaluate returned";
        } catch (const RunError& e) {
            ASSERT_NE(e.errorText, nullptr);
            EXPECT_STREQ(e.errorText, "Unknown function");
        }
    }
}

TEST(ModuleEvaluate, RunErrorIsNotCaughtAsStdException) {
    Rpn rpn = program({number(2), name("tan")});
    bool caughtAsRunError = false;
    try {
        // The inner handler would take the exception if RunError derived from std::exception.
        // Because it does not match, the throw passes on to the outer handler, which alone sets
        // the flag.
        try {
            rpn.evaluate(0, 0);
        } catch (const std::exception&) {
            ADD_FAILURE() << "a std::exception handler caught RunError";
        }
    } catch (const RunError&) {
        caughtAsRunError = true;
    }
    EXPECT_TRUE(caughtAsRunError);
}

TEST(ModuleEvaluate, RunErrorKeepsThePointerItWasGiven) {
    static const char text[] = "Unknown function";
    const RunError error(text);
    const RunError copy = error;
    // For const char* operands EXPECT_EQ compares addresses, so these lines prove that the
    // constructor and the copy keep the pointer itself and not a duplicate of the text.
    EXPECT_EQ(error.errorText, text);
    EXPECT_EQ(copy.errorText, text);
}

TEST_F(ModuleTableFixture, UnknownFunctionStopsEvaluationAtItsToken) {
    static int probeCalls = 0;
    // The counter is static so that the lambda can use it without a capture, since only a
    // captureless lambda converts to a function pointer. It is reset here because a static keeps
    // its value when tests are repeated in one process.
    probeCalls = 0;
    functions["probe"] = {[](double u) {
                              ++probeCalls;
                              return u;
                          },
                          1};
    Rpn rpn = program({number(2), name("tan"), name("probe")});
    EXPECT_THROW(rpn.evaluate(0, 0), RunError);
    EXPECT_EQ(probeCalls, 0);
}

TEST(ModuleEvaluate, AfterRunErrorProgramTableAndLaterEvaluationsAreIntact) {
    // When "tan" throws, 2 and 3 are already on the stack and PLUS has not run. The later results
    // show that no such leftovers affect the next evaluation on the same Rpn.
    Rpn rpn = program({number(2), number(3), name("tan"), kind(Token::PLUS)});
    const Rpn before = rpn;
    EXPECT_THROW(rpn.evaluate(0, 0), RunError);
    EXPECT_TRUE(sameTokens(rpn, before));
    EXPECT_EQ(tableKeys(), (std::vector<std::string>{"cos", "sin"}));

    // The same program, with the name fixed, on the same Rpn.
    rpn[2].name = "sin";
    EXPECT_EQ(rpn.evaluate(0, 0), 2 + std::sin(3.0));

    // A new program on the same Rpn, evaluated twice.
    rpn.clear();
    rpn.push_back(kind(Token::X));
    rpn.push_back(name("sin"));
    rpn.push_back(number(1));
    rpn.push_back(kind(Token::PLUS));
    EXPECT_EQ(rpn.evaluate(0, 0), 1);
    EXPECT_EQ(rpn.evaluate(2, 0), std::sin(2.0) + 1);
}

TEST_F(ModuleTableFixture, EntryWithArgumentCountOtherThanOneOrTwoIsPassedOver) {
    static int calls = 0;
    calls = 0;
    for (int argCount : {3, 0, -1}) {
        SCOPED_TRACE(argCount);
        functions["f"] = {[](double u) {
                              ++calls;
                              return u * 100;
                          },
                          argCount};
        Rpn alone = program({number(5), name("f")});
        EXPECT_EQ(alone.evaluate(0, 0), 5);
        // Nothing is popped: both values are still there for PLUS.
        Rpn between = program({number(1), number(5), name("f"), kind(Token::PLUS)});
        EXPECT_EQ(between.evaluate(0, 0), 6);
    }
    EXPECT_EQ(calls, 0);
    functions.erase("f");
    EXPECT_EQ(tableKeys(), (std::vector<std::string>{"cos", "sin"}));
}

TEST_F(ModuleTableFixture, TwoArgumentEntryReceivesItsArgumentsInOrder) {
    static double first = 0;
    static double second = 0;
    functions["g"] = twoArguments([](double u, double v) {
        first = u;
        second = v;
        return u - v;
    });
    // The value pushed first is the first argument: u is 1 and v, from the top of the stack, is 2,
    // so the result is -1. Subtraction is used because swapped arguments would give 1.
    Rpn rpn = program({number(1), number(2), name("g")});
    EXPECT_EQ(rpn.evaluate(0, 0), -1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    // It takes exactly two values: the 10 below them stays for PLUS.
    Rpn deeper =
        program({number(10), kind(Token::X), kind(Token::Y), name("g"), kind(Token::PLUS)});
    // The stack holds 10, 7 and 3. The call replaces 7 and 3 by 4, then PLUS adds the 10 below and
    // gives 14.
    EXPECT_EQ(deeper.evaluate(7, 3), 14);
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 3);
}

// ---- The global table ----

TEST(ModuleFunctions, TableHoldsExactlySinAndCos) {
    EXPECT_EQ(tableKeys(), (std::vector<std::string>{"cos", "sin"}));
    for (const char* key : {"sin", "cos"}) {
        SCOPED_TRACE(key);
        // at() throws when a key is missing, whereas operator[] would insert an empty entry and
        // alter the table that this test is checking.
        EXPECT_EQ(functions.at(key).argCount, 1);
    }
    EXPECT_EQ(functions.at("sin").function(0.5), std::sin(0.5));
    EXPECT_EQ(functions.at("cos").function(0.5), std::cos(0.5));
}

}  // namespace
