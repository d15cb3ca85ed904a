// The machine code of the standard syntax's operators (negation, not, the six
// comparisons, and, or, select) against a plain walk of the same steps with
// applyOperator and the bound functions: every operator on every kind of
// operand over the special values, bit for bit, at every vector width and in
// the single point, with the floating-point exception flags of the walk; and
// random programs that mix them with the arithmetic and calls, with stacks
// deep enough to move values out of the registers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Analysis.h"
#include "Jit.h"

namespace {

using quorlin::detail::Analysis;
using quorlin::detail::applyOperator;
using quorlin::detail::generateMachineCode;
using quorlin::detail::isUnary;
using quorlin::detail::MachineCode;
using quorlin::detail::Operand;
using quorlin::detail::Step;
using quorlin::detail::VectorCode;

constexpr double inf = std::numeric_limits<double>::infinity();

double fromBits(std::uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

const double qnan = fromBits(0x7ff8000000000000);
const double negativeNaN = fromBits(0xfff8000000000000);
const double payloadNaN = fromBits(0x7ff8000000000123);
const double signallingNaN = fromBits(0x7ff0000000000001);

// Values where the operators' rules differ: both zeros, infinities, quiet
// NaNs of both signs and with a payload, subnormals, the smallest normal,
// equal and unequal magnitudes.
const std::vector<double>& specials() {
    static const std::vector<double> values = {
        0.0,  -0.0, 1.0,         -1.0,       0.5,    -2.5,    inf,
        -inf, qnan, negativeNaN, payloadNaN, 5e-324, -5e-324, 2.2250738585072014e-308,
        1e300};
    return values;
}

// The constants of the table: fewer, so that three of them stay a small set.
const std::vector<double>& tableConstants() {
    static const std::vector<double> values = {0.0, -0.0, 1.0, -2.5, -inf, payloadNaN, 5e-324};
    return values;
}

const std::vector<Step::Op>& newOperators() {
    static const std::vector<Step::Op> ops = {Step::Negate,   Step::Not,          Step::Equal,
                                              Step::NotEqual, Step::Less,         Step::LessEqual,
                                              Step::Greater,  Step::GreaterEqual, Step::And,
                                              Step::Or,       Step::Select};
    return ops;
}

std::size_t operandCount(Step::Op op) {
    if (op == Step::Select) {
        return 3;
    }
    return isUnary(op) || op == Step::Call1 ? 1 : 2;
}

double twice(double u) { return 2 * u; }

// Step lists built from postfix, as the analysis lays them out: x, y and
// constants stay operands, and each step's result goes to the stack position
// of its deepest operand.
class Program {
public:
    Program& x() { return push({Operand::X, 0, 0}); }
    Program& y() { return push({Operand::Y, 0, 0}); }
    Program& number(double value) { return push({Operand::Constant, value, 0}); }

    Program& apply(Step::Op op) {
        Step step;
        step.op = op;
        take(step, operandCount(op));
        return add(step);
    }
    Program& call(double (*f)(double)) {
        Step step;
        step.op = Step::Call1;
        step.function1 = f;
        take(step, 1);
        return add(step);
    }
    Program& call(double (*f)(double, double)) {
        Step step;
        step.op = Step::Call2;
        step.function2 = f;
        take(step, 2);
        return add(step);
    }

    std::size_t depth() const { return stack_.size(); }

    Analysis analysis() const {
        Analysis result = analysis_;
        result.valid = !stack_.empty();
        if (result.valid) {
            result.result = stack_.back();
        }
        return result;
    }

private:
    Program& push(const Operand& operand) {
        stack_.push_back(operand);
        return *this;
    }

    void take(Step& step, std::size_t count) {
        if (stack_.size() < count) {
            throw std::logic_error("program short of operands");
        }
        Operand* targets[3] = {&step.u, &step.v, &step.w};
        const std::size_t first = count == 1 ? 1 : 0;  // one operand is v
        for (std::size_t i = 0; i < count; ++i) {
            *targets[first + i] = stack_[stack_.size() - count + i];
        }
        stack_.resize(stack_.size() - count);
        step.slot = stack_.size();
    }

    Program& add(const Step& step) {
        analysis_.steps.push_back(step);
        analysis_.slots = std::max(analysis_.slots, step.slot + 1);
        return push({Operand::Slot, 0, step.slot});
    }

    Analysis analysis_;
    std::vector<Operand> stack_;
};

// The reference: each step in order on plain doubles.
double reference(const Analysis& analysis, double x, double y) {
    std::vector<double> slots(analysis.slots);
    const auto value = [&](const Operand& operand) {
        switch (operand.kind) {
            case Operand::Constant: return operand.value;
            case Operand::X: return x;
            case Operand::Y: return y;
            default: return slots[operand.slot];
        }
    };
    for (const Step& step : analysis.steps) {
        double result = 0;
        if (step.op == Step::Call1) {
            result = step.function1(value(step.v));
        } else if (step.op == Step::Call2) {
            result = step.function2(value(step.u), value(step.v));
        } else {
            const double u = isUnary(step.op) ? 0.0 : value(step.u);
            const double w = step.op == Step::Select ? value(step.w) : 0.0;
            result = applyOperator(step.op, u, value(step.v), w);
        }
        slots[step.slot] = result;
    }
    return value(analysis.result);
}

// The exception flags that evaluating at (x, y) raises. Kept out of line, so
// that the flags are tested around the computation and nothing moves across.
__attribute__((noinline)) int referenceFlags(const Analysis& analysis, double x, double y) {
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double result = reference(analysis, x, y);
    (void)result;
    return std::fetestexcept(FE_ALL_EXCEPT);
}

__attribute__((noinline)) int pointFlags(const MachineCode& code, double x, double y) {
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double result = code.point()(nullptr, x, y);
    (void)result;
    return std::fetestexcept(FE_ALL_EXCEPT);
}

__attribute__((noinline)) int batchFlags(const MachineCode& code, const double* x, const double* y,
                                         double* out, std::size_t count) {
    std::feclearexcept(FE_ALL_EXCEPT);
    code.batch()(x, y, out, count);
    return std::fetestexcept(FE_ALL_EXCEPT);
}

struct Width {
    VectorCode code;
    const char* name;
};

// The widths this processor runs; Best is the one QUORLIN_ISA allows.
const std::vector<Width>& widths() {
    static const std::vector<Width> all = [] {
        std::vector<Width> found = {{VectorCode::Sse2, "sse2"}, {VectorCode::Best, "best"}};
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx")) {
            found.push_back({VectorCode::Avx, "avx"});
        }
        if (__builtin_cpu_supports("avx512f")) {
            found.push_back({VectorCode::Avx512, "avx512"});
        }
#endif
        return found;
    }();
    return all;
}

// Same bits; with `anyNaN`, any two NaNs are alike (for programs where the
// arithmetic on two NaNs may pass on either payload).
bool alike(double a, double b, bool anyNaN) {
    return bitsOf(a) == bitsOf(b) || (anyNaN && std::isnan(a) && std::isnan(b));
}

std::string hex(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (0x%016llx)", value,
                  static_cast<unsigned long long>(bitsOf(value)));
    return text;
}

class JitOperators : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quorlin::detail::machineCodeBuilt()) {
            GTEST_SKIP() << "built without the code generator";
        }
    }

    // The code of every width agrees with the reference at every point of
    // xs and ys paired up: point by point, over the whole arrays, over the
    // arrays from their second element (unaligned, odd count) and over each
    // short prefix (counts around the vector widths, the tail in the single
    // point). Returns false after the first few failures.
    static bool expectAgreement(const Analysis& analysis, const std::vector<double>& xs,
                                const std::vector<double>& ys, const std::string& what,
                                bool anyNaN = false) {
        std::vector<double> expected(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            expected[i] = reference(analysis, xs[i], ys[i]);
        }
        for (const Width& width : widths()) {
            const auto code = generateMachineCode(analysis, width.code);
            if (code == nullptr) {
                ADD_FAILURE() << what << ": no code at " << width.name;
                return false;
            }
            int failures = 0;
            const auto check = [&](std::size_t i, double actual, const char* how) {
                if (failures < 3 && !alike(actual, expected[i], anyNaN)) {
                    ADD_FAILURE() << what << " at " << width.name << ", " << how
                                  << ", x = " << hex(xs[i]) << ", y = " << hex(ys[i])
                                  << ": expected " << hex(expected[i]) << ", got " << hex(actual);
                    ++failures;
                }
            };
            for (std::size_t i = 0; i < xs.size(); ++i) {
                check(i, code->point()(nullptr, xs[i], ys[i]), "point");
            }
            std::vector<double> out(xs.size() + 1, -7.0);
            code->batch()(xs.data(), ys.data(), out.data(), xs.size());
            for (std::size_t i = 0; i < xs.size(); ++i) {
                check(i, out[i], "batch");
            }
            if (xs.size() > 1) {
                code->batch()(xs.data() + 1, ys.data() + 1, out.data() + 1, xs.size() - 1);
                for (std::size_t i = 1; i < xs.size(); ++i) {
                    check(i, out[i], "batch from the second point");
                }
            }
            for (std::size_t count = 1; count <= 19 && count <= xs.size(); count += 3) {
                std::fill(out.begin(), out.end(), -7.0);
                code->batch()(xs.data(), ys.data(), out.data(), count);
                for (std::size_t i = 0; i < count; ++i) {
                    check(i, out[i], "short batch");
                }
                EXPECT_EQ(out[count], -7.0) << what << ": written past the count";
            }
            if (failures != 0) {
                return false;
            }
        }
        return true;
    }

    // The code of every width raises the reference's exception flags at each
    // point of xs and ys paired up, in the single point and in a batch of
    // whole vectors of that point (a tail would run the single point).
    static bool expectFlags(const Analysis& analysis, const std::vector<double>& xs,
                            const std::vector<double>& ys, const std::string& what) {
        constexpr std::size_t kCopies = 16;
        std::vector<double> x(kCopies);
        std::vector<double> y(kCopies);
        std::vector<double> out(kCopies);
        for (const Width& width : widths()) {
            const auto code = generateMachineCode(analysis, width.code);
            if (code == nullptr) {
                ADD_FAILURE() << what << ": no code at " << width.name;
                return false;
            }
            for (std::size_t i = 0; i < xs.size(); ++i) {
                const int expected = referenceFlags(analysis, xs[i], ys[i]);
                std::fill(x.begin(), x.end(), xs[i]);
                std::fill(y.begin(), y.end(), ys[i]);
                const int point = pointFlags(*code, xs[i], ys[i]);
                const int batch = batchFlags(*code, x.data(), y.data(), out.data(), kCopies);
                if (point != expected || batch != expected) {
                    ADD_FAILURE() << what << " at " << width.name << ", x = " << hex(xs[i])
                                  << ", y = " << hex(ys[i]) << ": flags expected " << expected
                                  << ", point " << point << ", batch " << batch;
                    return false;
                }
            }
        }
        return true;
    }
};

// Every pair of special values, as arrays of x and y.
std::pair<std::vector<double>, std::vector<double>> specialPairs() {
    std::vector<double> xs;
    std::vector<double> ys;
    for (const double a : specials()) {
        for (const double b : specials()) {
            xs.push_back(a);
            ys.push_back(b);
        }
    }
    return {xs, ys};
}

// Where an operand of the table comes from: a constant, x, y, or a slot that
// a step wrote (x * 1 or y * 1, which keep every value's bits but a
// signalling NaN's, and there is none among the specials).
enum class Source { Constant, X, Y, SlotX, SlotY };
const Source kSources[] = {Source::Constant, Source::X, Source::Y, Source::SlotX, Source::SlotY};

const char* sourceName(Source source) {
    switch (source) {
        case Source::Constant: return "c";
        case Source::X: return "x";
        case Source::Y: return "y";
        case Source::SlotX: return "[x]";
        default: return "[y]";
    }
}

void pushSource(Program& program, Source source, double constant) {
    switch (source) {
        case Source::Constant: program.number(constant); break;
        case Source::X: program.x(); break;
        case Source::Y: program.y(); break;
        case Source::SlotX: program.x().number(1).apply(Step::Multiply); break;
        case Source::SlotY: program.y().number(1).apply(Step::Multiply); break;
    }
}

// Calls `visit(sources, constants)` for every choice of `count` sources and,
// for each constant among them, every table constant.
void forEachOperandChoice(
    std::size_t count,
    const std::function<void(const std::vector<Source>&, const std::vector<double>&)>& visit) {
    std::vector<Source> sources(count, Source::Constant);
    std::vector<double> constants(count, 0.0);
    std::function<void(std::size_t)> choose = [&](std::size_t i) {
        if (i == count) {
            visit(sources, constants);
            return;
        }
        for (const Source source : kSources) {
            sources[i] = source;
            if (source == Source::Constant) {
                for (const double value : tableConstants()) {
                    constants[i] = value;
                    choose(i + 1);
                }
            } else {
                choose(i + 1);
            }
        }
    };
    choose(0);
}

const char* opName(Step::Op op) {
    switch (op) {
        case Step::Negate: return "negate";
        case Step::Not: return "not";
        case Step::Equal: return "==";
        case Step::NotEqual: return "!=";
        case Step::Less: return "<";
        case Step::LessEqual: return "<=";
        case Step::Greater: return ">";
        case Step::GreaterEqual: return ">=";
        case Step::And: return "&&";
        case Step::Or: return "||";
        case Step::Select: return "?:";
        default: return "arithmetic or call";
    }
}

TEST_F(JitOperators, EveryOperatorOnEveryOperandKindAgreesBitForBit) {
    const auto inputs = specialPairs();
    const std::vector<double>& xs = inputs.first;
    const std::vector<double>& ys = inputs.second;
    for (const Step::Op op : newOperators()) {
        bool ok = true;
        forEachOperandChoice(operandCount(op), [&](const std::vector<Source>& sources,
                                                   const std::vector<double>& constants) {
            if (!ok) {
                return;
            }
            Program program;
            std::string what = opName(op);
            for (std::size_t i = 0; i < sources.size(); ++i) {
                pushSource(program, sources[i], constants[i]);
                what += std::string(" ") + sourceName(sources[i]);
                if (sources[i] == Source::Constant) {
                    what += "=" + hex(constants[i]);
                }
            }
            program.apply(op);
            ok = expectAgreement(program.analysis(), xs, ys, what);
        });
    }
}

// A comparison right before the Select that takes it as condition, on x, y
// and constants (v and w then come from those too): every pairing, the
// minimum and maximum forms (`x > y ? x : y`, `x < 0 ? 0 : x`) among them,
// alone and after a call (x and y are then in the frame of the single point),
// with the values and the flags of the reference.
TEST_F(JitOperators, ComparisonFeedingSelect) {
    const auto inputs = specialPairs();
    const std::vector<double>& xs = inputs.first;
    const std::vector<double>& ys = inputs.second;
    const Step::Op comparisons[] = {Step::Equal,     Step::NotEqual, Step::Less,
                                    Step::LessEqual, Step::Greater,  Step::GreaterEqual};
    const Source sources[] = {Source::Constant, Source::X, Source::Y};
    const double constants[] = {0.0, -0.0, qnan};
    for (const bool afterCall : {false, true}) {
        for (const Step::Op op : comparisons) {
            bool ok = true;
            for (const Source a : sources) {
                for (const Source b : sources) {
                    for (const Source c : sources) {
                        for (const Source d : sources) {
                            for (const double constant : constants) {
                                if (!ok) {
                                    continue;
                                }
                                Program program;
                                if (afterCall) {
                                    program.y().call(twice);
                                }
                                for (const Source source : {a, b}) {
                                    pushSource(program, source, constant);
                                }
                                program.apply(op);
                                for (const Source source : {c, d}) {
                                    pushSource(program, source, constant);
                                }
                                program.apply(Step::Select);
                                if (afterCall) {
                                    program.apply(Step::Add);
                                }
                                const std::string what =
                                    std::string(sourceName(a)) + " " + opName(op) + " " +
                                    sourceName(b) + " ? " + sourceName(c) + " : " + sourceName(d) +
                                    ", c = " + hex(constant) + (afterCall ? ", after a call" : "");
                                ok = expectAgreement(program.analysis(), xs, ys, what, afterCall) &&
                                     expectFlags(program.analysis(), xs, ys, what);
                            }
                        }
                    }
                }
            }
        }
    }
}

// The values themselves, independently of applyOperator, at every width.
TEST_F(JitOperators, KnownValues) {
    struct Case {
        Step::Op op;
        double u, v, w;
        double expected;
    };
    const Case cases[] = {
        {Step::Negate, 0, 0.0, 0, -0.0},
        {Step::Negate, 0, -0.0, 0, 0.0},
        {Step::Negate, 0, payloadNaN, 0, fromBits(0xfff8000000000123)},
        {Step::Negate, 0, -inf, 0, inf},
        {Step::Not, 0, 0.0, 0, 1},
        {Step::Not, 0, -0.0, 0, 1},
        {Step::Not, 0, qnan, 0, 0},
        {Step::Not, 0, 5e-324, 0, 0},
        {Step::Equal, 0.0, -0.0, 0, 1},
        {Step::Equal, qnan, qnan, 0, 0},
        {Step::NotEqual, qnan, qnan, 0, 1},
        {Step::NotEqual, 1, 1, 0, 0},
        {Step::Less, -0.0, 0.0, 0, 0},
        {Step::Less, -inf, inf, 0, 1},
        {Step::Less, qnan, 1, 0, 0},
        {Step::LessEqual, -0.0, 0.0, 0, 1},
        {Step::LessEqual, 1, qnan, 0, 0},
        {Step::Greater, 5e-324, 0, 0, 1},
        {Step::Greater, 1, qnan, 0, 0},
        {Step::GreaterEqual, 2, 2, 0, 1},
        {Step::GreaterEqual, qnan, 2, 0, 0},
        {Step::And, qnan, 1, 0, 1},
        {Step::And, -0.0, 1, 0, 0},
        {Step::Or, 0, -0.0, 0, 0},
        {Step::Or, 0, qnan, 0, 1},
        {Step::Select, qnan, 1, 2, 1},
        {Step::Select, -0.0, 1, 2, 2},
        {Step::Select, 5e-324, payloadNaN, 2, payloadNaN},
        {Step::Select, 0, 1, -0.0, -0.0},
    };
    for (const Case& c : cases) {
        // u in x, v in y, and w (Select's) a constant.
        Program program;
        if (!isUnary(c.op)) {
            program.x();
        }
        program.y();
        if (c.op == Step::Select) {
            program.number(c.w);
        }
        program.apply(c.op);
        const Analysis analysis = program.analysis();
        const double x = isUnary(c.op) ? 0.0 : c.u;
        const double y = c.v;
        EXPECT_EQ(bitsOf(reference(analysis, x, y)), bitsOf(c.expected)) << opName(c.op);
        expectAgreement(analysis, {x, x, x}, {y, y, y}, opName(c.op));
    }
}

// The flags of each operator are those of the C operator in the reference:
// == and != and the conditions of not, and, or and select raise FE_INVALID
// for a signalling NaN only, <, <=, > and >= for any NaN, negation and the
// selection itself none. And and or compare both operands always, where C may
// stop at the first (compilers differ), so a signalling NaN in their second
// operand is left out.
TEST_F(JitOperators, ExceptionFlagsAreThoseOfTheReference) {
    std::vector<double> values = specials();
    values.push_back(signallingNaN);
    values.push_back(fromBits(0xfff4000000000000));  // a negative signalling NaN
    // Whole vectors at every width, no tail: the tail runs the single point,
    // whose flags would hide the vectors'.
    constexpr std::size_t kCopies = 16;
    std::vector<double> xs(kCopies);
    std::vector<double> ys(kCopies);
    std::vector<double> out(kCopies);
    for (const Step::Op op : newOperators()) {
        // u = x, v = y, w = x: each operand kind once (x and y in registers,
        // and a constant for w in a second program).
        for (const bool constantW : {false, true}) {
            if (constantW && op != Step::Select) {
                continue;
            }
            Program program;
            if (!isUnary(op)) {
                program.x();
            }
            program.y();
            if (op == Step::Select) {
                if (constantW) {
                    program.number(signallingNaN);
                } else {
                    program.x();
                }
            }
            program.apply(op);
            const Analysis analysis = program.analysis();
            for (const Width& width : widths()) {
                const auto code = generateMachineCode(analysis, width.code);
                ASSERT_NE(code, nullptr) << opName(op) << " at " << width.name;
                int failures = 0;
                for (const double a : values) {
                    for (const double b : values) {
                        const bool logical = op == Step::And || op == Step::Or;
                        if (logical && std::isnan(b) && (bitsOf(b) & 0x0008000000000000) == 0) {
                            continue;
                        }
                        const int expected = referenceFlags(analysis, a, b);
                        std::fill(xs.begin(), xs.end(), a);
                        std::fill(ys.begin(), ys.end(), b);
                        const int point = pointFlags(*code, a, b);
                        const int batch =
                            batchFlags(*code, xs.data(), ys.data(), out.data(), kCopies);
                        if (failures < 3 && (point != expected || batch != expected)) {
                            ADD_FAILURE()
                                << opName(op) << " at " << width.name << ", x = " << hex(a)
                                << ", y = " << hex(b) << ": flags expected " << expected
                                << ", point " << point << ", batch " << batch;
                            ++failures;
                        }
                    }
                }
            }
        }
    }
}

// Random programs of every step, old and new, and calls of every kind: real
// calls (one and two arguments), and the functions done by instructions.
class RandomPrograms {
public:
    explicit RandomPrograms(std::uint32_t seed) : engine_(seed) {}

    // A tree of up to `depth` levels; with `comb`, the last operand of each
    // node is itself a node far more often than the others, so that every
    // earlier operand stays alive on the stack: deep stacks.
    Analysis make(int depth, bool comb, bool calls) {
        Program program;
        comb_ = comb;
        calls_ = calls;
        node(program, depth, true);
        return program.analysis();
    }

private:
    unsigned below(unsigned n) { return static_cast<unsigned>(engine_() % n); }

    void leaf(Program& program) {
        const unsigned pick = below(10);
        if (pick < 4) {
            program.x();
        } else if (pick < 8) {
            program.y();
        } else {
            program.number(specials()[below(static_cast<unsigned>(specials().size()))]);
        }
    }

    void node(Program& program, int depth, bool last) {
        const unsigned chance = comb_ ? (last ? 95 : 15) : 60;
        if (depth <= 0 || below(100) >= chance) {
            leaf(program);
            return;
        }
        static const Step::Op ops[] = {
            Step::Add,     Step::Subtract,     Step::Multiply, Step::Divide, Step::Negate,
            Step::Not,     Step::Equal,        Step::NotEqual, Step::Less,   Step::LessEqual,
            Step::Greater, Step::GreaterEqual, Step::And,      Step::Or,     Step::Select,
            Step::Select,  Step::Select,       Step::Call1,    Step::Call2};
        Step::Op op = ops[below(sizeof ops / sizeof ops[0])];
        if (!calls_ && (op == Step::Call1 || op == Step::Call2)) {
            op = Step::Select;
        }
        const std::size_t count = operandCount(op);
        for (std::size_t i = 0; i < count; ++i) {
            node(program, depth - 1, i + 1 == count);
        }
        using One = double (*)(double);
        using Two = double (*)(double, double);
        if (op == Step::Call1) {
            static const One ones[] = {static_cast<One>(std::sin),  static_cast<One>(std::sqrt),
                                       static_cast<One>(std::fabs), static_cast<One>(std::floor),
                                       static_cast<One>(std::ceil), twice};
            program.call(ones[below(sizeof ones / sizeof ones[0])]);
        } else if (op == Step::Call2) {
            static const Two twos[] = {static_cast<Two>(std::atan2), static_cast<Two>(std::fmin),
                                       static_cast<Two>(std::fmax)};
            program.call(twos[below(sizeof twos / sizeof twos[0])]);
        } else {
            program.apply(op);
        }
    }

    std::mt19937 engine_;
    bool comb_ = false;
    bool calls_ = false;
};

// Inputs: the specials and random values, a third of the points with y = x
// (equal pairs for the comparisons) and some with y = -x.
std::pair<std::vector<double>, std::vector<double>> randomInputs(std::size_t count,
                                                                 std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::vector<double> xs;
    std::vector<double> ys;
    const auto value = [&] {
        if (engine() % 3 == 0) {
            return specials()[engine() % specials().size()];
        }
        return std::ldexp(static_cast<double>(engine()) / 4294967296.0 - 0.5,
                          static_cast<int>(engine() % 20) - 10);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const double x = value();
        const unsigned pick = engine() % 6;
        xs.push_back(x);
        ys.push_back(pick < 2 ? x : pick == 2 ? -x : value());
    }
    return {xs, ys};
}

TEST_F(JitOperators, RandomProgramsAgreeWithTheReference) {
    const auto inputs = randomInputs(203, 5);
    const std::vector<double>& xs = inputs.first;
    const std::vector<double>& ys = inputs.second;
    RandomPrograms programs(12345);
    int failed = 0;
    int spilled = 0;  // programs without calls whose single point needed a frame
    for (int k = 0; k < 480 && failed < 5; ++k) {
        const bool comb = k % 3 == 0;
        const bool calls = k % 2 == 0;
        const Analysis analysis = programs.make(comb ? 48 : 7, comb, calls);
        if (!expectAgreement(analysis, xs, ys,
                             "random program " + std::to_string(k) + " of " +
                                 std::to_string(analysis.steps.size()) + " steps",
                             true)) {
            ++failed;
        }
        const auto code = generateMachineCode(analysis, VectorCode::Sse2);
        if (!calls && code != nullptr && code->pointFrameBytes() > 0) {
            ++spilled;
        }
    }
    // The combs hold more values than there are registers.
    EXPECT_GE(spilled, 20);
}

// Programs without min and max (whose flags are another matter) raise the
// reference's flags, point by point and over the arrays.
TEST_F(JitOperators, RandomProgramsRaiseTheReferenceFlags) {
    const auto inputs = randomInputs(61, 9);
    const std::vector<double>& xs = inputs.first;
    const std::vector<double>& ys = inputs.second;
    RandomPrograms programs(777);
    std::vector<double> out(xs.size());
    int failures = 0;
    for (int k = 0; k < 300 && failures < 5; ++k) {
        const Analysis analysis = programs.make(k % 3 == 0 ? 30 : 6, k % 3 == 0, k % 2 == 0);
        bool minMax = false;
        for (const Step& step : analysis.steps) {
            using Two = double (*)(double, double);
            minMax = minMax ||
                     (step.op == Step::Call2 && (step.function2 == static_cast<Two>(std::fmin) ||
                                                 step.function2 == static_cast<Two>(std::fmax)));
        }
        if (minMax) {
            continue;
        }
        int all = 0;
        std::vector<int> expected(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            expected[i] = referenceFlags(analysis, xs[i], ys[i]);
            all |= expected[i];
        }
        for (const Width& width : widths()) {
            const auto code = generateMachineCode(analysis, width.code);
            ASSERT_NE(code, nullptr);
            for (std::size_t i = 0; i < xs.size(); ++i) {
                const int point = pointFlags(*code, xs[i], ys[i]);
                if (point != expected[i] && failures++ < 5) {
                    ADD_FAILURE() << "program " << k << " at " << width.name
                                  << ", x = " << hex(xs[i]) << ", y = " << hex(ys[i]) << ": flags "
                                  << point << ", expected " << expected[i];
                }
            }
            const int batch = batchFlags(*code, xs.data(), ys.data(), out.data(), xs.size());
            if (batch != all && failures++ < 5) {
                ADD_FAILURE() << "program " << k << " at " << width.name << ": batch flags "
                              << batch << ", expected " << all;
            }
        }
    }
}

// Select nested in the middle and last operands of Select, many levels down:
// each level's condition stays alive while the rest is computed.
TEST_F(JitOperators, NestedSelects) {
    const auto inputs = randomInputs(101, 3);
    const std::vector<double>& xs = inputs.first;
    const std::vector<double>& ys = inputs.second;
    for (const int levels : {1, 2, 5, 13, 30}) {
        for (const bool middle : {false, true}) {
            Program program;
            // x < y ? (y == c ? ... ) : x, or x < y ? x : (...)
            const std::function<void(int)> nest = [&](int level) {
                program.x().y().apply(level % 2 == 0 ? Step::Less : Step::GreaterEqual);
                if (level == 0) {
                    program.x().y().apply(Step::Select);
                    return;
                }
                if (middle) {
                    nest(level - 1);
                    program.y().apply(Step::Negate);
                } else {
                    program.x();
                    nest(level - 1);
                }
                program.apply(Step::Select);
            };
            nest(levels);
            expectAgreement(program.analysis(), xs, ys,
                            std::to_string(levels) + " levels, nested in the " +
                                (middle ? "middle" : "last") + " operand");
        }
    }
}

// A Select whose condition is not a slot, beside as many values as there are
// registers: its result needs a register while v's and w's are still held,
// so one value moves to the frame, which the single-point function must then
// have.
TEST_F(JitOperators, SelectBesideAFullSetOfRegisters) {
    const auto inputs = randomInputs(37, 4);
    const std::vector<double>& xs = inputs.first;
    const std::vector<double>& ys = inputs.second;
    for (std::size_t held = 8; held <= 14; ++held) {
        for (const bool conditionX : {true, false}) {
            Program program;
            for (std::size_t i = 0; i < held; ++i) {
                program.x().number(static_cast<double>(i)).apply(Step::Add);
            }
            if (conditionX) {
                program.x();
            } else {
                program.number(0.0);
            }
            program.y().number(3).apply(Step::Multiply);
            program.x().number(5).apply(Step::Subtract);
            program.apply(Step::Select);
            while (program.depth() > 1) {
                program.apply(Step::Add);
            }
            expectAgreement(program.analysis(), xs, ys,
                            std::to_string(held) + " values held, condition " +
                                (conditionX ? "x" : "a constant"));
        }
    }
}

}  // namespace
