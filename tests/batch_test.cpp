// The batch evaluation: for every program, every result equals the
// single-point result bit for bit (any NaN where that gives a NaN), over
// generated lines and hand-made programs, for counts around the block size,
// with the result array shared with x or y, and with the table as it stands at
// the call.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Quorlin.h"

extern std::map<std::string, FunctionDescriptor> functions;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

// The batch path works on blocks of this many points; counts around it matter.
constexpr std::size_t kBlock = 256;

Token num(double value) { return Token(Token::NUMBER, value, ""); }
Token op(int lex) { return Token(lex, 0, ""); }
Token call(const char* name) { return Token(Token::NAME, 0, name); }
const Token X = op(Token::X);
const Token Y = op(Token::Y);

Rpn program(const std::vector<Token>& tokens) {
    Rpn rpn;
    rpn.insert(rpn.end(), tokens.begin(), tokens.end());
    return rpn;
}

std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Same bits, or both NaN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b); }

// Two-argument entries: their results show which value went where.
double difference(double u, double v) { return u - v; }
double firstOf(double u, double) { return u; }

FunctionDescriptor twoArguments(double (*f)(double, double)) {
    return {reinterpret_cast<double (*)(double)>(reinterpret_cast<void (*)()>(f)), 2};
}

double twice(double u) { return 2 * u; }

// Inputs: special values first (zeros of both signs, infinities, NaN,
// subnormals, extremes), then pseudo-random values of every magnitude.
std::vector<double> inputs(std::size_t count, std::uint32_t seed) {
    static const double specials[] = {
        0.0,    -0.0,    1.0,    -1.0,     2.0,  0.5,   inf,    -inf,  qnan, -qnan, 1e308, -1e308,
        5e-324, -5e-324, 1e-310, 2.2e-308, 3.25, -7.75, 1e-300, 1e300, 0.1,  -0.3,  4.0,   1e16};
    std::mt19937 engine(seed);
    std::vector<double> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pick = engine();
        if (pick % 4 == 0) {
            values.push_back(specials[(pick / 4) % (sizeof specials / sizeof specials[0])]);
        } else {
            const double mantissa = static_cast<double>(engine()) / 4294967296.0 - 0.5;
            values.push_back(std::ldexp(mantissa, static_cast<int>(engine() % 80) - 40));
        }
    }
    return values;
}

// Runs the batch over x and y and compares every result with the
// single-point result at the same point; reports the first mismatch.
::testing::AssertionResult batchMatchesSingle(const Rpn& rpn, const std::vector<double>& x,
                                              const std::vector<double>& y) {
    std::vector<double> result(x.size(), 12345.0);
    rpn.evaluate(x.data(), y.data(), result.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double single = rpn.evaluate(x[i], y[i]);
        if (!same(single, result[i])) {
            return ::testing::AssertionFailure()
                   << "at point " << i << " (x " << x[i] << ", y " << y[i] << "): single " << single
                   << ", batch " << result[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Adds two-argument and extra entries to the table for each test and puts the
// shipped table back afterwards.
class RpnBatch : public ::testing::Test {
protected:
    void SetUp() override {
        saved = functions;
        functions["diff"] = twoArguments(difference);
        functions["first"] = twoArguments(firstOf);
        functions["twice"] = {twice, 1};
    }
    void TearDown() override { functions = saved; }

private:
    std::map<std::string, FunctionDescriptor> saved;
};

// ---------------------------------------------------------------------------
// Generated lines

// Random lines of the grammar: numerals, x and y, parentheses, chains of both
// levels, and calls of known one- and two-argument entries and unknown names
// with one or two arguments.
class LineMaker {
public:
    explicit LineMaker(std::uint32_t seed) : engine(seed) {}

    std::string line() { return expression(0); }

private:
    unsigned below(unsigned n) { return static_cast<unsigned>(engine() % n); }

    std::string expression(int depth) { return chain(depth, "+-", &LineMaker::term); }
    std::string term(int depth) { return chain(depth, "*/", &LineMaker::factor); }

    std::string chain(int depth, const char* ops, std::string (LineMaker::*part)(int)) {
        std::string text = (this->*part)(depth);
        while (below(100) < 35) {
            text += ops[below(2)];
            text += (this->*part)(depth);
        }
        return text;
    }

    std::string factor(int depth) {
        static const char* const numerals[] = {"0",  "1",       "2",   "0.5", "3.25",
                                               "10", "1000000", "0.1", "7",   "123456789.125"};
        static const char* const names[] = {"sin",   "cos", "diff", "first",
                                            "twice", "foo", "Sin",  "g_1"};
        const unsigned pick = below(depth < 4 ? 100 : 70);
        if (pick < 30) {
            return numerals[below(10)];
        }
        if (pick < 50) {
            return "x";
        }
        if (pick < 70) {
            return "y";
        }
        if (pick < 85) {
            return "(" + expression(depth + 1) + ")";
        }
        std::string text = std::string(names[below(8)]) + "(" + expression(depth + 1);
        if (below(2) == 0) {
            text += "," + expression(depth + 1);
        }
        return text + ")";
    }

    std::mt19937 engine;
};

TEST_F(RpnBatch, GeneratedLinesMatchSinglePoint) {
    const std::vector<double> x = inputs(2 * kBlock + 37, 1);
    const std::vector<double> y = inputs(2 * kBlock + 37, 2);
    LineMaker maker(2024);
    for (int n = 0; n < 400; ++n) {
        const std::string line = maker.line();
        SCOPED_TRACE(line);
        Parser parser;
        std::string message;
        parser.init(line.c_str());
        ASSERT_TRUE(parser.parse(message)) << message;
        EXPECT_TRUE(batchMatchesSingle(parser.rpn, x, y));
    }
}

// ---------------------------------------------------------------------------
// Hand-made programs

struct ProgramCase {
    const char* what;
    std::vector<Token> tokens;
    double x;
    double y;
    double expected;  // the single-point value at (x, y)
};

TEST_F(RpnBatch, HandMadeProgramsMatchSinglePoint) {
    const ProgramCase cases[] = {
        {"empty program", {}, 1, 2, qnan},
        {"operator on an empty stack", {op(Token::PLUS)}, 1, 2, qnan},
        {"operator with one value", {X, op(Token::MINUS)}, 1, 2, qnan},
        {"constant operator with one value", {num(4), op(Token::DIV)}, 1, 2, qnan},
        {"call on an empty stack", {call("sin")}, 1, 2, qnan},
        {"two-argument call with one value", {X, call("diff")}, 1, 2, qnan},
        {"short stack after earlier steps", {X, Y, op(Token::PLUS), op(Token::MUL)}, 1, 2, qnan},
        {"only unknown names", {call("foo"), call("bar")}, 1, 2, qnan},
        {"unknown name keeps both values", {num(1), num(2), call("foo")}, 1, 2, 2},
        {"unknown name then operator",
         {num(1), num(2), num(3), call("foo"), op(Token::PLUS)},
         1,
         2,
         5},
        {"names are case-sensitive", {X, call("SIN")}, 3, 0, 3},
        {"tokens without effect",
         {num(5), op(Token::LPAR), op(Token::RPAR), op(Token::COMMA), op(Token::ENDLINE),
          op(Token::ILLEGAL), op(42), op(-1)},
         1,
         2,
         5},
        {"two-argument entry takes (deeper, top)", {X, Y, call("diff")}, 10, 3, 7},
        {"two-argument entry on a constant and x", {num(10), X, call("diff")}, 4, 0, 6},
        {"two-argument entry on x and a constant", {X, num(10), call("diff")}, 4, 0, -6},
        {"two-argument entry on two constants", {num(9), num(2), call("first")}, 4, 0, 9},
        {"one-argument entry takes the top only", {num(1), num(2), call("twice")}, 0, 0, 4},
        {"one-argument entry on a constant", {num(0), call("cos")}, 5, 5, 1},
        {"right-grouped divisions",
         {num(8), num(4), num(2), op(Token::DIV), op(Token::DIV)},
         0,
         0,
         4},
        {"left-grouped divisions",
         {num(8), num(4), op(Token::DIV), num(2), op(Token::DIV)},
         0,
         0,
         1},
        {"constant top above computed values", {X, Y, op(Token::PLUS), num(3)}, 1, 2, 3},
        {"x on top above computed values", {X, Y, op(Token::PLUS), X}, 1, 2, 1},
        {"y alone", {Y}, 1, 2, 2},
        {"constants only",
         {num(1.5), num(2.25), op(Token::PLUS), num(4), op(Token::MUL)},
         0,
         0,
         15},
        {"constant zero over zero", {num(0), num(0), op(Token::DIV)}, 1, 2, qnan},
        {"constant one over zero", {num(1), num(0), op(Token::DIV)}, 1, 2, inf},
        {"x over y at zero", {X, Y, op(Token::DIV)}, 2, 0, inf},
        {"x over negative zero", {X, Y, op(Token::DIV)}, 2, -0.0, -inf},
        {"infinity minus infinity", {X, Y, op(Token::MINUS)}, inf, inf, qnan},
        {"zero times infinity", {X, Y, op(Token::MUL)}, 0, inf, qnan},
        {"sine of infinity", {X, call("sin")}, inf, 0, qnan},
        {"NaN flows on", {X, num(1), op(Token::PLUS), call("cos")}, qnan, 0, qnan},
        {"negative zero survives", {X, num(0), op(Token::MUL)}, -1, 0, -0.0},
        {"overflow to infinity", {X, X, op(Token::MUL)}, 1e200, 0, inf},
        {"operator chain feeding a call",
         {X, Y, op(Token::MINUS), num(2), op(Token::MUL), call("twice"), Y, op(Token::DIV)},
         5,
         2,
         6},
        {"result of one operator as right operand of the next",
         {X, Y, num(1), op(Token::PLUS), op(Token::MINUS)},
         10,
         2,
         7},
        {"result of one operator as left operand of the next",
         {X, Y, op(Token::MINUS), num(1), op(Token::MINUS)},
         10,
         2,
         7},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Rpn rpn = program(c.tokens);
        EXPECT_TRUE(same(c.expected, rpn.evaluate(c.x, c.y)))
            << "single point gives " << rpn.evaluate(c.x, c.y);
        const std::vector<double> x(kBlock + 1, c.x);
        const std::vector<double> y(kBlock + 1, c.y);
        EXPECT_TRUE(batchMatchesSingle(rpn, x, y));
        EXPECT_TRUE(batchMatchesSingle(rpn, inputs(3 * kBlock, 3), inputs(3 * kBlock, 4)));
    }
}

// A stack deeper than a few columns: x x ... x followed by as many operators,
// mixed, so that every column of the batch is written and read. The deeper
// stacks make the batch use shorter blocks, to bound its memory.
class RpnBatchDeep : public RpnBatch, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Depths, RpnBatchDeep, ::testing::Values(300, 5000, 40000));

TEST_P(RpnBatchDeep, DeepStackMatchesSinglePoint) {
    std::vector<Token> tokens;
    const int depth = GetParam();
    for (int i = 0; i < depth; ++i) {
        tokens.push_back(i % 3 == 0 ? X : (i % 3 == 1 ? Y : num(i)));
    }
    const int ops[] = {Token::PLUS, Token::MUL, Token::MINUS, Token::DIV};
    for (int i = 1; i < depth; ++i) {
        tokens.push_back(i % 7 == 0 ? call("sin") : op(ops[i % 4]));
        if (i % 7 == 0) {
            tokens.push_back(op(ops[i % 4]));
        }
    }
    EXPECT_TRUE(batchMatchesSingle(program(tokens), inputs(kBlock + 5, 5), inputs(kBlock + 5, 6)));
}

TEST_F(RpnBatch, UsesTheTableAsItStandsAtTheCall) {
    const Rpn rpn = program({X, call("later")});
    const std::vector<double> x = {1, 2, 3};
    const std::vector<double> y = {0, 0, 0};
    std::vector<double> result(3);
    rpn.evaluate(x.data(), y.data(), result.data(), 3);
    EXPECT_EQ(result, x);  // not in the table: passed over
    functions["later"] = {twice, 1};
    rpn.evaluate(x.data(), y.data(), result.data(), 3);
    EXPECT_EQ(result, (std::vector<double>{2, 4, 6}));
    functions["later"] = twoArguments(difference);
    rpn.evaluate(x.data(), y.data(), result.data(), 3);
    EXPECT_TRUE(std::isnan(result[0]) && std::isnan(result[2]));  // one value for two
}

TEST_F(RpnBatch, ParserForwardsToItsProgram) {
    Parser parser;
    std::string message;
    parser.init("diff(x, y) * sin(y) + foo(x)");
    ASSERT_TRUE(parser.parse(message)) << message;
    const std::vector<double> x = inputs(kBlock + 3, 7);
    const std::vector<double> y = inputs(kBlock + 3, 8);
    std::vector<double> viaParser(x.size());
    std::vector<double> viaRpn(x.size());
    parser.evaluate(x.data(), y.data(), viaParser.data(), x.size());
    parser.rpn.evaluate(x.data(), y.data(), viaRpn.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(same(viaRpn[i], viaParser[i])) << "at point " << i;
        ASSERT_TRUE(same(parser.evaluate(x[i], y[i]), viaParser[i])) << "at point " << i;
    }
}

// Threads share one const program; each must get the same results as alone.
TEST_F(RpnBatch, ThreadsShareOneConstProgram) {
    Parser parser;
    std::string message;
    parser.init("sin(x) * (y - 2) / (x + diff(y, 0.5))");
    ASSERT_TRUE(parser.parse(message)) << message;
    const Rpn& rpn = parser.rpn;
    const std::vector<double> x = inputs(4 * kBlock + 9, 9);
    const std::vector<double> y = inputs(4 * kBlock + 9, 10);
    std::vector<double> alone(x.size());
    rpn.evaluate(x.data(), y.data(), alone.data(), x.size());
    std::vector<std::vector<double>> results(4, std::vector<double>(x.size()));
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&rpn, &x, &y, &result] {
            for (int round = 0; round < 20; ++round) {
                rpn.evaluate(x.data(), y.data(), result.data(), x.size());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_TRUE(same(alone[i], result[i])) << "at point " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Counts and aliasing

// Programs of every shape the batch distinguishes: an operator chain, a call,
// x alone, a constant, and a malformed one.
const char* const kShapes[] = {"x*y+(x-y)/(x+(y+1))", "sin(x)*cos(y)-x", "x", "(1+2)*3", "1+"};

Rpn parsedShape(const char* line) {
    Parser parser;
    std::string message;
    parser.init(line);
    parser.parse(message);  // "1+" fails and leaves the program 1
    Rpn rpn = parser.rpn;
    if (std::string(line) == "1+") {
        rpn.push_back(op(Token::PLUS));  // an operator that finds one value
    }
    return rpn;
}

TEST_F(RpnBatch, CountZeroTouchesNothing) {
    for (const char* line : kShapes) {
        SCOPED_TRACE(line);
        const Rpn rpn = parsedShape(line);
        rpn.evaluate(nullptr, nullptr, nullptr, 0);
        double x = 1;
        double y = 2;
        double result = 99;
        rpn.evaluate(&x, &y, &result, 0);
        EXPECT_EQ(result, 99);
    }
}

TEST_F(RpnBatch, CountsAroundTheBlockSizeWriteExactlyCountResults) {
    const std::size_t counts[] = {1, 2, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 1, 100003};
    for (const char* line : kShapes) {
        const Rpn rpn = parsedShape(line);
        for (const std::size_t count : counts) {
            SCOPED_TRACE(std::string(line) + ", count " + std::to_string(count));
            const std::vector<double> x = inputs(count, 11);
            const std::vector<double> y = inputs(count, 12);
            // One guard value past the end must stay as it is.
            std::vector<double> result(count + 1, 777.0);
            rpn.evaluate(x.data(), y.data(), result.data(), count);
            EXPECT_EQ(result[count], 777.0);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_TRUE(same(rpn.evaluate(x[i], y[i]), result[i])) << "at point " << i;
            }
        }
    }
}

// result may be the x array or the y array itself: each point's result must
// still come from that point's original inputs.
TEST_F(RpnBatch, ResultMayBeTheXOrTheYArray) {
    const char* const lines[] = {
        "x-y",      "y-x", "x", "y", "3", "sin(x)*y", "x/(y+1)", "diff(y, x)", "(x-1)*(y-2)+x*y",
        "foo(x, y)"};
    const std::size_t count = 3 * kBlock + 17;
    for (const char* line : lines) {
        const Rpn rpn = parsedShape(line);
        const std::vector<double> x = inputs(count, 13);
        const std::vector<double> y = inputs(count, 14);
        std::vector<double> expected(count);
        for (std::size_t i = 0; i < count; ++i) {
            expected[i] = rpn.evaluate(x[i], y[i]);
        }
        {
            SCOPED_TRACE(std::string(line) + ", result is x");
            std::vector<double> xs = x;
            rpn.evaluate(xs.data(), y.data(), xs.data(), count);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_TRUE(same(expected[i], xs[i])) << "at point " << i;
            }
        }
        {
            SCOPED_TRACE(std::string(line) + ", result is y");
            std::vector<double> ys = y;
            rpn.evaluate(x.data(), ys.data(), ys.data(), count);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_TRUE(same(expected[i], ys[i])) << "at point " << i;
            }
        }
        {
            SCOPED_TRACE(std::string(line) + ", x, y and result are one array");
            std::vector<double> xs = x;
            rpn.evaluate(xs.data(), xs.data(), xs.data(), count);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_TRUE(same(rpn.evaluate(x[i], x[i]), xs[i])) << "at point " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// A table entry with an argument count other than 1 or 2 is a broken
// invariant: the library stops on an assertion, or passes the entry over when
// assertions are compiled out, in the batch as in the single point.

using RpnBatchDeathTest = RpnBatch;

TEST_F(RpnBatchDeathTest, EntryWithThreeArgumentsFailsTheAssertion) {
    functions["three"] = {twice, 3};
    const Rpn rpn = program({X, call("three")});
    double x = 4;
    double y = 0;
    double result = 0;
#ifdef NDEBUG
    rpn.evaluate(&x, &y, &result, 1);
    EXPECT_EQ(result, 4);
    EXPECT_EQ(rpn.evaluate(x, y), 4);
#else
    EXPECT_DEATH(rpn.evaluate(&x, &y, &result, 1), "argument count other than 1 or 2");
#endif
}

}  // namespace
