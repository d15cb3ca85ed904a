// The portable single-point evaluator: an analysed program as a short list of
// instructions whose operand kinds are part of the operation, run by one
// dispatch loop. The result of each step stays in a local (the accumulator)
// for the step after it, and is stored to its stack slot only where a later
// step reads it from there.
#ifndef QUORLIN_INTERPRETER_H
#define QUORLIN_INTERPRETER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Analysis.h"

namespace quorlin::detail {

struct Instruction {
    const void* label = nullptr;  // where the threaded dispatch jumps for `code`
    std::uint16_t code = 0;       // operation, operand kinds and what becomes of the result
    std::uint8_t uKind = 0;       // a two-argument call's operand kinds
    std::uint8_t vKind = 0;
    std::uint32_t slot = 0;   // where the result goes
    std::uint32_t a = 0;      // slot of u, when u is read from a slot
    std::uint32_t b = 0;      // slot of v, when v is read from a slot
    double ku = 0;            // u, when it is a constant
    double kv = 0;            // v, when it is a constant
    double kw = 0;            // a fused pair's second constant
    std::uint32_t first = 0;  // a fused pair's first step: the slot of its result; Select: w's
    std::uint8_t wKind = 0;   // Select: the kind of w (its constant is kw)
    double (*function1)(double) = nullptr;
    double (*function2)(double, double) = nullptr;
};

/// The operands a, b, c and d of a program (a op b) op (c op d).
struct TreeOperands {
    std::uint8_t kinds[4] = {};  // x, y or a constant, as the interpreter numbers them
    double constants[4] = {};
};

class InterpretedProgram {
public:
    /// No program: NaN at every point.
    InterpretedProgram() = default;

    /// Any analysis; an invalid one gives NaN at every point.
    explicit InterpretedProgram(const Analysis& analysis);

    /// The analysis that this program was made from, as far as evaluating it
    /// goes (steps, result, slots).
    Analysis analysis() const;

    using Entry = double (*)(const void* context, double x, double y);

    /// The instruction forms, for the tests: how many the classic operators,
    /// calls and returns have (codes 0 to formCount() - 1), whether
    /// this build dispatches through label addresses, and the form of each
    /// instruction of this program.
    static std::uint16_t formCount() noexcept;
    /// The forms of the standard syntax's operators: `standardFormCount()`
    /// codes from `standardFormBase()`, after the formCount() classic ones.
    static std::uint16_t standardFormBase() noexcept;
    static std::uint16_t standardFormCount() noexcept;
    static bool threadedDispatch() noexcept;
    std::size_t size() const noexcept { return code_.size(); }
    std::uint16_t form(std::size_t index) const { return code_.at(index).code; }

    /// The function to call, and the context to call it with. A program of
    /// more than two variables reads the first two alone this way.
    Entry entry() const noexcept;
    const void* context() const noexcept;

    /// The value at the point whose variables' values are `values`, in
    /// order (as many as the analysis had variables, at least two), with
    /// the program itself as the context: the entry of programs of more than
    /// two variables.
    static double evaluateValues(const void* context, const double* values) noexcept;

private:
    void fuse();
    void bindLabels() noexcept;
    static double evaluateSmall(const void* context, double x, double y) noexcept;
    static double evaluateLarge(const void* context, double x, double y) noexcept;
    // Runs the program on the slots given, or on slots of its own on the
    // stack when `large` is null; with no program, gives the dispatch table
    // instead.
    static double run(const InterpretedProgram* program, double x, double y, double* large,
                      const void* const** labels) noexcept;

    void findTree() noexcept;

    // A program that is (a op b) op (c op d) on x, y and constants runs as a
    // function of its three operations, with its operands as the context.
    TreeOperands tree_;
    Entry treeEntry_ = nullptr;

    std::vector<Instruction> code_;
    std::size_t slots_ = 0;
    std::size_t variables_ = 2;  // at least 2; those after x and y in slots from slots_
};

}  // namespace quorlin::detail

#endif  // QUORLIN_INTERPRETER_H
