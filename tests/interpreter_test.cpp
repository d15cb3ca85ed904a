// The single-point interpreter against Rpn::evaluate, bit for bit, on
// programs that give every instruction form that a program can give, and
// its analysis read back from the instructions against the analysis it was
// made from. The same source is built twice: with the library's dispatch,
// and with the portable switch compiled in (interpreter_portable_test).

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Analysis.h"
#include "Interpreter.h"
#include "Quorlin.h"
#include "programs.h"

extern std::map<std::string, FunctionDescriptor> functions;

namespace {

using quorlin::detail::analyse;
using quorlin::detail::Analysis;
using quorlin::detail::InterpretedProgram;
using quorlin::detail::Operand;
using quorlin::detail::Step;

// Forms that no program gives: those of an operator or a call with operand
// kinds that cannot arise, each with its storing, passing and returning
// form. A computed value below the top is read only by the step that takes
// the top as well, and the top is then the previous step's result (the
// accumulator): so a slot is only ever an operator's left operand beside the
// accumulator, never the top operand of a call; and the analysis folds an
// operator on two constants. Of the 25 pairs of kinds, 10 never arise: the
// accumulator twice, the accumulator or a slot left of a slot, a slot left
// of x, y or a constant, x, y or a constant left of a slot, and two
// constants.
constexpr std::size_t formsThatCannotArise = std::size_t{4 * 10 + 1} * 3;

std::map<std::string, FunctionDescriptor> table() {
    return {{"sin", {static_cast<double (*)(double)>(std::sin), 1}},
            {"cos", {static_cast<double (*)(double)>(std::cos), 1}},
            {"twice", {twice, 1}},
            {"diff", twoArguments(difference)},
            {"first", twoArguments(firstOf)}};
}

// The global table set to table() for the time of a test.
class InterpreterTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = functions;
        functions = table();
    }
    void TearDown() override { functions = saved; }

    std::map<std::string, FunctionDescriptor> saved;
};

// Random postfix programs: x, y and constants (special values among them),
// the four operators, one- and two-argument calls, and now and then a
// program that runs short of values; deep ones too, whose slots do not fit
// on the evaluator's stack frame.
class ProgramMaker {
public:
    explicit ProgramMaker(std::uint32_t seed) : engine(seed) {}

    std::vector<Token> program() {
        std::vector<Token> tokens;
        const bool deep = below(50) == 0;
        const unsigned length = deep ? 150 + below(60) : 1 + below(16);
        int depth = 0;
        for (unsigned i = 0; i < length; ++i) {
            const unsigned pick = below(100);
            if (depth < 2 || pick < (deep && i < length / 2 ? 80U : 45U)) {
                tokens.push_back(leaf());
                ++depth;
            } else if (pick < 88) {
                static const int operators[] = {Token::PLUS, Token::MINUS, Token::MUL, Token::DIV};
                tokens.push_back(op(operators[below(4)]));
                --depth;
            } else if (pick < 95) {
                static const char* const one[] = {"sin", "cos", "twice"};
                tokens.push_back(call(one[below(3)]));
            } else {
                tokens.push_back(call(below(2) == 0 ? "diff" : "first"));
                --depth;
            }
        }
        // Mostly a single value left, as a parsed line leaves it.
        if (below(8) != 0) {
            for (; depth > 1; --depth) {
                tokens.push_back(op(below(2) == 0 ? Token::PLUS : Token::MUL));
            }
        }
        if (below(40) == 0) {
            tokens.push_back(op(Token::MINUS));  // may run short
        }
        return tokens;
    }

private:
    unsigned below(unsigned n) { return static_cast<unsigned>(engine() % n); }

    Token leaf() {
        static const double constants[] = {2, 0.5, -3.25, 0, -0.0, 1e308, 5e-324, inf, qnan, 7};
        const unsigned pick = below(3);
        return pick == 0 ? X : (pick == 1 ? Y : num(constants[below(10)]));
    }

    std::mt19937 engine;
};

// Programs of one step on x, y and constants, which run as functions of
// their own: every operator on every pair of them, and a call of each.
std::vector<std::vector<Token>> oneStepPrograms() {
    std::vector<std::vector<Token>> programs;
    const Token leaves[] = {X, Y, num(-2.5)};
    for (const int o : {Token::PLUS, Token::MINUS, Token::MUL, Token::DIV}) {
        for (const Token& u : leaves) {
            for (const Token& v : leaves) {
                programs.push_back({u, v, op(o)});
            }
        }
    }
    for (const Token& v : leaves) {
        programs.push_back({v, call("sin")});
    }
    return programs;
}

// Whole programs (a op b) op (c op d) on x, y and constants, which run as
// functions of their own: every three operators, every pair of leaves on the
// left, and on the right the same pair, its mirror and a fixed one.
std::vector<std::vector<Token>> treePrograms() {
    const int operators[] = {Token::PLUS, Token::MINUS, Token::MUL, Token::DIV};
    const Token leaves[][2] = {{X, Y},      {X, num(3)}, {Y, X}, {Y, num(-0.5)},
                               {num(7), X}, {num(2), Y}, {X, X}, {Y, Y}};
    std::vector<std::vector<Token>> programs;
    for (const int o1 : operators) {
        for (const int o2 : operators) {
            for (const int o3 : operators) {
                for (std::size_t l = 0; l < 8; ++l) {
                    const std::size_t rights[] = {l, 7 - l, 1};
                    for (const std::size_t r : rights) {
                        programs.push_back({leaves[l][0], leaves[l][1], op(o1), leaves[r][0],
                                            leaves[r][1], op(o2), op(o3)});
                    }
                }
            }
        }
    }
    return programs;
}

// Every fused shape, each as the end of a program (its returning form), with
// its result read later from its slot (its storing form) and taken at once
// by the next step (its passing form): a step on two
// of x, y and constants followed by a slot before it, or x, y or a constant
// after or before it, with any operators; and two steps each taking a slot
// and the previous result.
std::vector<std::vector<Token>> fusedShapes() {
    const int operators[] = {Token::PLUS, Token::MINUS, Token::MUL, Token::DIV};
    const Token leaves[][2] = {{X, Y},      {X, num(3)}, {Y, X}, {Y, num(-0.5)},
                               {num(7), X}, {num(2), Y}, {X, X}, {Y, Y}};
    // Read later from its slot: a leaf step and a step taking that slot follow.
    const std::vector<Token> readLater = {X, Y, op(Token::PLUS), op(Token::MUL)};
    // Taken at once by the next step (its passing form).
    const std::vector<Token> takenAtOnce = {X, op(Token::DIV)};
    std::vector<std::vector<Token>> programs;
    for (const int first : operators) {
        for (const int second : operators) {
            for (const auto& leaf : leaves) {
                const std::vector<Token> shapes[] = {
                    {X, Y, op(Token::MUL), leaf[0], leaf[1], op(first), op(second)},
                    {leaf[0], leaf[1], op(first), num(1.5), op(second)},
                    {leaf[0], leaf[1], op(first), X, op(second)},
                    {leaf[0], leaf[1], op(first), Y, op(second)},
                    {num(-4), leaf[0], leaf[1], op(first), op(second)},
                    {X, leaf[0], leaf[1], op(first), op(second)},
                    {Y, leaf[0], leaf[1], op(first), op(second)},
                };
                for (const auto& shape : shapes) {
                    programs.push_back(shape);
                    programs.push_back(shape);
                    programs.back().insert(programs.back().end(), readLater.begin(),
                                           readLater.end());
                    programs.push_back(shape);
                    programs.back().insert(programs.back().end(), takenAtOnce.begin(),
                                           takenAtOnce.end());
                }
            }
            const std::vector<Token> chain = {
                X, Y, op(Token::MUL), X, X, op(Token::MUL), Y, call("sin"), op(first), op(second)};
            programs.push_back(chain);
            programs.push_back(chain);
            programs.back().insert(programs.back().end(), {X, call("cos"), op(Token::MUL)});
            programs.push_back(chain);
            programs.back().insert(programs.back().end(), takenAtOnce.begin(), takenAtOnce.end());
        }
    }
    return programs;
}

bool sameOperand(const Operand& a, const Operand& b) {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case Operand::Constant: return bitsOf(a.value) == bitsOf(b.value);
        case Operand::Slot: return a.slot == b.slot;
        default: return true;
    }
}

// The analysis read back equals the one the program was made from, as far
// as evaluating goes.
::testing::AssertionResult sameAnalysis(const Analysis& got, const Analysis& want) {
    if (got.valid != want.valid) {
        return ::testing::AssertionFailure() << "validity differs";
    }
    if (!want.valid) {
        return ::testing::AssertionSuccess();
    }
    if (got.steps.size() != want.steps.size() || got.slots != want.slots ||
        !sameOperand(got.result, want.result)) {
        return ::testing::AssertionFailure() << "steps, slots or result differ";
    }
    for (std::size_t i = 0; i < want.steps.size(); ++i) {
        const Step& g = got.steps[i];
        const Step& w = want.steps[i];
        const bool uMatters = w.op != Step::Call1;
        if (g.op != w.op || g.slot != w.slot || (uMatters && !sameOperand(g.u, w.u)) ||
            !sameOperand(g.v, w.v) || (w.op == Step::Call1 && g.function1 != w.function1) ||
            (w.op == Step::Call2 && g.function2 != w.function2)) {
            return ::testing::AssertionFailure() << "step " << i << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

std::string text(const std::vector<Token>& tokens) {
    std::ostringstream out;
    for (const Token& t : tokens) {
        switch (t.lex) {
            case Token::X: out << "x "; break;
            case Token::Y: out << "y "; break;
            case Token::NUMBER: out << t.number << ' '; break;
            case Token::NAME: out << t.name << ' '; break;
            case Token::PLUS: out << "+ "; break;
            case Token::MINUS: out << "- "; break;
            case Token::MUL: out << "* "; break;
            case Token::DIV: out << "/ "; break;
            default: out << "? "; break;
        }
    }
    return out.str();
}

// Values bit for bit, any NaN where Rpn gives a NaN (of two NaN operands,
// which one an operation passes on is the processor's and the compiler's
// choice), and the analysis read back.
::testing::AssertionResult agrees(const std::vector<Token>& tokens, const std::vector<double>& xs,
                                  const std::vector<double>& ys, std::set<std::uint16_t>* seen) {
    const Rpn rpn = program(tokens);
    const Analysis analysis = analyse(tokens, functions);
    const InterpretedProgram interpreted(analysis);
    if (seen != nullptr) {
        for (std::size_t i = 0; i < interpreted.size(); ++i) {
            seen->insert(interpreted.form(i));
        }
    }
    const ::testing::AssertionResult read = sameAnalysis(interpreted.analysis(), analysis);
    if (!read) {
        return ::testing::AssertionFailure() << read.message() << " in " << text(tokens);
    }
    const auto entry = interpreted.entry();
    const void* const context = interpreted.context();
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double want = rpn.evaluate(xs[i], ys[i]);
        const double got = entry(context, xs[i], ys[i]);
        if (!same(got, want)) {
            return ::testing::AssertionFailure() << text(tokens) << "at x " << xs[i] << ", y "
                                                 << ys[i] << ": " << got << ", Rpn gives " << want;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(InterpreterTest, DispatchIsTheOneThisTargetIsBuiltFor) {
#if defined(QUORLIN_PORTABLE_DISPATCH) || !defined(__GNUC__)
    EXPECT_FALSE(InterpretedProgram::threadedDispatch());
#else
    EXPECT_TRUE(InterpretedProgram::threadedDispatch());
#endif
}

TEST_F(InterpreterTest, EveryFormAgreesWithRpnBitForBit) {
    const std::vector<double> xs = inputs(40, 5);
    const std::vector<double> ys = inputs(40, 6);
    std::set<std::uint16_t> seen;
    for (const std::vector<Token>& shape : fusedShapes()) {
        ASSERT_TRUE(agrees(shape, xs, ys, &seen));
    }
    for (const std::vector<Token>& one : oneStepPrograms()) {
        ASSERT_TRUE(agrees(one, xs, ys, &seen));
    }
    for (const std::vector<Token>& tree : treePrograms()) {
        ASSERT_TRUE(agrees(tree, xs, ys, &seen));
    }
    ProgramMaker maker(2024);
    for (int n = 0; n < 30000; ++n) {
        ASSERT_TRUE(agrees(maker.program(), xs, ys, &seen));
    }
    LineMaker lines(31);
    for (int n = 0; n < 500; ++n) {
        Parser parser;
        std::string message;
        const std::string line = lines.line();
        parser.init(line.c_str());
        ASSERT_TRUE(parser.parse(message)) << line;
        ASSERT_TRUE(agrees(std::vector<Token>(parser.rpn.begin(), parser.rpn.end()), xs, ys, &seen))
            << line;
    }
    std::ostringstream missing;
    for (std::uint16_t code = 0; code < InterpretedProgram::formCount(); ++code) {
        if (seen.count(code) == 0) {
            missing << code << ' ';
        }
    }
    EXPECT_EQ(seen.size(), InterpretedProgram::formCount() - formsThatCannotArise)
        << "forms not given by any program: " << missing.str();
}

// The shapes that the fused forms are for, each with its neighbours: a
// fused pair at the start, the middle and the end of a program, feeding a
// call, feeding a slot read later, and next to a step that must stay alone.
TEST_F(InterpreterTest, FusedShapesInContext) {
    struct Case {
        const char* line;
        double x;
        double y;
    };
    const Case cases[] = {
        {"2*x+1", 3, 0},
        {"(x+1)*(y-2)", 0.5, -7},
        {"x*y+(x-y)/(x+(y+1))", 1.25, -2},
        {"((x+1)*(y-2)+(x-3)*(y+4))*(x*y-(x+y)/5)+((x*6-y)/(y*7+x)-(x-8)*(y/9))", 2, 3},
        {"x/(y+1)+(y/(x+2)+x/(x+(y+3)))", -1, 0},
        {"sin(x*0.5+y)*cos(x-y*0.25)+x*y", 0.75, 1.5},
        {"3-x*y", 2, 5},
        {"y/(x-1)-4", 1, 1},
        {"sin(2*x+1)", 0.25, 0},
        {"(x*2+1)*(y*3-1)+(x-y)", 1.5, -0.5},
        {"x-(y-(x-(y-(x-y))))", 1e308, -1e308},
        {"diff(x*2-1, y/3+2)*first(x, y)", 4, 9},
        {"x+y*(x-y*(x+y*(x-y)))", 0.1, 0.3},
    };
    const std::vector<double> xs = inputs(200, 9);
    const std::vector<double> ys = inputs(200, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parser parser;
        std::string message;
        parser.init(c.line);
        ASSERT_TRUE(parser.parse(message)) << message;
        const std::vector<Token> tokens(parser.rpn.begin(), parser.rpn.end());
        std::vector<double> x = xs;
        std::vector<double> y = ys;
        x.push_back(c.x);
        y.push_back(c.y);
        EXPECT_TRUE(agrees(tokens, x, y, nullptr));
    }
}

// A program deeper than the per-thread tables that are kept, then short ones
// on the same thread: the deep one runs on slots of its own, the short ones
// on the stack.
TEST_F(InterpreterTest, DeepProgramThenShortOnes) {
    std::vector<Token> deep;
    const int depth = 6000;
    for (int i = 0; i < depth; ++i) {
        deep.push_back(i % 3 == 0 ? X : (i % 3 == 1 ? Y : num(0.5 + i)));
    }
    for (int i = 1; i < depth; ++i) {
        deep.push_back(op(i % 2 == 0 ? Token::MINUS : Token::DIV));
    }
    const std::vector<double> xs = inputs(20, 3);
    const std::vector<double> ys = inputs(20, 4);
    EXPECT_TRUE(agrees(deep, xs, ys, nullptr));
    ProgramMaker maker(7);
    for (int n = 0; n < 200; ++n) {
        ASSERT_TRUE(agrees(maker.program(), xs, ys, nullptr));
    }
}

TEST_F(InterpreterTest, HandMadeProgramsAgreeWithRpn) {
    for (const ProgramCase& c : handMadePrograms()) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(agrees(c.tokens, {c.x, 0.5, -2}, {c.y, inf, 3}, nullptr));
    }
}

// Fused pairs shrink the program: the shapes above take fewer instructions
// than steps, and a program whose steps cannot be fused keeps one
// instruction per step.
TEST_F(InterpreterTest, FusionShortensTheShapesItIsFor) {
    const struct {
        const char* line;
        std::size_t instructions;
    } cases[] = {
        {"x+y", 1}, {"2*x+1", 1}, {"(x+1)*(y-2)", 2}, {"sin(x)*cos(y)", 3}, {"x*y-(x*x-sin(y))", 4},
    };
    for (const auto& c : cases) {
        Parser parser;
        std::string message;
        parser.init(c.line);
        ASSERT_TRUE(parser.parse(message));
        const InterpretedProgram p(
            analyse(std::vector<Token>(parser.rpn.begin(), parser.rpn.end()), functions));
        EXPECT_EQ(p.size(), c.instructions) << c.line;
    }
}

}  // namespace
