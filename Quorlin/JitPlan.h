// The machine code's planning pass, and what it shares with the rest of the
// generator: the inputs by number, the functions that are instructions, the
// pool of constants. Nothing here depends on the instruction set.
#ifndef QUORLIN_JIT_PLAN_H
#define QUORLIN_JIT_PLAN_H

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "Analysis.h"
#include "Isa.h"

namespace quorlin::detail::jit {

// A program beyond the limits, or an analysis that breaks the stack rules.
struct NoCode {};

// The inputs, by their position in the list of variables: x is 0 and y is
// 1. A program of up to kInputs variables takes them as arguments in
// registers (point) or as one array each (batch); a program of more takes
// one pointer to the values (point) or to the columns (batch).
constexpr std::size_t kInputs = 2;

inline bool isInput(const Operand& operand) {
    return operand.kind == Operand::X || operand.kind == Operand::Y ||
           operand.kind == Operand::Variable;
}
inline std::size_t inputOf(const Operand& operand) { return variablePosition(operand); }

// True for the steps that read u (all but one-argument calls and unary
// operators).
inline bool readsU(Step::Op op) { return arityOf(op) >= 2; }

inline double fromBits(std::uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

constexpr std::uint64_t kAbsMask = 0x7fffffffffffffff;
constexpr std::uint64_t kSignBit = 0x8000000000000000;
constexpr std::uint64_t kSignallingMask = 0x7ff8000000000000;  // exponent and quiet bit
constexpr std::uint64_t kInfinityBits = 0x7ff0000000000000;

// The exact functions of the standard table that are instructions, bit for
// bit the C library's results: sqrt is correctly rounded by IEEE, fabs
// clears the sign, floor and ceil round (SSE4.1), fmin and fmax compare.
enum class Instruction { None, Sqrt, Abs, Floor, Ceil, Min, Max };

inline Instruction instructionOf(const Step& step) {
    using One = double (*)(double);
    using Two = double (*)(double, double);
    if (step.op == Step::Call1) {
        if (step.function1 == static_cast<One>(std::sqrt)) {
            return Instruction::Sqrt;
        }
        if (step.function1 == static_cast<One>(std::fabs)) {
            return Instruction::Abs;
        }
        if (processorHasSse41() && step.function1 == static_cast<One>(std::floor)) {
            return Instruction::Floor;
        }
        if (processorHasSse41() && step.function1 == static_cast<One>(std::ceil)) {
            return Instruction::Ceil;
        }
    } else if (step.op == Step::Call2) {
        if (step.function2 == static_cast<Two>(std::fmin)) {
            return Instruction::Min;
        }
        if (step.function2 == static_cast<Two>(std::fmax)) {
            return Instruction::Max;
        }
    }
    return Instruction::None;
}

// The constants of a program by their bits, each numbered once in the order
// first asked for.
class ConstantPool {
public:
    void clear() {
        index_.clear();
        bits_.clear();
    }

    std::size_t constant(double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        const auto [entry, added] = index_.emplace(bits, bits_.size());
        if (added) {
            bits_.push_back(bits);
        }
        return entry->second;
    }

    const std::vector<std::uint64_t>& bits() const { return bits_; }

private:
    std::unordered_map<std::uint64_t, std::size_t> index_;
    std::vector<std::uint64_t> bits_;
};

// What one pass over the steps finds before any code is written.
struct Plan {
    // The inputs come through a pointer to the values or to the columns.
    bool byPointer = false;
    // With byPointer, the reads of each input by the steps and the result.
    std::vector<std::size_t> inputReads;
    bool hasCalls = false;  // calls of functions that are not instructions
    // The single point needs a stack frame: for calls, or for more values
    // than `valueRegisters` at once.
    bool pointNeedsFrame = false;
    // Input i (of kInputs, taken in registers) needs a home in the single
    // point's frame: read after a call, or as an argument of a two-argument
    // call. Inputs by pointer are at home in the caller's array.
    std::array<bool, kInputs> needsHome{};
    std::size_t mostLive = 0;  // values of the stack alive at once
    // Registers that the values of the stack need at once, at least.
    std::size_t registers = 0;
};

// Plans `analysis`, with every constant that its code reads put in `pool`
// (which the code places before itself). NoCode past the limits.
Plan planProgram(const Analysis& analysis, ConstantPool& pool, std::size_t valueRegisters);

}  // namespace quorlin::detail::jit

#endif  // QUORLIN_JIT_PLAN_H
