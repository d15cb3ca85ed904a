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
#include "programs.h"

extern std::map<std::string, FunctionDescriptor> functions;

namespace {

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

TEST_F(RpnBatch, HandMadeProgramsMatchSinglePoint) {
    const std::vector<ProgramCase>& cases = handMadePrograms();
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

// Generated lines joined by operators without parentheses: a chain that
// groups to the right, whose terms are trees of every shape, so that the
// batch computes them in another order than the line's and reuses their
// columns as their values die.
TEST_F(RpnBatch, ChainsOfGeneratedTermsMatchSinglePoint) {
    const std::vector<double> x = inputs(2 * kBlock + 11, 7);
    const std::vector<double> y = inputs(2 * kBlock + 11, 8);
    const char joins[] = {'+', '-', '*', '/'};
    LineMaker maker(77);
    for (const int terms : {2, 3, 10, 200, 3000}) {
        std::string line;
        for (int k = 0; k < terms; ++k) {
            if (k > 0) {
                line += joins[k % 4];
            }
            line += "(" + maker.line() + ")";
        }
        SCOPED_TRACE(terms);
        Parser parser;
        std::string message;
        parser.init(line.c_str());
        ASSERT_TRUE(parser.parse(message)) << message;
        EXPECT_TRUE(batchMatchesSingle(parser.rpn, x, y));
    }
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
