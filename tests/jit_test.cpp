// The machine code of a program against Rpn::evaluate of the same program:
// the single-point function and the loop over arrays, with SSE2 and with AVX
// vectors, over lines of the suite, generated lines, hand-made programs and
// deep stacks; the counts around the vector widths, results written over x or
// y, many threads, and the executable memory (never writable at once, and
// still available to a process that denies memory write-execute).

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Analysis.h"
#include "Jit.h"
#include "Quorlin.h"

extern std::map<std::string, FunctionDescriptor> functions;

namespace {

using quorlin::detail::analyse;
using quorlin::detail::Analysis;
using quorlin::detail::generateMachineCode;
using quorlin::detail::MachineCode;
using quorlin::detail::VectorCode;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

Token num(double value) { return Token(Token::NUMBER, value, ""); }
Token op(int lex) { return Token(lex, 0, ""); }
Token call(const char* name) { return Token(Token::NAME, 0, name); }
const Token X = op(Token::X);
const Token Y = op(Token::Y);
const Token Plus = op(Token::PLUS);
const Token Minus = op(Token::MINUS);
const Token Times = op(Token::MUL);
const Token Over = op(Token::DIV);

std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double fromBits(std::uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Same bits, or both NaN (which NaN comes out of an operator on two NaNs is
// the compiler's choice in the interpreter).
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b); }

// Table functions whose results show which argument went where, and which
// give NaN, infinities and signed zeros.
double difference(double u, double v) { return u - v; }
double firstOf(double u, double) { return u; }
double secondOf(double, double v) { return v; }
double weigh(double u, double v) { return 3 * u + v / 7; }
double twice(double u) { return 2 * u; }
double payloadNaN(double) { return fromBits(0x7ff8000000000123); }
double negativeZero(double) { return -0.0; }
double reciprocal(double u) { return 1 / u; }

FunctionDescriptor twoArguments(double (*f)(double, double)) {
    return {reinterpret_cast<double (*)(double)>(reinterpret_cast<void (*)()>(f)), 2};
}

// Inputs: special values (zeros of both signs, infinities, NaNs, subnormals,
// extremes) and pseudo-random values of every magnitude.
std::vector<double> inputs(std::size_t count, std::uint32_t seed) {
    static const double specials[] = {0.0,    -0.0,     1.0,   -1.0,  2.0,    0.5,    inf,
                                      -inf,   qnan,     -qnan, 1e308, -1e308, 5e-324, -5e-324,
                                      1e-310, 2.2e-308, 3.25,  -7.75, 1e16};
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

Rpn parse(const std::string& line) {
    Parser parser;
    std::string message;
    parser.init(line.c_str());
    EXPECT_TRUE(parser.parse(message)) << line << ": " << message;
    return parser.rpn;
}

Rpn program(const std::vector<Token>& tokens) {
    Rpn rpn;
    rpn.insert(rpn.end(), tokens.begin(), tokens.end());
    return rpn;
}

// Random lines of the grammar, with every operator, the table's functions and
// nesting up to `depth`.
class LineMaker {
public:
    explicit LineMaker(std::uint32_t seed) : engine_(seed) {}

    std::string line(int depth) {
        std::string text = term(depth);
        const int terms = static_cast<int>(engine_() % 4);
        for (int i = 0; i < terms; ++i) {
            text += "+-*/"[engine_() % 4];
            text += term(depth);
        }
        return text;
    }

private:
    std::string term(int depth) {
        static const char* const leaves[] = {"x", "y", "2", "0.5", "3.25", "0", "1e0"};
        const std::uint32_t pick = depth <= 0 ? 0 : engine_() % 8;
        switch (pick) {
            case 0:
            case 1: {
                const char* leaf = leaves[engine_() % 6];
                return leaf;
            }
            case 2: return "(" + line(depth - 1) + ")";
            case 3: return "sin(" + line(depth - 1) + ")";
            case 4: return "cos(" + line(depth - 1) + ")";
            case 5: return "difference(" + line(depth - 1) + "," + line(depth - 1) + ")";
            case 6: return "twice(" + line(depth - 1) + ")";
            default: return "unknown(" + line(depth - 1) + ")";
        }
    }

    std::mt19937 engine_;
};

class Jit : public ::testing::TestWithParam<VectorCode> {
protected:
    void SetUp() override {
        if (!quorlin::detail::machineCodeBuilt()) {
            GTEST_SKIP() << "built without the code generator";
        }
        saved_ = ::functions;
        ::functions["difference"] = twoArguments(difference);
        ::functions["first"] = twoArguments(firstOf);
        ::functions["second"] = twoArguments(secondOf);
        ::functions["weigh"] = twoArguments(weigh);
        ::functions["twice"] = {twice, 1};
        ::functions["payloadNaN"] = {payloadNaN, 1};
        ::functions["negativeZero"] = {negativeZero, 1};
        ::functions["reciprocal"] = {reciprocal, 1};
        if (GetParam() == VectorCode::Avx && !compile(program({X})) &&
            compile(program({X}), VectorCode::Sse2)) {
            GTEST_SKIP() << "the processor has no AVX";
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

    // The code of `rpn` agrees with Rpn::evaluate at every point of `xs` x
    // `ys` paired up, point by point and over the arrays.
    void expectAgreement(const Rpn& rpn, const std::vector<double>& xs,
                         const std::vector<double>& ys, const std::string& what) {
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
        "difference(x,y)",
        "difference(y,x)",
        "first(x,y)",
        "second(x,y)",
        "weigh(x*y,y-x)",
        "weigh(2,x)",
        "weigh(x,2)",
        "weigh(sin(x),cos(y))",
        "x*sin(y)+cos(x)*y",
        "sin(sin(sin(x)))",
        "x+y*(x-sin(y*(x+cos(x*(y-twice(x))))))",
        "difference(sin(x),difference(y,cos(x)))",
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
        const std::string line = maker.line(1 + i % 6);
        expectAgreement(parse(line), line, 37);
    }
}

TEST_P(Jit, HandMadeProgramsAgreeWithTheInterpreter) {
    const std::vector<std::vector<Token>> programs = {
        // values left below the result
        {X, Y},
        {X, Y, num(3), Plus},
        {num(1), X, Y, Times},
        // parentheses, commas, line ends and illegal tokens are ignored
        {op(Token::LPAR), X, op(Token::COMMA), Y, op(Token::RPAR), Minus, op(Token::ENDLINE)},
        {X, op(Token::ILLEGAL), num(2), Over},
        // a two-argument call with one value under it, and calls on constants
        {X, num(2), call("difference"), num(5), call("sin")},
        {num(0.5), call("cos"), num(0.25), call("sin"), call("weigh")},
        // NaN, infinity and signed zero constants in the program
        {X, num(qnan), Plus},
        {num(-0.0), X, Times},
        {num(inf), Y, Minus},
        {num(fromBits(0x7ff4000000000001)), X, Plus},
        // the deeper value of a step is a slot, x, y or a constant
        {X, Y, Plus, X, Y, Times, Minus, Y, Over},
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

TEST_P(Jit, ResultMayBeTheXOrTheYArray) {
    for (const char* line : {"x-y", "y-sin(x)", "difference(y,x)*x", "x"}) {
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
            LineMaker maker(t);
            const std::vector<double> xs = inputs(41, t);
            const std::vector<double> ys = inputs(41, t + 100);
            std::vector<double> results(xs.size());
            for (int i = 0; i < 150 && failures[t].empty(); ++i) {
                const std::string line = maker.line(4);
                Parser parser;
                std::string message;
                parser.init(line.c_str());
                parser.parse(message);
                const auto code = compile(parser.rpn);
                if (code == nullptr) {
                    failures[t] = "no code for " + line;
                    break;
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

// No mapping of the process is writable and executable at once, after many
// programs (small ones in shared memory, large ones on their own) were built.
TEST_P(Jit, NoMappingIsWritableAndExecutable) {
    std::vector<std::unique_ptr<MachineCode>> codes;
    LineMaker maker(99);
    for (int i = 0; i < 300; ++i) {
        codes.push_back(compile(parse(maker.line(4))));
        ASSERT_NE(codes.back(), nullptr);
    }
    codes.push_back(compile(parse(chain("sin(x)*y", "+-", 3000))));
    ASSERT_NE(codes.back(), nullptr);
    ASSERT_GT(codes.back()->codeSize(), std::size_t{1} << 18);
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

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#define PR_GET_MDWE 66
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

// A child process that denies memory write-execute for itself builds code, a
// small program and one large enough for memory of its own, and runs it; it
// gets code or none, but never crashes and never computes a wrong value.
TEST_P(Jit, WorksUnderMemoryDenyWriteExecute) {
    const Rpn small = parse("2*x+1");
    const Rpn large = parse(chain("sin(x)*y", "+-", 3000));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0) {
            _exit(3);
        }
        // Memory that is writable and then executable is refused now.
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) {
            _exit(4);
        }
        int status = 0;
        for (const Rpn* rpn : {&small, &large}) {
            const auto code = compile(*rpn);
            if (code == nullptr) {
                status = 2;
                continue;
            }
            const double xs[5] = {0.5, -1, 2, 3, 1e300};
            const double ys[5] = {2, 0.25, -0.0, 4, 5};
            double results[5];
            code->batch()(xs, ys, results, 5);
            for (int i = 0; i < 5; ++i) {
                const double expected = rpn->evaluate(xs[i], ys[i]);
                if (!same(results[i], expected) ||
                    !same(code->point()(nullptr, xs[i], ys[i]), expected)) {
                    _exit(1);
                }
            }
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "the kernel has no PR_SET_MDWE";
    }
    EXPECT_NE(WEXITSTATUS(status), 4) << "write-execute memory was not refused";
    EXPECT_NE(WEXITSTATUS(status), 1) << "wrong value under PR_SET_MDWE";
    // The double mapping works there too.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
