// The machine code of a program against Rpn::evaluate of the same program:
// the single-point function and the loop over arrays, with SSE2 and with AVX
// vectors, over lines of the benchmark suite, generated lines, hand-made
// programs and deep stacks; the counts around the vector widths, results
// written over x or y, many threads, and the executable memory (never
// writable at once, and still available to a process that denies memory
// write-execute). Expression runs this code wherever it can be made.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Analysis.h"
#include "Expression.h"
#include "Isa.h"
#include "Jit.h"
#include "Quorlin.h"
#include "programs.h"

extern std::map<std::string, FunctionDescriptor> functions;

namespace {

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;
using quorlin::detail::analyse;
using quorlin::detail::Analysis;
using quorlin::detail::generateMachineCode;
using quorlin::detail::MachineCode;
using quorlin::detail::VectorCode;

const Token Plus = op(Token::PLUS);
const Token Minus = op(Token::MINUS);
const Token Times = op(Token::MUL);
const Token Over = op(Token::DIV);

double fromBits(std::uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Table functions whose results show which argument went where, and which
// give NaN, infinities and signed zeros.
double secondOf(double, double v) { return v; }
double weigh(double u, double v) { return 3 * u + v / 7; }
double payloadNaN(double) { return fromBits(0x7ff8000000000123); }
double negativeZero(double) { return -0.0; }
double reciprocal(double u) { return 1 / u; }

Rpn parse(const std::string& line) {
    Parser parser;
    std::string message;
    parser.init(line.c_str());
    EXPECT_TRUE(parser.parse(message)) << line << ": " << message;
    return parser.rpn;
}

class Jit : public ::testing::TestWithParam<VectorCode> {
protected:
    void SetUp() override {
        if (!quorlin::detail::machineCodeBuilt()) {
            GTEST_SKIP() << "built without the code generator";
        }
        saved_ = ::functions;
        ::functions["diff"] = twoArguments(difference);
        ::functions["first"] = twoArguments(firstOf);
        ::functions["second"] = twoArguments(secondOf);
        ::functions["weigh"] = twoArguments(weigh);
        ::functions["twice"] = {twice, 1};
        ::functions["payloadNaN"] = {payloadNaN, 1};
        ::functions["negativeZero"] = {negativeZero, 1};
        ::functions["reciprocal"] = {reciprocal, 1};
        if (GetParam() != VectorCode::Sse2 && !compile(program({X})) &&
            compile(program({X}), VectorCode::Sse2)) {
            GTEST_SKIP() << "the processor has no such vectors";
        }
    }

    void TearDown() override {
        if (!saved_.empty()) {
            ::functions = saved_;
        }
    }

    std::unique_ptr<MachineCode> compile(const Rpn& rpn) { return compile(rpn, GetParam()); }

    static std::unique_ptr<MachineCode> compile(const Rpn& rpn, VectorCode vector) {
        return generateMachineCode(analyse(rpn, ::functions), vector);
    }

    // The code of `rpn` agrees with Rpn::evaluate at every point of `xs` and
    // `ys` paired up, point by point and over the arrays. A program that gives
    // NaN everywhere (a call short of arguments) gets no code.
    void expectAgreement(const Rpn& rpn, const std::vector<double>& xs,
                         const std::vector<double>& ys, const std::string& what) {
        if (!analyse(rpn, ::functions).valid) {
            EXPECT_EQ(compile(rpn), nullptr) << what;
            EXPECT_TRUE(std::isnan(rpn.evaluate(0.5, 2))) << what;
            return;
        }
        const auto code = compile(rpn);
        ASSERT_NE(code, nullptr) << what;
        std::vector<double> batch(xs.size());
        code->batch()(xs.data(), ys.data(), batch.data(), xs.size());
        int reported = 0;
        for (std::size_t i = 0; i < xs.size() && reported < 5; ++i) {
            const double expected = rpn.evaluate(xs[i], ys[i]);
            const double point = code->point()(nullptr, xs[i], ys[i]);
            if (!same(point, expected) || !same(batch[i], expected)) {
                ADD_FAILURE() << what << " at x = " << xs[i] << ", y = " << ys[i] << ": expected "
                              << expected << ", point " << point << ", batch " << batch[i];
                ++reported;
            }
        }
    }

    void expectAgreement(const Rpn& rpn, const std::string& what, std::size_t count = 203) {
        expectAgreement(rpn, inputs(count, 7), inputs(count, 11), what);
    }

private:
    std::map<std::string, FunctionDescriptor> saved_;
};

INSTANTIATE_TEST_SUITE_P(Vectors, Jit, ::testing::Values(VectorCode::Sse2, VectorCode::Avx),
                         [](const ::testing::TestParamInfo<VectorCode>& info) {
                             return info.param == VectorCode::Avx ? "Avx" : "Sse2";
                         });
INSTANTIATE_TEST_SUITE_P(WideVectors, Jit, ::testing::Values(VectorCode::Avx512),
                         [](const ::testing::TestParamInfo<VectorCode>&) { return "Avx512"; });

TEST_P(Jit, LinesAgreeWithTheInterpreter) {
    static const char* const lines[] = {
        // the benchmark suite
        "x+y",
        "(x+1)*(y-2)",
        "x*y+(x-y)/(x+(y+1))",
        "((x+1)*(y-2)+(x-3)*(y+4))*(x*y-(x+y)/5)+((x*6-y)/(y*7+x)-(x-8)*(y/9))",
        "x/(y+1)+(y/(x+2)+x/(x+(y+3)))",
        "sin(x)*cos(y)",
        "sin(x*0.5+y)*cos(x-y*0.25)+x*y",
        "cos(sin(cos(x)*y)+x)",
        "(1.5+2.25)*4",
        // one operand kind or another at each place
        "x",
        "y",
        "7",
        "2*x+1",
        "x-y",
        "y-x",
        "x/x",
        "y*y",
        "1/0",
        "0/0",
        "0-x",
        "x-0",
        "8-4-2",
        "8/4/2",
        "1-2+3",
        "x-(y-x)",
        "(x-y)-x",
        "2-x",
        "x/2",
        "2/x",
        // calls: one and two arguments, in every position, nested, on constants
        "sin(x)",
        "cos(2)",
        "sin(1,2)",
        "3*sin(1,2)",
        "diff(x,y)",
        "diff(y,x)",
        "first(x,y)",
        "second(x,y)",
        "weigh(x*y,y-x)",
        "weigh(2,x)",
        "weigh(x,2)",
        "weigh(sin(x),cos(y))",
        "x*sin(y)+cos(x)*y",
        "sin(sin(sin(x)))",
        "x+y*(x-sin(y*(x+cos(x*(y-twice(x))))))",
        "diff(sin(x),diff(y,cos(x)))",
        // results of the table: NaN with a payload, -0, infinities
        "payloadNaN(x)",
        "payloadNaN(x)*0",
        "negativeZero(x)",
        "negativeZero(x)+0",
        "0-negativeZero(y)",
        "reciprocal(x)",
        "reciprocal(negativeZero(x))",
        // unknown names are passed over
        "foo(x)",
        "foo(x,y)",
        "x*foo(y)",
    };
    for (const char* line : lines) {
        expectAgreement(parse(line), line);
    }
}

TEST_P(Jit, GeneratedLinesAgreeWithTheInterpreter) {
    LineMaker maker(20261222);
    for (int i = 0; i < 400; ++i) {
        const std::string line = maker.line();
        expectAgreement(parse(line), line, 37);
    }
}

TEST_P(Jit, HandMadeProgramsAgreeWithTheInterpreter) {
    for (const ProgramCase& c : handMadePrograms()) {
        if (analyse(program(c.tokens), ::functions).valid) {
            expectAgreement(program(c.tokens), c.what);
        }
    }
    const std::vector<std::vector<Token>> programs = {
        // values left below the result
        {X, Y},
        {X, Y, num(3), Plus},
        {num(1), X, Y, Times},
        // parentheses, commas, line ends and illegal tokens are ignored
        {op(Token::LPAR), X, op(Token::COMMA), Y, op(Token::RPAR), Minus, op(Token::ENDLINE)},
        {X, op(Token::ILLEGAL), num(2), Over},
        // a two-argument call with one value under it, and calls on constants
        {X, num(2), call("diff"), num(5), call("sin")},
        {num(0.5), call("cos"), num(0.25), call("sin"), call("weigh")},
        // NaN, infinity and signed zero constants in the program
        {X, num(qnan), Plus},
        {num(-0.0), X, Times},
        {num(inf), Y, Minus},
        {num(fromBits(0x7ff4000000000001)), X, Plus},
        // the deeper value of a step is a slot, x, y or a constant
        {X, Y, Plus, X, Y, Times, Minus, Y, Over},
        // x or y read only after a call, as the result or as an operand
        {Y, call("sin"), X},
        {X, call("cos"), Y},
        {X, call("sin"), X, Minus},
        {Y, call("twice"), Y, call("twice"), Y, call("diff")},
    };
    for (std::size_t i = 0; i < programs.size(); ++i) {
        expectAgreement(program(programs[i]), "program " + std::to_string(i));
    }
}

TEST_P(Jit, InvalidAnalysisGetsNoCode) {
    for (const auto& tokens :
         std::vector<std::vector<Token>>{{}, {Plus}, {X, Plus}, {X, call("first")}}) {
        const Analysis analysis = analyse(program(tokens), ::functions);
        ASSERT_FALSE(analysis.valid);
        EXPECT_EQ(generateMachineCode(analysis, GetParam()), nullptr);
    }
}

// Deep stacks, past the twelve value registers: long chains (which group to
// the right, so the whole chain is on the stack at once), chains whose terms
// all stay alive to the end, calls with many values alive across them, and
// nested calls.
std::string chain(const std::string& term, const char* ops, int terms) {
    std::string line = term;
    for (int i = 1; i < terms; ++i) {
        line += ops[i % std::strlen(ops)];
        line += term;
    }
    return line;
}

// `depth` calls inside one another: "f(" before and `after` behind.
std::string nested(const char* function, const char* after, int depth) {
    std::string line = "x";
    for (int i = 0; i < depth; ++i) {
        line = std::string(function) + "(" + line + after;
    }
    return line;
}

TEST_P(Jit, DeepStacksAgreeWithTheInterpreter) {
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"5000-operator chain of x", chain("x", "+-*/", 5001)},
        {"5000-operator chain of x-y", chain("(x-y)", "+-", 2501)},
        {"every term alive to the end", chain("x*y", "+-*", 3000)},
        {"13 terms alive", chain("x*y", "+", 13)},
        {"14 terms alive", chain("x*y", "-", 14)},
        {"calls with terms alive", chain("sin(x*y)", "+-", 300)},
        {"calls on spilled values", chain("weigh(x*y,cos(y))", "*+", 40)},
        {"500 nested calls", nested("sin", ")", 500)},
        {"500 nested calls with arithmetic", nested("twice", "*y-x)", 500)},
        {"500 nested two-argument calls", nested("weigh", ",y)", 500)},
    };
    for (const auto& [what, line] : lines) {
        expectAgreement(parse(line), what, 61);
    }
}

// Programs at the limits of the generator get code; one step or one live
// value more and they get none.
TEST_P(Jit, LimitsOfTheGenerator) {
    const auto live = [](std::size_t values) {
        Rpn rpn;
        for (std::size_t i = 0; i < values; ++i) {
            rpn.insert(rpn.end(), {X, Y, Times});
        }
        for (std::size_t i = 1; i < values; ++i) {
            rpn.push_back(i % 2 == 0 ? Plus : Minus);
        }
        return rpn;
    };
    const Rpn liveAtLimit = live(quorlin::detail::kMaxMachineCodeLiveValues);
    expectAgreement(liveAtLimit, "live values at the limit", 9);
    EXPECT_EQ(compile(live(quorlin::detail::kMaxMachineCodeLiveValues + 1)), nullptr);

    const auto steps = [](std::size_t count) {
        Rpn rpn{};
        rpn.push_back(X);
        for (std::size_t i = 0; i < count; ++i) {
            rpn.insert(rpn.end(),
                       {num(1.0 + static_cast<double>(i % 5)), i % 2 == 0 ? Plus : Times});
        }
        return rpn;
    };
    expectAgreement(steps(quorlin::detail::kMaxMachineCodeSteps), "steps at the limit", 9);
    EXPECT_EQ(compile(steps(quorlin::detail::kMaxMachineCodeSteps + 1)), nullptr);

    // Two-argument calls take more code than operators (over 40 bytes in the
    // two functions together): a long enough chain of them is past the limit
    // of code bytes before the limit of steps.
    Rpn calls{};
    calls.push_back(X);
    for (std::size_t i = 0; i < quorlin::detail::kMaxMachineCodeBytes / 40; ++i) {
        calls.insert(calls.end(), {Y, call("diff")});
    }
    ASSERT_LE(quorlin::detail::kMaxMachineCodeBytes / 40, quorlin::detail::kMaxMachineCodeSteps);
    EXPECT_EQ(compile(calls), nullptr);
}

// x86 returns the first operand's NaN when both are NaN: the code keeps each
// operator's operands in program order, so x's NaN comes out of x op y.
TEST_P(Jit, BothOperandsNaNGivesTheDeeperOnesPayload) {
    const double a = fromBits(0x7ff8000000000aaa);
    const double b = fromBits(0xfff8000000000bbb);
    for (const char* line : {"x+y", "x-y", "x*y", "x/y"}) {
        const auto code = compile(parse(line));
        ASSERT_NE(code, nullptr);
        const std::vector<double> xs(5, a);
        const std::vector<double> ys(5, b);
        std::vector<double> results(5);
        code->batch()(xs.data(), ys.data(), results.data(), results.size());
        EXPECT_EQ(bitsOf(code->point()(nullptr, a, b)), bitsOf(a)) << line;
        for (const double result : results) {
            EXPECT_EQ(bitsOf(result), bitsOf(a)) << line;
        }
    }
}

// The loop writes exactly `count` results, for counts around the vector
// widths and a long array; the values past the end stay untouched.
TEST_P(Jit, CountsAroundTheVectorWidths) {
    const Rpn rpn = parse("x*sin(y)-y/(x+cos(x))");
    const auto code = compile(rpn);
    ASSERT_NE(code, nullptr);
    const double sentinel = fromBits(0x7ff0dead0000beef);
    for (const std::size_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 1000000}) {
        const std::vector<double> xs = inputs(count + 3, 5);
        const std::vector<double> ys = inputs(count + 3, 6);
        std::vector<double> results(count + 3, sentinel);
        code->batch()(xs.data(), ys.data(), results.data(), count);
        std::vector<double> expected(count + 3, sentinel);
        rpn.evaluate(xs.data(), ys.data(), expected.data(), count);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < count + 3; ++i) {
            wrong += same(results[i], expected[i]) ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u) << "count " << count;
    }
}

// The same around the eight-lane tail, with values in registers and in cells
// across two-argument calls and deep enough to spill.
TEST_P(Jit, CountsAroundTheWidestVectors) {
    const Rpn rpn = parse(
        "weigh(x,y)*(x-(y-(x*(y+(x-(y*(x+(y-(x*(y+(x-(y*(x+(y-x)))))))))))))) +"
        "diff(sin(x),y)");
    const auto code = compile(rpn);
    ASSERT_NE(code, nullptr);
    const double sentinel = fromBits(0x7ff0dead0000beef);
    for (const std::size_t count : {6, 10, 15, 16, 17, 23, 24, 25}) {
        const std::vector<double> xs = inputs(count + 9, 15);
        const std::vector<double> ys = inputs(count + 9, 16);
        std::vector<double> results(count + 9, sentinel);
        code->batch()(xs.data(), ys.data(), results.data(), count);
        std::vector<double> expected(count + 9, sentinel);
        rpn.evaluate(xs.data(), ys.data(), expected.data(), count);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < count + 9; ++i) {
            wrong += same(results[i], expected[i]) ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u) << "count " << count;
    }
}

// sqrt, abs, floor, ceil, min and max of the C library are done by
// instructions: the same bits as the C library at every pair of special
// values (signed zeros, infinities, quiet and signalling NaNs with payloads,
// subnormals, halves and integers near 2^52), in the single point and every
// lane, alone and among other values in registers and cells.
TEST_P(Jit, ExactFunctionsAsInstructionsGiveTheCLibrarysBits) {
    ::functions["sqrt"] = {static_cast<double (*)(double)>(std::sqrt), 1};
    ::functions["abs"] = {static_cast<double (*)(double)>(std::fabs), 1};
    ::functions["floor"] = {static_cast<double (*)(double)>(std::floor), 1};
    ::functions["ceil"] = {static_cast<double (*)(double)>(std::ceil), 1};
    ::functions["min"] = twoArguments(std::fmin);
    ::functions["max"] = twoArguments(std::fmax);
    const std::vector<double> values = {0.0,
                                        -0.0,
                                        1.0,
                                        -1.0,
                                        0.5,
                                        -0.5,
                                        2.5,
                                        -2.5,
                                        0.49999999999999994,
                                        4503599627370497.0,
                                        -4503599627370495.5,
                                        1e300,
                                        inf,
                                        -inf,
                                        qnan,
                                        -qnan,
                                        fromBits(0x7ff8000000000123),
                                        fromBits(0x7ff0000000000001),
                                        fromBits(0xfff0000000000abc),
                                        5e-324,
                                        -5e-324,
                                        2.2250738585072014e-308,
                                        std::numeric_limits<double>::max(),
                                        -std::numeric_limits<double>::max()};
    std::vector<double> xs;
    std::vector<double> ys;
    for (const double x : values) {
        for (const double y : values) {
            xs.push_back(x);
            ys.push_back(y);
        }
    }
    const char* const lines[] = {
        "sqrt(x)",
        "abs(x)",
        "floor(y)",
        "ceil(x)",
        "min(x,y)",
        "max(x,y)",
        "min(y,x)",
        "max(y,0.5)",
        "x-max(abs(y),floor(x)+min(sqrt(y),ceil(x)*(y-x-(x+y)-(x*y))))",
        "min(sin(x),max(y,x))*sqrt(cos(y))",
    };
    for (const char* const line : lines) {
        const Rpn rpn = parse(line);
        const auto code = compile(rpn);
        ASSERT_NE(code, nullptr) << line;
        std::vector<double> batch(xs.size());
        code->batch()(xs.data(), ys.data(), batch.data(), xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            // The table's functions called through their pointers.
            const double expected = rpn.evaluate(xs[i], ys[i]);
            // Of two NaN operands of min or max, or of + and * in the longer
            // lines (whose operands the compiler may swap), any NaN will do.
            const bool compound = std::strlen(line) > 12;
            const bool anyNaN =
                std::isnan(expected) && (compound || (std::isnan(xs[i]) && std::isnan(ys[i])));
            const double point = code->point()(nullptr, xs[i], ys[i]);
            EXPECT_TRUE(anyNaN ? same(point, expected) : bitsOf(point) == bitsOf(expected))
                << line << " at " << xs[i] << ", " << ys[i] << " (" << std::hex << bitsOf(xs[i])
                << ", " << bitsOf(ys[i]) << "): point " << bitsOf(point) << ", the C library "
                << bitsOf(expected) << std::dec;
            EXPECT_TRUE(anyNaN ? same(batch[i], expected) : bitsOf(batch[i]) == bitsOf(expected))
                << line << " at " << xs[i] << ", " << ys[i] << " (" << std::hex << bitsOf(xs[i])
                << ", " << bitsOf(ys[i]) << "): batch " << bitsOf(batch[i]) << ", the C library "
                << bitsOf(expected) << std::dec;
        }
    }
}

// No operation that the code does itself raises a floating-point exception
// that Rpn::evaluate does not raise for the same program and point: min and
// max of a quiet NaN or of infinities of both signs raise nothing, as fmin
// and fmax do not. Each point runs in the single point and, repeated, in
// every lane of two vectors and of the scalar tail.
TEST_P(Jit, RaisesNoExceptionThatTheInterpreterDoesNot) {
    ::functions["sqrt"] = {static_cast<double (*)(double)>(std::sqrt), 1};
    ::functions["abs"] = {static_cast<double (*)(double)>(std::fabs), 1};
    ::functions["floor"] = {static_cast<double (*)(double)>(std::floor), 1};
    ::functions["ceil"] = {static_cast<double (*)(double)>(std::ceil), 1};
    ::functions["min"] = twoArguments(std::fmin);
    ::functions["max"] = twoArguments(std::fmax);
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             -1.5,
                             inf,
                             -inf,
                             qnan,
                             -qnan,
                             fromBits(0x7ff8000000000123),
                             fromBits(0x7ff0000000000001),
                             fromBits(0xfff4000000000000),
                             5e-324,
                             -2.2250738585072009e-308,
                             std::numeric_limits<double>::max(),
                             1e-300};
    const std::string lines[] = {
        "x+y",
        "x-y",
        "x*y",
        "x/y",
        "sqrt(x)",
        "abs(y)",
        "floor(x)",
        "ceil(y)",
        "min(x,y)",
        "max(x,y)",
        "min(y,x)",
        "max(y,0)",
        "min(1,x)",
        "min(x*1,max(y*1,x*1))",
        "x-max(abs(y),floor(x)+min(sqrt(y),ceil(x)*(y-x-(x+y)-(x*y))))",
        chain("x*y", "+", 9) + "+min(x,y)",
        chain("y*x", "-", 14) + "-max(x*1,y*1)",
    };
    constexpr std::size_t count = 2 * 8 + 1;
    std::vector<double> results(count);
    const auto raised = [](const auto& run) {
        std::feclearexcept(FE_ALL_EXCEPT);
        run();
        return std::fetestexcept(FE_ALL_EXCEPT);
    };
    for (const std::string& line : lines) {
        const Rpn rpn = parse(line);
        const auto code = compile(rpn);
        ASSERT_NE(code, nullptr) << line;
        for (const double x : values) {
            for (const double y : values) {
                const std::vector<double> xs(count, x);
                const std::vector<double> ys(count, y);
                const int expected = raised([&] { static_cast<void>(rpn.evaluate(x, y)); });
                const int point = raised([&] { static_cast<void>(code->point()(nullptr, x, y)); });
                const int batch =
                    raised([&] { code->batch()(xs.data(), ys.data(), results.data(), count); });
                EXPECT_EQ(point & ~expected, 0)
                    << line << " at " << x << ", " << y << " (" << std::hex << bitsOf(x) << ", "
                    << bitsOf(y) << "): the single point raised " << point
                    << " where Rpn::evaluate raised " << expected << std::dec;
                EXPECT_EQ(batch & ~expected, 0)
                    << line << " at " << x << ", " << y << " (" << std::hex << bitsOf(x) << ", "
                    << bitsOf(y) << "): the batch raised " << batch
                    << " where Rpn::evaluate raised " << expected << std::dec;
            }
        }
    }
}

// min and max take four registers of their own (two with AVX-512): with
// nine or more values live beside them the single point spills, and it
// gets the frame for that, so that such lines run as machine code.
TEST_P(Jit, MinAndMaxBesideManyLiveValuesGetCode) {
    ::functions["min"] = twoArguments(std::fmin);
    ::functions["max"] = twoArguments(std::fmax);
    std::vector<std::string> lines = {"x*y+x*y+x*y+x*y+x*y+x*y+x*y+x*y+x*y+min(x,y)"};
    for (int live = 6; live <= 14; ++live) {
        lines.push_back(chain("x*y", "+", live) + "+min(x,y)");
        lines.push_back(chain("x*y", "-", live) + "-max(x-y,y*x)");
        lines.push_back(chain("(x-y)", "*", live) + "*min(max(x,y*2),x/y)");
    }
    for (const std::string& line : lines) {
        const Rpn rpn = parse(line);
        ASSERT_NE(compile(rpn), nullptr) << line;
        expectAgreement(rpn, line, 37);
        EXPECT_EQ(Expression(line, FunctionTable::global(), Backend::Jit).backend(), Backend::Jit)
            << line;
    }
}

// A constant minus a value in a register while every other register holds a
// live value: the result must go to the register just read, through the
// scratch register at the loop's width.
TEST_P(Jit, ConstantOperandWhenOnlyTheOperandsRegisterIsFree) {
    for (int live = 8; live <= 14; ++live) {
        std::string line;
        for (int k = 0; k < live; ++k) {
            line += "(x*" + std::to_string(k + 3) + ")+(";
        }
        line += "2-(x*y)";
        line += std::string(static_cast<std::size_t>(live), ')');
        expectAgreement(parse(line), line, 37);
    }
}

// The widest loop that the processor and QUORLIN_ISA allow, and each width
// by name where the processor has it.
TEST_P(Jit, LoopWidthFollowsTheRequestAndTheCap) {
    const Rpn rpn = parse("x*y+1");
    const auto code = compile(rpn);
    ASSERT_NE(code, nullptr);
    const std::size_t expected = GetParam() == VectorCode::Sse2  ? 2
                                 : GetParam() == VectorCode::Avx ? 4
                                                                 : 8;
    EXPECT_EQ(code->lanes(), expected);
    const auto best = compile(rpn, VectorCode::Best);
    ASSERT_NE(best, nullptr);
    using quorlin::detail::Isa;
    using quorlin::detail::isaCap;
    EXPECT_LE(best->lanes(), static_cast<std::size_t>(quorlin::detail::isaLanes(isaCap())));
    EXPECT_GE(best->lanes(),
              code->lanes() <= static_cast<std::size_t>(quorlin::detail::isaLanes(isaCap()))
                  ? code->lanes()
                  : 2);
}

TEST_P(Jit, ResultMayBeTheXOrTheYArray) {
    for (const char* line : {"x-y", "y-sin(x)", "diff(y,x)*x", "x"}) {
        const Rpn rpn = parse(line);
        const auto code = compile(rpn);
        ASSERT_NE(code, nullptr);
        const std::vector<double> xs = inputs(37, 1);
        const std::vector<double> ys = inputs(37, 2);
        std::vector<double> overX = xs;
        std::vector<double> overY = ys;
        code->batch()(overX.data(), ys.data(), overX.data(), overX.size());
        code->batch()(xs.data(), overY.data(), overY.data(), overY.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double expected = rpn.evaluate(xs[i], ys[i]);
            EXPECT_TRUE(same(overX[i], expected)) << line << " over x at " << i;
            EXPECT_TRUE(same(overY[i], expected)) << line << " over y at " << i;
        }
    }
}

// Threads build, run and release code at once; each checks its own results.
TEST_P(Jit, ThreadsBuildAndRunAtOnce) {
    const unsigned threads = 8;
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            LineMaker maker(t + 1);
            const std::vector<double> xs = inputs(41, t);
            const std::vector<double> ys = inputs(41, t + 100);
            std::vector<double> results(xs.size());
            for (int i = 0; i < 150 && failures[t].empty(); ++i) {
                const std::string line = maker.line();
                Parser parser;
                std::string message;
                parser.init(line.c_str());
                parser.parse(message);
                const auto code = compile(parser.rpn);
                if (code == nullptr) {
                    if (analyse(parser.rpn, ::functions).valid) {
                        failures[t] = "no code for " + line;
                    }
                    continue;
                }
                code->batch()(xs.data(), ys.data(), results.data(), xs.size());
                for (std::size_t k = 0; k < xs.size(); ++k) {
                    const double expected = parser.rpn.evaluate(xs[k], ys[k]);
                    if (!same(results[k], expected) ||
                        !same(code->point()(nullptr, xs[k], ys[k]), expected)) {
                        failures[t] = "wrong value of " + line;
                    }
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }
}

// Code of released programs is reused: building and releasing many programs
// one after another keeps the executable memory of the process bounded.
TEST_P(Jit, ReleasedCodeIsReused) {
    const auto code = compile(parse("x*y+1"));
    ASSERT_NE(code, nullptr);
    const void* first = nullptr;
    for (int i = 0; i < 2000; ++i) {
        const auto again = compile(parse("sin(x)*y+" + std::to_string(i % 10)));
        ASSERT_NE(again, nullptr);
        const void* address = reinterpret_cast<const void*>(again->point());
        if (i == 0) {
            first = address;
        } else {
            EXPECT_EQ(address, first) << "at " << i;
        }
        ASSERT_EQ(again->point()(nullptr, 0, 0), i % 10);
    }
}

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

std::string chainOfCalls() { return chain("sin(x)*y", "+-", 3000); }

// What runs: machine code where the build has the generator, the interpreter
// when asked for, for a program beyond the generator's limits, and for one
// that gives NaN everywhere; the values are right in every case.
TEST(ExpressionBackend, MachineCodeWhereItCanBeMade) {
    const Backend built = quorlin::detail::machineCodeBuilt() ? Backend::Jit : Backend::Interpreter;
    EXPECT_EQ(Expression("2*x+1").backend(), built);
    EXPECT_EQ(Expression("2*x+1", FunctionTable::standard()).backend(), built);
    EXPECT_EQ(Expression("sqrt(x*x+y*y)", FunctionTable::standard()).backend(), built);
    EXPECT_EQ(Expression("2*x+1", FunctionTable(), Backend::Interpreter).backend(),
              Backend::Interpreter);
    EXPECT_EQ(Expression("2*x+1")(3, 0), 7);
    EXPECT_EQ(Expression("sqrt(x*x+y*y)", FunctionTable::standard())(3, 4), 5);

    Rpn tooDeep;
    for (std::size_t i = 0; i <= quorlin::detail::kMaxMachineCodeLiveValues; ++i) {
        tooDeep.insert(tooDeep.end(), {X, Y, Times});
    }
    for (std::size_t i = 0; i < quorlin::detail::kMaxMachineCodeLiveValues; ++i) {
        tooDeep.push_back(Plus);
    }
    const Expression deep(tooDeep);
    EXPECT_EQ(deep.backend(), Backend::Interpreter);
    EXPECT_EQ(deep(2, 3),
              6.0 * static_cast<double>(quorlin::detail::kMaxMachineCodeLiveValues + 1));

    const Expression empty{Rpn()};
    EXPECT_EQ(empty.backend(), Backend::Interpreter);
    EXPECT_TRUE(std::isnan(empty(1, 2)));
}

// No mapping of the process is writable and executable at once, after many
// expressions (small ones in shared memory, a large one on its own) were
// built and some released.
TEST(ExecutableMemory, NoMappingIsWritableAndExecutable) {
    std::vector<Expression> expressions;
    LineMaker maker(99);
    const FunctionTable table = FunctionTable::standard();
    for (int i = 0; i < 300; ++i) {
        expressions.emplace_back(maker.line(), table);
        if (i % 3 == 0) {
            expressions.erase(expressions.begin() + i / 5);
        }
    }
    expressions.emplace_back(chainOfCalls(), table);
    EXPECT_EQ(expressions.back().backend(),
              quorlin::detail::machineCodeBuilt() ? Backend::Jit : Backend::Interpreter);
    std::ifstream maps("/proc/self/maps");
    ASSERT_TRUE(maps.is_open());
    std::string line;
    int mappings = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        ++mappings;
        EXPECT_FALSE(permissions.find('w') != std::string::npos &&
                     permissions.find('x') != std::string::npos)
            << line;
    }
    EXPECT_GT(mappings, 0);
}

// A child process that denies memory write-execute for itself builds
// expressions, a small one and one large enough for memory of its own, and
// evaluates them: on machine code or on the interpreter, never a crash or a
// wrong value.
TEST(ExecutableMemory, ExpressionsWorkUnderMemoryDenyWriteExecute) {
    const FunctionTable table = FunctionTable::standard();
    const std::map<std::string, FunctionDescriptor> saved = ::functions;
    ::functions = table.entries();  // the reference values use the same table
    const pid_t child = fork();
    if (child == 0) {
        if (prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0) {
            _exit(3);
        }
        // Memory that is writable and executable is refused from now on.
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) {
            _exit(4);
        }
        int status = 0;
        for (const std::string& text : {std::string("2*x+1"), chainOfCalls()}) {
            const Expression e(text, table);
            if (e.backend() != Backend::Jit && quorlin::detail::machineCodeBuilt()) {
                status = 2;
            }
            const double xs[5] = {0.5, -1, 2, 3, 1e300};
            const double ys[5] = {2, 0.25, -0.0, 4, 5};
            double results[5];
            e.evaluate(xs, ys, results, 5);
            for (int i = 0; i < 5; ++i) {
                const double expected = e.program().evaluate(xs[i], ys[i]);
                if (!same(results[i], expected) || !same(e(xs[i], ys[i]), expected)) {
                    _exit(1);
                }
            }
        }
        _exit(status);
    }
    ::functions = saved;
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "the kernel has no PR_SET_MDWE";
    }
    EXPECT_NE(WEXITSTATUS(status), 4) << "write-execute memory was not refused";
    EXPECT_NE(WEXITSTATUS(status), 1) << "wrong value under PR_SET_MDWE";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no machine code under PR_SET_MDWE";
}

// After fork the parent and the child place code independently: the parent
// releases an expression and places others where its code was, while the
// child still runs its copy of it; the child then places code of its own.
TEST(ExecutableMemory, ForkedProcessesKeepTheirOwnCode) {
    const FunctionTable table = FunctionTable::standard();
    auto kept = std::make_unique<Expression>("x*3+1", table);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) {
            _exit(3);
        }
        int status = (*kept)(2, 0) == 7 ? 0 : 1;
        for (int i = 0; i < 50; ++i) {
            const Expression own("x*y-" + std::to_string(i), table);
            status |= own(3, 4) == 12 - i ? 0 : 2;
        }
        status |= (*kept)(5, 0) == 16 ? 0 : 1;
        _exit(status);
    }
    kept.reset();
    std::vector<Expression> others;
    for (int i = 0; i < 50; ++i) {
        others.emplace_back("x-" + std::to_string(i) + "-y", table);
    }
    ASSERT_EQ(write(ready[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child's code changed; 2: its new code is wrong";
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(others[static_cast<std::size_t>(i)](10, 1), 10 - (i - 1));
    }
}

}  // namespace
