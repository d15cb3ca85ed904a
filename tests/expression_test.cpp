// Compiled expressions against the token program they come from: the same
// verdicts, messages and programs as Parser, error positions, and values bit
// for bit those of Rpn::evaluate with the global table set to the
// expression's own (any NaN where that is a NaN), for every backend, point by
// point, in batches and in parallel.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Expression.h"
#include "Quorlin.h"
#include "programs.h"

// Rpn::evaluate looks names up here at each run, while an Expression is given its table when it is
// built. Comparing the two needs both to hold the same functions, which is what Reference
// arranges.
extern std::map<std::string, FunctionDescriptor> functions;

namespace {

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;
using quorlin::ParseError;

// A NaN with a payload of its own, to show that a callback's NaN is passed on.
double payloadNaN(double) { return std::nan("0x5a5"); }
// std::pow is overloaded, so its bare name has no single address to pass. This wrapper has one
// signature, which also selects the two-argument form of define.
double power(double u, double v) { return std::pow(u, v); }

// The table of the generated lines and the hand-made programs (see
// programs.h), plus functions whose results are NaN or infinite for some
// inputs.
FunctionTable testTable() {
    FunctionTable table;
    // The cast picks the double overload of std::sin, and with it the one-argument form of define.
    table.define("sin", static_cast<double (*)(double)>(std::sin));
    table.define("cos", static_cast<double (*)(double)>(std::cos));
    table.define("diff", difference);
    table.define("first", firstOf);
    table.define("twice", twice);
    table.define("nan", payloadNaN);
    table.define("pow", power);
    table.define("sqrt", static_cast<double (*)(double)>(std::sqrt));
    return table;
}

// Hides a value from the optimiser, so that the expected values below come
// from the same library calls at run time, not from the compiler's folding.
double opaque(double value) {
    volatile double hidden = value;
    return hidden;
}

// Rpn::evaluate with `::functions` equal to a table, for the time of a test.
class Reference {
public:
    // The whole map is replaced, not merged, so a name missing from `table` is unknown to
    // Rpn::evaluate too.
    explicit Reference(const FunctionTable& table) : saved(functions) {
        functions = table.entries();
    }
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test early;
    // otherwise the replaced table would leak into later tests.
    ~Reference() { functions = saved; }
    // A copy would restore the saved map a second time, possibly after the table had been changed
    // again.
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

private:
    std::map<std::string, FunctionDescriptor> saved;
};

// Compares every way of evaluating `e` with Rpn::evaluate of its program at
// the points (x[i], y[i]); reports the first mismatch. The global table must
// be the expression's while this runs.
::testing::AssertionResult agreesWithRpn(const Expression& e, const std::vector<double>& x,
                                         const std::vector<double>& y) {
    // `y` must be at least as long as `x`, since this count is used to index both.
    const std::size_t count = x.size();
    std::vector<double> expected(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The reference value comes from the program that the expression itself holds, so this
        // compares evaluation only. Whether that program is the right one for the text is checked
        // against Parser in a separate test.
        expected[i] = e.program().evaluate(x[i], y[i]);
        const double single = e(x[i], y[i]);
        if (!same(expected[i], single)) {
            return ::testing::AssertionFailure()
                   << "single point " << i << " (x " << x[i] << ", y " << y[i] << "): " << single
                   << ", Rpn gives " << expected[i];
        }
    }
    const unsigned threadCounts[] = {1, 2, 7, 0};
    // Way -1 is the overload without a thread count; 0 to 3 index threadCounts, so the bound must
    // follow the length of that array.
    for (int way = -1; way < 4; ++way) {
        // The extra last element is a guard that must still hold 777 afterwards. The same filler
        // in the other elements makes a point that was never written show up as a mismatch. With a
        // count of zero the guard is the only element, and nothing may be written at all.
        std::vector<double> result(count + 1, 777.0);
        if (way < 0) {
            e.evaluate(x.data(), y.data(), result.data(), count);
        } else {
            e.evaluate(x.data(), y.data(), result.data(), count, threadCounts[way]);
        }
        const std::string what =
            way < 0 ? "batch" : "parallel on " + std::to_string(threadCounts[way]) + " threads";
        if (result[count] != 777.0) {
            return ::testing::AssertionFailure() << what << " wrote past the end";
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!same(expected[i], result[i])) {
                return ::testing::AssertionFailure()
                       << what << ", point " << i << " (x " << x[i] << ", y " << y[i]
                       << "): " << result[i] << ", Rpn gives " << expected[i];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Every test runs for each backend; where no machine code can be made, the
// Jit preference runs the interpreter, and the tests still hold.
class ExpressionTest : public ::testing::TestWithParam<Backend> {
protected:
    // GetParam() supplies the backend, so a test that builds its expressions through make needs no
    // code of its own for the interpreter or the Jit preference.
    Expression make(const std::string& text) const { return Expression(text, table, GetParam()); }
    Expression make(const Rpn& program) const { return Expression(program, table, GetParam()); }

    // GoogleTest creates a new fixture object for each test, so each starts with its own table.
    // Being const, it cannot drift from the copy that Reference installs.
    const FunctionTable table = testTable();
};

INSTANTIATE_TEST_SUITE_P(Backends, ExpressionTest,
                         ::testing::Values(Backend::Interpreter, Backend::Jit),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             // The returned text becomes part of the test name, so it has to be
                             // unique among the parameters and made of letters, digits or
                             // underscores.
                             return info.param == Backend::Jit ? "Jit" : "Interpreter";
                         });

// ---------------------------------------------------------------------------
// Values

TEST_P(ExpressionTest, GeneratedLinesAgreeWithRpn) {
    const Reference reference(table);
    // Two full blocks and 37 points more, so that evaluation has to continue from one block to the
    // next and then handle a remainder.
    const std::vector<double> x = inputs(2 * kBlock + 37, 21);
    const std::vector<double> y = inputs(2 * kBlock + 37, 22);
    LineMaker maker(77);
    for (int n = 0; n < 300; ++n) {
        const std::string line = maker.line();
        SCOPED_TRACE(line);
        const Expression e = make(line);
        // ASSERT stops at the first line that disagrees; the trace above prints its text, which is
        // enough to reproduce the failure.
        ASSERT_TRUE(agreesWithRpn(e, x, y));
    }
}

TEST_P(ExpressionTest, HandMadeProgramsAgreeWithRpn) {
    const Reference reference(table);
    for (const ProgramCase& c : handMadePrograms()) {
        SCOPED_TRACE(c.what);
        const Expression e = make(program(c.tokens));
        // The expected value is written in the case itself, so this check does not depend on
        // Rpn::evaluate, unlike the two below, where an error shared by both evaluators would go
        // unnoticed.
        EXPECT_TRUE(same(c.expected, e(c.x, c.y))) << "gives " << e(c.x, c.y);
        EXPECT_TRUE(agreesWithRpn(e, std::vector<double>(kBlock + 1, c.x),
                                  std::vector<double>(kBlock + 1, c.y)));
        EXPECT_TRUE(agreesWithRpn(e, inputs(3 * kBlock, 23), inputs(3 * kBlock, 24)));
    }
}

// Calls whose results are NaN (with a payload of their own) or infinite, and
// two-argument calls whose operands come from every kind of place.
TEST_P(ExpressionTest, CallbackResultsAndOperandsAgreeWithRpn) {
    const Reference reference(table);
    // The operands are constants in pow(2, 3), plain inputs in pow(x, y), computed values in
    // diff(x*y, x+y) and mixtures elsewhere. pow(10, 400) overflows to infinity. The last line
    // needs eight values on the stack before its first operator can run: x y x y x y x 1.
    const char* const lines[] = {"nan(x)",
                                 "nan(x)+1",
                                 "sqrt(x-y)",
                                 "pow(x, y)",
                                 "pow(2, 3)",
                                 "pow(x, 2)",
                                 "pow(2, y)",
                                 "diff(x*y, x+y)",
                                 "diff(y, x*y)",
                                 "diff(x+1, y)",
                                 "diff(1, 2)*x",
                                 "first(x, 1/y)",
                                 "pow(10, 400)*x",
                                 "twice(nan(y))",
                                 "sin(cos(x)*y)",
                                 "diff(x, diff(y, diff(x, diff(y, 1))))",
                                 "x*(y*(x*(y*(x*(y*(x-1))))))"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(agreesWithRpn(make(line), inputs(kBlock + 3, 25), inputs(kBlock + 3, 26)));
    }
}

// Stacks deeper than any register file or local buffer: a long right-grouped
// chain and deeply nested calls, plus the hand-built deep stacks.
TEST_P(ExpressionTest, DeepStacksAgreeWithRpn) {
    const Reference reference(table);
    // The text starts x+y-x*1.5/y: the operator cycles with period four and the operand with
    // period three, so the pairings vary. It has no parentheses, so its length does not count
    // towards the nesting limit.
    std::string chain = "x";
    for (int i = 0; i < 5000; ++i) {
        chain += "+-*/"[i % 4];
        chain += i % 3 == 0 ? "y" : (i % 3 == 1 ? "x" : "1.5");
    }
    // Wrapping goes from the inside out: sin(x), then diff(y, sin(x)), and so on for 500 levels,
    // half of the limit of 1000. Each of the 250 diff calls has its y waiting below, so 251 values
    // are stacked before the innermost sin runs.
    std::string calls = "x";
    for (int i = 0; i < 500; ++i) {
        calls = (i % 2 == 0 ? "sin(" : "diff(y, ") + calls + ")";
    }
    std::vector<Token> deep;
    for (int i = 0; i < 3000; ++i) {
        deep.push_back(i % 2 == 0 ? X : Y);
    }
    // 2999 two-operand steps follow 3000 pushes, each lowering the depth by one. The 599 steps
    // that are multiples of five push another X, so the stack never runs short and ends with 600
    // values, of which the top one is the result.
    for (int i = 1; i < 3000; ++i) {
        deep.push_back(i % 5 == 0 ? call("diff") : op(i % 2 == 0 ? Token::MINUS : Token::DIV));
        if (i % 5 == 0) {
            deep.push_back(X);
        }
    }
    const std::vector<double> x = inputs(kBlock + 5, 27);
    const std::vector<double> y = inputs(kBlock + 5, 28);
    EXPECT_TRUE(agreesWithRpn(make(chain), x, y));
    EXPECT_TRUE(agreesWithRpn(make(calls), x, y));
    EXPECT_TRUE(agreesWithRpn(make(program(deep)), x, y));
}

// Counts around the block and vector widths, and a large one; the parallel
// overload splits the larger ones.
TEST_P(ExpressionTest, CountsAgreeWithRpn) {
    const Reference reference(table);
    // Zero is included because an empty batch must leave the result array alone.
    const std::size_t counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, kBlock - 1, kBlock, kBlock + 1};
    // The lines range from plain arithmetic and calls to a bare input, which only has to be
    // copied, and (1+2)*3, which reads no input yet must still fill each result.
    const char* const lines[] = {"x*y+(x-y)/(x+(y+1))", "sin(x)*cos(y)-x", "x", "y", "(1+2)*3",
                                 "diff(x, y)"};
    for (const char* line : lines) {
        const Expression e = make(line);
        for (const std::size_t count : counts) {
            SCOPED_TRACE(std::string(line) + ", count " + std::to_string(count));
            EXPECT_TRUE(agreesWithRpn(e, inputs(count, 29), inputs(count, 30)));
        }
    }
    SCOPED_TRACE("a million points");
    EXPECT_TRUE(
        agreesWithRpn(make("x*y+(x-y)/(x+(y+1))"), inputs(1000000, 31), inputs(1000000, 32)));
}

// The result array may be x or y itself, in every overload.
TEST_P(ExpressionTest, ResultMayBeTheXOrTheYArray) {
    const Reference reference(table);
    const char* const lines[] = {"x-y", "y-x",      "x",          "y",
                                 "3",   "sin(x)*y", "diff(y, x)", "(x-1)*(y-2)+x*y"};
    const std::size_t count = 40000;  // more than one task of the parallel overload
    const std::vector<double> x = inputs(count, 33);
    const std::vector<double> y = inputs(count, 34);
    for (const char* line : lines) {
        const Expression e = make(line);
        for (const unsigned threads : {1U, 0U}) {
            SCOPED_TRACE(std::string(line) + ", threads " + std::to_string(threads));
            // Fresh copies for each round, because the calls below overwrite them. The originals
            // stay intact and serve as the other input and as the source of the expected values.
            std::vector<double> xs = x;
            std::vector<double> ys = y;
            // One array is both input and output here; the next call does the same with y.
            e.evaluate(xs.data(), y.data(), xs.data(), count, threads);
            e.evaluate(x.data(), ys.data(), ys.data(), count, threads);
            for (std::size_t i = 0; i < count; ++i) {
                const double expected = e.program().evaluate(x[i], y[i]);
                ASSERT_TRUE(same(expected, xs[i])) << "result is x, point " << i;
                ASSERT_TRUE(same(expected, ys[i])) << "result is y, point " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Language, programs and errors

// Texts that Parser accepts or refuses, and byte-level mutations of them:
// Expression gives the same verdict, message and program.
TEST_P(ExpressionTest, SameVerdictsAndProgramsAsParser) {
    std::vector<std::string> texts = {"",       "   ",      "1+2",   "8-4-2",      "sin(1,2)",
                                      "foo(1)", "x y",      "(x",    "x)",         "2*-3",
                                      "1,2",    "f(1,2,3)", "1.2.3", ".5",         "1e5",
                                      "yes",    "xcos(y)",  "sin()", "\t12 *(x)\r"};
    LineMaker maker(99);
    // The seed is fixed and the output of mt19937 is laid down by the standard, so the same
    // choices are made on each run and a failure can be repeated.
    std::mt19937 engine(5);
    for (int n = 0; n < 300; ++n) {
        std::string text = maker.line();
        // The range includes the length itself, so an insertion can also append to the text.
        const std::size_t where = engine() % (text.size() + 1);
        switch (engine() % 4) {
            // The literal has twelve characters besides its terminator, so the index never selects
            // the NUL. That matters because Parser gets the text through c_str() and would see a
            // shorter one than Expression does.
            case 0: text.insert(where, 1, "+-*/(),x. \x7f\xe9"[engine() % 12]); break;
            case 1:
                // `where` may equal the length, and then there is no character to delete and the
                // text stays as it was.
                if (where < text.size()) {
                    text.erase(where, 1);
                }
                break;
            // Two of the four outcomes land here, so many generated lines are compared without a
            // mutation.
            default: break;  // unchanged
        }
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Parser parser;
        parser.init(text.c_str());
        std::string message;
        const bool accepted = parser.parse(message);
        // Both outcomes are tied to Parser's verdict: if construction succeeds, Parser must have
        // accepted the text, and if ParseError is thrown, it must have refused it. Either mismatch
        // ends the test.
        try {
            const Expression e = make(text);
            ASSERT_TRUE(accepted) << "Parser refuses it: " << message;
            // Must come before the loop and must be an ASSERT, since the loop indexes both
            // programs with the size of one.
            ASSERT_EQ(e.program().size(), parser.rpn.size());
            for (std::size_t i = 0; i < e.program().size(); ++i) {
                EXPECT_EQ(e.program()[i].lex, parser.rpn[i].lex);
                EXPECT_TRUE(same(e.program()[i].number, parser.rpn[i].number));
                EXPECT_EQ(e.program()[i].name, parser.rpn[i].name);
            }
        } catch (const ParseError& error) {
            ASSERT_FALSE(accepted) << "Parser accepts it; Expression says " << error.what();
            EXPECT_EQ(message, error.what());
            // The position may equal the length, which means that the text ended too soon: for (1
            // it is 2.
            EXPECT_LE(error.position(), text.size());
        }
    }
}

struct ErrorCase {
    // A std::string rather than a C string, because some cases contain NUL characters that must
    // count as part of the text.
    std::string text;
    const char* message;
    // A byte offset from zero, not a character count.
    std::size_t position;
};

std::vector<ErrorCase> errorCases() {
    // 400 nines are near 1e400, above the largest double of about 1.8e308. The next literal is
    // 1e-401, below the smallest positive double of about 4.9e-324. Both ends of the range are
    // refused.
    const std::string digits400(400, '9');
    const std::string tiny = "0." + std::string(400, '0') + "1";
    // With 1001 opening parentheses the one that exceeds the limit is the last, at offset 1000.
    std::string deepParentheses(1001, '(');
    deepParentheses += "1" + std::string(1001, ')');
    std::string deepCalls;
    // Each sin( takes four characters with its parenthesis at offset 3, so the 1001st parenthesis
    // lies at 4 * 1000 + 3 = 4003, the position expected below.
    for (int i = 0; i < 1001; ++i) {
        deepCalls += "sin(";
    }
    deepCalls += "x" + std::string(1001, ')');
    using namespace std::string_literals;
    // A syntax error points at the first byte that cannot continue the text, or at its end: in
    // f(1,2,3) that is the second comma, at 5, because a call takes at most two arguments. A
    // number out of range points at the start of its literal. The s suffix keeps embedded NULs,
    // which are refused like any other stray character.
    return {
        {"1+)", "Syntax error", 2},
        {"2*x 3", "Syntax error", 4},
        {"(1", "Syntax error", 2},
        {"1+  ", "Syntax error", 4},
        {"", "Syntax error", 0},
        {"   ", "Syntax error", 3},
        {"x y", "Syntax error", 2},
        {"sin x", "Syntax error", 4},
        {"sin()", "Syntax error", 4},
        {"f(1,2,3)", "Syntax error", 5},
        {"1,2", "Syntax error", 1},
        {"2*-3", "Syntax error", 2},
        {"1$", "Syntax error", 1},
        {"yes", "Syntax error", 1},
        {"x(1)", "Syntax error", 1},
        {"  )", "Syntax error", 2},
        {"1 + \xc3\xa9", "Syntax error", 4},
        {"x+" + digits400, "Number out of range", 2},
        {"  " + tiny + "*x", "Number out of range", 2},
        {deepParentheses, "Nesting too deep (limit is 1000)", 1000},
        {deepCalls, "Nesting too deep (limit is 1000)", 4003},
        {"1+\0"s, "Syntax error", 2},
        {"x\0+1"s, "Syntax error", 1},
        {"\0"s, "Syntax error", 0},
        {"sin(x\0)"s, "Syntax error", 5},
    };
}

TEST_P(ExpressionTest, ParseErrorsCarryMessageAndPosition) {
    for (const ErrorCase& c : errorCases()) {
        SCOPED_TRACE(c.text.size() < 40 ? c.text : c.text.substr(0, 40) + "...");
        try {
            make(c.text);
            // Reached only when no exception was thrown. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ParseError& error) {
            EXPECT_STREQ(error.what(), c.message);
            EXPECT_EQ(error.position(), c.position);
        }
    }
}

// Nesting just under the limit is accepted, with the parser's program.
TEST_P(ExpressionTest, NestingAtTheLimitIsAccepted) {
    // One level fewer than the parentheses case in errorCases, so together they fix the limit at
    // exactly 1000. Parentheses leave nothing in the program, which is why a single token remains.
    const std::string text = std::string(1000, '(') + "x" + std::string(1000, ')');
    const Expression e = make(text);
    ASSERT_EQ(e.program().size(), 1U);
    EXPECT_EQ(e(3, 4), 3);
}

// A token program is taken as it stands, NUL-free or not, and never refused.
TEST_P(ExpressionTest, AnyTokenProgramIsBoundWithoutError) {
    const Rpn empty;
    EXPECT_TRUE(std::isnan(make(empty)(1, 2)));
    // The name is built with an explicit length, as a plain literal would end at its NUL. The
    // parenthesis, the unknown name, the comma and kind 99 have no effect, so 2 and x are
    // multiplied: 2 * 4 = 8. All seven tokens still stay in the program.
    const Rpn odd = program({op(Token::RPAR), num(2), Token(Token::NAME, 0, std::string("a\0b", 3)),
                             op(Token::COMMA), X, op(Token::MUL), op(99)});
    const Expression e = make(odd);
    EXPECT_EQ(e.program().size(), odd.size());
    EXPECT_EQ(e(4, 0), 8);
}

// ---------------------------------------------------------------------------
// Binding, copies, threads

TEST_P(ExpressionTest, KeepsItsTableWhenTheTablesChangeLater) {
    // Saved by hand because this test edits single entries of the global table and does not need
    // the replacement that Reference makes.
    const std::map<std::string, FunctionDescriptor> saved = functions;
    FunctionTable mine;
    mine.define("f", twice);
    mine.define("g", difference);
    const Expression own("f(x) + g(x, y)", mine, GetParam());
    const Expression global("sin(x) + f(y)", FunctionTable::global(), GetParam());
    // From here on both tables differ from what the expressions were built with. A lookup at
    // evaluation time would now find a NaN function for f, nothing for g and a different sin.
    mine.define("f", payloadNaN);
    mine.erase("g");
    functions["sin"] = {twice, 1};
    functions["f"] = {twice, 1};
    // The functions bound at construction still apply: f(3) doubles to 6 and g(3, 1) subtracts to
    // 2.
    EXPECT_EQ(own(3, 1), 6 + 2);
    EXPECT_EQ(global(0, 5), std::sin(opaque(0.0)) + 5);  // f was not in the global table
    // The checks above are EXPECTs, which carry on after a failure, so this restore is still
    // reached; an ASSERT there would return with the edited table in place.
    functions = saved;
}

TEST_P(ExpressionTest, TwoArgumentFunctionGetsItsArgumentsInOrder) {
    FunctionTable table;
    table.define("sub", difference);
    const Expression e("sub(x, y) * 2 + sub(10, x)", table, GetParam());
    // Gives 4 * 2 + 3 = 11. With the arguments swapped both differences would change sign and the
    // result would be -11.
    EXPECT_EQ(e(7, 3), (7 - 3) * 2 + (10 - 7));
}

TEST_P(ExpressionTest, CopiesShareTheCompiledFormAndOutliveTheOriginal) {
    // Declared outside the inner block, so the copies are evaluated after `original` and `moved`
    // have been destroyed.
    std::vector<Expression> copies;
    {
        const Expression original = make("x * y - sin(x)");
        copies.push_back(original);
        Expression moved = original;
        copies.push_back(std::move(moved));
        copies.push_back(moved);  // NOLINT(bugprone-use-after-move): it stays a valid copy
    }
    for (const Expression& copy : copies) {
        EXPECT_EQ(copy(2, 3), 2.0 * 3.0 - std::sin(opaque(2.0)));
    }
}

// One object evaluated from many threads at once, through every overload.
TEST_P(ExpressionTest, ManyThreadsShareOneObject) {
    // Only needed while the expected values are computed below, because pow and diff are not in
    // the shipped table. It outlives the threads as well, so the table is not changed while they
    // run.
    const Reference reference(table);
    const Expression e = make("sin(x) * (y - 2) / (x + diff(y, 0.5)) + pow(x, 2)");
    const std::size_t count = 50000;
    const std::vector<double> x = inputs(count, 35);
    const std::vector<double> y = inputs(count, 36);
    std::vector<double> expected(count);
    for (std::size_t i = 0; i < count; ++i) {
        expected[i] = e.program().evaluate(x[i], y[i]);
    }
    // The threads only count mismatches, and the single check comes after they have joined. The
    // counter is atomic because several of them may increment it at once.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference and must stay alive until the joins below.
        threads.emplace_back([&, t] {
            // Each thread writes to a result array of its own; the expression and the input arrays
            // are shared and only read.
            std::vector<double> result(count);
            for (int round = 0; round < 3; ++round) {
                // Threads 0, 3 and 6 go point by point, 1, 4 and 7 use the batch overload, and 2
                // and 5 the parallel one, so the three kinds of call overlap on one object.
                if (t % 3 == 0) {
                    for (std::size_t i = 0; i < count; ++i) {
                        result[i] = e(x[i], y[i]);
                    }
                } else if (t % 3 == 1) {
                    e.evaluate(x.data(), y.data(), result.data(), count);
                } else {
                    e.evaluate(x.data(), y.data(), result.data(), count, 0);
                }
                for (std::size_t i = 0; i < count; ++i) {
                    if (!same(expected[i], result[i])) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_P(ExpressionTest, InterpreterIsWhatRunsWhenAskedFor) {
    const Expression e = make("2*x+1");
    // Nothing is required of backend() under the Jit preference, because the interpreter may stand
    // in for it there. The value below must be right in both cases.
    if (GetParam() == Backend::Interpreter) {
        EXPECT_EQ(e.backend(), Backend::Interpreter);
    }
    EXPECT_EQ(e(3, 0), 7);
}

TEST_P(ExpressionTest, ExactIsTheDefaultPrecisionAndFastNeverChangesArithmetic) {
    const Expression exact = make("2*x+1");
    EXPECT_EQ(exact.precision(), quorlin::Precision::Exact);
    // The expression has no function calls, so the comparison can ask for exact equality with the
    // same arithmetic in C++ even under Fast.
    const Expression fast("x/3 - y*7", FunctionTable::standard(), GetParam(),
                          quorlin::Precision::Fast);
    for (const double x : {0.1, -2.5, 1e300, 3.0}) {
        const double y = 0.7;
        EXPECT_EQ(fast(x, y), x / 3 - y * 7);
    }
}

// ---------------------------------------------------------------------------
// Function tables

TEST(FunctionTable, StandardHoldsTheCMathFunctions) {
    const FunctionTable standard = FunctionTable::standard();
    struct Entry {
        const char* name;
        int arguments;
        double x;
        // Ignored for one-argument entries, whose test text is name(x).
        double y;
        double expected;
    };
    // Results that depend on the mathematics library are computed at run time through opaque;
    // those with an exact answer, such as hypot(3, 4) = 5, are written out.
    const Entry entries[] = {
        {"sin", 1, 0.5, 0, std::sin(opaque(0.5))},
        {"cos", 1, 0.5, 0, std::cos(opaque(0.5))},
        {"tan", 1, 0.5, 0, std::tan(opaque(0.5))},
        {"asin", 1, 0.5, 0, std::asin(opaque(0.5))},
        {"acos", 1, 0.5, 0, std::acos(opaque(0.5))},
        {"atan", 1, 0.5, 0, std::atan(opaque(0.5))},
        {"sinh", 1, 0.5, 0, std::sinh(opaque(0.5))},
        {"cosh", 1, 0.5, 0, std::cosh(opaque(0.5))},
        {"tanh", 1, 0.5, 0, std::tanh(opaque(0.5))},
        {"sqrt", 1, 2, 0, std::sqrt(opaque(2.0))},
        {"exp", 1, 0.5, 0, std::exp(opaque(0.5))},
        {"log", 1, 3, 0, std::log(opaque(3.0))},
        {"log10", 1, 3, 0, std::log10(opaque(3.0))},
        {"log2", 1, 3, 0, std::log2(opaque(3.0))},
        {"abs", 1, -2.5, 0, 2.5},
        {"floor", 1, -2.5, 0, -3},
        {"ceil", 1, -2.5, 0, -2},
        {"pow", 2, 2, 10, 1024},
        {"atan2", 2, 1, -1, std::atan2(opaque(1), -1.0)},
        {"hypot", 2, 3, 4, 5},
        {"fmod", 2, 7.5, 2, 1.5},
        {"min", 2, 3, -1, -1},
        {"max", 2, 3, -1, 3},
    };
    std::vector<std::string> names;
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        names.emplace_back(entry.name);
        EXPECT_EQ(standard.argumentCount(entry.name), entry.arguments);
        const std::string text =
            std::string(entry.name) + (entry.arguments == 1 ? "(x)" : "(x, y)");
        EXPECT_EQ(Expression(text, standard)(entry.x, entry.y), entry.expected);
    }
    // names() comes back in sorted order, so the list from the entries is sorted too. Comparing
    // whole lists also fails when the standard table holds a function that has no entry here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(standard.names(), names);
    EXPECT_FALSE(FunctionTable::global().contains("sqrt"));  // the global table is unchanged
}

TEST(FunctionTable, DefineEraseContains) {
    FunctionTable table;
    EXPECT_TRUE(table.names().empty());
    table.define("f", twice);
    EXPECT_TRUE(table.contains("f"));
    EXPECT_FALSE(table.contains("F"));
    table.define("f", difference);  // replaced, now with two arguments
    EXPECT_EQ(table.argumentCount("f"), 2);
    FunctionTable copy = table;
    EXPECT_TRUE(table.erase("f"));
    EXPECT_FALSE(table.erase("f"));
    EXPECT_FALSE(table.contains("f"));
    EXPECT_TRUE(copy.contains("f"));  // copies are independent
    // A bare nullptr would fit both overloads of define and be ambiguous; the casts choose one, so
    // each arity has its own null check tested.
    EXPECT_THROW(table.define("g", static_cast<double (*)(double)>(nullptr)),
                 std::invalid_argument);
    EXPECT_THROW(table.define("g", static_cast<double (*)(double, double)>(nullptr)),
                 std::invalid_argument);
    // The refused definitions must not leave an entry behind.
    EXPECT_FALSE(table.contains("g"));
}

// The global table as it stands, less the entries that no evaluation could
// call; those names are then passed over like unknown ones.
TEST(FunctionTable, GlobalCopiesTheTableAsItStands) {
    const std::map<std::string, FunctionDescriptor> saved = functions;
    functions["twice"] = {twice, 1};
    functions["three"] = {twice, 3};
    functions["null"] = {nullptr, 1};
    const FunctionTable table = FunctionTable::global();
    // The global table is put back as soon as the copy is made, so the checks below depend on the
    // copy alone.
    functions = saved;
    EXPECT_EQ(table.names(), (std::vector<std::string>{"cos", "sin", "twice"}));
    const Expression e("twice(x) + three(y) + null(y)", table);
    // twice(2) is 4, while three(y) and null(y) each leave their argument 5 as it is, which gives
    // 14.
    EXPECT_EQ(e(2, 5), 4 + 5 + 5);
}

}  // namespace
