// The machine code's value tracking: where each value of the stack is (a
// register, a cell of the frame, an input, a constant), and the allocation
// of registers and cells, with the deepest value in a register spilled to a
// cell when none is free. Registers and cells are numbers here; the
// instruction set's code generator (`Target`, which derives from this class)
// moves the bits:
//
//   void storeRegister(std::size_t cell, std::size_t reg)  spills reg to cell
//   void cellCreated(std::size_t cell)                     a new cell, first use
//   std::size_t constant(double value)                     the constant's number
//
// Each value of the stack is read exactly once, so a value in a cell stays
// there until it is read (as a memory operand) and never moves back on its
// own; the values in registers are spilled deepest (needed last) first.
#ifndef QUORLIN_JIT_VALUES_H
#define QUORLIN_JIT_VALUES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Analysis.h"
#include "JitPlan.h"

namespace quorlin::detail::jit {

// Where a value of the stack is.
struct Value {
    enum Kind { None, Register, Cell, Input, Constant };
    Kind kind = None;
    std::size_t index = 0;  // register, cell, input or constant number
};

inline std::uint32_t bit(std::size_t reg) { return 1u << reg; }

template <class Target>
class ValueStack {
protected:
    // A new function of `inputs` inputs: no values, every register of
    // `registers` free, no cells, no input in a register.
    void resetValues(std::size_t slots, std::uint32_t registers, std::size_t inputs) {
        cells_ = 0;
        freeCells_.clear();
        freeRegisters_ = registers;
        resident_.clear();
        slots_.assign(slots, Value{});
        inputRegister_.assign(inputs, -1);
    }

    Value valueOf(const Operand& operand) {
        Value value;
        switch (operand.kind) {
            case Operand::Constant:
                value.kind = Value::Constant;
                value.index = target().constant(operand.value);
                break;
            case Operand::X:
            case Operand::Y:
            case Operand::Variable:
                value.kind = Value::Input;
                value.index = inputOf(operand);
                break;
            case Operand::Slot:
                if (operand.slot >= slots_.size() || slots_[operand.slot].kind == Value::None) {
                    throw NoCode{};
                }
                value = slots_[operand.slot];
                break;
        }
        return value;
    }

    // The operand, which leaves the stack: a value in a register is the top
    // of the registers' list.
    Value take(const Operand& operand) {
        const Value value = valueOf(operand);
        if (operand.kind == Operand::Slot) {
            slots_[operand.slot] = Value{};
            if (value.kind == Value::Register) {
                if (resident_.empty() || resident_.back() != operand.slot) {
                    throw NoCode{};
                }
                resident_.pop_back();
            }
        }
        return value;
    }

    void place(std::size_t slot, const Value& value) {
        if (slot >= slots_.size()) {
            throw NoCode{};
        }
        slots_[slot] = value;
        if (value.kind == Value::Register) {
            resident_.push_back(slot);
        }
    }

    std::size_t allocateCell() {
        if (!freeCells_.empty()) {
            const std::size_t cell = freeCells_.back();
            freeCells_.pop_back();
            return cell;
        }
        target().cellCreated(cells_);
        return cells_++;
    }

    void releaseCell(const Value& value) {
        if (value.kind == Value::Cell) {
            freeCells_.push_back(value.index);
        }
    }

    void releaseRegister(const Value& value) {
        if (value.kind == Value::Register) {
            freeRegisters_ |= bit(value.index);
        }
    }

    void claimRegister(std::size_t reg) { freeRegisters_ &= ~bit(reg); }
    void freeRegister(std::size_t reg) { freeRegisters_ |= bit(reg); }

    // A free register, not one of `avoid` if there is another; the deepest
    // value in a register moves to a cell when none is free.
    std::size_t allocateRegister(std::uint32_t avoid) {
        while (freeRegisters_ == 0) {
            if (resident_.empty()) {
                throw NoCode{};
            }
            const std::size_t deepest = resident_.front();
            resident_.pop_front();
            spill(deepest);
        }
        std::uint32_t candidates = freeRegisters_ & ~avoid;
        if (candidates == 0) {
            candidates = freeRegisters_;
        }
        const auto reg = static_cast<std::size_t>(__builtin_ctz(candidates));
        freeRegisters_ &= ~bit(reg);
        return reg;
    }

    // Moves the value of `slot` from its register to a new cell.
    void spill(std::size_t slot) {
        Value& value = slots_[slot];
        const std::size_t cell = allocateCell();
        target().storeRegister(cell, value.index);
        freeRegisters_ |= bit(value.index);
        value = Value{Value::Cell, cell};
    }

    // Every value in a register to a cell.
    void spillAll() {
        for (const std::size_t slot : resident_) {
            spill(slot);
        }
        resident_.clear();
    }

    // Input i is in a register (and need not be fetched again): x and y in
    // registers 0 and 1 where they are taken in registers, an input by
    // pointer in the one that keepInput gave it.
    bool inputValid(std::size_t input) const {
        return input < inputRegister_.size() && inputRegister_[input] >= 0;
    }
    std::size_t inputRegister(std::size_t input) const {
        return static_cast<std::size_t>(inputRegister_[input]);
    }
    void setInputValid(std::size_t input) {
        if (input >= kInputs || input >= inputRegister_.size()) {
            throw NoCode{};
        }
        inputRegister_[input] = static_cast<int>(input);
    }
    // x and y are in their registers, or no input is in any (after a call).
    void setInputsValid(bool valid) {
        for (std::size_t input = 0; input < inputRegister_.size(); ++input) {
            inputRegister_[input] = valid && input < kInputs ? static_cast<int>(input) : -1;
        }
    }
    // Input i stays in register `reg` (taken from the free ones) for the
    // rest of the function.
    void keepInput(std::size_t input, std::size_t reg) {
        claimRegister(reg);
        inputRegister_[input] = static_cast<int>(reg);
    }

    std::size_t cells() const { return cells_; }
    Value& slotValue(std::size_t slot) { return slots_[slot]; }

private:
    Target& target() { return static_cast<Target&>(*this); }

    std::size_t cells_ = 0;
    std::vector<std::size_t> freeCells_;
    std::uint32_t freeRegisters_ = 0;
    std::deque<std::size_t> resident_;  // slots of values in registers, deepest first
    std::vector<Value> slots_;
    std::vector<int> inputRegister_;  // by input: its register, or -1
};

}  // namespace quorlin::detail::jit

#endif  // QUORLIN_JIT_VALUES_H
