/*
 * Feeds hand-built postfix token programs to Rpn::evaluate and checks the value that comes back,
 * without going through Parser, so that programs no text could produce can be tried as well. Small
 * helpers turn tokens into an Rpn, and the comparisons work on bit patterns, so the sign of zero
 * counts while one NaN is as good as another. Function names are resolved through the global
 * `functions` map, which these tests share. A test that adds an entry has to remove it again or do
 * so in a child process, because other checks count exactly two entries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Quorlin.h"

// The live table that evaluation consults, not a copy: an entry written here takes effect at the
// next evaluate and stays for later tests in the same process.
extern std::map<std::string, FunctionDescriptor> functions;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// As an expected value this stands for any NaN, since sameValue does not compare NaN bits. Tests
// that insist on a quiet one call isQuietNan instead.
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

Token num(double value) { return Token(Token::NUMBER, value, ""); }
Token op(int lex) { return Token(lex, 0, ""); }
Token call(const char* name) { return Token(Token::NAME, 0, name); }

// The tokens must already be in postfix order, operands before their operator: 8/(4/2) is written
// 8 4 2 / /. Nothing is checked here, so incomplete programs pass through unchanged.
Rpn program(const std::vector<Token>& tokens) {
    Rpn rpn;
    rpn.insert(rpn.end(), tokens.begin(), tokens.end());
    return rpn;
}

// Keeps the compiler from folding a library call at build time, so that the
// expected value comes from the same mathematics library as the evaluator's.
double opaque(double value) {
    // A volatile object has to be written and read back at run time, so the compiler cannot assume
    // it knows the value returned.
    volatile double v = value;
    return v;
}

// Copying the bytes is the defined way to see a double's representation; a pointer cast would
// break the aliasing rules. The bits tell 0.0 from -0.0, which == treats as equal.
std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Bit 51 is the top bit of the 52-bit fraction. With an all-ones exponent it marks a NaN as quiet;
// a signalling NaN has it clear and some lower fraction bit set.
bool isQuietNan(double value) {
    return std::isnan(value) && (bitsOf(value) & (std::uint64_t{1} << 51)) != 0;
}

// Same value including the sign of zero; any NaN matches any NaN.
::testing::AssertionResult sameValue(double expected, double actual) {
    // NaNs are handled first because the sign and payload of a computed NaN, such as that of
    // inf-inf, depend on the processor, and comparing bits would reject a correct result.
    if ((std::isnan(expected) && std::isnan(actual)) || bitsOf(expected) == bitsOf(actual)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected " << expected << ", got " << actual;
}

struct ProgramCase {
    const char* what;
    std::vector<Token> tokens;
    double x;
    double y;
    double expected;
};

// EXPECT_TRUE does not leave the loop, so one run reports each failing case, and the trace names
// it by its `what` text.
void expectResults(const std::vector<ProgramCase>& cases) {
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Rpn rpn = program(c.tokens);
        EXPECT_TRUE(sameValue(c.expected, rpn.evaluate(c.x, c.y)));
    }
}

// Operand order shows in the asymmetric cases: 1 2 - must give -1, so the value pushed last is the
// right operand. When several values remain, as in 1 2, the result is the top one.
TEST(RpnEvaluateTest, OperandsAndOperators) {
    const Token plus = op(Token::PLUS), minus = op(Token::MINUS), mul = op(Token::MUL),
                div = op(Token::DIV), x = op(Token::X), y = op(Token::Y);
    expectResults({
        {"3", {num(3)}, 2, 0, 3},
        {"x", {x}, 2, 0, 2},
        {"y", {y}, 2, 0, 0},
        {"y is -0", {y}, 2, -0.0, -0.0},
        {"8/2", {num(8), num(2), div}, 2, 0, 4},
        {"1-2", {num(1), num(2), minus}, 2, 0, -1},
        {"x-y", {x, y, minus}, 5, 3, 2},
        {"y-x", {y, x, minus}, 5, 3, -2},
        {"x/y", {x, y, div}, 1, 4, 0.25},
        {"2*3", {num(2), num(3), mul}, 2, 0, 6},
        {"0.1+0.2", {num(0.1), num(0.2), plus}, 2, 0, 0.1 + 0.2},
        {"8/(4/2)", {num(8), num(4), num(2), div, div}, 2, 0, 4},
        {"(8/4)/2", {num(8), num(4), div, num(2), div}, 2, 0, 1},
        {"8-(4-2)", {num(8), num(4), num(2), minus, minus}, 2, 0, 6},
        {"2*x+1", {num(2), x, mul, num(1), plus}, 2, 0, 5},
        {"1 and 2 left", {num(1), num(2)}, 2, 0, 2},
        {"lexeme-only kinds do nothing",
         {num(5), op(Token::LPAR), op(Token::RPAR), op(Token::COMMA), op(Token::ENDLINE),
          op(Token::ILLEGAL)},
         2,
         0,
         5},
        {"lexeme-only kinds between operands",
         {num(1), op(Token::COMMA), num(2), op(Token::ILLEGAL), plus},
         2,
         0,
         3},
        // Only NUMBER reads `number` and only NAME reads `name`.
        {"NUMBER with a name", {Token(Token::NUMBER, 3, "sin")}, 2, 0, 3},
        {"PLUS with number and name", {num(1), num(2), Token(Token::PLUS, 7, "cos")}, 2, 0, 3},
        {"X with a number", {Token(Token::X, 9, "")}, 2, 0, 2},
    });
}

// Division by zero and overflow are ordinary results here, not errors. The sign of a zero divisor
// matters: 1/0 is inf but 1/-0.0 is -inf. In x*x, 1e200 squared would be 1e400, beyond the range
// of double, hence inf.
TEST(RpnEvaluateTest, InfinitiesAndNanPassThrough) {
    const Token plus = op(Token::PLUS), minus = op(Token::MINUS), mul = op(Token::MUL),
                div = op(Token::DIV), x = op(Token::X), y = op(Token::Y);
    expectResults({
        {"1/0", {num(1), num(0), div}, 2, 0, inf},
        {"0/0", {num(0), num(0), div}, 2, 0, qnan},
        {"x/y", {x, y, div}, 2, 0, inf},
        {"1/y, y is -0", {num(1), y, div}, 2, -0.0, -inf},
        {"(0-1)/0", {num(0), num(1), minus, num(0), div}, 2, 0, -inf},
        {"1/x, x is inf", {num(1), x, div}, inf, 0, 0},
        {"x-x, x is inf", {x, x, minus}, inf, 0, qnan},
        {"x+y, inf and -inf", {x, y, plus}, inf, -inf, qnan},
        {"0*x, x is inf", {num(0), x, mul}, inf, 0, qnan},
        {"x/x, x is inf", {x, x, div}, inf, 0, qnan},
        {"x*x overflows", {x, x, mul}, 1e200, 0, inf},
        {"x/2, x is -inf", {x, num(2), div}, -inf, 0, -inf},
        {"x+1, x is NaN", {x, num(1), plus}, qnan, 0, qnan},
        {"sin(x), x is inf", {x, call("sin")}, inf, 0, qnan},
        {"cos(y), y is NaN", {y, call("cos")}, 2, qnan, qnan},
        {"(1/0)*0", {num(1), num(0), div, num(0), mul}, 2, 0, qnan},
    });
}

// Passing over an unknown name leaves its arguments on the stack for what follows: in 1 2 3 foo +,
// the plus takes 3 and 2 and gives 5, with 1 still below.
TEST(RpnEvaluateTest, FunctionCalls) {
    const double sin2 = std::sin(opaque(2));
    const double cos2 = std::cos(opaque(2));
    const Token x = op(Token::X);
    expectResults({
        {"sin(0)", {num(0), call("sin")}, 2, 0, 0},
        {"cos(0)", {num(0), call("cos")}, 2, 0, 1},
        {"cos(x)", {x, call("cos")}, 2, 0, cos2},
        {"sin(x)*cos(x)", {x, call("sin"), x, call("cos"), op(Token::MUL)}, 2, 0, sin2 * cos2},
        {"sin(cos(x))", {x, call("cos"), call("sin")}, 2, 0, std::sin(opaque(cos2))},
        // A one-argument entry takes the top value only.
        {"sin(1, 2)", {num(1), num(2), call("sin")}, 2, 0, sin2},
        // Names are looked up exactly; an unknown one removes and pushes nothing.
        {"SIN(2)", {num(2), call("SIN")}, 2, 0, 2},
        {"Sin(2)", {num(2), call("Sin")}, 2, 0, 2},
        {"'sin '(2)", {num(2), call("sin ")}, 2, 0, 2},
        {"empty name", {num(2), call("")}, 2, 0, 2},
        {"foo(1, 2)", {num(1), num(2), call("foo")}, 2, 0, 2},
        {"foo(1, 2, 3) + ...", {num(1), num(2), num(3), call("foo"), op(Token::PLUS)}, 2, 0, 5},
    });
}

// Evaluation must neither consume the tokens nor carry values over: going back to x = 2 after
// other points gives 4 again, a copy gives the same answers, and the size stays at five tokens.
TEST(RpnEvaluateTest, ReevaluationIsIndependent) {
    const Rpn rpn =
        program({op(Token::X), op(Token::X), op(Token::MUL), op(Token::Y), op(Token::PLUS)});
    EXPECT_EQ(rpn.evaluate(2, 0), 4);
    EXPECT_EQ(rpn.evaluate(3, 0), 9);
    EXPECT_EQ(rpn.evaluate(3, 1), 10);
    EXPECT_EQ(rpn.evaluate(2, 0), 4);
    EXPECT_EQ(Rpn(rpn).evaluate(3, 1), 10);
    EXPECT_EQ(rpn.size(), 5u);

    // Values left below the result of one run are not operands of the next.
    const Rpn leftovers = program({op(Token::X), num(1), num(2), call("foo")});
    EXPECT_EQ(leftovers.evaluate(2, 0), 2);
    EXPECT_EQ(leftovers.evaluate(3, 0), 2);
}

TEST(RpnFunctionTableTest, ShippedTableHoldsSinAndCos) {
    // These are ASSERTs because the lines below use at(), which throws when the key is absent.
    ASSERT_EQ(functions.size(), 2u);
    ASSERT_EQ(functions.count("sin"), 1u);
    ASSERT_EQ(functions.count("cos"), 1u);
    EXPECT_EQ(functions.at("sin").argCount, 1);
    EXPECT_EQ(functions.at("cos").argCount, 1);
    EXPECT_EQ(functions.at("sin").function(0.5), std::sin(opaque(0.5)));
    EXPECT_EQ(functions.at("cos").function(0.5), std::cos(opaque(0.5)));
}

// A lookup through operator[] would insert an empty entry for each unknown name, so the table is
// copied first and compared afterwards. Equal sizes plus each old key still present mean that no
// key was added or lost.
TEST(RpnFunctionTableTest, UnknownNamesLeaveTableUnchanged) {
    const std::map<std::string, FunctionDescriptor> before = functions;
    for (const char* unknown : {"foo", "SIN", "Cos", "", "sinh"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(program({num(1), num(2), call(unknown)}).evaluate(2, 0), 2);
        EXPECT_TRUE(std::isnan(program({call(unknown)}).evaluate(2, 0)));
    }
    ASSERT_EQ(functions.size(), before.size());
    for (const auto& [key, entry] : before) {
        SCOPED_TRACE(key);
        ASSERT_EQ(functions.count(key), 1u);
        EXPECT_EQ(functions.at(key).function, entry.function);
        EXPECT_EQ(functions.at(key).argCount, entry.argCount);
    }
}

// Adds a two-argument entry for one test and takes it out again.
class RpnTwoArgumentTest : public ::testing::Test {
protected:
    // Static because the table stores a bare function pointer, which has no object to carry a
    // record in. It is therefore shared by the tests of this fixture and cleared in SetUp.
    static std::vector<std::pair<double, double>> calls;

    // The weight of ten makes the argument order visible in the result: pair(1, 2) is 12, while
    // swapped arguments would give 21.
    static double pair(double u, double v) {
        calls.emplace_back(u, v);
        return 10 * u + v;
    }

    void SetUp() override {
        calls.clear();
        // The descriptor has one pointer type for both arities, so a two-argument function is
        // stored under the one-argument type and argCount tells how to call it. It must be cast
        // back before the call, as calling through the wrong type is undefined. The step through
        // void (*)() keeps GCC's warning about mismatched function casts quiet.
        functions["pair"] = {
            reinterpret_cast<double (*)(double)>(reinterpret_cast<void (*)()>(&pair)), 2};
    }

    void TearDown() override {
        functions.erase("pair");
        // Checks that the table is back to its two shipped entries, which the test of the shipped
        // table counts on whatever the order of tests.
        EXPECT_EQ(functions.size(), 2u);
    }
};

std::vector<std::pair<double, double>> RpnTwoArgumentTest::calls;

TEST_F(RpnTwoArgumentTest, ReceivesArgumentsInWrittenOrder) {
    EXPECT_EQ(program({num(1), num(2), call("pair")}).evaluate(0, 0), 12);
    EXPECT_EQ(calls, (std::vector<std::pair<double, double>>{{1, 2}}));
}

TEST_F(RpnTwoArgumentTest, TakesTopTwoValues) {
    const Rpn rpn = program(
        {num(1), op(Token::X), op(Token::Y), call("pair"), num(5), op(Token::PLUS), call("pair")});
    // pair(1, pair(x, y) + 5) with x = 2, y = 3: pair(2, 3) is 23, pair(1, 28) is 38.
    EXPECT_EQ(rpn.evaluate(2, 3), 38);
    EXPECT_EQ(calls, (std::vector<std::pair<double, double>>{{2, 3}, {1, 28}}));
}

// In 1 pair 2 a value is pushed after the failed call, yet the result must still be NaN, so a
// shortage decides the outcome for good. In 1 sin pair, sin replaces the 1 with one value, which
// is still one short.
TEST_F(RpnTwoArgumentTest, TooFewValuesGiveNanWithoutCall) {
    for (const std::vector<Token>& tokens :
         {std::vector<Token>{call("pair")}, std::vector<Token>{num(1), call("pair")},
          std::vector<Token>{num(1), call("pair"), num(2)},
          std::vector<Token>{num(1), call("sin"), call("pair")}}) {
        EXPECT_TRUE(isQuietNan(program(tokens).evaluate(0, 0)));
    }
    EXPECT_TRUE(calls.empty());
}

#ifndef NDEBUG
// The entry is added in the dying child only, so the table here stays shipped.
void evaluateWithThreeArgumentEntry() {
    functions["three"] = {static_cast<double (*)(double)>(std::sin), 3};
    const Rpn rpn = program({num(1), num(2), num(3), call("three")});
    rpn.evaluate(0, 0);
}

// The check exists only in builds without NDEBUG, since assert expands to nothing otherwise. The
// empty pattern accepts any output from the child process.
TEST(RpnEvaluateDeathTest, ArgumentCountOtherThanOneOrTwoFailsAssertion) {
    EXPECT_DEATH(evaluateWithThreeArgumentEntry(), "");
}
#endif

// An empty program, one that ends with an empty stack, and every operator and
// function arity finding too few values: a quiet NaN, and nothing read from
// below the stack (the sanitizer build checks the reads). Each program is also
// run on an object whose stack held values from an earlier run, which must not
// be taken as operands.
TEST(RpnEvaluateTest, TooFewValuesGiveQuietNan) {
    std::vector<std::vector<Token>> cases = {
        {},
        {op(Token::LPAR)},
        {op(Token::COMMA), op(Token::RPAR), op(Token::ENDLINE), op(Token::ILLEGAL)},
        {call("foo")},
        {call("sin")},
        {call("cos"), num(1)},
        {num(1), call("sin"), call("cos"), op(Token::PLUS)},
    };
    // For each operator: no operand, one operand, a shortage followed by a value that must not
    // rescue the result, and 1 2 + +, where the first operator succeeds and leaves a single value
    // for the second.
    for (const int kind : {Token::PLUS, Token::MINUS, Token::MUL, Token::DIV}) {
        cases.push_back({op(kind)});
        cases.push_back({num(5), op(kind)});
        cases.push_back({op(kind), num(5)});
        cases.push_back({num(5), op(kind), num(3)});
        cases.push_back({num(1), num(2), op(kind), op(kind)});
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_TRUE(isQuietNan(program(cases[i]).evaluate(2, 0)));

        // This run stacks five values, more than any of the cases needs. assign then swaps the
        // tokens inside the same object, so stale values would be there to find if the stack were
        // not reset.
        Rpn reused = program({num(7), num(8), num(9), op(Token::X), op(Token::Y)});
        EXPECT_EQ(reused.evaluate(2, 3), 3);
        reused.assign(cases[i].begin(), cases[i].end());
        EXPECT_TRUE(isQuietNan(reused.evaluate(2, 3)));
        // A valid program after the failed one: 4/2 must give 2, so a NaN outcome leaves no mark
        // on the object.
        reused.assign({num(4), num(2), op(Token::DIV)});
        EXPECT_EQ(reused.evaluate(2, 3), 2);
    }
}

}  // namespace
