// The analysis of a postfix program that every evaluator starts from: the
// stack depth at each token does not depend on x and y, so the program becomes
// a list of steps on stack positions ("slots"), each one operator or one call
// of a bound function, with its operands resolved to constants, variables or
// slots.
#ifndef QUORLIN_ANALYSIS_H
#define QUORLIN_ANALYSIS_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Quorlin.h"

namespace quorlin::detail {

/// Where a step finds an operand. The first two variables are X and Y (their
/// own kinds, which the evaluators specialise for); any further one is
/// Variable with its position in the list of variables (2 or more).
struct Operand {
    enum Kind { Constant, X, Y, Slot, Variable };
    Kind kind = Constant;
    double value = 0;          ///< Constant: the value.
    std::size_t slot = 0;      ///< Slot: the stack position that holds it.
    std::size_t variable = 0;  ///< Variable: the variable's position.
};

/// The operand of the variable at `position`: X, Y or Variable.
inline Operand variableOperand(std::size_t position) noexcept {
    Operand o;
    o.kind = position == 0 ? Operand::X : (position == 1 ? Operand::Y : Operand::Variable);
    o.variable = position;
    return o;
}

/// The position of a variable operand (X, Y or Variable).
inline std::size_t variablePosition(const Operand& operand) noexcept {
    return operand.kind == Operand::X ? 0 : (operand.kind == Operand::Y ? 1 : operand.variable);
}

/// One operator or one function call. `u` is the deeper operand and `v` the
/// top one; a one-argument call and a unary operator use `v` alone, and
/// Select uses all three (`u ? v : w`, `w` the top). The result goes to stack
/// position `slot`, which is where the deepest operand was.
///
/// The steps are listed once, in Operators.def. The operators after Call2
/// come from the standard syntax only: Negate (IEEE negation), Not (1 where v == 0, else 0), the
/// six comparisons (1 or 0, IEEE: false on a NaN except NotEqual), And and Or (1 or 0, NaN counts
/// as true) and Select (v where u != 0, else w; a NaN condition is true).
/// New operators go after Select, so the arithmetic keeps its numbers.
struct Step {
    enum Op {
#define QUORLIN_OPERATOR(name, arity, value) name,
#define QUORLIN_CALL(name, arity) name,
#include "Operators.def"
    };
    Op op = Add;
    Operand u;
    Operand v;
    Operand w;  ///< Select: the value where the condition is false.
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
    /// How many variables the program's inputs are (a classic program has
    /// x and y); Variable operands are below this.
    std::size_t variables = 2;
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

/// The value of an operator step (not a call) on operand values, as every
/// evaluator must compute it; the reference for the others.
// clang-format off
inline double applyOperator(Step::Op op, double u, double v, double w) noexcept {
    static_cast<void>(u);
    static_cast<void>(w);
    switch (op) {
#define QUORLIN_OPERATOR(name, arity, value) case Step::name: return value;
#define QUORLIN_CALL(name, arity)
#include "Operators.def"
        case Step::Call1:
        case Step::Call2: break;
    }
    return 0;  // calls are not operators
}

/// The same for one operator known at compile time, for the evaluators'
/// specialised forms: the same expression from the list, on the same values.
/// Not defined for the calls.
template <Step::Op O>
constexpr double operatorValue(double u, double v, double w) noexcept;
#define QUORLIN_OPERATOR(name, arity, value) \
    template <> \
    constexpr double operatorValue<Step::name>([[maybe_unused]] double u, \
                                               [[maybe_unused]] double v, \
                                               [[maybe_unused]] double w) noexcept { \
        return value; \
    }
#define QUORLIN_CALL(name, arity)
#include "Operators.def"

/// The operands that each step reads, in the order of Step::Op: 1 (v), 2 (u
/// and v) or 3 (u, v and w); and whether it is a call.
inline constexpr int kStepArity[] = {
#define QUORLIN_OPERATOR(name, arity, value) arity,
#define QUORLIN_CALL(name, arity) arity,
#include "Operators.def"
};
inline constexpr bool kStepIsCall[] = {
#define QUORLIN_OPERATOR(name, arity, value) false,
#define QUORLIN_CALL(name, arity) true,
#include "Operators.def"
};
// clang-format on

constexpr int arityOf(Step::Op op) noexcept { return kStepArity[op]; }

/// True for the calls of bound functions.
constexpr bool isCall(Step::Op op) noexcept { return kStepIsCall[op]; }

/// True for the operators that take `v` alone.
constexpr bool isUnary(Step::Op op) noexcept { return op != Step::Call1 && arityOf(op) == 1; }

/// True for the operators of the standard syntax (after Call2).
constexpr bool isStandardOperator(Step::Op op) noexcept { return op > Step::Call2; }

/// The two-argument function of a table entry of argument count 2.
inline double (*twoArgumentFunction(const FunctionDescriptor& entry))(double, double) {
    return reinterpret_cast<double (*)(double, double)>(
        reinterpret_cast<void (*)()>(entry.function));
}

}  // namespace quorlin::detail

#endif  // QUORLIN_ANALYSIS_H
