// Evaluation over arrays of points: the points go in blocks, and each step of
// an analysed program runs over a whole block at once, each stack position
// owning one column of the block. Values pushed by constants, x and y are not
// copied into columns; a step reads them where they are.
#ifndef QUORLIN_BLOCK_EVALUATOR_H
#define QUORLIN_BLOCK_EVALUATOR_H

#include <cstddef>
#include <vector>

#include "Analysis.h"

namespace quorlin::detail {

/// One step over a block. An arithmetic step may carry a second arithmetic
/// operator `op2` that takes the first one's result t at once, without a
/// column in between (the standard syntax's operators run alone):
/// as its left operand with `w` on the right (tLeft), or as its right operand
/// with `w` on the left.
struct BlockStep {
    Step step;
    bool paired = false;
    Step::Op op2 = Step::Add;
    bool tLeft = false;
    Operand w;
};

/// A valid analysis prepared for block evaluation.
struct BlockProgram {
    std::vector<BlockStep> steps;
    Operand result;
    std::size_t columns = 0;
};

BlockProgram prepareBlocks(const Analysis& analysis);

/// Block length and column spacing for `count` points, such that the columns
/// take at most about `budget` doubles (but at least one point per block).
struct BlockLayout {
    std::size_t block = 0;
    std::size_t stride = 0;
    std::size_t doubles = 0;  ///< Scratch space that evaluateBlocks needs.
};

BlockLayout layoutBlocks(const BlockProgram& program, std::size_t count, std::size_t budget);

/// result[i] = the program at (x[i], y[i]) for i < count, with `columns`
/// holding layout.doubles of scratch space. `result` may be `x` or `y`.
void evaluateBlocks(const BlockProgram& program, const double* x, const double* y, double* result,
                    std::size_t count, const BlockLayout& layout, double* columns) noexcept;

/// The same over `variables` inputs, inputs[i] being variable i's column
/// (x and y the first two); `result` may be any of them.
void evaluateBlocks(const BlockProgram& program, const double* const* inputs, std::size_t variables,
                    double* result, std::size_t count, const BlockLayout& layout,
                    double* columns) noexcept;

/// Doubles that the columns of one call may take before blocks get shorter, so
/// that a program with a very deep stack needs memory in proportion to its
/// depth, not a block's length times its depth.
constexpr std::size_t columnBudget = std::size_t{1} << 20;

}  // namespace quorlin::detail

#endif  // QUORLIN_BLOCK_EVALUATOR_H
