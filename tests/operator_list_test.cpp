// The operator list (Operators.def) and what is derived from it, and the
// library's one probe of the processor (Isa.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "Analysis.h"
#include "Isa.h"
#include "Jit.h"

namespace {

using quorlin::detail::Analysis;
using quorlin::detail::applyOperator;
using quorlin::detail::arityOf;
using quorlin::detail::isCall;
using quorlin::detail::isStandardOperator;
using quorlin::detail::isUnary;
using quorlin::detail::Operand;
using quorlin::detail::Step;
using quorlin::detail::VectorCode;

// Every step kind, in the order of the enumeration, from the list itself.
const Step::Op kAll[] = {
#define QUORLIN_OPERATOR(name, arity, value) Step::name,
#define QUORLIN_CALL(name, arity) Step::name,
#include "Operators.def"
};

// Compares representations instead of values. By this test 0.0 and -0.0 differ although == calls
// them equal, and a NaN matches a NaN with the same bits, which == would refuse.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(OperatorList, KeepsTheNumbersOfTheSteps) {
    // Programs and tests rely on the arithmetic and the calls keeping their
    // numbers; new operators go at the end.
    EXPECT_EQ(Step::Add, 0);
    EXPECT_EQ(Step::Subtract, 1);
    EXPECT_EQ(Step::Multiply, 2);
    EXPECT_EQ(Step::Divide, 3);
    EXPECT_EQ(Step::Call1, 4);
    EXPECT_EQ(Step::Call2, 5);
    EXPECT_EQ(Step::Negate, 6);
    EXPECT_EQ(Step::Select, 16);
    // The highest number is Select's 16 and counting starts at 0, so 17 entries leave no gap. An
    // operator added to the list changes this count, and the loop below then checks that its place
    // in the list is also its number.
    ASSERT_EQ(sizeof kAll / sizeof kAll[0], 17u);
    for (std::size_t i = 0; i < sizeof kAll / sizeof kAll[0]; ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kAll[i]), i);
    }
}

TEST(OperatorList, GivesEachStepItsOperands) {
    std::set<Step::Op> unary;
    std::set<Step::Op> calls;
    for (const Step::Op op : kAll) {
        if (isUnary(op)) {
            unary.insert(op);
        }
        if (isCall(op)) {
            calls.insert(op);
        }
        // The standard operators are recognised by position: whatever is numbered after Call2 (5)
        // is one, so Negate at 6 is and Divide at 3 is not. Moving a step across that border
        // breaks this.
        EXPECT_EQ(isStandardOperator(op), op > Step::Call2) << op;
    }
    // Comparing whole sets catches an operator that is wrongly reported as unary as well as one
    // that is missed.
    EXPECT_EQ(unary, (std::set<Step::Op>{Step::Negate, Step::Not}));
    EXPECT_EQ(calls, (std::set<Step::Op>{Step::Call1, Step::Call2}));
    EXPECT_EQ(arityOf(Step::Call1), 1);
    EXPECT_EQ(arityOf(Step::Call2), 2);
    EXPECT_EQ(arityOf(Step::Select), 3);
    EXPECT_EQ(arityOf(Step::Negate), 1);
    EXPECT_EQ(arityOf(Step::Not), 1);
    // These twelve and the five steps checked above make up the 17 of the list, so a new operator
    // needs its arity added here by hand.
    for (const Step::Op op :
         {Step::Add, Step::Subtract, Step::Multiply, Step::Divide, Step::Equal, Step::NotEqual,
          Step::Less, Step::LessEqual, Step::Greater, Step::GreaterEqual, Step::And, Step::Or}) {
        EXPECT_EQ(arityOf(op), 2) << op;
    }
}

TEST(OperatorList, ComputesEveryOperatorAsC) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The values are paired in both orders, 49 pairs in all. Both zeros show whether signs
    // survive, NaN makes the ordered comparisons false, and infinity yields NaN from inf - inf and
    // from 0 * inf.
    const double values[] = {
        -2.5, -0.0, 0.0, 1.0, 3.0, nan, std::numeric_limits<double>::infinity()};
    for (const double u : values) {
        for (const double v : values) {
            const double w = 7.0;
            // The arithmetic is compared by bits because EXPECT_EQ would fail on a NaN that equals
            // itself bit for bit, and would accept a zero of the wrong sign.
            EXPECT_TRUE(sameBits(applyOperator(Step::Add, u, v, w), u + v));
            EXPECT_TRUE(sameBits(applyOperator(Step::Subtract, u, v, w), u - v));
            EXPECT_TRUE(sameBits(applyOperator(Step::Multiply, u, v, w), u * v));
            EXPECT_TRUE(sameBits(applyOperator(Step::Divide, u, v, w), u / v));
            // A unary operator takes its operand from v, not u. With v = 0.0 the result must be
            // -0.0, which only the comparison of bits can tell from 0.0.
            EXPECT_TRUE(sameBits(applyOperator(Step::Negate, u, v, w), -v));
            // Truth is the number 1.0 or 0.0, and a value counts as false only when it equals
            // zero. So Not gives 1.0 for -0.0 but 0.0 for NaN.
            EXPECT_EQ(applyOperator(Step::Not, u, v, w), v == 0 ? 1.0 : 0.0);
            EXPECT_EQ(applyOperator(Step::Equal, u, v, w), u == v ? 1.0 : 0.0);
            EXPECT_EQ(applyOperator(Step::NotEqual, u, v, w), u != v ? 1.0 : 0.0);
            EXPECT_EQ(applyOperator(Step::Less, u, v, w), u < v ? 1.0 : 0.0);
            EXPECT_EQ(applyOperator(Step::LessEqual, u, v, w), u <= v ? 1.0 : 0.0);
            EXPECT_EQ(applyOperator(Step::Greater, u, v, w), u > v ? 1.0 : 0.0);
            EXPECT_EQ(applyOperator(Step::GreaterEqual, u, v, w), u >= v ? 1.0 : 0.0);
            EXPECT_EQ(applyOperator(Step::And, u, v, w), u != 0 && v != 0 ? 1.0 : 0.0);
            EXPECT_EQ(applyOperator(Step::Or, u, v, w), u != 0 || v != 0 ? 1.0 : 0.0);
            // Both zeros choose w, here 7.0; anything else, NaN included, chooses v. The chosen
            // value may itself be NaN, hence the comparison of bits.
            EXPECT_TRUE(sameBits(applyOperator(Step::Select, u, v, w), u != 0 ? v : w));
            // applyOperator has no function to call for these two steps, so 0.0 is its fixed
            // answer whatever the operands are.
            EXPECT_EQ(applyOperator(Step::Call1, u, v, w), 0.0);
            EXPECT_EQ(applyOperator(Step::Call2, u, v, w), 0.0);
        }
    }
}

// Every operator of the list gets machine code at every width the processor
// has, on x and y, with the value that applyOperator gives.
TEST(OperatorList, EveryOperatorHasMachineCode) {
    if (!quorlin::detail::machineCodeBuilt()) {
        GTEST_SKIP() << "built without the code generator";
    }
    // The pairs cover an ordinary case, a zero beside a nonzero value, zeros of opposite sign, and
    // equal operands. For instance, (4, 4) separates Less from LessEqual, and (0, 3) makes Select
    // take its third operand.
    const double points[][2] = {{1.5, -2.0}, {0.0, 3.0}, {-0.0, 0.0}, {4.0, 4.0}};
    for (const Step::Op op : kAll) {
        if (isCall(op)) {
            continue;
        }
        // The analysis is put together by hand, without the parser: a single step writes slot 0,
        // and the result is read from slot 0.
        Analysis analysis;
        analysis.valid = true;
        Step step;
        step.op = op;
        step.u.kind = Operand::X;
        // The operand of a unary step sits in v, so x is placed there, and the expected value
        // below must be computed with xs[i] as v too.
        step.v.kind = isUnary(op) ? Operand::X : Operand::Y;
        step.w.kind = Operand::Constant;
        // Must stay equal to the 9.0 handed to applyOperator below, or Select would be compared
        // with a different third operand.
        step.w.value = 9.0;
        step.slot = 0;
        analysis.steps.push_back(step);
        analysis.result.kind = Operand::Slot;
        analysis.result.slot = 0;
        analysis.slots = 1;
        for (const VectorCode vector : {VectorCode::Sse2, VectorCode::Avx, VectorCode::Avx512}) {
            const auto code = quorlin::detail::generateMachineCode(analysis, vector);
            // A null result for a wider instruction set means that it is passed over, while for
            // SSE2 it is a failure.
            if (code == nullptr) {
                EXPECT_NE(vector, VectorCode::Sse2) << op;  // SSE2 is always there
                continue;
            }
            // Sixteen doubles fill eight SSE2, four AVX or two AVX-512 registers exactly, with the
            // four pairs repeated four times.
            double xs[16];
            double ys[16];
            double results[16];
            for (int i = 0; i < 16; ++i) {
                xs[i] = points[i % 4][0];
                ys[i] = points[i % 4][1];
            }
            code->batch()(xs, ys, results, 16);
            for (int i = 0; i < 16; ++i) {
                const double u = xs[i];
                const double v = isUnary(op) ? xs[i] : ys[i];
                const double expected = applyOperator(op, u, v, 9.0);
                EXPECT_TRUE(sameBits(results[i], expected)) << op << " at " << i;
                // The single-point entry of the same code must agree with the batch to the bit, so
                // both are held against one expected value.
                EXPECT_TRUE(sameBits(code->point()(nullptr, xs[i], ys[i]), expected)) << op;
            }
        }
    }
}

TEST(ProcessorProbe, AgreesWithTheInstructionSets) {
    using quorlin::detail::Isa;
    const Isa isa = quorlin::detail::processorIsa();
    if (isa == Isa::Avx512) {
        EXPECT_TRUE(quorlin::detail::processorHasAvx512());
    }
    // Read the other way round, a processor with AVX but without AVX2 has to be reported as Sse2.
    if (isa != Isa::Sse2) {
        EXPECT_TRUE(quorlin::detail::processorHasAvx2());
        EXPECT_TRUE(quorlin::detail::processorHasAvx());
    }
    // Each probe implies the next lower one: AVX2 needs AVX, and AVX needs SSE4.1.
    if (quorlin::detail::processorHasAvx2()) {
        EXPECT_TRUE(quorlin::detail::processorHasAvx());
    }
    if (quorlin::detail::processorHasAvx()) {
        EXPECT_TRUE(quorlin::detail::processorHasSse41());
    }
}

}  // namespace
