// The analysis of a postfix program that every evaluator starts from: the
// stack depth at each token does not depend on x and y, so the program becomes
// a list of steps on stack positions ("slots"), each one operator or one call
// of a bound function, with its operands resolved to constants, x, y or slots.
#ifndef QUORLIN_ANALYSIS_H
#define QUORLIN_ANALYSIS_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Quorlin.h"

namespace quorlin::detail {

/// Where a step finds an operand.
struct Operand {
    enum Kind { Constant, X, Y, Slot };
    Kind kind = Constant;
    double value = 0;      ///< Constant: the value.
    std::size_t slot = 0;  ///< Slot: the stack position that holds it.
};

/// One operator or one function call. `u` is the deeper operand and `v` the
/// top one; a one-argument call uses `v` alone. The result goes to stack
/// position `slot`, which is where `u` (or `v` for a one-argument call) was.
struct Step {
    enum Op { Add, Subtract, Multiply, Divide, Call1, Call2 };
    Op op = Add;
    Operand u;
    Operand v;
    std::size_t slot = 0;
    double (*function1)(double) = nullptr;          ///< Call1
    double (*function2)(double, double) = nullptr;  ///< Call2
    /// A call bound to a vector function (VectorMath.h), or -1; the function
    /// above is then that vector function's single-point form.
    int vector = -1;
};

/// A program as steps. The steps run in order; operands are read before the
/// result is written.
struct Analysis {
    bool valid = false;  ///< False when the program gives NaN at every point.
    std::vector<Step> steps;
    Operand result;         ///< The value left on top at the end.
    std::size_t slots = 0;  ///< Stack positions that steps write (highest + 1).
};

/// Analyses `program` with the names bound from `functions`, with the rules
/// of Rpn::evaluate: unknown names passed over, parentheses, commas, ENDLINE
/// and ILLEGAL ignored, a program that runs short of values or ends with an
/// empty stack invalid. An operator on two constants is done here, once (the
/// same operation on the same values gives the same result); nothing else is
/// folded or reordered. An entry whose argument count is neither 1 nor 2
/// fails an assertion (with NDEBUG it is passed over).
Analysis analyse(const std::vector<Token>& program,
                 const std::map<std::string, FunctionDescriptor>& functions);

/// The same into `out`, with `stack` as scratch space; both keep their
/// capacity for the next call.
void analyse(const std::vector<Token>& program,
             const std::map<std::string, FunctionDescriptor>& functions, Analysis& out,
             std::vector<Operand>& stack);

/// The two-argument function of a table entry of argument count 2.
inline double (*twoArgumentFunction(const FunctionDescriptor& entry))(double, double) {
    return reinterpret_cast<double (*)(double, double)>(
        reinterpret_cast<void (*)()>(entry.function));
}

}  // namespace quorlin::detail

#endif  // QUORLIN_ANALYSIS_H
