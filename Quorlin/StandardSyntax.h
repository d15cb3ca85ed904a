// The standard syntax: conventional mathematics (unary minus, powers,
// exponents in numerals, comparisons, logic, the conditional operator, left
// grouping), parsed in one pass straight from the text by precedence climbing
// into a postfix program of its own, which is both the reference that every
// backend must match bit for bit and what the analysis steps are made from.
#ifndef QUORLIN_STANDARD_SYNTAX_H
#define QUORLIN_STANDARD_SYNTAX_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Analysis.h"
#include "Quorlin.h"

namespace quorlin::detail {

/// One postfix item of a standard program: a value pushed (a constant, the
/// first variable X, the second Y, or a further one), an operator of Step
/// (Add to Divide, and those after Call2) on the values on top, or a call of
/// a bound function.
struct StandardItem {
    enum Kind : unsigned char { Constant, X, Y, Operator, Call1, Call2, Variable };
    Kind kind = Constant;
    Step::Op op = Step::Add;   ///< Operator
    double value = 0;          ///< Constant
    std::size_t variable = 0;  ///< Variable: its position (2 or more)
    double (*function1)(double) = nullptr;
    double (*function2)(double, double) = nullptr;
};

/// Deepest nesting of `^` right operands and `?:` operands that the parser
/// accepts (besides Parser::maxDepth parentheses and calls), so that its
/// recursion stays bounded.
constexpr int kMaxStandardChain = 1000;

/// Parses `text` in the standard syntax with the names of `functions` into
/// `out` (emptied first; it keeps its capacity). Throws quorlin::ParseError
/// with the message and byte offset of the first fault, and
/// std::length_error for a text of 2^31 bytes or more. The program is well
/// formed: every operator and call finds its operands, and one value is left.
void parseStandard(std::string_view text,
                   const std::map<std::string, FunctionDescriptor>& functions,
                   std::vector<StandardItem>& out);

/// The same with the variables named `variables`, in order, matched exactly
/// (the first is X, the second Y); a name that is neither one of them, a
/// function nor a constant is the ParseError "unknown name". The other
/// overload is this one with x and y, either case. The names are taken as
/// valid (checkVariables).
void parseStandard(std::string_view text,
                   const std::map<std::string, FunctionDescriptor>& functions,
                   const std::vector<std::string>& variables, std::vector<StandardItem>& out);

/// Throws std::invalid_argument, naming the fault, unless `variables` are at
/// most kMaxVariables identifiers (letters, digits and `_`, not starting with
/// a digit), all different, none a name of `functions` nor pi or e.
void checkVariables(const std::vector<std::string>& variables,
                    const std::map<std::string, FunctionDescriptor>& functions);

/// The most variables an expression takes.
constexpr std::size_t kMaxVariables = 255;

/// The value of a parsed program at (x, y), by a plain walk over the postfix
/// items with applyOperator and the bound functions: the reference for every
/// evaluator.
double evaluateStandard(const std::vector<StandardItem>& program, double x, double y);

/// The same with the variables' values in order in `values` (as many as the
/// program's highest variable needs).
double evaluateStandard(const std::vector<StandardItem>& program, const double* values);

/// The analysis of a parsed program into `out`, with `stack` as scratch
/// space: as analyse() does for a token program, an operator whose operands
/// are all constants is done here once, and nothing else is folded or
/// reordered. `out.variables` is left at 2 (the caller sets it).
void analyseStandard(const std::vector<StandardItem>& program, Analysis& out,
                     std::vector<Operand>& stack);

}  // namespace quorlin::detail

#endif  // QUORLIN_STANDARD_SYNTAX_H
