#include "JitPlan.h"

#include <algorithm>

#include "Jit.h"

namespace quorlin::detail::jit {

namespace {

// The constants that an operator's code reads.
void operatorConstants(Step::Op op, ConstantPool& pool) {
    if (op == Step::Negate) {
        pool.constant(fromBits(kSignBit));
    } else if (op == Step::Select) {
        pool.constant(0.0);
    } else if (isStandardOperator(op)) {
        pool.constant(0.0);
        pool.constant(1.0);
    }
}

}  // namespace

// Calls, constants, homes, and the most values of the stack alive at once.
Plan planProgram(const Analysis& analysis, ConstantPool& pool, std::size_t valueRegisters) {
    Plan plan;
    plan.byPointer = analysis.variables > kInputs;
    if (plan.byPointer) {
        plan.inputReads.assign(analysis.variables, 0);
    }
    std::size_t live = 0;
    std::size_t most = 0;
    std::size_t registers = 0;
    const auto note = [&pool, &plan](const Operand& operand) {
        if (operand.kind == Operand::Constant) {
            pool.constant(operand.value);
        } else if (isInput(operand)) {
            const std::size_t input = inputOf(operand);
            if (plan.byPointer ? input >= plan.inputReads.size() : input >= kInputs) {
                throw NoCode{};  // beyond the analysis's variables
            }
            if (plan.byPointer) {
                ++plan.inputReads[input];
            }
        }
    };
    // An input needs a home in the single-point function's frame when it is
    // read after a call, or as an argument of a two-argument call (whose
    // arguments come from memory); a one-argument call takes it from its
    // register while that is still valid.
    const auto needsHome = [&plan](const Operand& operand, bool fromMemory) {
        if (fromMemory && isInput(operand) && !plan.byPointer) {
            plan.needsHome[inputOf(operand)] = true;
        }
    };
    note(analysis.result);
    // Registers needed at once beyond the live values: Select keeps v's
    // and w's registers while it takes one for its result.
    for (const Step& step : analysis.steps) {
        const std::size_t liveBefore = live;
        note(step.v);
        if (readsU(step.op)) {
            note(step.u);
        }
        if (step.op == Step::Select) {
            note(step.w);
            if (step.u.kind != Operand::Slot) {
                registers = std::max(registers, liveBefore + 1);
            }
        }
        operatorConstants(step.op, pool);
        // An exact function done by instructions reads its operands as an
        // operator does and calls nothing.
        const Instruction instruction = instructionOf(step);
        if (instruction == Instruction::Abs) {
            pool.constant(fromBits(kAbsMask));
        } else if (instruction == Instruction::Min || instruction == Instruction::Max) {
            pool.constant(fromBits(kSignallingMask));
            pool.constant(fromBits(kInfinityBits));
        }
        const bool call = isCall(step.op) && instruction == Instruction::None;
        const bool twoCall = call && step.op == Step::Call2;
        needsHome(step.v, plan.hasCalls || twoCall);
        needsHome(step.u, readsU(step.op) && (plan.hasCalls || twoCall));
        needsHome(step.w, step.op == Step::Select && plan.hasCalls);
        if (call) {
            plan.hasCalls = true;
        }
        live -= (step.v.kind == Operand::Slot ? 1 : 0);
        if (readsU(step.op)) {
            live -= (step.u.kind == Operand::Slot ? 1 : 0);
        }
        if (step.op == Step::Select) {
            live -= (step.w.kind == Operand::Slot ? 1 : 0);
        }
        // Registers in use while the step runs: the values below its
        // operands, and one for the result, or four for min and max as the
        // single point computes them; past the value registers, values spill.
        const bool minMax = instruction == Instruction::Min || instruction == Instruction::Max;
        registers = std::max(registers, live + (minMax ? 4 : 1));
        most = std::max(most, ++live);
    }
    if (most > kMaxMachineCodeLiveValues) {
        throw NoCode{};
    }
    needsHome(analysis.result, plan.hasCalls);
    plan.pointNeedsFrame = plan.hasCalls || std::max(most, registers) > valueRegisters;
    plan.mostLive = most;
    plan.registers = std::max(most, registers);
    return plan;
}

}  // namespace quorlin::detail::jit
